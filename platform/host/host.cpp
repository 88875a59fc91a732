// The host state directory, its registries, identifiers, faults and the
// per-process state.
#include "host.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

// An empty variable counts as unset, so KELN_HOST="" falls back just like an absent one.
static std::string env_or(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

// The reason for the last refusal in this process, shared by every caller. host_refuse sets it;
// host_ready, host_registry_read, open_state's and read_lines' ENOENT paths clear it. It only
// means something right after a call that failed.
static std::string problem;

const std::string &host_problem() { return problem; }

// Returns `status` unchanged, so a caller can write `return host_refuse(...)`.
int host_refuse(int status, const std::string &text)
{
    problem = text;
    return status;
}

extern "C" const char *host_state_dir(void)
{
    // Only the uid is kept. KELN_HOST and TMPDIR are read on every call, so changing them moves
    // the state, and each call overwrites the static string the previous pointer points into. With
    // neither variable set and uid 1000, the result is "/tmp/kelnhost-1000".
    static const std::string uid = std::to_string(getuid());
    static std::string dir;
    dir = env_or("KELN_HOST", "");
    if (dir.empty())
        dir = env_or("TMPDIR", "/tmp") + "/kelnhost-" + uid;
    return dir.c_str();
}

extern "C" const char *host_view_root_path(void)
{
    static std::string path;
    // host_ready is called to make the subdirectories. Its status is not checked, and the path is
    // returned either way.
    host_ready();
    path = std::string(host_state_dir()) + "/viewroot";
    return path.c_str();
}

extern "C" const char *host_auto_view_root_path(void)
{
    static std::string path;
    host_ready();
    path = std::string(host_state_dir()) + "/autoviewroot";
    return path.c_str();
}

// ---- trusted directories ---------------------------------------------------

// The user the process runs as; the programs never change it.
static uid_t caller()
{
    // The effective uid, read once and kept for the process.
    static const uid_t uid = ::geteuid();
    return uid;
}

static int refuse_errno(const std::string &what, int error)
{
    // The errno becomes a service status, and the message becomes "what: " followed by strerror's
    // text.
    return host_refuse(host_errno_status(error), what + ": " + strerror(error));
}

static int refuse_untrusted(const std::string &what, const std::string &why)
{
    return host_refuse(host_errno_status(EACCES), what + ": refused: " + why);
}

// Why `st`, found where a directory of the caller's own is wanted, is not
// one that no one else can write; nullptr when it is.
static const char *not_own_dir(const struct stat &st)
{
    // `st` must come from a stat that does not follow a link, or a link would never be seen here.
    // 022 is the group and others write bits: mode 0775 leaves 020 and is refused, while 0755
    // passes.
    if (S_ISLNK(st.st_mode))
        return "a symbolic link, not a directory";
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    if (st.st_uid != caller())
        return "owned by another user";
    if (st.st_mode & 022)
        return "others can write to it";
    return nullptr;
}

static std::string joined(const std::string &dir, const std::string &name)
{
    // Keeps the root from giving "//name".
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Empty components from repeated or trailing slashes are skipped: "/a//b" pushes "b" then "a",
// leaving "a" at the back. Components are appended, so a link target's components are walked
// before what was left of the path.
static void split_components(const std::string &path, std::vector<std::string> &todo)
{
    // Pushed last first, so that the next component is at the back.
    for (size_t end = path.size(); end > 0;) {
        size_t slash = path.rfind('/', end - 1);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin)
            todo.push_back(path.substr(begin, end - begin));
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// Walks the directories `todo` (the next at the back) down from the open
// directory `from`, named `from_path`, one at a time without following a
// link by name. With `from` the root, a directory is trusted when the caller
// or root owns it and no one else can write it unless it is sticky (then what
// follows in it must be the caller's or root's too, as every component is),
// and a link when the caller or root owns it: its target is walked in turn.
// Below any other `from` (inside the state) no link is taken. 0 and the
// directory reached, open (O_PATH), or a status naming `what`.
static int walk(int from, const std::string &from_path, std::vector<std::string> todo, const std::string &what,
                int &reached)
{
    // `dirs` and `names` are parallel stacks of the open directories and their shown paths.
    // dirs[0] is `from`, which belongs to the caller, so `fail` closes every entry except it.
    const bool from_root = from_path == "/";
    std::vector<int> dirs{from};
    std::vector<std::string> names{from_path};
    auto fail = [&](int status) {
        for (size_t i = 1; i < dirs.size(); i++)
            close(dirs[i]);
        return status;
    };
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == ".")
            continue;
        // ".." goes back up one opened directory instead of asking the file system. At `from`
        // itself it stays put below the root, as "/.." is "/", and is refused inside the state.
        if (name == "..") {
            if (dirs.size() > 1) {
                close(dirs.back());
                dirs.pop_back();
                names.pop_back();
            } else if (!from_root) {
                return fail(host_refuse(TBS_ST_EINVAL, what + ": leads out of the host state"));
            }
            continue;
        }
        const std::string here = joined(names.back(), name);
        // O_PATH with O_NOFOLLOW opens a link itself, so fstat can tell a link from a directory.
        int fd = openat(dirs.back(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            int error = errno;
            if (fd >= 0)
                close(fd);
            return fail(refuse_errno(what, error));
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // The target is read only for a link owned by the caller or root; readlinkat with an
            // empty name reads the link that `fd` itself is. A result that fills the buffer may be
            // cut short, so it counts as ENAMETOOLONG. More than 40 links in one walk gives ELOOP.
            ssize_t n = from_root && (st.st_uid == caller() || st.st_uid == 0)
                            ? readlinkat(fd, "", target, sizeof target) : -1;
            close(fd);
            if (!from_root)
                return fail(refuse_untrusted(what, here + " is a symbolic link"));
            if (st.st_uid != caller() && st.st_uid != 0)
                return fail(refuse_untrusted(what, here + " is a symbolic link of another user"));
            if (n < 0 || n == sizeof target || ++links > 40)
                return fail(refuse_errno(what, n < 0 ? errno : n == sizeof target ? ENAMETOOLONG : ELOOP));
            // An absolute target starts over at the root: every directory above it is closed and
            // only dirs[0] is kept. A relative target is walked from the directory holding the
            // link.
            if (target[0] == '/') {
                fail(0);
                dirs.resize(1);
                names.resize(1);
            }
            split_components(std::string(target, n), todo);
            continue;
        }
        // The descriptor goes on the stack before the checks, so `fail` closes it on a refusal.
        dirs.push_back(fd);
        names.push_back(here);
        if (!S_ISDIR(st.st_mode))
            return fail(refuse_errno(what, ENOTDIR));
        if (st.st_uid != caller() && st.st_uid != 0)
            return fail(refuse_untrusted(what, here + " is owned by another user"));
        // A sticky directory that others can write, such as /tmp, is accepted. Everything walked
        // below it must still pass the owner check.
        if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX))
            return fail(refuse_untrusted(what, "others can write to " + here));
    }
    // If nothing was walked (an empty list, or ".." back to the start), a duplicate of `from` is
    // returned, so the caller always owns `reached` and may close it. Otherwise the last directory
    // is taken off the stack before `fail` closes the rest.
    reached = dirs.back() == from ? fcntl(from, F_DUPFD_CLOEXEC, 0) : dirs.back();
    dirs.pop_back();
    fail(0);
    return reached >= 0 ? 0 : refuse_errno(what, errno);
}

