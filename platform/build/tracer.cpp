// The audit's tracer: a system-call filter that stops the file and process
// calls, and one ptrace loop over the command's whole process tree. Paths
// are resolved by the tracer itself through /proc/PID/cwd and /proc/PID/fd/N,
// as the kernel resolves them for the call; a call whose outcome the tracer
// can tell by looking the path up itself (an open for reading, a stat, a
// readlink, an exec) is let go at once, and only calls that change the file
// system (and opens for writing) are stopped again when they return.
#include "tracer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "traced.h"
#include "tracer_arch.h"

namespace {

// The calls the filter stops, each with the number it hands the tracer.
enum Call : uint16_t {
    OPEN = 1, OPENAT, OPENAT2, CREAT, STAT, LSTAT, FSTATAT, STATX, ACCESS, FACCESSAT, FACCESSAT2, READLINK,
    READLINKAT, EXECVE, EXECVEAT, UNLINK, UNLINKAT, RMDIR, MKDIR, MKDIRAT, RENAME, RENAMEAT, RENAMEAT2, LINK,
    LINKAT, SYMLINK, SYMLINKAT, TRUNCATE,
    OTHER_ARCH = 0xffff,   // any call of an architecture the filter does not cover
};

const struct {
    const char *name;
    Call call;
} stopped_calls[] = {
    {"open", OPEN}, {"openat", OPENAT}, {"openat2", OPENAT2}, {"creat", CREAT},
    {"stat", STAT}, {"stat64", STAT}, {"oldstat", STAT}, {"lstat", LSTAT}, {"lstat64", LSTAT},
    {"oldlstat", LSTAT}, {"newfstatat", FSTATAT}, {"fstatat64", FSTATAT}, {"statx", STATX},
    {"access", ACCESS}, {"faccessat", FACCESSAT}, {"faccessat2", FACCESSAT2},
    {"readlink", READLINK}, {"readlinkat", READLINKAT}, {"execve", EXECVE}, {"execveat", EXECVEAT},
    {"unlink", UNLINK}, {"unlinkat", UNLINKAT}, {"rmdir", RMDIR}, {"mkdir", MKDIR}, {"mkdirat", MKDIRAT},
    {"rename", RENAME}, {"renameat", RENAMEAT}, {"renameat2", RENAMEAT2}, {"link", LINK}, {"linkat", LINKAT},
    {"symlink", SYMLINK}, {"symlinkat", SYMLINKAT}, {"truncate", TRUNCATE}, {"truncate64", TRUNCATE},
};

// The filter, or null and why it cannot be made. Calls of the native
// architecture that are not stopped cost nothing.
scmp_filter_ctx make_filter(std::string &why)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        why = "the system-call filter cannot be made";
        return nullptr;
    }
    int status = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRACE(OTHER_ARCH));
    for (uint32_t arch : tracer_other_arches)
        if (status == 0 && arch != 0 && seccomp_arch_exist(filter, arch) != 0)
            seccomp_arch_add(filter, arch);   // when it cannot be, its programs are of another architecture
    for (const auto &each : stopped_calls) {
        int number = seccomp_syscall_resolve_name(each.name);
        // A call of the native architecture must be stopped; one that only
        // another architecture has is stopped where it exists.
        if (status == 0 && number != __NR_SCMP_ERROR && seccomp_rule_add(filter, SCMP_ACT_TRACE(each.call), number, 0) != 0 &&
            number >= 0)
            status = -1;
    }
    // io_uring would open and read files around the filter: programs fall back to plain calls.
    int io_uring = seccomp_syscall_resolve_name("io_uring_setup");
    if (status == 0 && io_uring != __NR_SCMP_ERROR && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), io_uring, 0) != 0 &&
        io_uring >= 0)
        status = -1;
    if (status != 0) {
        seccomp_release(filter);
        why = "the system-call filter cannot be made";
        return nullptr;
    }
    return filter;
}

// ---- the tracee's paths, as the tracer can reach them ----------------------

