// The audited build of one target: the command runs in a child process under
// the process's audit (or one of its own), the library waits for it and
// records the build on the host.
#include "build.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host.h"
#include "sessions.h"

extern char **environ;

enum { RESULT_SIZE = 128 };

static volatile sig_atomic_t child_pid = 0;

// A request to end the build reaches the command; the build then ends as the
// command does.
static void pass_on(int signal)
{
    if (child_pid > 0)
        kill(child_pid, signal);
}

// In the child: the given environment, the build's audit, then the command.
[[noreturn]] static void run_command(const char *shell, char *const *argv, char *const *envp,
                                     const std::string &audit)
{
    static std::vector<char *> env;
    for (char *const *each = envp; *each; each++)
        env.push_back(*each);
    env.push_back(nullptr);
    environ = env.data();
    int status = audit.empty() ? 0 : view_audit_start(audit.c_str(), 1);
    if (status != 0) {
        imsg_print_shared(IMSG_ERROR, "bldr", _bldr_mmake_msg_table_adr(), 37, tbs_strerror(status));
        _exit(126);
    }
    execvpe(shell, argv, environ);
    int error = errno;
    imsg_print_shared(IMSG_ERROR, "bldr", _bldr_mmake_msg_table_adr(), 36, shell, strerror(error));
    _exit(error == ENOENT ? 127 : 126);
}

// Signals that would end the build: interrupts from the terminal reach the
// command (in the same process group) and are ignored here; a request to end
// is passed on to the command.
static const int build_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
enum { BUILD_SIGNALS = sizeof build_signals / sizeof build_signals[0] };

// Runs the command and waits for it: 0 and its exit status, or a status.
static int run_and_wait(const char *shell, char *const *argv, char *const *envp, const std::string &audit,
                        int &exit_status)
{
    sigset_t held, old_mask;
    sigemptyset(&held);
    for (int signal : build_signals)
        sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    struct sigaction old[BUILD_SIGNALS];
    for (int i = 0; i < BUILD_SIGNALS; i++) {
        struct sigaction action{};
        sigemptyset(&action.sa_mask);
        action.sa_handler = build_signals[i] == SIGINT || build_signals[i] == SIGQUIT ? SIG_IGN : pass_on;
        sigaction(build_signals[i], &action, &old[i]);
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < BUILD_SIGNALS; i++)
            sigaction(build_signals[i], &old[i], nullptr);
        sigprocmask(SIG_UNBLOCK, &held, nullptr);
        run_command(shell, argv, envp, audit);
    }
    int status = 0, error = errno;
    if (pid > 0) {
        child_pid = pid;
        sigprocmask(SIG_UNBLOCK, &held, nullptr);
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        sigprocmask(SIG_BLOCK, &held, nullptr);
        child_pid = 0;
        exit_status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
    } else {
        status = host_errno_status(error);
    }
    for (int i = 0; i < BUILD_SIGNALS; i++)
        sigaction(build_signals[i], &old[i], nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return status;
}

// The build, from the check of its arguments to its record; 0 when it ran.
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

    // Under the process's running audit, or one of the build's own.
    std::string audit;
    if (host_process_get(HOST_ENV_AUDIT_STATE) != "running")
        audit = std::string(host_state_dir()) + "/audit." + std::to_string(getpid()) + "." + record.start;
    int exit_status = 0;
    int status = run_and_wait(shell, argv, envp, audit, exit_status);
    if (status != 0)
        return status;
    *command_status = exit_status;
    record.status = exit_status;
    record.end = host_time_now();
    status = host_build_record(record);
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