// The state directory, checked and opened once per process (again only when
// KELN_HOST or TMPDIR name another one); every file of the state is reached
// from its descriptor.
static struct {
    std::string name;   // as host_state_dir() gave it
    std::string path;   // without trailing slashes
    int fd = -1;
    // open_state clears this whenever it opens a state again, so a new state has its
    // subdirectories checked anew.
    bool ready = false;   // its subdirectories made and checked
} state;

// Opens `name` below `dir` as a directory without following a link. When it is missing and `make`
// is not 0, it is made with mode `make`; one made by another process in between (EEXIST) is simply
// opened. An existing directory is checked but never changed.
int host_subdir_open(int dir, const std::string &name, const std::string &shown, int &fd, mode_t make)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool made = false;
    fd = openat(dir, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && make != 0) {
        made = mkdirat(dir, name.c_str(), make) == 0;
        if (!made && errno != EEXIST)
            return refuse_errno(shown, errno);
        fd = openat(dir, name.c_str(), flags);
    }
    struct stat st;
    if (fd < 0) {
        int error = errno;
        // ELOOP or ENOTDIR means something other than a directory is there. An lstat of it gives
        // the exact reason: a link is refused as EACCES, anything else as ENOTDIR.
        if ((error == ELOOP || error == ENOTDIR) && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            not_own_dir(st))
            return host_refuse(host_errno_status(S_ISLNK(st.st_mode) ? EACCES : ENOTDIR),
                               shown + ": refused: " + not_own_dir(st));
        return refuse_errno(shown, error);
    }
    const char *why = fstat(fd, &st) == 0 ? not_own_dir(st) : strerror(errno);
    // mkdir's mode is cut by the umask, so a directory made by this call is set to `make` exactly.
    // With umask 077, 0755 comes out 0700, and fchmod restores 0755.
    if (why == nullptr && made && (st.st_mode & 07777) != make && fchmod(fd, make) != 0)
        why = strerror(errno);
    if (why != nullptr) {
        close(fd);
        fd = -1;
        return refuse_untrusted(shown, why);
    }
    return 0;
}

