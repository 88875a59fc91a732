// kelnhost: sets up and shows the host that the stand-in libraries simulate.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "adm.h"
#include "builds.h"
#include "creds.h"
#include "host.h"
#include "sessions.h"

static const char USAGE[] =
    "Usage: kelnhost COMMAND [OPTIONS] [OPERANDS]\n"
    "\n"
    "Sets up and shows the host that the stand-in libraries simulate: its views,\n"
    "view tags, VOBs and cache defaults. The host state is the directory named by\n"
    "KELN_HOST (default ${TMPDIR:-/tmp}/kelnhost-UID, made 0700 on first use).\n"
    "\n"
    "Commands:\n"
    "  mkview [--auto] [--storage DIR] [--host NAME] [--addr ADDRESS] TAG\n"
    "      create a view and tag it TAG under the view root; with --auto an\n"
    "      automatic view, tagged under the automatic-view root. Storage: DIR,\n"
    "      default STATE/view-storage/TAG.vws; it must not exist yet.\n"
    "  mkvob [--storage DIR] [--host NAME] VOB...\n"
    "      create and mount one VOB per VOB tag (\"name\" or \"/name\"); it appears\n"
    "      as TAGDIR/name in every view. Storage: DIR (one VOB only), default\n"
    "      STATE/vob-storage/name.vbs.\n"
    "  rmview [--auto] TAG, rmview --storage DIR\n"
    "      remove the view tagged TAG (or whose storage is DIR): its tags,\n"
    "      its storage with every file in it, its registration\n"
    "  rmvob VOB...                  remove VOBs: their directory in every view\n"
    "                                (with the files in it) and their storage\n"
    "  mktag [--auto] TAG STORAGE    tag the view whose storage directory is STORAGE\n"
    "  rmtag [--auto] TAG            remove a view tag\n"
    "  poolmap VOB PATTERN REPLACEMENT\n"
    "                                add a pool map to a VOB\n"
    "  mount VOB, umount VOB         mount or unmount a VOB\n"
    "  lsview                        list views: tag, root (view or auto), UUID,\n"
    "                                server address, storage; \"-\" for no tag\n"
    "  lsvob                         list VOBs: tag, mounted or unmounted, UUID,\n"
    "                                family OID, storage, then each pool map\n"
    "  tunable NAME VALUE            override a cache default on this host\n"
    "                                (NAME as getcache prints it: MNODEMAX, attrcache...)\n"
    "  root [--auto]                 print the view root (or automatic-view root) directory\n"
    "  journal NAME                  print a journal of the host, one event a line,\n"
    "                                the pid of the process that caused it first\n"
    "                                (credentials, primary-group, audit...)\n"
    "  lscred                        list the logon-credential cache: user id, primary\n"
    "                                group id, groups (comma-separated), tick time\n"
    "  lsgrouporder                  list group-list orders: logon session, user id, groups\n"
    "  lsprimary                     list primary groups set: pid, process start time, group id\n"
    "  mksession TAG                 open a build session in view TAG, print its number\n"
    "  rmsession NUMBER              free a build session\n"
    "  lssession                     list build sessions: number, view tag, reference\n"
    "                                time (UTC), open or free (the last 1000 freed)\n"
    "  lsbuild                       list the last 1000 builds: number, target, view tag,\n"
    "                                build handle, exit status (or running, incomplete),\n"
    "                                start and end (UTC), command\n"
    "  showbuild [--tsv] NUMBER      what a build did, as its audit recorded it: the\n"
    "                                programs run, the files read, written, removed,\n"
    "                                renamed, linked and looked for in vain, each file\n"
    "                                with its version (the object identity of a file in\n"
    "                                a VOB, size and time of any other), and apart the\n"
    "                                temporaries it made and removed again. --tsv: one\n"
    "                                line an entry, KIND<TAB>PATH (two paths for rename,\n"
    "                                link and symlink), escaped as the registries are\n"
    "  diffbuild NUMBER NUMBER       what differs between two builds: what only one of\n"
    "                                them did, and the inputs both used in another\n"
    "                                version (temporaries and outputs' versions aside)\n"
    "  help                          print this text\n"
    "\n"
    "ADDRESS is A.B.C.D:PORT, [IPV6]:PORT, family:N (an address of another family)\n"
    "or none; the default is 127.0.0.1 and a port derived from the view's UUID.\n"
    "\n"
    "The state directory must be a directory of your own that no one else can\n"
    "write. Every command first finishes or takes back what an interrupted one\n"
    "left half done, and what a killed tracerun left: its build session is freed,\n"
    "its shared tables removed, its build marked incomplete.\n"
    "\n"
    "Exit status: 0 when done, 1 when the host refused (the tag exists, no such\n"
    "VOB, the state directory cannot be used or holds a damaged line), 2 for\n"
    "bad usage.\n";

