/*
 * Starts the project's programs as child processes inside a per-test scratch directory and
 * collects what they do. start_program builds a small environment (make_environment) and a command
 * line that in a cross build runs the program under the emulator (command_line), then forks a
 * child in a process group of its own, wired to three pipes. finish_program must follow it: it
 * feeds standard input, drains both outputs with poll until they close or the deadline passes, and
 * reaps the child. run_program chains the two, and run_as_nobody wraps it in setpriv. ScratchDir
 * makes the directory with mkdtemp and removes it when destroyed.
 */
#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

ScratchDir::ScratchDir()
{
    const char *base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the X's in place, so it needs
    // this writable, NUL-ended copy.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelntest.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = buffer.data();
}

ScratchDir::~ScratchDir()
{
    // Errors go into ignored instead of throwing, as a destructor must not throw; a directory that
    // cannot be read is skipped.
    std::error_code ignored;
    // Give back permissions a test took away, so that everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks are left alone, since chmod would follow them out of the scratch tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string program_path(const std::string &name)
{
    return std::string(KELN_BIN_DIR) + "/" + name;
}

std::string program_file(const std::string &name)
{
    return std::string(KELN_PROGRAM_DIR) + "/" + name;
}

// The words that start a program built for another machine (qemu-user and
// its options), empty for a native build.
static const std::vector<std::string> emulator = {KELN_EMULATOR};

bool under_emulator()
{
    return !emulator.empty();
}

// The command line that runs `program`. In a cross build a program of the
// project is started under the emulator directly rather than through its
// script, and the preload library goes to the emulated program (qemu-user's
// -E) instead of being loaded into the shell and the emulator.
static std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args,
                                             std::vector<std::string> &env_entries)
{
    std::vector<std::string> words;
    std::string bin_dir = std::string(KELN_BIN_DIR) + "/";
    // rfind(bin_dir, 0) == 0 is a prefix test. With emulator {"qemu-aarch64"} and program
    // BIN/kelnhost, the words become qemu-aarch64 -0 BIN/kelnhost, then any -E LD_PRELOAD=...,
    // then PROGRAM_DIR/kelnhost, then args.
    if (!emulator.empty() && program.rfind(bin_dir, 0) == 0) {
        words = emulator;
        words.insert(words.end(), {"-0", program});
        for (auto it = env_entries.begin(); it != env_entries.end();) {
            if (it->rfind("LD_PRELOAD=", 0) != 0) {
                ++it;
                continue;
            }
            words.insert(words.end(), {"-E", *it});
            // erase returns the next entry, so nothing is skipped; the entry leaves the
            // environment, so only the emulated program receives it.
            it = env_entries.erase(it);
        }
        words.push_back(program_file(program.substr(bin_dir.size())));
    } else {
        words.push_back(program);
    }
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

pid_t fork_child()
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(strerror(errno)));
    return pid;
}

static std::vector<std::string> make_environment(const ScratchDir &scratch, const RunOptions &options)
{
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C"},
        {"HOME", scratch.path()},
        {"TMPDIR", scratch.path()},
        {"KELN_HOST", scratch / "host"},
    };
    // qemu-user does not emulate ptrace: under it builds run unaudited, on
    // purpose, and the build audit's own tests skip.
    if (under_emulator())
        env["KELN_BUILD_AUDIT"] = "off";
    // The map holds one entry per name, so an option replaces a base value of the same name, and a
    // later option wins over an earlier one.
    for (const auto &[name, value] : options.env)
        env[name] = value;
    // unset can remove even base names such as PATH.
    for (const std::string &name : options.unset)
        env.erase(name);
    std::vector<std::string> entries;
    for (const auto &[name, value] : env)
        entries.push_back(name + "=" + value);
    return entries;
}

static double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock keeps deadlines steady when the wall clock is changed.
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

StartedProgram start_program(const ScratchDir &scratch, const std::string &program,
                             const std::vector<std::string> &args, const RunOptions &options)
{
    std::vector<std::string> env_entries = make_environment(scratch, options);
    std::vector<std::string> words = command_line(program, args, env_entries);
    std::vector<char *> argv, envp;
    for (const std::string &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    for (const std::string &entry : env_entries)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    std::string cwd = options.cwd.empty() ? scratch.path() : options.cwd;

    int in[2], out[2], err[2];
    // The ends are close-on-exec; dup2 onto 0, 1 and 2 clears that flag, so only those three
    // copies reach the program.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    pid_t pid = fork_child();
    if (pid == 0) {
        // Both child and parent call setpgid, so the group exists whichever of them runs first.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The parent ignores SIGPIPE in finish_program, and an ignored disposition survives exec,
        // so it is reset here before ignored_signals are applied.
        signal(SIGPIPE, SIG_DFL);
        for (int each : options.ignored_signals)
            signal(each, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int each : options.blocked_signals)
            sigaddset(&blocked, each);
        // The mask replaces the inherited one, so an empty blocked_signals unblocks everything.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, 0); // the group is there before the caller can signal it
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0], options.input, options.timeout_seconds};
}