void HostDir::close()
{
    // Both descriptors are set to -1, so a second close does nothing.
    if (fd >= 0)
        ::close(fd);
    if (parent >= 0)
        ::close(parent);
    fd = parent = -1;
}

// Opens the absolute `path` as a directory. Its parent is walked as `walk` allows, then the last
// name is made according to `make` and opened by host_subdir_open, which requires a directory of
// the caller's own. "/x/y/" is trimmed to "/x/y", giving base "y" below "/x"; "/" leaves an empty
// base and is refused. HOST_DIR_NEW fails with TBS_ST_EEXIST when the directory exists,
// HOST_DIR_MAKE makes it when missing, and otherwise it must already exist.
int host_dir_open(const std::string &path, const std::string &what, HostDir &dir, HostMake make)
{
    dir.close();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed.empty() || trimmed[0] != '/')
        return host_refuse(TBS_ST_EINVAL, what + ": not an absolute path");
    size_t slash = trimmed.rfind('/');
    dir.base = trimmed.substr(slash + 1);
    if (dir.base.empty() || dir.base == "." || dir.base == "..")
        return host_refuse(TBS_ST_EINVAL, what + ": not a name for a directory");
    const std::string above = slash == 0 ? "/" : trimmed.substr(0, slash);
    std::vector<std::string> todo;
    int status;
    // Inside the state, from its descriptor and with no link at all.
    if (state.fd >= 0 && (above == state.path || above.compare(0, state.path.size() + 1, state.path + "/") == 0)) {
        split_components(above.substr(state.path.size()), todo);
        status = walk(state.fd, state.path, todo, what, dir.parent);
    } else {
        int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0)
            return refuse_errno(what, errno);
        split_components(above, todo);
        status = walk(root, "/", todo, what, dir.parent);
        ::close(root);
    }
    if (status != 0)
        return status;
    if (make == HOST_DIR_NEW) {
        if (mkdirat(dir.parent, dir.base.c_str(), 0755) != 0)
            return errno == EEXIST ? host_refuse(TBS_ST_EEXIST, what + ": exists already") : refuse_errno(what, errno);
        dir.made = true;
    } else if (make == HOST_DIR_MAKE) {
        dir.made = mkdirat(dir.parent, dir.base.c_str(), 0755) == 0;
        if (!dir.made && errno != EEXIST)
            return refuse_errno(what, errno);
    }
    return host_subdir_open(dir.parent, dir.base, what, dir.fd);
}

