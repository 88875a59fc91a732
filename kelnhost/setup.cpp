// kelnhost: the verbs that set the host up: views, view tags, VOBs, tunables.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "adm.h"
#include "host.h"
#include "kelnhost.h"

static std::string absolute(const std::string &path)
{
    // An empty or already absolute path is returned unchanged. A relative "v" run from /home/a
    // becomes "/home/a/v", with no cleanup of "." or "..". If getcwd fails, the relative path is
    // returned as it is.
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

static std::string real_path(const std::string &path)
{
    char real[PATH_MAX];
    // realpath resolves links and dots, but only for a path that can be resolved. For any other
    // path this falls back to absolute().
    return realpath(path.c_str(), real) ? real : absolute(path);
}

static void check_text(const std::string &text)
{
    // host_text_ok decides; a refused value is reported as holding a tab or a line end.
    if (!host_text_ok(text))
        usage_error("a value holds a tab or a line end");
}

static void check_vob_tag(const std::string &tag)
{
    // An empty result from host_vob_tag means the text is not a VOB tag.
    if (host_vob_tag(tag).empty())
        usage_error("'%s' is not a VOB tag", field_text(tag).c_str());
}

// --auto selects the auto view root kind, both for the tags made and for the tags looked up.
static int view_root_kind(const Args &args) { return args.given("auto") ? HOST_AUTO_VIEW_ROOT : HOST_VIEW_ROOT; }

int mkview(const Args &args)
{
    const std::string &name = args.operands[0];
    if (!host_tag_name_ok(name))
        usage_error("'%s' is not a view tag name", field_text(name).c_str());
    unsigned char check[28];
    // The address is parsed into a 28-byte buffer only to check it; the buffer is then discarded.
    if (args.given("addr") && host_addr_to_sockaddr(args.value("addr"), check) != 0)
        usage_error("'%s' is not an address", field_text(args.value("addr")).c_str());
    // The two values are checked joined together, since only the characters in them matter.
    check_text(args.value("storage") + args.value("host"));
    ready();
    HostTag tag;
    tag.kind = view_root_kind(args);
    tag.name = name;
    HostView view;
    // Without --storage, a view named "dev" gets <state dir>/view-storage/dev.vws. The path is
    // only made absolute, not resolved with realpath, because the directory is made by
    // host_view_create.
    view.storage = args.given("storage") ? absolute(args.value("storage"))
                                         : std::string(host_state_dir()) + "/view-storage/" + name + ".vws";
    view.host = args.value("host");
    view.addr = args.value("addr");
    view.automatic = args.given("auto");
    int status = host_view_create(view, &tag);
    if (status != 0)
        refused("view storage " + view.storage, status);
    print(host_tag_path(tag) + "\n");
    return 0;
}

int rmview(const Args &args)
{
    // Exactly one of a tag or --storage must be given, and --auto goes only with a tag.
    if (!args.given("storage") && args.operands.empty())
        usage_error("a view tag is needed, or --storage=DIR");
    if (args.given("storage") && !args.operands.empty())
        usage_error("--storage names the view: no view tag with it");
    if (args.given("storage") && args.given("auto"))
        usage_error("--auto names a tag; --storage names the view itself");
    ready();
    std::string storage;
    if (args.given("storage")) {
        // The storage path is resolved through links and relative parts before it is handed to
        // host_view_remove.
        storage = real_path(args.value("storage"));
    } else {
        HostTag tag;
        int status = host_tag_find(view_root_kind(args), args.operands[0], true, tag);
        if (status != 0)
            refused("view tag " + args.operands[0], status);
        storage = tag.storage;
    }
    int status = host_view_remove(storage);
    if (status != 0)
        refused("view storage " + storage, status);
    return 0;
}

int mkvob(const Args &args)
{
    if (args.given("storage") && args.operands.size() > 1)
        usage_error("--storage names the storage of one VOB only");
    // Every tag is checked before ready(), so one bad tag stops the command before any VOB is
    // made.
    for (const std::string &tag : args.operands)
        check_vob_tag(tag);
    check_text(args.value("storage") + args.value("host"));
    ready();
    for (const std::string &tag : args.operands) {
        HostVob vob;
        vob.tag = tag;
        // absolute() leaves an empty value empty.
        vob.storage = absolute(args.value("storage"));
        vob.host = args.value("host");
        int status = host_vob_create(vob);
        if (status != 0)
            refused("VOB " + host_vob_tag(tag), status);
    }
    return 0;
}

int rmvob(const Args &args)
{
    // As in mkvob, all tags are checked before any removal starts.
    for (const std::string &tag : args.operands)
        check_vob_tag(tag);
    ready();
    for (const std::string &tag : args.operands) {
        int status = host_vob_remove(tag);
        if (status != 0)
            refused("VOB " + host_vob_tag(tag), status);
    }
    return 0;
}

int mktag(const Args &args)
{
    HostTag tag;
    tag.kind = view_root_kind(args);
    tag.name = args.operands[0];
    if (!host_tag_name_ok(tag.name))
        usage_error("'%s' is not a view tag name", field_text(tag.name).c_str());
    ready();
    HostView view;
    std::string storage = real_path(args.operands[1]);
    int status = host_view_read(storage, view);
    if (status != 0)
        refused("view storage " + storage, status);
    // The tag copies the storage, uuid, host names and address from the view's own record. The
    // storage therefore comes from that record, not from the path given.
    tag.storage = view.storage;
    tag.uuid = view.uuid;
    tag.host = view.host;
    tag.host_pname = view.host_pname;
    tag.addr = view.addr;
    status = host_tag_make(tag);
    if (status != 0)
        refused("view tag " + tag.name, status);
    return 0;
}

int rmtag(const Args &args)
{
    ready();
    int status = host_tag_remove(view_root_kind(args), args.operands[0]);
    if (status != 0)
        refused("view tag " + args.operands[0], status);
    return 0;
}

int poolmap(const Args &args)
{
    check_vob_tag(args.operands[0]);
    // The replacement, the third operand, may be empty; the pattern may not. Both are checked for
    // tabs and line ends.
    if (args.operands[1].empty())
        usage_error("the pattern is empty");
    check_text(args.operands[1] + args.operands[2]);
    ready();
    int status = host_vob_add_pool_map(args.operands[0], args.operands[1], args.operands[2]);
    if (status != 0)
        refused("VOB " + args.operands[0], status);
    return 0;
}

// Shared by mount and umount, which differ only in the flag they pass.
static int set_mounted(const Args &args, bool mounted)
{
    check_vob_tag(args.operands[0]);
    ready();
    int status = host_vob_set_mounted(args.operands[0], mounted);
    if (status != 0)
        refused("VOB " + args.operands[0], status);
    return 0;
}

int mount(const Args &args) { return set_mounted(args, true); }

int umount(const Args &args) { return set_mounted(args, false); }

int tunable(const Args &args)
{
    const std::string &text = args.operands[1];
    char *end;
    errno = 0;
    // strtol in base 10 accepts a sign and leading blanks. Empty text, trailing characters,
    // overflow and values outside int32 are refused: "12x" and "4294967296" are rejected, while
    // "-5" is accepted.
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        usage_error("'%s' is not a 32-bit number", field_text(text).c_str());
    ready();
    int status = adm_keln_set_default_tunable(args.operands[0].c_str(), (int32_t)value);
    // An invalid-argument status is taken as an unknown tunable name and reported as a usage
    // error. Any other nonzero status is a refusal.
    if (status == TBS_ST_EINVAL)
        usage_error("'%s' is not a cache tunable", field_text(args.operands[0]).c_str());
    if (status != 0)
        refused("tunable " + args.operands[0], status);
    return 0;
}

int root(const Args &args)
{
    ready();
    // Prints the auto view root path with --auto, otherwise the plain view root path.
    print(std::string(args.given("auto") ? host_auto_view_root_path() : host_view_root_path()) + "\n");
    return 0;
}