RunResult finish_program(StartedProgram &started)
{
    // Feed standard input and collect both outputs without blocking on either.
    RunResult result;
    size_t fed = 0;
    int in_fd = started.in;
    const std::string &input = started.input;
    int outputs[2] = {started.out, started.err};
    // With no input, standard input closes at once, so the program reads end of file rather than
    // waiting.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // Nonblocking writes return partly filled, so a large input cannot stall while the outputs
        // wait to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    // A program that exits without reading its input makes write fail with EPIPE instead of
    // killing the test.
    signal(SIGPIPE, SIG_IGN);
    double deadline = now_seconds() + started.timeout_seconds;
    int open_outputs = 2;
    while (open_outputs > 0) {
        struct pollfd fds[3] = {{outputs[0], POLLIN, 0}, {outputs[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // Recomputed on every pass: with a 60-second timeout and 59.9995 s gone, left_ms is 0, so
        // the run counts as timed out.
        int left_ms = (int)((deadline - now_seconds()) * 1000);
        if (left_ms <= 0) {
            result.timed_out = true;
            // The negative pid signals the whole group, so the children of a shell die too and
            // release the pipes.
            kill(-started.pid, SIGKILL);
            break;
        }
        // Once input is closed, only the two output slots are polled; a closed output has fd -1,
        // which poll skips.
        if (poll(fds, in_fd >= 0 ? 3 : 2, left_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            // POLLHUP or POLLERR with no data still leads to a read, which returns 0 or -1 and
            // closes that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, n);
            } else {
                close(fds[i].fd);
                outputs[i] = -1;
                open_outputs--;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_fd, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += n;
            // A short write keeps the rest for the next POLLOUT; a failed write or a complete feed
            // closes input.
            if (n < 0 || fed == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    // After a timeout or a poll failure, some descriptors are still open.
    if (in_fd >= 0)
        close(in_fd);
    for (int fd : outputs)
        if (fd >= 0)
            close(fd);

    int status = 0;
    // The child is reaped even after SIGKILL; EINTR is retried.
    while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    return result;
}

RunResult run_program(const ScratchDir &scratch, const std::string &program,
                      const std::vector<std::string> &args, const RunOptions &options)
{
    StartedProgram started = start_program(scratch, program, args, options);
    return finish_program(started);
}

std::string run_as_nobody(const ScratchDir &scratch, const std::string &program, const std::vector<std::string> &args,
                          RunOptions options, RunResult &result)
{
    // /usr/bin/setpriv is preferred over /bin/setpriv.
    const std::string setpriv = path_exists("/usr/bin/setpriv") ? "/usr/bin/setpriv" : "/bin/setpriv";
    if (!path_exists(setpriv))
        return "setpriv is not installed";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        return "this machine has no user nobody";
    const std::string home = scratch / "nobody", copy = home + "/" + std::filesystem::path(program).filename().string();
    std::error_code error;
    // 0711 lets nobody pass through scratch without listing it; EEXIST is accepted, so a second
    // call reuses the directory.
    if (chmod(scratch.path().c_str(), 0711) != 0 || (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) ||
        chown(home.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
        !std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error) ||
        chmod(copy.c_str(), 0755) != 0)
        return "a copy of " + program + " could not be made for nobody: " +
               (error ? error.message() : std::string(strerror(errno)));
    // Put first so that entries of the caller with the same names, applied later in
    // make_environment, replace them.
    options.env.insert(options.env.begin(), {{"HOME", home}, {"TMPDIR", home}});
    std::vector<std::string> as_nobody = {"--reuid=" + std::to_string(nobody->pw_uid),
                                          "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    std::vector<std::string> probe = as_nobody;
    probe.push_back("/bin/true");
    // A trial run of /bin/true shows whether setpriv can change ids here, so that failure is
    // returned as the reason rather than as the test's result.
    RunResult switched = run_program(scratch, setpriv, probe, options);
    if (switched.exit_code != 0)
        return "setpriv cannot switch to nobody here: " + switched.err;
    as_nobody.push_back(copy);
    as_nobody.insert(as_nobody.end(), args.begin(), args.end());
    result = run_program(scratch, setpriv, as_nobody, options);
    return "";
}

void write_file(const std::string &path, const std::string &contents)
{
    std::ofstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot write " + path);
    file << contents;
}

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // A missing file gives an empty string.
    text << file.rdbuf();
    return text.str();
}

bool path_exists(const std::string &path)
{
    struct stat st;
    // lstat counts a dangling symlink as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool wait_for_path(const std::string &path, int seconds)
{
    // Checks every 10 ms; the path is tested before the deadline, so a late arrival just before
    // the check still returns true.
    for (double deadline = now_seconds() + seconds; !path_exists(path); usleep(10000))
        if (now_seconds() > deadline)
            return false;
    return true;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline: "a\n\nb\n" gives {"a", "", "b"}, with no empty last line.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