// Opens the state directory: the whole path to it trusted, the directory
// itself the caller's own, made 0700 when `create` and missing. 0; ENOENT
// when it is missing and not `create`; else a status.
static int open_state(bool create)
{
    // The open state is kept while host_state_dir() names the same directory. A different name
    // closes the old descriptor and starts again.
    const char *name = host_state_dir();
    if (state.fd >= 0 && state.name == name)
        return 0;
    if (state.fd >= 0)
        close(state.fd);
    state.fd = -1;
    state.ready = false;
    state.name = name;
    // host_text_ok refuses tabs, carriage returns and line ends.
    if (!host_text_ok(state.name))
        return host_refuse(TBS_ST_EINVAL, "host state " + state.name +
                                              ": refused: a tab or a line end in its name");
    const std::string what = "host state " + state.name;
    state.path = state.name;
    while (state.path.size() > 1 && state.path.back() == '/')
        state.path.pop_back();
    if (state.path == "/")
        return host_refuse(TBS_ST_EINVAL, what + ": the root directory cannot hold a host state");
    // state.fd is -1 here, so host_dir_open walks this path from the root.
    HostDir dir;
    int status = host_dir_open(state.path, what, dir);
    // An open dir.parent together with ENOENT means every directory above was reached and only the
    // state itself is missing. It is made 0700 from there.
    if (status != 0 && create && dir.parent >= 0 && host_status_errno(status) == ENOENT) {
        problem.clear();
        status = host_subdir_open(dir.parent, dir.base, what, dir.fd, 0700);
    }
    // Without `create`, a missing state returns the plain errno ENOENT rather than a service
    // status, with no problem recorded. host_registry_read tests for exactly that value.
    if (status != 0 && !create && host_status_errno(status) == ENOENT) {
        problem.clear();
        return ENOENT;
    }
    if (status != 0)
        return status;
    // The swap hands the new descriptor to `state` and leaves -1 in `dir`.
    std::swap(state.fd, dir.fd);
    return 0;
}

int host_ready()
{
    problem.clear();
    int status = open_state(true);
    if (status != 0 || state.ready)
        return status;
    // Its subdirectories, made when missing; one that is a link is refused.
    for (const char *sub : {"viewroot", "autoviewroot", "view-storage", "vob-storage", "shared-tables"}) {
        // shared-tables is private to the caller (0700). The others are made 0755, subject to the
        // umask at mkdirat.
        const mode_t mode = strcmp(sub, "shared-tables") == 0 ? 0700 : 0755;
        struct stat st;
        // A name that is already a directory of the caller's own, or that mkdirat makes here,
        // needs nothing more. In every other case host_subdir_open is called, either to give the
        // reason for the refusal or to open and check a directory made by a racing process
        // (EEXIST).
        if (fstatat(state.fd, sub, &st, AT_SYMLINK_NOFOLLOW) == 0 ? not_own_dir(st) != nullptr
                                                                 : errno != ENOENT || mkdirat(state.fd, sub, mode) != 0) {
            int fd;
            status = host_subdir_open(state.fd, sub, state.path + "/" + sub, fd, mode);
            if (status != 0)
                return status;
            close(fd);
        }
    }
    // Set once every subdirectory has passed, so later calls for the same state skip the checks.
    state.ready = true;
    return 0;
}

int host_state_subdir(const std::string &name, int &fd, mode_t make)
{
    // fd is -1 on any failure. A `make` of 0 only opens, and the name "." opens the state
    // directory itself.
    fd = -1;
    int status = host_ready();
    return status != 0 ? status : host_subdir_open(state.fd, name, state.path + "/" + name, fd, make);
}

// Opens `name` in `dir` without following a link: a link is refused by name.
static int open_at(int dir, const std::string &name, int flags, const std::string &shown, int &fd)
{
    // The mode 0600 matters only with O_CREAT. O_NOFOLLOW makes a link fail with ELOOP, which is
    // reported as a refused link.
    fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        return 0;
    return errno == ELOOP ? refuse_untrusted(shown, "a symbolic link, not a file") : refuse_errno(shown, errno);
}

// Used only to name a file in messages; every access goes through state.fd.
static std::string registry_path(const std::string &name) { return state.path + "/" + name; }

void host_state_remove(const std::string &name)
{
    // Inside this function, the local `state` is a descriptor that hides the static state struct.
    // Failures are ignored.
    int state;
    if (host_state_subdir(".", state) == 0) {
        unlinkat(state, name.c_str(), 0);
        close(state);
    }
}

