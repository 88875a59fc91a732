// What the host holds: views, view tags, VOBs, objects' attributes, cache
// tunables and build sessions.
#include "host.h"
#include "runs.h"
#include "sessions.h"

#include <algorithm>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

static std::string state_path(const char *name) { return std::string(host_state_dir()) + "/" + name; }

static std::string tree_of(const std::string &storage) { return storage + "/tree"; }

// The text of the small file `name` in the open directory `dir`, never read
// through a link; "" when it cannot be read.
static std::string read_text_at(int dir, const char *name)
{
    std::string text;
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char chunk[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, n);
    if (fd >= 0)
        close(fd);
    return text;
}

// Removes `name` from the open directory `parent`, and when it is a
// directory everything in it first, never following a link; the entry
// `last` of that directory goes only after all the others went. 0, or the
// errno value of the first thing that could not be removed (what is gone
// already is no failure).
static int remove_tree_at(int parent, const char *name, const char *last = nullptr)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        int open_error = errno;
        if (fd >= 0)
            close(fd);
        if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)   // a file or a link, or gone
            return 0;
        return errno == EISDIR ? open_error : errno;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    if (last != nullptr)
        std::stable_partition(names.begin(), names.end(), [&](const std::string &each) { return each != last; });
    int error = 0;
    for (const std::string &each : names)
        if (error == 0 || each != (last ? last : ""))
            if (int failed = remove_tree_at(dirfd(dir), each.c_str()); failed != 0 && error == 0)
                error = failed;
    closedir(dir);
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && error == 0)
        error = errno;
    return error;
}

// What host_mend could not mend.
static std::vector<std::string> mend_problems;

const std::vector<std::string> &host_mend_problems() { return mend_problems; }

// A refusal for a missing file or directory taken back: 0.
static int unless_missing(int status)
{
    return host_status_errno(status) == ENOENT ? host_refuse(0, "") : status;
}

// After a storage could not be opened with `status`: 0 when nothing of the
// caller's is there (it is missing, a link or another user's), so that
// taking it back has nothing to do; else the status.
static int unless_not_ours(int status, const HostDir &dir)
{
    struct stat st;
    if (host_status_errno(status) == ENOENT ||
        (dir.parent >= 0 && (fstatat(dir.parent, dir.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                             S_ISLNK(st.st_mode) || st.st_uid != geteuid())))
        return host_refuse(0, "");
    return status;
}

// A storage whose pathname, or another value of its registry line, the
// registry could not give back.
static int refuse_text(const char *what, const std::string &storage, const std::vector<std::string> &values)
{
    const std::string refused = what + (" " + storage) + ": refused: a tab or a line end in ";
    if (!host_text_ok(storage))
        return host_refuse(TBS_ST_EINVAL, refused + "its name");
    for (const std::string &value : values)
        if (!host_text_ok(value))
            return host_refuse(TBS_ST_EINVAL, refused + value);
    return 0;
}

// Keeps what the last refusal said when mending `status` failed.
static void not_mended(int status)
{
    const std::string text = host_problem().empty() ? "status " + std::to_string(status) : host_problem();
    if (status != 0 && std::find(mend_problems.begin(), mend_problems.end(), text) == mend_problems.end())
        mend_problems.push_back(text);
}

// ---- views -------------------------------------------------------------

int host_addr_to_sockaddr(const std::string &text, void *sockaddr28)
{
    unsigned char *out = static_cast<unsigned char *>(sockaddr28);
    unsigned char addr[28] = {};
    auto put16 = [&](int at, uint16_t value) { memcpy(addr + at, &value, 2); };
    if (text == "none") {
        memcpy(out, addr, 28);
        return 0;
    }
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size() || colon + 6 < text.size())
        return TBS_ST_EINVAL;
    std::string host = text.substr(0, colon), port_text = text.substr(colon + 1);
    if (port_text.find_first_not_of("0123456789") != std::string::npos)
        return TBS_ST_EINVAL;
    long port = strtol(port_text.c_str(), nullptr, 10);
    if (host == "family") {   // "family:N", an address of another family
        if (port > 65535)
            return TBS_ST_EINVAL;
        put16(0, (uint16_t)port);
    } else {
        if (port > 65535)
            return TBS_ST_EINVAL;
        put16(2, htons((uint16_t)port));
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            put16(0, 23);
            if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), addr + 8) != 1)
                return TBS_ST_EINVAL;
        } else {
            put16(0, 2);
            if (inet_pton(AF_INET, host.c_str(), addr + 4) != 1)
                return TBS_ST_EINVAL;
        }
    }
    memcpy(out, addr, 28);
    return 0;
}

std::string host_addr_from_sockaddr(const void *sockaddr28)
{
    const unsigned char *in = static_cast<const unsigned char *>(sockaddr28);
    uint16_t family, port;
    memcpy(&family, in, 2);
    memcpy(&port, in + 2, 2);
    char text[INET6_ADDRSTRLEN] = "";
    if (family == 2 && inet_ntop(AF_INET, in + 4, text, sizeof text))
        return std::string(text) + ":" + std::to_string(ntohs(port));
    if (family == 23 && inet_ntop(AF_INET6, in + 8, text, sizeof text))
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(port));
    if (family == 0)
        return "none";
    return "family:" + std::to_string(family);
}