[[noreturn]] void usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "kelnhost: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\nTry 'kelnhost help'.\n");
    va_end(args);
    exit(2);
}

static std::string status_text(int status)
{
    switch (status) {
    case TBS_ST_NOT_FOUND:
        return "not found";
    case TBS_ST_VIEW_ERROR:
        return "no such view";
    case TBS_ST_UNK_VOB:
        return "no such VOB";
    case TBS_ST_EEXIST:
        return "exists already";
    case TBS_ST_EINVAL:
        return "invalid argument";
    case HOST_ST_DAMAGED:
        return "damaged registry";
    }
    if (host_status_errno(status) != 0)
        return strerror(host_status_errno(status));
    return "status " + std::to_string(status);
}

// Ends with the host's own account of the refusal when it gave one.
[[noreturn]] void refused(const std::string &what, int status)
{
    if (!host_problem().empty())
        fprintf(stderr, "kelnhost: %s\n", host_problem().c_str());
    else
        fprintf(stderr, "kelnhost: %s: %s\n", what.c_str(), status_text(status).c_str());
    exit(1);
}

struct Words {
    bool automatic = false;
    std::string storage, host, addr;
    std::vector<std::string> operands;
};

// Options first (those `allowed` names), then operands; "--" ends the options.
static Words parse(const char *command, int argc, char **argv, const std::vector<std::string> &allowed)
{
    Words words;
    int i = 0;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
        std::string option = argv[i];
        if (option == "--") {
            i++;
            break;
        }
        bool ok = false;
        for (const std::string &each : allowed)
            ok = ok || each == option;
        if (!ok)
            usage_error("%s: unknown option '%s'", command, option.c_str());
        if (option == "--auto") {
            words.automatic = true;
            continue;
        }
        if (i + 1 >= argc)
            usage_error("%s: %s needs a value", command, option.c_str());
        std::string value = argv[++i];
        (option == "--storage" ? words.storage : option == "--host" ? words.host : words.addr) = value;
    }
    for (; i < argc; i++)
        words.operands.push_back(argv[i]);
    return words;
}

static void expect_operands(const char *command, const Words &words, size_t count)
{
    if (words.operands.size() != count)
        usage_error("%s: wrong number of operands", command);
}

static std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

static void check_text(const char *command, const std::string &text)
{
    if (!host_text_ok(text))
        usage_error("%s: a value holds a tab or a line end", command);
}

// The state directory checked, and what an interrupted command left mended.
void ready()
{
    int status = host_mend();
    if (status != 0)
        refused(std::string("host state ") + host_state_dir(), status);
}

// Tags `view` with the name and kind already in `tag`.
static void make_tag(HostTag &tag, const HostView &view)
{
    tag.storage = view.storage;
    tag.uuid = view.uuid;
    tag.host = view.host;
    tag.host_pname = view.host_pname;
    tag.addr = view.addr;
    int status = host_tag_make(tag);
    if (status != 0)
        refused("view tag " + tag.name, status);
}

static int mkview(int argc, char **argv)
{
    Words words = parse("mkview", argc, argv, {"--auto", "--storage", "--host", "--addr"});
    expect_operands("mkview", words, 1);
    const std::string &name = words.operands[0];
    if (!host_tag_name_ok(name))
        usage_error("mkview: '%s' is not a view tag name", name.c_str());
    unsigned char check[28];
    if (!words.addr.empty() && host_addr_to_sockaddr(words.addr, check) != 0)
        usage_error("mkview: '%s' is not an address", words.addr.c_str());
    check_text("mkview", words.storage + words.host);
    ready();
    HostTag tag;
    tag.kind = words.automatic ? HOST_AUTO_VIEW_ROOT : HOST_VIEW_ROOT;
    tag.name = name;
    HostView view;
    view.storage = words.storage.empty() ? std::string(host_state_dir()) + "/view-storage/" + name + ".vws"
                                         : absolute(words.storage);
    view.host = words.host;
    view.addr = words.addr;
    view.automatic = words.automatic;
    int status = host_view_create(view, &tag);
    if (status != 0)
        refused("view storage " + view.storage, status);
    printf("%s\n", host_tag_path(tag).c_str());
    return 0;
}