int host_state_open(const std::string &name, int flags, int &fd)
{
    fd = -1;
    // Only a single name directly in the state is accepted. The state must already be open through
    // host_ready or open_state; this call does not open it.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return host_refuse(TBS_ST_EINVAL, registry_path(name) + ": not a name of the host state");
    if (state.fd < 0)
        return host_refuse(TBS_ST_ERROR, "host state " + std::string(host_state_dir()) + ": not open");
    return open_at(state.fd, name, flags, registry_path(name), fd);
}

int host_errno_status(int error)
{
    // Errors up to ERANGE map to 1050 plus the errno, so EACCES (13) gives 1063. The five named
    // here have their own numbers, and any other error gives TBS_ST_ERROR.
    switch (error) {
    case 0:
        return 0;
    case ELOOP:
        return 1083;
    case ENAMETOOLONG:
        return TBS_ST_ENAMETOOLONG;
    case ENOTEMPTY:
        return 1085;
    case EDQUOT:
        return 1086;
    case ESTALE:
        return 1087;
    default:
        // The services number the classic errors from 1050 on, as errno does from 0.
        return error > 0 && error <= ERANGE ? 1050 + error : TBS_ST_ERROR;
    }
}

int host_status_errno(int status)
{
    // The five named errors are tried first, then the range 1051 to 1050+ERANGE is undone: 1063
    // gives EACCES back. Any other status gives 0.
    for (int error : {ELOOP, ENAMETOOLONG, ENOTEMPTY, EDQUOT, ESTALE})
        if (status == host_errno_status(error))
            return error;
    return status > 1050 && status <= 1050 + ERANGE ? status - 1050 : 0;
}

// Reads a registry whole. Every line must end with a line end, hold no NUL
// byte and be a line that the registry keeps; anything else is damage,
// reported with the file and line and never passed on.
static int read_lines(const std::string &name, std::vector<std::string> &lines)
{
    lines.clear();
    const std::string path = registry_path(name);
    int fd;
    int status = host_state_open(name, O_RDONLY, fd);
    // A missing registry reads as empty, and the problem recorded by host_state_open is cleared.
    if (status != 0 && host_status_errno(status) == ENOENT) {
        problem.clear();
        return 0;
    }
    if (status != 0)
        return status;
    std::string text;
    char chunk[8192];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) != 0) {
        // A read cut short by a signal is retried; the file is read whole before any line is
        // examined.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            return refuse_errno(path, error);
        }
        text.append(chunk, n);
    }
    close(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A last line with no line end counts as damage. On damage `lines` is emptied, so no part
        // of the file is handed back. The line number counts from 1.
        if (end == std::string::npos || line.find('\0') != std::string::npos || !host_registry_line_ok(name, line)) {
            const std::string number = std::to_string(lines.size() + 1);
            lines.clear();
            return host_refuse(HOST_ST_DAMAGED, path + " line " + number + ": damaged, cannot be read");
        }
        lines.push_back(line);
        at = end + 1;
    }
    return 0;
}

// Reads without the lock and never creates the state: a missing state reads as an empty registry.
// A reader sees either the whole old file or the whole new one, since host_write_file_at replaces
// it by rename.
int host_registry_read(const std::string &name, std::vector<std::string> &lines)
{
    lines.clear();
    problem.clear();
    int status = open_state(false);
    if (status == ENOENT)
        return 0;
    if (status != 0)
        return status;
    return read_lines(name, lines);
}

// Writes `text` to the name plus ".new" and renames that over `name`, so the file is replaced
// whole or not at all. On every failure after the temporary is made, it is unlinked.
int host_write_file_at(int dir, const std::string &name, const std::string &text, const std::string &shown)
{
    const std::string temporary = name + ".new";
    // Only the holder of the lock that guards `name` writes this temporary:
    // one that a crash left behind goes.
    unlinkat(dir, temporary.c_str(), 0);
    int fd;
    int status = open_at(dir, temporary, O_WRONLY | O_CREAT | O_EXCL, shown + ".new", fd);
    if (status != 0)
        return status;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            unlinkat(dir, temporary.c_str(), 0);
            return refuse_errno(shown + ".new", error);
        }
        done += n;
    }
    // A failing close can mean the data did not all reach the file, so it is handled like a failed
    // write, before any rename.
    if (close(fd) != 0 || renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        int error = errno;
        unlinkat(dir, temporary.c_str(), 0);
        return refuse_errno(shown, error);
    }
    return 0;
}