static std::string config_text(const HostView &view)
{
    return "uuid\t" + host_id_text(view.uuid.bytes) + "\nhost\t" + view.host + "\nhost_pname\t" + view.host_pname +
           "\naddr\t" + view.addr + "\nautomatic\t" + (view.automatic ? "1" : "0") + "\n";
}

// The registry "views": storage, UUID, host, host pathname, server address,
// automatic (1 or 0), state. A view is "making" until it is whole, "ready",
// or "removing" until it is gone.
static std::string view_line(const HostView &view, const char *state)
{
    return host_line({view.storage, host_id_text(view.uuid.bytes), view.host, view.host_pname, view.addr,
                      view.automatic ? "1" : "0", state});
}

static bool parse_view(const std::string &line, HostView &view, std::string &state)
{
    std::vector<std::string> f = host_fields(line);
    if (f.size() != 7 || f[0].empty() || f[0][0] != '/' || !host_id_parse(f[1].c_str(), view.uuid.bytes) ||
        (f[5] != "0" && f[5] != "1") || (f[6] != "making" && f[6] != "ready" && f[6] != "removing"))
        return false;
    view.storage = f[0];
    view.host = f[2];
    view.host_pname = f[3];
    view.addr = f[4];
    view.automatic = f[5] == "1";
    state = f[6];
    return true;
}

static bool same_id(const unsigned char a[16], const unsigned char b[16]) { return memcmp(a, b, 16) == 0; }

static int open_storage(const std::string &storage, HostDir &dir, HostMake make = HOST_DIR_EXISTING)
{
    return host_dir_open(storage, "view storage " + storage, dir, make);
}

static int read_config(int dir, const std::string &storage, HostView &view);

// Makes what is missing of the view's storage: the directory, its config,
// its tree. A directory that holds the config of another view is left alone.
// The caller holds the views lock.
static int make_view_storage(const HostView &view)
{
    HostDir dir;
    int status = open_storage(view.storage, dir, HOST_DIR_MAKE);
    if (status != 0)
        return status;
    HostView config;
    bool ours = read_config(dir.fd, view.storage, config) == 0;
    if (ours && !same_id(config.uuid.bytes, view.uuid.bytes))
        return host_refuse(TBS_ST_EEXIST, "view storage " + view.storage + ": holds another view");
    if (!ours)
        status = host_write_file_at(dir.fd, "config", config_text(view), view.storage + "/config");
    unlinkat(dir.fd, "config.new", 0);
    if (status == 0 && mkdirat(dir.fd, "tree", 0755) != 0 && errno != EEXIST)
        status = host_refuse(host_errno_status(errno), "view storage " + view.storage + ": " + strerror(errno));
    return status;
}

// The views registered in one of `states`.
static std::vector<HostView> views_in(const std::vector<std::string> &lines, std::initializer_list<const char *> states)
{
    std::vector<HostView> views;
    for (const std::string &line : lines) {
        HostView view;
        std::string state;
        if (parse_view(line, view, state))
            for (const char *each : states)
                if (state == each)
                    views.push_back(view);
    }
    return views;
}

static int make_vob_dirs(const HostView &view);
static int remove_tags(int kind, const std::function<bool(const HostTag &)> &which);

// Takes back a view: its tags, then its storage when the config there names
// it, else only the empty directories that it was made of. 0, or a status
// when its storage is the caller's but cannot be trusted.
static int take_back_view(const HostView &view)
{
    remove_tags(-1, [&](const HostTag &tag) { return tag.storage == view.storage; });
    HostDir dir;
    int status = open_storage(view.storage, dir);
    if (status != 0)
        return unless_not_ours(status, dir);
    HostView config;
    if (read_config(dir.fd, view.storage, config) == 0 && same_id(config.uuid.bytes, view.uuid.bytes)) {
        // The config last: a removal cut short is finished by the next try,
        // which knows the storage as this view's by it.
        if (int error = remove_tree_at(dir.parent, dir.base.c_str(), "config"); error != 0)
            return host_refuse(host_errno_status(error),
                               "view storage " + view.storage + ": cannot be removed: " + strerror(error));
    } else {
        unlinkat(dir.fd, "config.new", 0);
        unlinkat(dir.fd, "tree", AT_REMOVEDIR);
        unlinkat(dir.parent, dir.base.c_str(), AT_REMOVEDIR);
    }
    return 0;
}

static void drop_line(std::vector<std::string> &lines, const std::string &line)
{
    lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
}