std::string proc_entry(pid_t pid, const char *what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The path a call names, for the tracer: absolute as it stands, relative
// under the caller's current directory or the directory descriptor of an *at call.
std::string tracer_path(pid_t pid, int dirfd, const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::string base = dirfd == AT_FDCWD ? proc_entry(pid, "cwd") : proc_entry(pid, "fd/") + std::to_string(dirfd);
    return path.empty() ? base : base + "/" + path;
}

// What a link holds; "" when it cannot be read or is no absolute path (a
// descriptor of a pipe or a socket).
std::string link_text(const std::string &link)
{
    char text[PATH_MAX];
    ssize_t n = readlink(link.c_str(), text, sizeof text);
    return n > 0 && n < (ssize_t)sizeof text && text[0] == '/' ? std::string(text, n) : "";
}

// The absolute path of what `where` reaches, following its last link or
// not: "" with errno set when it cannot be reached.
std::string real_path(const std::string &where, bool follow)
{
    int fd = open(where.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return "";
    std::string path = link_text("/proc/self/fd/" + std::to_string(fd));
    close(fd);
    return path;
}

// The path of a name that a call makes, removes or looks for in vain: its
// directory resolved, the last name as it stands.
std::string name_path(const std::string &where)
{
    size_t end = where.find_last_not_of('/');
    if (end == std::string::npos)
        return "/";
    size_t slash = where.rfind('/', end);
    std::string name = where.substr(slash + 1, end - slash);
    if (slash == std::string::npos || name == "." || name == "..")
        return real_path(where, true);
    std::string dir = real_path(slash == 0 ? "/" : where.substr(0, slash), true);
    return dir.empty() ? "" : dir == "/" ? "/" + name : dir + "/" + name;
}

// A path whose directory is not there either: as written, from the
// directory it starts in, without "." and empty names (a ".." stays, as the
// name it follows was not found).
std::string written_path(pid_t pid, int dirfd, const std::string &path)
{
    std::string out = path.empty() || path[0] != '/' ? link_text(tracer_path(pid, dirfd, "")) : "";
    for (size_t at = 0; at <= path.size();) {
        size_t end = std::min(path.find('/', at), path.size());
        std::string name = path.substr(at, end - at);
        if (!name.empty() && name != ".")
            out += "/" + name;
        at = end + 1;
    }
    return out.empty() ? "/" : out;
}

std::string absent_path(pid_t pid, int dirfd, const std::string &path, const std::string &where)
{
    std::string found = name_path(where);
    return found.empty() ? written_path(pid, dirfd, path) : found;
}

bool stat_at(const std::string &where, bool follow, struct stat &st)
{
    return fstatat(AT_FDCWD, where.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// ---- reading the tracee ----------------------------------------------------

// Reads the tracee's memory: directly, or through /proc/PID/mem at an address
// beyond this process's pointers (a 64-bit program under a 32-bit tracer).
ssize_t read_memory(pid_t pid, uint64_t address, void *into, size_t size)
{
    if (address <= UINTPTR_MAX - size) {
        struct iovec local = {into, size}, remote = {(void *)(uintptr_t)address, size};
        return process_vm_readv(pid, &local, 1, &remote, 1, 0);
    }
    int memory = open(proc_entry(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = memory < 0 ? -1 : pread(memory, into, size, (off_t)address);
    if (memory >= 0)
        close(memory);
    return n;
}

// A string of the tracee, read a page at a time (a string may end just
// before a page that cannot be read).
bool read_string(pid_t pid, uint64_t address, std::string &text)
{
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    text.clear();
    if (address == 0)
        return false;
    char buffer[PATH_MAX];
    while (text.size() < PATH_MAX) {
        size_t chunk = std::min(page - (size_t)(address % page), sizeof buffer);
        ssize_t n = read_memory(pid, address, buffer, chunk);
        if (n <= 0)
            return false;
        if (const char *end = (const char *)memchr(buffer, '\0', n)) {
            text.append(buffer, end - buffer);
            return true;
        }
        text.append(buffer, n);
        address += n;
    }
    return false;
}

bool read_bytes(pid_t pid, uint64_t address, void *into, size_t size)
{
    return address != 0 && read_memory(pid, address, into, size) == (ssize_t)size;
}

bool stop_signal(int signal) { return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU; }

// Whether a SIGCONT waits for the tracee: a stop signal that it was sent
// before is spent then, as a stop pending when a SIGCONT arrives.
bool continue_pending(pid_t pid)
{
    FILE *status = fopen(proc_entry(pid, "status").c_str(), "re");
    if (status == nullptr)
        return false;
    char line[256];
    unsigned long long mask;
    bool pending = false;
    while (fgets(line, sizeof line, status))
        if ((sscanf(line, "SigPnd: %llx", &mask) == 1 || sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
            (mask & (1ULL << (SIGCONT - 1))))
            pending = true;
    fclose(status);
    return pending;
}

void resume(pid_t pid, int request, int signal) { ptrace((__ptrace_request)request, pid, 0, signal); }

// A call stopped again at its return, and what its entry found.
struct Pending {
    Call call{};
    int dirfd = AT_FDCWD;
    std::string text;         // the path as the call named it
    std::string path, path2;  // resolved at the call's entry
    bool existed = false;
};

class Tracer {
public:
    Tracer(const TraceHooks &hooks, AuditRecord &record) : hooks_(hooks), record_(record) {}
    int run();

private:
    void give_up(const std::string &why);
    bool enter(pid_t pid, Call call, const uint64_t *args);
    void leave(pid_t pid, int64_t result);
    void on_seccomp(pid_t pid);
    void on_exit_stop(pid_t pid);
    void on_exec(pid_t pid);
    void read_filter_report();
    bool open_call(pid_t pid, int dirfd, const std::string &path, uint64_t flags);
    void lookup_call(pid_t pid, int dirfd, const std::string &path, bool follow);

    const TraceHooks &hooks_;
    AuditRecord &record_;
    pid_t command_ = 0;
    bool recording_ = true;
    int filter_report_ = -1;   // the child says here whether its filter was loaded
    std::unordered_map<pid_t, Pending> pending_;
    std::unordered_map<pid_t, std::string> programs_;   // an exec awaiting its exec stop
};

void Tracer::give_up(const std::string &why)
{
    if (record_.audited() && recording_) {
        record_.not_audited(why);
        hooks_.not_audited(why);
    }
    recording_ = false;
    pending_.clear();
    programs_.clear();
}

// An open: for reading, the tracer finds the file as the call will; for
// writing, it waits for the result.
bool Tracer::open_call(pid_t pid, int dirfd, const std::string &path, uint64_t flags)
{
    if ((flags & O_TMPFILE) == O_TMPFILE)
        return false;   // no name: nothing to record
    std::string where = tracer_path(pid, dirfd, path);
    bool follow = !(flags & O_NOFOLLOW);
    struct stat st;
    bool exists = stat_at(where, follow, st);
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC))) {
        pending_[pid] = {OPEN, dirfd, path, "", "", exists};
        return true;
    }
    if (!exists && errno == ENOENT)
        record_.absent(absent_path(pid, dirfd, path, where));
    else if (exists && !(flags & O_PATH) && !(S_ISLNK(st.st_mode) && !follow))
        if (std::string found = real_path(where, follow); !found.empty())
            record_.read(found);
    return false;
}

// A stat, access or exec lookup: only a path that is not there is recorded.
void Tracer::lookup_call(pid_t pid, int dirfd, const std::string &path, bool follow)
{
    std::string where = tracer_path(pid, dirfd, path);
    struct stat st;
    if (!stat_at(where, follow, st) && errno == ENOENT)
        record_.absent(absent_path(pid, dirfd, path, where));
}

// The call's entry: true when its result is needed as well.
bool Tracer::enter(pid_t pid, Call call, const uint64_t *a)
{
    std::string path, second;
    auto named = [&](int index, std::string &into) { return read_string(pid, a[index], into); };
    auto fd = [&](int index) { return (int)a[index]; };
    switch (call) {
    case OPEN:
        return named(0, path) && open_call(pid, AT_FDCWD, path, a[1]);
    case CREAT:
        return named(0, path) && open_call(pid, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC);
    case OPENAT:
        return named(1, path) && open_call(pid, fd(0), path, a[2]);
    case OPENAT2: {
        uint64_t flags;   // the first field of struct open_how
        return named(1, path) && read_bytes(pid, a[2], &flags, sizeof flags) && open_call(pid, fd(0), path, flags);
    }
    case STAT:
    case ACCESS:
    case LSTAT:
        if (named(0, path))
            lookup_call(pid, AT_FDCWD, path, call != LSTAT);
        return false;
    case FSTATAT:
    case FACCESSAT2:
    case STATX:
    case FACCESSAT: {
        uint64_t flags = call == STATX ? a[2] : call == FACCESSAT ? 0 : a[3];
        if (named(1, path) && !(path.empty() && (flags & AT_EMPTY_PATH)))
            lookup_call(pid, fd(0), path, !(flags & AT_SYMLINK_NOFOLLOW));
        return false;
    }
    case READLINK:
    case READLINKAT: {
        int dirfd = call == READLINK ? AT_FDCWD : fd(0);
        if (!named(call == READLINK ? 0 : 1, path))
            return false;
        std::string where = tracer_path(pid, dirfd, path);
        struct stat st;
        bool seen = stat_at(where, false, st);
        if (!seen && errno == ENOENT)
            record_.absent(absent_path(pid, dirfd, path, where));
        else if (seen && S_ISLNK(st.st_mode))
            if (std::string found = real_path(where, false); !found.empty())
                record_.readlink(found);
        return false;
    }
    case EXECVE:
    case EXECVEAT: {
        int dirfd = call == EXECVE ? AT_FDCWD : fd(0);
        bool follow = call == EXECVE || !(a[4] & AT_SYMLINK_NOFOLLOW);
        if (!named(call == EXECVE ? 0 : 1, path))
            return false;
        std::string where = tracer_path(pid, dirfd, path);
        std::string program = real_path(where, follow);
        if (program.empty() && errno == ENOENT)
            record_.absent(absent_path(pid, dirfd, path, where));
        programs_[pid] = program;
        return false;
    }
    case UNLINK:
    case RMDIR:
    case MKDIR:
        if (!named(0, path))
            return false;
        pending_[pid] = {call, AT_FDCWD, path, name_path(tracer_path(pid, AT_FDCWD, path)), "", false};
        return true;
    case UNLINKAT:
    case MKDIRAT:
        if (!named(1, path))
            return false;
        pending_[pid] = {call == UNLINKAT && (a[2] & AT_REMOVEDIR) ? RMDIR : call == UNLINKAT ? UNLINK : MKDIR,
                         fd(0), path, name_path(tracer_path(pid, fd(0), path)), "", false};
        return true;
    case TRUNCATE:
        if (!named(0, path))
            return false;
        pending_[pid] = {TRUNCATE, AT_FDCWD, path, real_path(tracer_path(pid, AT_FDCWD, path), true), "", true};
        return true;
    case RENAME:
    case RENAMEAT:
    case RENAMEAT2:
    case LINK:
    case LINKAT: {
        bool two_dirs = call != RENAME && call != LINK;
        int from_dir = two_dirs ? fd(0) : AT_FDCWD, to_dir = two_dirs ? fd(2) : AT_FDCWD;
        if (!named(two_dirs ? 1 : 0, path) || !named(two_dirs ? 3 : 1, second))
            return false;
        std::string from = tracer_path(pid, from_dir, path), to = tracer_path(pid, to_dir, second);
        bool follow = call == LINKAT && (a[4] & AT_SYMLINK_FOLLOW);
        if (call == LINKAT && path.empty() && (a[4] & AT_EMPTY_PATH))
            follow = true;
        struct stat st;
        pending_[pid] = {call == RENAMEAT || call == RENAMEAT2 ? RENAME : call == LINKAT ? LINK : call, AT_FDCWD, "",
                         follow ? real_path(from, true) : name_path(from), name_path(to), stat_at(to, false, st)};
        return true;
    }
    case SYMLINK:
    case SYMLINKAT: {
        int dirfd = call == SYMLINK ? AT_FDCWD : fd(1);
        if (!named(0, path) || !named(call == SYMLINK ? 1 : 2, second))
            return false;
        pending_[pid] = {SYMLINK, AT_FDCWD, "", path, name_path(tracer_path(pid, dirfd, second)), false};
        return true;
    }
    case OTHER_ARCH:
        break;
    }
    return false;
}

// The call's return, with what its entry found (on_exit_stop forgets the
// entry afterwards).
void Tracer::leave(pid_t pid, int64_t result)
{
    auto found = pending_.find(pid);
    if (found == pending_.end())
        return;
    const Pending &call = found->second;
    if (call.call == OPEN) {
        if (result >= 0) {
            std::string path = link_text(proc_entry(pid, "fd/") + std::to_string(result));
            if (!path.empty())
                record_.write(path, call.existed);
        } else if (result == -ENOENT) {
            record_.absent(absent_path(pid, call.dirfd, call.text, tracer_path(pid, call.dirfd, call.text)));
        }
        return;
    }
    if (result != 0 || call.path.empty() || (call.path2.empty() && call.call != UNLINK && call.call != RMDIR &&
                                              call.call != MKDIR && call.call != TRUNCATE))
        return;
    switch (call.call) {
    case UNLINK: record_.remove(call.path); break;
    case RMDIR: record_.rmdir(call.path); break;
    case MKDIR: record_.mkdir(call.path); break;
    case TRUNCATE: record_.write(call.path, true); break;
    case RENAME: record_.rename(call.path, call.path2, call.existed); break;
    case LINK: record_.link(call.path, call.path2); break;
    case SYMLINK: record_.symlink(call.path, call.path2); break;
    default: break;
    }
}

void Tracer::on_seccomp(pid_t pid)
{
    if (!recording_) {
        resume(pid, PTRACE_CONT, 0);
        return;
    }
    struct __ptrace_syscall_info info;
    bool stop_again = false;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info) <= 0) {
        if (errno == EIO)
            give_up("this kernel does not show a traced call (PTRACE_GET_SYSCALL_INFO)");
    } else if (info.op == PTRACE_SYSCALL_INFO_SECCOMP && info.seccomp.ret_data == OTHER_ARCH) {
        give_up("a program of an architecture that the audit does not read ran");
    } else if (info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
        stop_again = enter(pid, (Call)info.seccomp.ret_data, info.seccomp.args);
    }
    resume(pid, stop_again ? PTRACE_SYSCALL : PTRACE_CONT, 0);
}

void Tracer::on_exit_stop(pid_t pid)
{
    struct __ptrace_syscall_info info;
    if (recording_ && ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info) > 0 &&
        info.op == PTRACE_SYSCALL_INFO_EXIT)
        leave(pid, info.exit.rval);
    pending_.erase(pid);
}

// A program has replaced the process (which is known by its thread group
// now, whichever of its threads called exec); a script's interpreter is a
// program run too.
void Tracer::on_exec(pid_t pid)
{
    unsigned long former = pid;
    ptrace(PTRACE_GETEVENTMSG, pid, 0, &former);
    auto found = programs_.find((pid_t)former);
    if (found == programs_.end() || !recording_)
        return;
    std::string program = std::move(found->second);
    programs_.erase(found);
    std::string running = link_text(proc_entry(pid, "exe"));
    if (!program.empty())
        record_.exec(program);
    if (!running.empty() && running != program)
        record_.exec(running);
}

void Tracer::read_filter_report()
{
    int error = 0;
    ssize_t n = read(filter_report_, &error, sizeof error);
    if (n < 0 && errno == EAGAIN)
        return;
    if (n == (ssize_t)sizeof error && error != 0)
        give_up(std::string("the system-call filter was refused: ") + strerror(error));
    close(filter_report_);
    filter_report_ = -1;
}

// Whether /proc shows this process's pid namespace: the tracer finds the
// processes it traces there by their pids.
bool proc_is_ours()
{
    char text[32];
    ssize_t n = readlink("/proc/self", text, sizeof text);
    return n > 0 && std::string(text, n) == std::to_string(getpid());
}

int Tracer::run()
{
    std::string why;
    scmp_filter_ctx filter = make_filter(why);
    int go[2] = {-1, -1}, report[2] = {-1, -1};
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        for (int fd : {go[0], go[1]})
            if (fd >= 0)
                close(fd);
        seccomp_release(filter);
        return error;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Traced and filtered when the tracer says so, then the command.
        close(go[1]);
        close(report[0]);
        char mode = 'U';
        while (read(go[0], &mode, 1) < 0 && errno == EINTR) {
        }
        if (mode == 'T') {
            int error = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? -seccomp_load(filter) : errno;
            if (write(report[1], &error, sizeof error) != (ssize_t)sizeof error)
                _exit(126);
        }
        hooks_.start_command();
        _exit(127);
    }
    int error = errno;
    close(go[0]);
    close(report[1]);
    filter_report_ = report[0];
    bool traced = false;
    if (filter != nullptr && !proc_is_ours()) {
        why = "/proc shows the processes of another pid namespace";
        seccomp_release(filter);
        filter = nullptr;
    }
    if (pid > 0 && filter != nullptr) {
        long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                       PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
        traced = ptrace(PTRACE_SEIZE, pid, 0, options) == 0;
        if (!traced)
            why = process_is_traced() ? "tracerun is itself traced, and its tracer traces the build in its place"
                                  : std::string("the build cannot be traced: ") + strerror(errno);
    }
    seccomp_release(filter);
    if (pid > 0 && write(go[1], traced ? "T" : "U", 1) != 1) {
        why = std::string("the build could not be started under the tracer: ") + strerror(errno);
        traced = false;
    }
    close(go[1]);
    if (pid < 0) {
        close(filter_report_);
        return error;
    }
    command_ = pid;
    hooks_.started(pid);
    if (!traced)
        give_up(why);
    fcntl(filter_report_, F_SETFL, O_NONBLOCK);

    for (;;) {
        int status;
        pid_t who = waitpid(-1, &status, __WALL);
        if (who < 0 && errno == EINTR)
            continue;
        if (who < 0)
            break;   // nothing left to wait for
        if (who == command_ && filter_report_ >= 0)
            read_filter_report();
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            pending_.erase(who);
            programs_.erase(who);
            if (who == command_) {
                recording_ = false;
                hooks_.ended(status);
            }
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            on_exit_stop(who);
            resume(who, PTRACE_CONT, 0);
            continue;
        }
        switch (status >> 16) {
        case PTRACE_EVENT_SECCOMP:
            on_seccomp(who);
            break;
        case PTRACE_EVENT_EXEC:
            on_exec(who);
            resume(who, PTRACE_CONT, 0);
            break;
        case PTRACE_EVENT_STOP:
            // A stop of the process group (job control): it stays stopped
            // for its parent to see, until a SIGCONT.
            if (stop_signal(signal))
                ptrace(PTRACE_LISTEN, who, 0, 0);
            else
                resume(who, PTRACE_CONT, 0);
            break;
        case 0:
            // A signal for the tracee: delivered, unless it is a stop that a
            // SIGCONT sent since has cancelled.
            resume(who, PTRACE_CONT, stop_signal(signal) && continue_pending(who) ? 0 : signal);
            break;
        default:
            // fork, vfork, clone: the new process reports its own stops.
            resume(who, PTRACE_CONT, 0);
        }
    }
    if (filter_report_ >= 0)
        close(filter_report_);
    return 0;
}

} // namespace

int trace_command(const TraceHooks &hooks, AuditRecord &record)
{
    Tracer tracer(hooks, record);
    return tracer.run();
}
