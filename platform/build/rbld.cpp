// The audited build of one target: the command runs in a child process under
// the process's audit (or one of its own) and under the build library's
// tracer, which records what it did; the library waits for it and stores the
// build and its record on the host.
#include "build.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host.h"
#include "record.h"
#include "records.h"
#include "runs.h"
#include "sessions.h"
#include "tracer.h"

extern char **environ;

enum { RESULT_SIZE = 128, MSG_NOT_AUDITED = 44 };

// The signal mask the process started with: the command starts with it,
// whatever the program has blocked since for its own work.
static sigset_t caller_mask;
__attribute__((constructor)) static void remember_caller_mask() { sigprocmask(SIG_BLOCK, nullptr, &caller_mask); }

static volatile sig_atomic_t child_pid = 0;

// A request to end the build reaches the command; the build then ends as the
// command does.
static void pass_on(int signal)
{
    if (child_pid > 0)
        kill(child_pid, signal);
}

// Signals that would end the build: interrupts from the terminal reach the
// command (in the same process group) and are ignored here; the others are
// passed on to the command.
static const int build_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU};
enum { BUILD_SIGNALS = sizeof build_signals / sizeof build_signals[0] };

// What the caller had for them, and for SIGCHLD (the wait needs its default:
// ignored, the command's status would be lost).
static struct sigaction caller_actions[BUILD_SIGNALS], caller_chld;
static sigset_t held;

// What the command is run with.
struct Command {
    const char *shell;
    char *const *argv;
    char *const *envp;
    std::string audit;   // the build's own audit, or "" under the process's running one
};

// In the child: the caller's signals, the given environment, the build's
// audit, then the command.
[[noreturn]] static void run_command(const Command &command)
{
    for (int i = 0; i < BUILD_SIGNALS; i++)
        sigaction(build_signals[i], &caller_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    static std::vector<char *> env;
    for (char *const *each = command.envp; *each; each++)
        env.push_back(*each);
    env.push_back(nullptr);
    environ = env.data();
    int status = command.audit.empty() ? 0 : view_audit_start(command.audit.c_str(), 1);
    if (status != 0) {
        imsg_print_shared(IMSG_ERROR, "bldr", _bldr_mmake_msg_table_adr(), 37, tbs_strerror(status));
        _exit(126);
    }
    execvpe(command.shell, command.argv, environ);
    int error = errno;
    imsg_print_shared(IMSG_ERROR, "bldr", _bldr_mmake_msg_table_adr(), 36, command.shell, strerror(error));
    _exit(error == ENOENT ? 127 : 126);
}

static int exit_status_of(int wait_status)
{
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// While the command runs, signals are passed on to the child; outside, held.
static void wait_for_child(pid_t pid, const std::function<void()> &wait)
{
    child_pid = pid;
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    wait();
    sigprocmask(SIG_BLOCK, &held, nullptr);
    child_pid = 0;
}

// What the tracer's process tells the build when the command has ended.
struct Outcome {
    int32_t start_error;   // errno of a command that could not be started
    int32_t exit_status;
    int32_t record_status;
};

// The tracer's process: the command under the audit. It dies with the build's
// process (and the traced command with it). When the command has ended, the
// record is stored and the outcome sent; what the command left running is
// then traced, unrecorded, until it ends.
[[noreturn]] static void tracer_process(int outcome_fd, pid_t builder, uint32_t build, const Command &command)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != builder)
        _exit(1);
    AuditRecord record;
    TraceHooks hooks;
    hooks.start_command = [&] { run_command(command); };
    hooks.not_audited = [](const std::string &why) {
        imsg_print_shared(IMSG_WARNING, "bldr", _bldr_mmake_msg_table_adr(), MSG_NOT_AUDITED, why.c_str());
    };
    Outcome outcome{0, 0, 0};
    hooks.started = [](pid_t pid) {
        child_pid = pid;
        sigprocmask(SIG_UNBLOCK, &held, nullptr);
    };
    hooks.ended = [&](int wait_status) {
        sigprocmask(SIG_BLOCK, &held, nullptr);
        child_pid = 0;
        outcome.exit_status = exit_status_of(wait_status);
        outcome.record_status = host_build_record_write(build, record.finish());
        if (write(outcome_fd, &outcome, sizeof outcome) != (ssize_t)sizeof outcome)
            _exit(1);
        close(outcome_fd);
        prctl(PR_SET_PDEATHSIG, 0);
        // What the command left running holds nothing of the caller's open through this process.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; null >= 0 && fd <= 2; fd++)
            dup2(null, fd);
    };
    outcome.start_error = trace_command(hooks, record);
    if (outcome.start_error != 0 && write(outcome_fd, &outcome, sizeof outcome) != (ssize_t)sizeof outcome)
        _exit(1);
    _exit(0);
}