// The storage pathname with its directory resolved (the directory must
// exist). A view root holds only tags, so no storage goes there.
static int resolve_storage(std::string &storage, const std::string &what)
{
    while (storage.size() > 1 && storage.back() == '/')
        storage.pop_back();
    size_t slash = storage.rfind('/');
    std::string parent = slash == 0 ? "/" : storage.substr(0, slash), base = storage.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return host_refuse(TBS_ST_EINVAL, what + " " + storage + ": not a name for a new directory");
    char real[PATH_MAX];
    if (realpath(parent.c_str(), real) == nullptr)
        return host_refuse(host_errno_status(errno), what + " " + storage + ": " + strerror(errno));
    storage = std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + base;
    for (const char *root : {host_view_root_path(), host_auto_view_root_path()}) {
        std::string inside = (realpath(root, real) ? real : root) + std::string("/");
        if (storage.compare(0, inside.size(), inside) == 0)
            return host_refuse(TBS_ST_EINVAL, what + " " + storage + ": inside a view root, which holds only view tags");
    }
    return 0;
}

static int create_view(std::vector<std::string> &lines, HostView &view, HostTag *tag);

int host_view_create(HostView &view, HostTag *tag)
{
    if (view.storage.empty() || view.storage[0] != '/' || !host_text_ok(view.storage) ||
        !host_text_ok(view.host) || !host_text_ok(view.host_pname) || (tag && !host_tag_name_ok(tag->name)))
        return TBS_ST_EINVAL;
    static const tbs_uuid_t zero{};
    if (memcmp(&view.uuid, &zero, sizeof zero) == 0)
        host_id_random(view.uuid.bytes);
    if (view.addr.empty())
        view.addr = "127.0.0.1:" + std::to_string(20000 + (view.uuid.bytes[0] << 8 | view.uuid.bytes[1]) % 20000);
    unsigned char check[28];
    if (host_addr_to_sockaddr(view.addr, check) != 0)
        return TBS_ST_EINVAL;
    int status = host_ready();
    if (status == 0)
        status = resolve_storage(view.storage, "view storage");
    if (status != 0)
        return status;
    if (view.host.empty())
        view.host = host_name();
    if (view.host_pname.empty())
        view.host_pname = view.storage;
    if ((status = refuse_text("view storage", view.storage, {view.host, view.host_pname})) != 0)
        return status;

    return host_registry_hold("views", [&](std::vector<std::string> &lines) {
        return create_view(lines, view, tag);
    });
}

// Registers and makes the view; the caller holds the views lock.
static int create_view(std::vector<std::string> &lines, HostView &view, HostTag *tag)
{
    struct stat st;
    HostTag found;
    bool known = false;
    for (const HostView &old : views_in(lines, {"making", "ready", "removing"}))
        known = known || old.storage == view.storage;
    if (known || lstat(view.storage.c_str(), &st) == 0)
        return host_refuse(TBS_ST_EEXIST, "view storage " + view.storage + ": exists already");
    if (tag && host_tag_find(tag->kind, tag->name, true, found) == 0)
        return host_refuse(TBS_ST_EEXIST, "view tag " + tag->name + ": exists already");
    // Registered first: a crash from here on leaves a line that tells what to take back.
    lines.push_back(view_line(view, tag ? "making" : "ready"));
    int status = host_registry_write("views", lines);
    if (status != 0)
        return status;
    HostDir made;
    status = open_storage(view.storage, made, HOST_DIR_NEW);
    if (status != 0 && !made.made) {
        const std::string why = host_problem();
        lines.pop_back();
        host_registry_write("views", lines);
        return host_refuse(status, why);
    }
    made.close();
    if (status == 0)
        status = make_view_storage(view);
    if (status == 0)
        status = make_vob_dirs(view);
    if (status == 0 && tag) {
        tag->storage = view.storage;
        tag->uuid = view.uuid;
        tag->host = view.host;
        tag->host_pname = view.host_pname;
        tag->addr = view.addr;
        status = host_tag_make(*tag);
        lines.back() = view_line(view, "ready");
        if (status == 0)
            status = host_registry_write("views", lines);
    }
    if (status != 0) {
        const std::string why = host_problem();
        take_back_view(view);
        lines.pop_back();
        host_registry_write("views", lines);
        host_refuse(status, why);
    }
    return status;
}

// The config of the view storage open at `dir`.
static int read_config(int dir, const std::string &storage, HostView &view)
{
    const std::string text = read_text_at(dir, "config");
    view = HostView();
    view.storage = storage;
    int seen = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::vector<std::string> f = host_fields(text.substr(at, end - at));
        at = end + 1;
        if (f.size() != 2)
            continue;
        if (f[0] == "uuid" && host_id_parse(f[1].c_str(), view.uuid.bytes))
            seen |= 1;
        else if (f[0] == "host")
            view.host = f[1], seen |= 2;
        else if (f[0] == "host_pname")
            view.host_pname = f[1], seen |= 4;
        else if (f[0] == "addr")
            view.addr = f[1], seen |= 8;
        else if (f[0] == "automatic")
            view.automatic = f[1] == "1", seen |= 16;
    }
    return seen == 31 ? 0 : TBS_ST_VIEW_ERROR;
}

int host_view_read(const std::string &storage, HostView &view)
{
    HostDir dir;
    int status = open_storage(storage, dir);
    return status != 0 ? status : read_config(dir.fd, storage, view);
}

int host_view_list(std::vector<HostView> &views)
{
    std::vector<std::string> lines;
    int status = host_registry_read("views", lines);
    views = views_in(lines, {"ready"});
    return status;
}