static int rmview(int argc, char **argv)
{
    Words words = parse("rmview", argc, argv, {"--auto", "--storage"});
    expect_operands("rmview", words, words.storage.empty() ? 1 : 0);
    if (!words.storage.empty() && words.automatic)
        usage_error("%s: --auto names a tag; --storage names the view itself", "rmview");
    ready();
    std::string storage = words.storage;
    if (storage.empty()) {
        HostTag tag;
        int status = host_tag_find(words.automatic ? HOST_AUTO_VIEW_ROOT : HOST_VIEW_ROOT, words.operands[0], true, tag);
        if (status != 0)
            refused("view tag " + words.operands[0], status);
        storage = tag.storage;
    } else {
        char real[PATH_MAX];
        storage = realpath(storage.c_str(), real) ? real : absolute(storage);
    }
    int status = host_view_remove(storage);
    if (status != 0)
        refused("view storage " + storage, status);
    return 0;
}

static int mkvob(int argc, char **argv)
{
    Words words = parse("mkvob", argc, argv, {"--storage", "--host"});
    if (words.operands.empty())
        usage_error("%s: a VOB tag is needed", "mkvob");
    if (!words.storage.empty() && words.operands.size() > 1)
        usage_error("%s: --storage names the storage of one VOB only", "mkvob");
    for (const std::string &tag : words.operands)
        if (host_vob_tag(tag).empty())
            usage_error("mkvob: '%s' is not a VOB tag", tag.c_str());
    check_text("mkvob", words.storage + words.host);
    ready();
    for (const std::string &tag : words.operands) {
        HostVob vob;
        vob.tag = tag;
        vob.storage = absolute(words.storage);
        vob.host = words.host;
        int status = host_vob_create(vob);
        if (status != 0)
            refused("VOB " + host_vob_tag(tag), status);
    }
    return 0;
}

static int rmvob(int argc, char **argv)
{
    Words words = parse("rmvob", argc, argv, {});
    if (words.operands.empty())
        usage_error("%s: a VOB tag is needed", "rmvob");
    for (const std::string &tag : words.operands)
        if (host_vob_tag(tag).empty())
            usage_error("rmvob: '%s' is not a VOB tag", tag.c_str());
    ready();
    for (const std::string &tag : words.operands) {
        int status = host_vob_remove(tag);
        if (status != 0)
            refused("VOB " + host_vob_tag(tag), status);
    }
    return 0;
}

static int mktag(int argc, char **argv)
{
    Words words = parse("mktag", argc, argv, {"--auto"});
    expect_operands("mktag", words, 2);
    HostTag tag;
    tag.kind = words.automatic ? HOST_AUTO_VIEW_ROOT : HOST_VIEW_ROOT;
    tag.name = words.operands[0];
    if (!host_tag_name_ok(tag.name))
        usage_error("mktag: '%s' is not a view tag name", tag.name.c_str());
    ready();
    HostView view;
    char real[PATH_MAX];
    std::string storage = realpath(words.operands[1].c_str(), real) ? real : absolute(words.operands[1]);
    int status = host_view_read(storage, view);
    if (status != 0)
        refused("view storage " + storage, status);
    make_tag(tag, view);
    return 0;
}

static int rmtag(int argc, char **argv)
{
    Words words = parse("rmtag", argc, argv, {"--auto"});
    expect_operands("rmtag", words, 1);
    ready();
    int status = host_tag_remove(words.automatic ? HOST_AUTO_VIEW_ROOT : HOST_VIEW_ROOT, words.operands[0]);
    if (status != 0)
        refused("view tag " + words.operands[0], status);
    return 0;
}

static int poolmap(int argc, char **argv)
{
    Words words = parse("poolmap", argc, argv, {});
    expect_operands("poolmap", words, 3);
    if (host_vob_tag(words.operands[0]).empty())
        usage_error("poolmap: '%s' is not a VOB tag", words.operands[0].c_str());
    if (words.operands[1].empty())
        usage_error("%s: the pattern is empty", "poolmap");
    check_text("poolmap", words.operands[1] + words.operands[2]);
    ready();
    int status = host_vob_add_pool_map(words.operands[0], words.operands[1], words.operands[2]);
    if (status != 0)
        refused("VOB " + words.operands[0], status);
    return 0;
}

static int mount(const char *command, int argc, char **argv, bool mounted)
{
    Words words = parse(command, argc, argv, {});
    expect_operands(command, words, 1);
    if (host_vob_tag(words.operands[0]).empty())
        usage_error("%s: '%s' is not a VOB tag", command, words.operands[0].c_str());
    ready();
    int status = host_vob_set_mounted(words.operands[0], mounted);
    if (status != 0)
        refused("VOB " + words.operands[0], status);
    return 0;
}