// The command under the tracer, in a process of its own: 0 with the exit
// status and the status of storing the record, or a status.
static int run_audited(const Command &command, uint32_t build, int &exit_status, int &record_status)
{
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return host_errno_status(errno);
    pid_t builder = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        tracer_process(channel[1], builder, build, command);
    }
    int error = errno;
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        return host_errno_status(error);
    }
    Outcome outcome{};
    ssize_t got = 0;
    wait_for_child(pid, [&] {
        while ((got = read(channel[0], &outcome, sizeof outcome)) < 0 && errno == EINTR) {
        }
    });
    close(channel[0]);
    if (got != (ssize_t)sizeof outcome) {
        // The tracer died (and the command with it).
        int wait_status = 0;
        while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        exit_status = exit_status_of(wait_status);
        record_status = TBS_ST_ERROR;
        return 0;
    }
    if (outcome.start_error != 0)
        return host_errno_status(outcome.start_error);
    exit_status = outcome.exit_status;
    record_status = outcome.record_status;
    return 0;
}

// The command with the audit turned off: its record says so.
static int run_unaudited(const Command &command, uint32_t build, int &exit_status, int &record_status)
{
    pid_t pid = fork();
    if (pid == 0)
        run_command(command);
    if (pid < 0)
        return host_errno_status(errno);
    int wait_status = 0;
    wait_for_child(pid, [&] {
        while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
    });
    exit_status = exit_status_of(wait_status);
    HostBuildRecord record;
    record.audited = false;
    record.not_audited_why = "turned off by KELN_BUILD_AUDIT=off";
    record_status = host_build_record_write(build, record);
    return 0;
}

// Runs the command and waits for it: 0, its exit status and the status of
// storing its record; or a status.
static int run_and_wait(const Command &command, uint32_t build, int &exit_status, int &record_status)
{
    sigemptyset(&held);
    for (int signal : build_signals)
        sigaddset(&held, signal);
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    for (int i = 0; i < BUILD_SIGNALS; i++) {
        struct sigaction action{};
        sigemptyset(&action.sa_mask);
        action.sa_handler = build_signals[i] == SIGINT || build_signals[i] == SIGQUIT ? SIG_IGN : pass_on;
        sigaction(build_signals[i], &action, &caller_actions[i]);
    }
    struct sigaction default_chld{};
    default_chld.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &default_chld, &caller_chld);
    fflush(nullptr);
    const char *audit = mf_getenv("KELN_BUILD_AUDIT");
    int status = audit && strcmp(audit, "off") == 0 ? run_unaudited(command, build, exit_status, record_status)
                                                     : run_audited(command, build, exit_status, record_status);
    sigaction(SIGCHLD, &caller_chld, nullptr);
    for (int i = 0; i < BUILD_SIGNALS; i++)
        sigaction(build_signals[i], &caller_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return status;
}