int host_view_remove(const std::string &storage)
{
    return host_registry_hold("views", [&](std::vector<std::string> &lines) {
        for (std::string &line : lines) {
            HostView view;
            std::string state;
            if (!parse_view(line, view, state) || view.storage != storage)
                continue;
            // Marked first: a crash from here on leaves a line that tells to finish.
            line = view_line(view, "removing");
            int status = host_registry_write("views", lines);
            if (status == 0)
                status = take_back_view(view);
            if (status == 0) {
                drop_line(lines, view_line(view, "removing"));
                status = host_registry_write("views", lines);
            }
            return status;
        }
        return (int)TBS_ST_VIEW_ERROR;
    });
}

// ---- view tags ---------------------------------------------------------

static const char *root_of(int kind)
{
    return kind == HOST_AUTO_VIEW_ROOT ? host_auto_view_root_path() : host_view_root_path();
}

// A view root of the state, opened without following a link: the tag links
// in it are made, read and removed by name, never followed.
static int open_root(int kind, int &fd)
{
    return host_state_subdir(kind == HOST_AUTO_VIEW_ROOT ? "autoviewroot" : "viewroot", fd);
}

std::string host_tag_path(const HostTag &tag) { return std::string(root_of(tag.kind)) + "/" + tag.name; }

bool host_tag_name_ok(const std::string &name)
{
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           host_text_ok(name);
}

static std::string tag_line(const HostTag &tag)
{
    return host_line({std::to_string(tag.kind), tag.name, tag.storage, host_id_text(tag.uuid.bytes),
                      tag.host, tag.host_pname, tag.addr});
}

static bool parse_tag(const std::string &line, HostTag &tag)
{
    std::vector<std::string> f = host_fields(line);
    if (f.size() != 7 || (f[0] != "0" && f[0] != "1") || !host_tag_name_ok(f[1]) ||
        !host_id_parse(f[3].c_str(), tag.uuid.bytes))
        return false;
    tag.kind = f[0][0] - '0';
    tag.name = f[1];
    tag.storage = f[2];
    tag.host = f[4];
    tag.host_pname = f[5];
    tag.addr = f[6];
    return true;
}

// The tag's link under its root, to the view's tree, made or mended.
static int link_tag(const HostTag &tag)
{
    int root;
    int status = open_root(tag.kind, root);
    if (status != 0)
        return status;
    const std::string target = tree_of(tag.storage);
    char old[PATH_MAX];
    ssize_t n = readlinkat(root, tag.name.c_str(), old, sizeof old);
    if ((n < 0 || std::string(old, n) != target) &&
        ((n >= 0 && unlinkat(root, tag.name.c_str(), 0) != 0) || symlinkat(target.c_str(), root, tag.name.c_str()) != 0))
        status = host_refuse(host_errno_status(errno), host_tag_path(tag) + ": " + strerror(errno));
    close(root);
    return status;
}

static void unlink_tag(const HostTag &tag)
{
    int root;
    if (open_root(tag.kind, root) == 0) {
        unlinkat(root, tag.name.c_str(), 0);
        close(root);
    }
}

int host_tag_make(const HostTag &tag)
{
    unsigned char check[28];
    if (!host_tag_name_ok(tag.name) || (tag.kind != 0 && tag.kind != 1) || !host_text_ok(tag.storage) ||
        !host_text_ok(tag.host) || !host_text_ok(tag.host_pname) ||
        host_addr_to_sockaddr(tag.addr, check) != 0)
        return TBS_ST_EINVAL;
    return host_registry_hold("tags", [&](std::vector<std::string> &lines) {
        for (const std::string &line : lines) {
            HostTag old;
            if (parse_tag(line, old) && old.kind == tag.kind && old.name == tag.name)
                return old.storage == tag.storage ? link_tag(old) : (int)TBS_ST_EEXIST;
        }
        lines.push_back(tag_line(tag));
        int status = host_registry_write("tags", lines);
        if (status == 0 && (status = link_tag(tag)) != 0) {
            lines.pop_back();
            host_registry_write("tags", lines);
        }
        return status;
    });
}

// Removes the tags of `kind` (-1: of either kind) that `which` picks, first
// from the registry, then their links; TBS_ST_VIEW_ERROR when none did.
static int remove_tags(int kind, const std::function<bool(const HostTag &)> &which)
{
    return host_registry_hold("tags", [&](std::vector<std::string> &lines) {
        std::vector<std::string> kept;
        std::vector<HostTag> removed;
        for (const std::string &line : lines) {
            HostTag tag;
            if (parse_tag(line, tag) && (kind == -1 || tag.kind == kind) && which(tag))
                removed.push_back(tag);
            else
                kept.push_back(line);
        }
        if (removed.empty())
            return (int)TBS_ST_VIEW_ERROR;
        int status = host_registry_write("tags", kept);
        if (status == 0)
            for (const HostTag &tag : removed)
                unlink_tag(tag);
        return status;
    });
}

int host_tag_remove(int kind, const std::string &name)
{
    return remove_tags(kind, [&](const HostTag &tag) { return tag.name == name; });
}