// A registry of the host, one record a line.
template <typename Record>
static int list_records(const char *command, int argc, char **argv, int (*read)(std::vector<Record> &),
                        void (*print)(const Record &))
{
    expect_operands(command, parse(command, argc, argv, {}), 0);
    ready();
    std::vector<Record> records;
    int status = read(records);
    if (status != 0)
        refused(std::string("host state ") + host_state_dir(), status);
    for (const Record &record : records)
        print(record);
    return 0;
}

static int lsview(int argc, char **argv)
{
    expect_operands("lsview", parse("lsview", argc, argv, {}), 0);
    ready();
    std::vector<HostView> views;
    std::vector<HostTag> tags;
    int status = host_view_list(views);
    if (status == 0)
        status = host_tag_list(tags);
    if (status != 0)
        refused(std::string("host state ") + host_state_dir(), status);
    for (const HostView &view : views) {
        bool tagged = false;
        for (const HostTag &tag : tags)
            if (tag.storage == view.storage) {
                printf("%s\t%s\t%s\t%s\t%s\n", tag.name.c_str(), tag.kind ? "auto" : "view",
                       host_id_text(view.uuid.bytes).c_str(), tag.addr.c_str(), view.storage.c_str());
                tagged = true;
            }
        if (!tagged)
            printf("-\t%s\t%s\t%s\t%s\n", view.automatic ? "auto" : "view", host_id_text(view.uuid.bytes).c_str(),
                   view.addr.c_str(), view.storage.c_str());
    }
    // Tags of view storages that this host did not make.
    for (const HostTag &tag : tags) {
        bool registered = false;
        for (const HostView &view : views)
            registered = registered || tag.storage == view.storage;
        if (!registered)
            printf("%s\t%s\t%s\t%s\t%s\n", tag.name.c_str(), tag.kind ? "auto" : "view",
                   host_id_text(tag.uuid.bytes).c_str(), tag.addr.c_str(), tag.storage.c_str());
    }
    return 0;
}

static int lsvob(int argc, char **argv)
{
    return list_records<HostVob>("lsvob", argc, argv, host_vob_list, [](const HostVob &vob) {
        printf("%s\t%s\t%s\t%s\t%s\n", vob.tag.c_str(), vob.mounted ? "mounted" : "unmounted",
               host_id_text(vob.uuid.bytes).c_str(), host_id_text(vob.family_oid.bytes).c_str(), vob.storage.c_str());
        for (const auto &[pattern, replacement] : vob.pool_maps)
            printf("\tpool map\t%s\t%s\n", pattern.c_str(), replacement.c_str());
    });
}

static int tunable(int argc, char **argv)
{
    Words words = parse("tunable", argc, argv, {});
    expect_operands("tunable", words, 2);
    const std::string &text = words.operands[1];
    char *end;
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        usage_error("tunable: '%s' is not a 32-bit number", text.c_str());
    ready();
    int status = adm_keln_set_default_tunable(words.operands[0].c_str(), (int32_t)value);
    if (status == TBS_ST_EINVAL)
        usage_error("tunable: '%s' is not a cache tunable", words.operands[0].c_str());
    if (status != 0)
        refused("tunable " + words.operands[0], status);
    return 0;
}

static int journal(int argc, char **argv)
{
    Words words = parse("journal", argc, argv, {});
    expect_operands("journal", words, 1);
    const std::string &name = words.operands[0];
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
        usage_error("journal: '%s' is not a journal name", name.c_str());
    ready();
    std::vector<std::vector<std::string>> events;
    int status = host_journal_read(name, events);
    if (status != 0)
        refused("journal " + name, status);
    for (const auto &event : events)
        printf("%s\n", host_line(event).c_str());
    return 0;
}

static int lscred(int argc, char **argv)
{
    return list_records<HostCred>("lscred", argc, argv, host_cred_list, [](const HostCred &cred) {
        printf("%u\t%u\t%s\t%ld\n", cred.uid, cred.gid, host_id_list_text(cred.groups).c_str(), (long)cred.tick);
    });
}

static int lsgrouporder(int argc, char **argv)
{
    return list_records<HostGroupOrder>("lsgrouporder", argc, argv, host_group_order_list, [](const HostGroupOrder &order) {
        printf("%s\t%u\t%s\n", host_luid_text(order.luid).c_str(), order.uid, host_id_list_text(order.groups).c_str());
    });
}