int host_registry_write(const std::string &name, const std::vector<std::string> &lines)
{
    std::string text;
    // The set "\n\0" is built with its length, 2, because a plain C string would end at the NUL
    // and never find a NUL in a line.
    for (const std::string &line : lines) {
        // What could not be read back is never written.
        if (line.find_first_of(std::string("\n\0", 2)) != std::string::npos || !host_registry_line_ok(name, line))
            return host_refuse(TBS_ST_EINVAL, registry_path(name) + ": refused: a line it could not read back");
        text += line + "\n";
    }
    // The state must already be open; host_registry_update gets there through host_lock, which
    // calls host_ready.
    if (state.fd < 0)
        return host_refuse(TBS_ST_ERROR, "host state " + std::string(host_state_dir()) + ": not open");
    return host_write_file_at(state.fd, name, text, registry_path(name));
}

// Locks with flock on the name plus ".lock", made 0600 in the state when missing. It blocks until
// the lock is free and retries after a signal; the lock is held while the descriptor stays open.
int host_lock(const std::string &name, int &lock)
{
    lock = -1;
    int status = host_ready();
    if (status == 0)
        status = host_state_open(name + ".lock", O_RDWR | O_CREAT, lock);
    if (status != 0)
        return status;
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int error = errno;
            close(lock);
            lock = -1;
            return refuse_errno(registry_path(name) + ".lock", error);
        }
    }
    return 0;
}

void host_unlock(int lock)
{
    if (lock >= 0)
        close(lock);   // releases the lock
}

// The lock is taken before the read, so `work` sees the lines while no other lock holder can
// change them. The lock is released whatever `work` returns.
int host_registry_hold(const std::string &name, const std::function<int(std::vector<std::string> &lines)> &work)
{
    int lock;
    int status = host_lock(name, lock);
    if (status != 0)
        return status;
    std::vector<std::string> lines;
    status = read_lines(name, lines);
    if (status == 0)
        status = work(lines);
    host_unlock(lock);
    return status;
}

int host_registry_update(const std::string &name,
                         const std::function<int(std::vector<std::string> &lines)> &change)
{
    return host_registry_hold(name, [&](std::vector<std::string> &lines) {
        int status = change(lines);
        // A nonzero status from `change` is returned as is, with nothing written.
        return status != 0 ? status : host_registry_write(name, lines);
    });
}

std::vector<std::string> host_fields(const std::string &line)
{
    // There is always at least one field: "" gives [""], and "a\t\tb" gives ["a", "", "b"].
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t end = line.find('\t', at);
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return fields;
        at = end + 1;
    }
}

std::string host_line(const std::vector<std::string> &fields)
{
    // The inverse of host_fields. A field holding a tab would split when read back;
    // host_field_escape keeps tabs out.
    std::string line;
    for (size_t i = 0; i < fields.size(); i++)
        line += (i ? "\t" : "") + fields[i];
    return line;
}

bool host_text_ok(const std::string &text)
{
    return text.find_first_of("\t\n\r") == std::string::npos;
}

bool host_decimal(const std::string &text, uint64_t max, uint64_t &value)
{
    // Only plain digits are accepted, with no sign, space or prefix. More than 20 digits cannot
    // fit in 64 bits and is refused before strtoull, which sets ERANGE above 18446744073709551615.
    // Leading zeros are accepted ("007" gives 7), `max` is inclusive, and `value` is untouched on
    // failure.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long parsed = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed > max)
        return false;
    value = parsed;
    return true;
}

std::string host_field_escape(const std::string &text)
{
    // A backslash is escaped as well, so "a\tb" becomes "a\\tb" and host_field_unescape gets
    // exactly the text back.
    std::string out;
    for (char c : text)
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    return out;
}