int host_tag_remove_all(int kind)
{
    int status = remove_tags(kind, [](const HostTag &) { return true; });
    return status == TBS_ST_VIEW_ERROR ? 0 : status;
}

int host_tag_list(std::vector<HostTag> &tags)
{
    tags.clear();
    std::vector<std::string> lines;
    int status = host_registry_read("tags", lines);
    for (const std::string &line : lines) {
        HostTag tag;
        if (parse_tag(line, tag))
            tags.push_back(tag);
    }
    return status;
}

int host_tag_find(int kind, const std::string &name, bool exact, HostTag &tag)
{
    std::vector<HostTag> tags;
    int status = host_tag_list(tags);
    if (status != 0)
        return status;
    for (int k : {0, 1}) {
        if (kind != -1 && kind != k)
            continue;
        for (const HostTag &each : tags)
            if (each.kind == k && (exact ? each.name == name : strcasecmp(each.name.c_str(), name.c_str()) == 0)) {
                tag = each;
                return 0;
            }
    }
    return TBS_ST_VIEW_ERROR;
}

// ---- VOBs --------------------------------------------------------------

std::string host_vob_tag(const std::string &text)
{
    std::string name = !text.empty() && text[0] == '/' ? text.substr(1) : text;
    return host_tag_name_ok(name) ? "/" + name : "";
}

// The registry "vobs": tag, storage, host, host pathname, family OID, UUID,
// state (1 mounted, 0 unmounted, "removing" until it is gone), then pattern
// and replacement of each pool map.
static std::string vob_line(const HostVob &vob, bool removing = false)
{
    std::vector<std::string> f = {vob.tag, vob.storage, vob.host, vob.host_pname,
                                  host_id_text(vob.family_oid.bytes), host_id_text(vob.uuid.bytes),
                                  removing ? "removing" : vob.mounted ? "1" : "0"};
    for (const auto &[pattern, replacement] : vob.pool_maps) {
        f.push_back(pattern);
        f.push_back(replacement);
    }
    return host_line(f);
}

static bool parse_vob(const std::string &line, HostVob &vob, bool *removing = nullptr)
{
    std::vector<std::string> f = host_fields(line);
    if (f.size() < 7 || f.size() % 2 == 0 || host_vob_tag(f[0]) != f[0] || f[1].empty() || f[1][0] != '/' ||
        !host_id_parse(f[4].c_str(), vob.family_oid.bytes) || !host_id_parse(f[5].c_str(), vob.uuid.bytes) ||
        (f[6] != "1" && f[6] != "0" && f[6] != "removing"))
        return false;
    vob.tag = f[0];
    vob.storage = f[1];
    vob.host = f[2];
    vob.host_pname = f[3];
    vob.mounted = f[6] == "1";
    if (removing)
        *removing = f[6] == "removing";
    vob.pool_maps.clear();
    for (size_t i = 7; i + 1 < f.size(); i += 2)
        vob.pool_maps.emplace_back(f[i], f[i + 1]);
    return true;
}

// The VOBs of the registry's lines, those being removed left out.
static std::vector<HostVob> vobs_in(const std::vector<std::string> &lines)
{
    std::vector<HostVob> vobs;
    for (const std::string &line : lines) {
        HostVob vob;
        bool removing;
        if (parse_vob(line, vob, &removing) && !removing)
            vobs.push_back(vob);
    }
    return vobs;
}

int host_vob_list(std::vector<HostVob> &vobs)
{
    std::vector<std::string> lines;
    int status = host_registry_read("vobs", lines);
    vobs = vobs_in(lines);
    return status;
}

// The VOBs' directories in a view's tree; a view whose tree is not made yet
// gets them when it is made.
static int make_vob_dirs_in(const HostView &view, const std::vector<HostVob> &vobs)
{
    HostDir dir;
    int tree = -1;
    int status = open_storage(view.storage, dir);
    if (status == 0)
        status = host_subdir_open(dir.fd, "tree", tree_of(view.storage), tree);
    for (const HostVob &vob : vobs)
        if (status == 0 && mkdirat(tree, vob.tag.c_str() + 1, 0755) != 0 && errno != EEXIST)
            status = host_refuse(host_errno_status(errno), tree_of(view.storage) + vob.tag + ": " + strerror(errno));
    if (tree >= 0)
        close(tree);
    return unless_missing(status);
}

// A directory in the view for each VOB. A view registers before it takes
// the VOB lock, and a VOB registers under that lock before it reads the
// views: whatever their order, one of the two makes the directory.
static int make_vob_dirs(const HostView &view)
{
    return host_registry_hold("vobs", [&](std::vector<std::string> &lines) {
        return make_vob_dirs_in(view, vobs_in(lines));
    });
}

// The file in a VOB's storage that tells it is that VOB's.
static std::string vob_mark(const HostVob &vob) { return vob.storage + "/vob"; }

static int open_vob_storage(const HostVob &vob, HostDir &dir, HostMake make = HOST_DIR_EXISTING)
{
    return host_dir_open(vob.storage, "VOB storage " + vob.storage, dir, make);
}

static int mark_vob_storage(const HostVob &vob, const HostDir &dir)
{
    return host_write_file_at(dir.fd, "vob", host_id_text(vob.uuid.bytes) + "\n", vob_mark(vob));
}