static int lsprimary(int argc, char **argv)
{
    return list_records<HostPrimaryGroup>("lsprimary", argc, argv, host_primary_group_list, [](const HostPrimaryGroup &record) {
        printf("%u\t%llu\t%u\n", record.pid, (unsigned long long)record.start, record.gid);
    });
}

static int root(int argc, char **argv)
{
    Words words = parse("root", argc, argv, {"--auto"});
    expect_operands("root", words, 0);
    ready();
    printf("%s\n", words.automatic ? host_auto_view_root_path() : host_view_root_path());
    return 0;
}

// ---- build sessions and builds --------------------------------------------

std::string utc(long long seconds)
{
    time_t when = (time_t)seconds;
    struct tm tm;
    char text[32] = "-";
    if (gmtime_r(&when, &tm) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

static int mksession(int argc, char **argv)
{
    Words words = parse("mksession", argc, argv, {});
    expect_operands("mksession", words, 1);
    ready();
    HostTag tag;
    if (host_tag_find(-1, words.operands[0], true, tag) != 0)
        refused("view tag " + words.operands[0], TBS_ST_VIEW_ERROR);
    uint32_t number = 0;
    int status = host_session_open(tag.name, number);
    if (status != 0)
        refused("build session", status);
    printf("%u\n", number);
    return 0;
}

static int rmsession(int argc, char **argv)
{
    Words words = parse("rmsession", argc, argv, {});
    expect_operands("rmsession", words, 1);
    const std::string &text = words.operands[0];
    char *end;
    errno = 0;
    unsigned long number = strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || number == 0 || number > UINT32_MAX)
        usage_error("rmsession: '%s' is not a build session number", text.c_str());
    ready();
    int status = host_session_free((uint32_t)number);
    if (status != 0)
        refused("build session " + text + " (not open)", status);
    return 0;
}

static int lssession(int argc, char **argv)
{
    return list_records<HostSession>("lssession", argc, argv, host_session_list, [](const HostSession &session) {
        printf("%u\t%s\t%s\t%s\n", session.number, session.view_tag.c_str(), utc(session.ref_time).c_str(),
               session.open ? "open" : "free");
    });
}

static int lsbuild(int argc, char **argv)
{
    return list_records<HostBuild>("lsbuild", argc, argv, host_build_list, [](const HostBuild &build) {
        std::string command;
        for (char c : build.command)
            command += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
        std::string status = build.state == HOST_BUILD_RUNNING      ? "running"
                             : build.state == HOST_BUILD_INCOMPLETE ? "incomplete"
                                                                    : std::to_string(build.status);
        std::string end = build.state == HOST_BUILD_ENDED ? utc(atoll(build.end.c_str())) : "-";
        printf("%u\t%s\t%s\t%u.%u\t%s\t%s\t%s\t%s\n", build.number, build.target.c_str(), build.view_tag.c_str(),
               build.build_handle[0], build.build_handle[1], status.c_str(), utc(atoll(build.start.c_str())).c_str(),
               end.c_str(), command.c_str());
    });
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs(USAGE, stderr);
        return 2;
    }
    std::string command = argv[1];
    int count = argc - 2;
    char **rest = argv + 2;
    if (command == "help" || command == "--help" || command == "-h") {
        fputs(USAGE, stdout);
        return 0;
    }
    static const struct {
        const char *name;
        int (*run)(int argc, char **argv);
    } commands[] = {
        {"mkview", mkview},
        {"mkvob", mkvob},
        {"rmview", rmview},
        {"rmvob", rmvob},
        {"mktag", mktag},
        {"rmtag", rmtag},
        {"poolmap", poolmap},
        {"mount", [](int n, char **words) { return mount("mount", n, words, true); }},
        {"umount", [](int n, char **words) { return mount("umount", n, words, false); }},
        {"lsview", lsview},
        {"lsvob", lsvob},
        {"tunable", tunable},
        {"root", root},
        {"journal", journal},
        {"lscred", lscred},
        {"lsgrouporder", lsgrouporder},
        {"lsprimary", lsprimary},
        {"mksession", mksession},
        {"rmsession", rmsession},
        {"lssession", lssession},
        {"lsbuild", lsbuild},
        {"showbuild", showbuild},
        {"diffbuild", diffbuild},
    };
    for (const auto &each : commands)
        if (command == each.name)
            return each.run(count, rest);
    usage_error("unknown command '%s'", command.c_str());
}