std::string host_field_unescape(const std::string &text)
{
    // A lone backslash at the end is kept as is, and an unknown escape such as "\x" gives the
    // character after the backslash, "x".
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

std::string host_id_text(const unsigned char id[16])
{
    // Writes the 16 bytes as 8-4-4-4-12 hex digits, with a dash before bytes 4, 6, 8 and 10: 36
    // characters. Each snprintf also writes a NUL that the next digits overwrite, and `used`
    // counts only the two digits.
    char text[TBS_ID_TEXT_SIZE];
    int used = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[used++] = '-';
        used += snprintf(text + used, sizeof text - used, "%02x", id[i]);
    }
    return std::string(text, used);
}

static int hex_value(char c)
{
    // Hex digits are accepted in either case.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool host_id_parse(const char *text, unsigned char id[16])
{
    // The dashes must stand where host_id_text puts them, and any other character is refused. The
    // bytes go into `parsed` first, so `id` is left as it was when the text is refused.
    if (text == nullptr || strlen(text) != 36)
        return false;
    unsigned char parsed[16];
    int at = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[at++] != '-')
                return false;
        }
        int high = hex_value(text[at]), low = hex_value(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed[i] = (unsigned char)(high << 4 | low);
        at += 2;
    }
    memcpy(id, parsed, 16);
    return true;
}

void host_id_random(unsigned char id[16])
{
    // getrandom with no flags waits until the kernel's pool is ready. Anything short of 16 bytes
    // falls back to a derived id.
    if (getrandom(id, 16, 0) != 16) {
        // No entropy source: time and process make it unique enough here.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        host_id_derive(id, std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec) + "." +
                               std::to_string(getpid()));
    }
}

// Two 64-bit FNV-1a hashes of the seed, with different offsets.
void host_id_derive(unsigned char id[16], const std::string &seed)
{
    // Each half runs over the whole seed from its own starting value. Byte i of the id is byte i %
    // 8 of half i / 8, counting from the low end, so the same seed always gives the same id.
    uint64_t halves[2] = {14695981039346656037ULL, 1099511628211ULL * 31 + 7};
    for (uint64_t &hash : halves)
        for (unsigned char c : seed) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
    for (int i = 0; i < 16; i++)
        id[i] = (unsigned char)(halves[i / 8] >> (8 * (i % 8)));
}

std::string host_name()
{
    char name[256] = "";
    // One byte is held back so the name always ends with a NUL, even when gethostname cuts it
    // short. A failure or an empty name gives "localhost".
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

// Per-process state is held in environment variables, which child processes inherit. On both sides
// an empty value stands for unset, as in env_or.
std::string host_process_get(const char *name) { return env_or(name, ""); }

void host_process_set(const char *name, const std::string &value)
{
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

bool host_fault(const char *name)
{
    // KELN_HOST_FAULTS is read as a comma list on every call, and `name` is wanted when it is one
    // of the items. Empty items are ignored. A name not in `known` is warned about at most once
    // per process, however many unknown names there are.
    static const char *const known[] = {"trash-vstat", "write-zero-capacity", "short-capacity-ok",
                                        "mkviewtag-negative", "list-status-other", "cursor-stuck", "poolmaps-grow", "unterminated-id",
                                        "store-other", "call-fail"};
    static bool warned = false;
    const std::string list = env_or("KELN_HOST_FAULTS", "");
    bool wanted = false;
    // The `<=` also visits the piece after the last comma, and visits an empty list once. For
    // example, "cursor-stuck,bogus" asked about "cursor-stuck" gives true and warns about "bogus".
    for (size_t at = 0; at <= list.size();) {
        size_t end = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, end - at);
        wanted = wanted || item == name;
        bool ok = item.empty();
        for (const char *each : known)
            ok = ok || item == each;
        if (!ok && !warned) {
            fprintf(stderr, "kelnhost: unknown fault '%s' in KELN_HOST_FAULTS ignored\n", item.c_str());
            warned = true;
        }
        at = end + 1;
    }
    return wanted;
}