// Takes back a VOB: its directory in every view, then its storage when its
// mark names it. 0, or a status when its storage is the caller's but cannot
// be trusted. The caller holds the VOB lock.
static int take_back_vob(const HostVob &vob)
{
    std::vector<std::string> lines;
    host_registry_read("views", lines);
    for (const HostView &view : views_in(lines, {"making", "ready", "removing"})) {
        HostDir dir;
        int tree;
        if (open_storage(view.storage, dir) == 0 && host_subdir_open(dir.fd, "tree", tree_of(view.storage), tree) == 0) {
            int error = remove_tree_at(tree, vob.tag.c_str() + 1);
            close(tree);
            if (error != 0)
                return host_refuse(host_errno_status(error),
                                   tree_of(view.storage) + vob.tag + ": cannot be removed: " + strerror(error));
        }
    }
    HostDir dir;
    int status = open_vob_storage(vob, dir);
    if (status != 0)
        return unless_not_ours(status, dir);
    if (read_text_at(dir.fd, "vob") == host_id_text(vob.uuid.bytes) + "\n")
        unlinkat(dir.fd, "vob", 0);
    unlinkat(dir.fd, "vob.new", 0);
    unlinkat(dir.parent, dir.base.c_str(), AT_REMOVEDIR);
    return host_refuse(0, "");
}

int host_vob_create(HostVob &vob)
{
    vob.tag = host_vob_tag(vob.tag);
    if (vob.tag.empty() || !host_text_ok(vob.storage) || !host_text_ok(vob.host) || !host_text_ok(vob.host_pname) ||
        (!vob.storage.empty() && vob.storage[0] != '/'))
        return TBS_ST_EINVAL;
    int status = host_ready();
    if (status != 0)
        return status;
    if (vob.storage.empty())
        vob.storage = state_path("vob-storage") + vob.tag + ".vbs";
    if ((status = resolve_storage(vob.storage, "VOB storage")) != 0)
        return status;
    static const tbs_uuid_t zero{};
    if (memcmp(&vob.uuid, &zero, sizeof zero) == 0)
        host_id_random(vob.uuid.bytes);
    if (memcmp(&vob.family_oid, &zero, sizeof zero) == 0)
        host_id_random(vob.family_oid.bytes);
    if (vob.host.empty())
        vob.host = host_name();
    if (vob.host_pname.empty())
        vob.host_pname = vob.storage;
    if ((status = refuse_text("VOB storage", vob.storage, {vob.host, vob.host_pname})) != 0)
        return status;

    return host_registry_hold("vobs", [&](std::vector<std::string> &lines) {
        struct stat st;
        for (const std::string &line : lines) {
            HostVob old;
            if (parse_vob(line, old) && old.tag == vob.tag)
                return (int)TBS_ST_EEXIST;
        }
        if (lstat(vob.storage.c_str(), &st) == 0)
            return host_refuse(TBS_ST_EEXIST, "VOB storage " + vob.storage + ": exists already");
        // Registered first: a crash from here on leaves a line, and the rest is mended.
        lines.push_back(vob_line(vob));
        int status = host_registry_write("vobs", lines);
        HostDir dir;
        if (status == 0 && (status = open_vob_storage(vob, dir, HOST_DIR_NEW)) != 0 && !dir.made) {
            const std::string why = host_problem();
            lines.pop_back();
            host_registry_write("vobs", lines);
            host_refuse(status, why);
        } else if (status == 0) {
            status = mark_vob_storage(vob, dir);
            std::vector<std::string> views;
            host_registry_read("views", views);
            for (const HostView &view : views_in(views, {"making", "ready"}))
                if (status == 0)
                    status = make_vob_dirs_in(view, {vob});
        }
        return status;
    });
}

int host_vob_remove(const std::string &tag)
{
    std::string name = host_vob_tag(tag);
    if (name.empty())
        return TBS_ST_EINVAL;
    return host_registry_hold("vobs", [&](std::vector<std::string> &lines) {
        for (std::string &line : lines) {
            HostVob vob;
            bool removing;
            if (!parse_vob(line, vob, &removing) || removing || vob.tag != name)
                continue;
            // Marked first: a crash from here on leaves a line that tells to finish.
            line = vob_line(vob, true);
            int status = host_registry_write("vobs", lines);
            if (status == 0)
                status = take_back_vob(vob);
            if (status == 0) {
                drop_line(lines, vob_line(vob, true));
                status = host_registry_write("vobs", lines);
            }
            return status;
        }
        return (int)TBS_ST_UNK_VOB;
    });
}

// Applies `change` to the VOB with `tag` (every VOB when it is empty).
static int change_vobs(const std::string &tag, const std::function<void(HostVob &)> &change)
{
    return host_registry_update("vobs", [&](std::vector<std::string> &lines) -> int {
        bool found = false;
        for (std::string &line : lines) {
            HostVob vob;
            bool removing;
            if (parse_vob(line, vob, &removing) && !removing && (tag.empty() || vob.tag == tag)) {
                change(vob);
                line = vob_line(vob);
                found = true;
            }
        }
        return found || tag.empty() ? 0 : TBS_ST_UNK_VOB;
    });
}