// The build, from its registration to its record; 0 when it ran. It is
// registered as running before the command starts, held by this process:
// if the process dies first, the next mend marks it incomplete.
static int build(view_handle view, const char *view_tag, const char *target, const char *shell, int argc,
                 char *const *argv, char *const *envp, char *result, int *command_status)
{
    HostBuild record;
    record.target = target;
    record.view_tag = view_tag;
    view_get_bhandle(view, record.build_handle);
    for (int i = 0; i < argc; i++) {
        if (i > 0)
            record.command += ' ';
        record.command += argv[i];
    }
    record.start = host_time_now();
    // Registered as running and held by this run; a build that could not be
    // held, or will not run, is incomplete from here on, not running for ever.
    int status = host_build_begin(record);
    const std::string number = std::to_string(record.number);
    if (status == 0) {
        status = host_run_hold(HOST_RUN_BUILD, number);
        if (status != 0)
            host_build_mark_incomplete(record.number);
    }
    if (status != 0) {
        imsg_print_shared(IMSG_ERROR, "bldr", _bldr_mmake_msg_table_adr(), 45, target,
                          host_problem().empty() ? tbs_strerror(status) : host_problem().c_str());
        return status;
    }

    // Under the process's running audit, or one of the build's own.
    Command command{shell, argv, envp, ""};
    if (host_process_get(HOST_ENV_AUDIT_STATE) != "running")
        command.audit = std::string(host_state_dir()) + "/audit." + std::to_string(getpid()) + "." + record.start;
    int exit_status = 0, record_status = 0;
    status = run_and_wait(command, record.number, exit_status, record_status);
    if (status != 0) {
        host_build_mark_incomplete(record.number);
        host_run_release(HOST_RUN_BUILD, number);
        return status;
    }
    *command_status = exit_status;
    record.status = exit_status;
    record.end = host_time_now();
    status = host_build_end(record);
    if (status == 0)
        host_run_release(HOST_RUN_BUILD, number);
    if (status == 0)
        status = record_status;
    if (status != 0)
        imsg_print_shared(IMSG_ERROR, "bldr", _bldr_mmake_msg_table_adr(), 43, target, exit_status,
                          host_problem().empty() ? tbs_strerror(status) : host_problem().c_str());
    snprintf(result, RESULT_SIZE, "%s: build %u, status %d", target, record.number, exit_status);
    return status;
}

extern "C" int bldr_cr_rbld_tgt(view_handle view, const char *view_tag, const char *host_type, const char *dir,
                                const char *dir_copy, const int32_t *ref_time, const char *target,
                                const char *shell, int a9, int argc, char *const *argv, char *const *envp, int a13,
                                void **result, int a15, int a16, int a17, int a18, int a19, int a20, int a21,
                                int a22, int a23, int a24, int a25, const tbs_oid_t *null_oid, int a27, int a28,
                                int a29, int a30, int a31, int a32, int a33, int a34, cr_tables tables, int a36,
                                int a37, int a38, int a39, int a40, int a41, int a42, int *a43, int *command_status)
{
    // Flags this build does not take must be clear.
    int unused = a9 | a13 | a16 | a17 | a19 | a20 | a21 | a22 | a23 | a24 | a25 | a27 | a28 | a29 | a30 | a31 |
                 a32 | a33 | a34 | a36 | a37 | a38 | a39 | a40 | a41 | a42;
    if (view == nullptr || view_tag == nullptr || host_type == nullptr || dir == nullptr || dir_copy == nullptr ||
        ref_time == nullptr || target == nullptr || shell == nullptr || argc < 1 || argv == nullptr ||
        argv[argc] != nullptr || envp == nullptr || result == nullptr || a15 != 1 || a18 != 1 || unused != 0 ||
        null_oid == nullptr || tables == nullptr || a43 == nullptr || command_status == nullptr)
        return TBS_ST_EINVAL;
    *result = stg_malloc(RESULT_SIZE);
    if (*result == nullptr)
        return TBS_ST_ENOMEM;
    snprintf(static_cast<char *>(*result), RESULT_SIZE, "%s: not built", target);
    // A fault that a library cannot return: raised with nothing of this
    // library alive on the stack.
    if (host_library_fault("build-raise"))
        pfm_raise(TBS_ST_ERROR);
    return build(view, view_tag, target, shell, argc, argv, envp, static_cast<char *>(*result), command_status);
}