int host_vob_add_pool_map(const std::string &tag, const std::string &pattern, const std::string &replacement)
{
    std::string name = host_vob_tag(tag);
    if (name.empty() || pattern.empty() || !host_text_ok(pattern) || !host_text_ok(replacement))
        return TBS_ST_EINVAL;
    return change_vobs(name, [&](HostVob &vob) { vob.pool_maps.emplace_back(pattern, replacement); });
}

int host_vob_set_mounted(const std::string &tag, bool mounted)
{
    std::string name = tag.empty() ? "" : host_vob_tag(tag);
    if (!tag.empty() && name.empty())
        return TBS_ST_EINVAL;
    return change_vobs(name, [&](HostVob &vob) { vob.mounted = mounted; });
}

// ---- mending -----------------------------------------------------------

// Views half made are taken back, half removed ones finished; the storage
// of every other view gets what it lacks.
static int mend_views()
{
    return host_registry_hold("views", [&](std::vector<std::string> &lines) {
        std::vector<std::string> kept;
        for (const std::string &line : lines) {
            HostView view;
            std::string state;
            parse_view(line, view, state);
            int status = state == "ready" ? make_view_storage(view) : take_back_view(view);
            not_mended(status);
            if (state == "ready" || status != 0)
                kept.push_back(line);
        }
        return kept.size() == lines.size() ? 0 : host_registry_write("views", kept);
    });
}

static void unlink_untagged(const std::vector<HostTag> &tags);

// Every tag gets its link, but one whose view storage is refused loses it;
// a link under a root without a tag goes.
static int mend_tags()
{
    return host_registry_hold("tags", [&](std::vector<std::string> &lines) {
        std::vector<HostTag> tags(lines.size());
        for (size_t i = 0; i < lines.size(); i++) {
            parse_tag(lines[i], tags[i]);
            HostDir storage;
            int status = unless_missing(open_storage(tags[i].storage, storage));
            not_mended(status);
            if (status != 0)
                unlink_tag(tags[i]);
            else
                not_mended(link_tag(tags[i]));
        }
        unlink_untagged(tags);
        return 0;
    });
}

// Links under the roots without a tag go.
static void unlink_untagged(const std::vector<HostTag> &tags)
{
    for (int kind : {HOST_VIEW_ROOT, HOST_AUTO_VIEW_ROOT}) {
        int fd;
        DIR *root = open_root(kind, fd) == 0 ? fdopendir(fd) : nullptr;
        while (struct dirent *entry = root ? readdir(root) : nullptr) {
            bool tagged = false;
            for (const HostTag &tag : tags)
                tagged = tagged || (tag.kind == kind && tag.name == entry->d_name);
            struct stat st;
            if (!tagged && fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                unlinkat(fd, entry->d_name, 0);
        }
        if (root)
            closedir(root);
    }
}

// VOBs half removed are finished; the others get their storage and their
// directory in every view.
static int mend_vobs()
{
    return host_registry_hold("vobs", [&](std::vector<std::string> &lines) {
        std::vector<std::string> kept, views;
        int status = host_registry_read("views", views);
        for (const std::string &line : lines) {
            HostVob vob;
            bool removing = false;
            parse_vob(line, vob, &removing);
            if (removing) {
                int taken = take_back_vob(vob);
                not_mended(taken);
                if (taken != 0)
                    kept.push_back(line);
                continue;
            }
            kept.push_back(line);
            HostDir dir;
            int made = open_vob_storage(vob, dir, HOST_DIR_MAKE);
            not_mended(made == 0 && dir.made ? mark_vob_storage(vob, dir) : made);
        }
        for (const HostView &view : views_in(views, {"ready"}))
            not_mended(make_vob_dirs_in(view, vobs_in(kept)));
        return status != 0 || kept.size() == lines.size() ? status : host_registry_write("vobs", kept);
    });
}

// Temporaries of registries that a crash left ("NAME.new", and
// "NAME.new.PID" of earlier versions) go, each under its registry's lock.
static void remove_temporaries()
{
    int fd;
    DIR *dir = host_state_subdir(".", fd) == 0 ? fdopendir(fd) : nullptr;
    std::vector<std::string> names;
    while (struct dirent *entry = dir ? readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        size_t at = name.rfind(".new");
        if (at != std::string::npos && at > 0 &&
            (at + 4 == name.size() ||
             (name[at + 4] == '.' && name.find_first_not_of("0123456789", at + 5) == std::string::npos)))
            names.push_back(name);
    }
    for (const std::string &name : names) {
        int lock;
        if (host_lock(name.substr(0, name.rfind(".new")), lock) == 0) {
            unlinkat(fd, name.c_str(), 0);
            host_unlock(lock);
        }
    }
    if (dir)
        closedir(dir);
}

// What is derived from the registries is mended as far as it can be; what
// cannot be (a storage gone read-only) is tried again by the next command and
// stops no command. Only a registry that cannot be read or written does.
int host_mend()
{
    mend_problems.clear();
    int status = host_ready();
    if (status == 0)
        status = mend_views();
    if (status == 0)
        status = mend_tags();
    if (status == 0)
        status = mend_vobs();
    if (status == 0)
        status = host_mend_runs();
    if (status == 0) {
        remove_temporaries();
        host_refuse(0, "");
    }
    return status;
}

// Lines that the registries of the model hold.
bool host_registry_line_ok(const std::string &name, const std::string &line)
{
    HostView view;
    HostTag tag;
    HostVob vob;
    std::string state;
    if (name == "views")
        return parse_view(line, view, state);
    if (name == "tags")
        return parse_tag(line, tag);
    if (name == "vobs")
        return parse_vob(line, vob);
    if (name == "sessions")
        return host_session_line_ok(line);
    if (name == "builds")
        return host_build_line_ok(line);
    if (name == "xattrs")
        return host_xattr_line_ok(line);
    if (name == "tunables")
    {
        std::vector<std::string> f = host_fields(line);
        char *end;
        errno = 0;
        long value = f.size() == 2 ? strtol(f[1].c_str(), &end, 10) : 0;
        return f.size() == 2 && !f[0].empty() && !f[1].empty() && *end == '\0' && errno == 0 &&
               value >= INT32_MIN && value <= INT32_MAX;
    }
    return true;
}

// ---- objects -----------------------------------------------------------

// The entry of `dir` called `name`, in any case when that is allowed.
static std::string entry_name(const std::string &dir, const std::string &name, bool exact)
{
    struct stat st;
    if (exact || lstat((dir + "/" + name).c_str(), &st) == 0)
        return name;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return name;
    std::string found = name;
    while (struct dirent *entry = readdir(d))
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    closedir(d);
    return found;
}

int host_object_view(const char *objpn, uint32_t lookup_flags, HostObject &object)
{
    object = HostObject();
    if (objpn == nullptr)
        return TBS_ST_EINVAL;
    bool exact = (lookup_flags & 0x2) != 0;
    std::string path = objpn;
    if (path.size() > 2 && path.compare(path.size() - 2, 2, "@@") == 0) {
        object.extended = true;
        path.resize(path.size() - 2);
    }
    int kind = -1;
    std::string rest;
    for (int k : {0, 1}) {
        std::string root = std::string(root_of(k)) + "/";
        if (path.compare(0, root.size(), root) == 0) {
            kind = k;
            rest = path.substr(root.size());
        }
    }
    if (kind < 0 || rest.empty())
        return TBS_ST_WRONG_VIEW;
    size_t slash = rest.find('/');
    std::string tag = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    int status = host_tag_find(kind, tag, exact, object.view);
    if (status != 0)
        return status;

    // Walk the rest of the path in the view's tree.
    std::string file = tree_of(object.view.storage);
    bool first = true;
    while (!rest.empty()) {
        slash = rest.find('/');
        std::string name = entry_name(file, rest.substr(0, slash), exact);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (name.empty())
            continue;
        file += "/" + name;
        if (first) {
            std::vector<HostVob> vobs;
            host_vob_list(vobs);
            for (const HostVob &vob : vobs)
                if (exact ? vob.tag == "/" + name : strcasecmp(vob.tag.c_str() + 1, name.c_str()) == 0) {
                    object.in_vob = true;
                    object.vob = vob;
                }
            if (object.in_vob && !object.vob.mounted)
                return TBS_ST_UNK_VOB;
            first = false;
        }
    }
    object.file = file;
    return 0;
}

int host_object_lookup(const char *objpn, uint32_t lookup_flags, HostObject &object)
{
    int status = host_object_view(objpn, lookup_flags, object);
    if (status != 0)
        return status;
    int result = lookup_flags & 0x1 ? lstat(object.file.c_str(), &object.st) : stat(object.file.c_str(), &object.st);
    return result == 0 ? 0 : host_errno_status(errno);
}

extern "C" int host_object_pathname(const char *absolute, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return EINVAL;
    buffer[0] = '\0';
    if (absolute == nullptr || absolute[0] != '/')
        return EINVAL;
    std::string path = absolute;
    std::vector<HostTag> tags;
    host_tag_list(tags);
    for (int kind : {0, 1})
        for (const HostTag &tag : tags) {
            std::string tree = tree_of(tag.storage);
            if (tag.kind == kind && path.compare(0, tree.size(), tree) == 0 &&
                (path.size() == tree.size() || path[tree.size()] == '/')) {
                path = host_tag_path(tag) + path.substr(tree.size());
                goto done;
            }
        }
done:
    if (path.size() >= size)
        return ENAMETOOLONG;
    memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
}

// ---- tunables, build sessions ------------------------------

int host_tunable_set(const std::string &name, int32_t value)
{
    if (name.empty() || !host_text_ok(name))
        return TBS_ST_EINVAL;
    std::string entry = host_line({name, std::to_string(value)});
    return host_registry_update("tunables", [&](std::vector<std::string> &lines) -> int {
        for (std::string &line : lines)
            if (host_fields(line)[0] == name) {
                line = entry;
                return 0;
            }
        lines.push_back(entry);
        return 0;
    });
}
