// tracerun: runs a command, or an interactive shell, as one audited build
// step of the current view. It attaches to the view's build auditing (a
// running audit, a build session named in the environment, or a build session
// of its own), has the build library run the shell as the build of the target
// "TraceRun_Shell", puts the view's audit state back as it found it and exits
// with the command's status, or 1 when a step of its own failed.
#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "build.h"
#include "cm.h"
#include "dbrpc.h"
#include "ks.h"
#include "meters.h"
#include "tbs.h"
#include "view.h"
#include "vob.h"

extern char **environ;

static const char *const tracerun_texts[] = {
    "Recursive invocation of tracerun; set %s environment variable\n",
    ("Unable to construct tracerun shell pathname from environment variable \"%s\" with value of \"%s\" and "
     "default shell path of \"%s\"\n"),
    "Will use default build shell pathname \"%s\"\n",
};
static const uint16_t tracerun_ids[] = {2, 3, 4};
static const msg_table tracerun_msg_table = {"mmake_bin", "tracerun", 103, 3, tracerun_texts, tracerun_ids};

extern "C" const msg_table *_tracerun_mmake_msg_table_adr(void) { return &tracerun_msg_table; }

enum { MSG_RECURSIVE = 0, MSG_SHELL_PATH = 1 };
enum { ST_FAILED = 1001, ST_NO_MEMORY = 1062 };
enum : uint32_t { AUDIT_SUSPEND = 0x10000 };

static const char TARGET[] = "TraceRun_Shell";
static const char COMPONENT[] = "tracerun";

// The process's view and audit state. Static, like everything the cleanup
// frame's branch reads, so that a raise finds it as it was left.
struct TraceRunState {
    view_handle view;
    char view_tag[256];
    char cwd[1024];
    char cwd_copy[1024];
    char audit_name[1024];
    uint32_t audit_flags;
    uint32_t outer_bh[2];
    bool audit_running;
    uint32_t session_flags[2];
    uint32_t session;
    uint32_t bh[2];
    int32_t ref_time;
    client_meters_region_t region;
    // What this run did, so that detaching undoes exactly that.
    bool audit_stopped;
    bool session_opened;
};
static TraceRunState state;

// What the main flow holds for the one run.
struct TraceRunRun {
    char host_type[256];
    char shell[1024];
    char **argv;
    int argc;
    void *result;
    cr_tables tables;
    tbs_oid_t null_oid;
    int command_status;
    int build_info;
    pfm_frame frame;
    sigset_t old_mask;
    int status;
};
static TraceRunRun run;

static const msg_table *bldr_table() { return _bldr_mmake_msg_table_adr(); }

static bool verbose(int level)
{
    return mf_verbosity(bldr_verbosity) >= level ||
           (imsg_get_desired_verbosity() >= level && imsg_should_trace(COMPONENT, level) != 0);
}

static void tracerun_print_version()
{
    imsg_print(IMSG_PLAIN, "%-*s %s (%s)\n", -1, 33, "tracerun", ks_release_id(), ks_build_date());
}

static int tracerun_host_type()
{
    const char *type = getenv("ZNTO_HOST_TYPE");
    if (type == nullptr)
        type = getenv("ZENTRO_BLD_HOST_TYPE");
    strutl_cpy_buf(run.host_type, type ? type : "HostTypeNone", sizeof run.host_type);
    return 0;
}

static int tracerun_shell_vector(int argc, char **argv)
{
    const char *shell = getenv("TRACERUN_SHELL");
    if (shell == nullptr && sysutl_get_shell_info(&shell, nullptr, nullptr, nullptr) != 0)
        return ST_FAILED;
    // A shell path that would be cut to fit is refused, never run cut.
    if (strlen(shell) >= sizeof run.shell) {
        const char *fallback = nullptr;
        sysutl_get_shell_info(&fallback, nullptr, nullptr, nullptr);
        const char *value = getenv("TRACERUN_SHELL");
        imsg_print(IMSG_ERROR, &tracerun_msg_table, MSG_SHELL_PATH, "TRACERUN_SHELL", value ? value : "",
                   fallback ? fallback : "");
        return ST_FAILED;
    }
    if (argv[0] != nullptr && strcmp(shell, argv[0]) == 0) {
        imsg_print(IMSG_ERROR, &tracerun_msg_table, MSG_RECURSIVE, "TRACERUN_SHELL");
        return ST_FAILED;
    }
    // A shell that runs tracerun again, however it is spelled, stops here.
    if (sysutl_enter_nested_run() != 0) {
        imsg_print(IMSG_ERROR, &tracerun_msg_table, MSG_RECURSIVE, "TRACERUN_SHELL");
        imsg_print(IMSG_ERROR_MORE, "%d runs of a shell nest already: the shell \"%s\" runs tracerun again.\n", -1,
                   (int)SYSUTL_MAX_NESTED_RUNS, shell);
        return ST_FAILED;
    }
    strutl_cpy_buf(run.shell, shell, sizeof run.shell);

    run.argv = static_cast<char **>(stg_malloc((argc + 1) * sizeof(char *)));
    if (run.argv == nullptr)
        return ST_NO_MEMORY;
    run.argv[0] = run.shell;
    for (int i = 1; i < argc; i++)
        run.argv[i] = argv[i];
    run.argv[argc] = nullptr;
    run.argc = argc;
    return 0;
}

// Suspends a running audit that asks for it; the command builds under the
// audit's build handle.
static int attach_to_audit()
{
    if (state.audit_flags & AUDIT_SUSPEND) {
        if (verbose(3)) {
            imsg_print_shared(IMSG_VERBOSE, COMPONENT, bldr_table(), 22);
            imsg_print_shared(IMSG_VERBOSE_MORE, COMPONENT, bldr_table(), 18, state.audit_name);
        }
        int status = view_audit_sync();
        if (status != 0) {
            imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 23, tbs_strerror(status));
            imsg_print_shared(IMSG_ERROR_MORE, COMPONENT, bldr_table(), 18, state.audit_name);
            return ST_FAILED;
        }
        status = view_audit_stop();
        if (status != 0) {
            imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 21, tbs_strerror(status));
            return ST_FAILED;
        }
        state.audit_stopped = true;
    }
    state.bh[0] = state.outer_bh[0];
    state.bh[1] = state.outer_bh[1];
    return 0;
}

// Joins the build session named in ZNTO_EXT_BLD_SESS, or opens one; the
// command builds under (session, 3).
static int attach_to_session()
{
    const char *joined = mf_getenv("ZNTO_EXT_BLD_SESS");
    if (joined != nullptr) {
        uint32_t number = 0;
        if (strutl_strtoul(joined, 0, &number) != 0 || number == 0) {
            imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 35, joined, "ZNTO_EXT_BLD_SESS");
            return ST_FAILED;
        }
        state.session = number;
    } else {
        int status = view_bld_session_flags(state.view, state.session_flags, 0, &state.session);
        if (status != 0) {
            imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 33, state.view_tag, tbs_strerror(status));
            return ST_FAILED;
        }
        state.session_opened = true;
    }
    state.bh[0] = state.session;
    state.bh[1] = 3;
    if (verbose(4))
        imsg_print_shared(IMSG_VERBOSE, COMPONENT, bldr_table(), 26, state.bh[0], state.bh[1]);
    return 0;
}

// A further line on why the session that ZNTO_EXT_BLD_SESS names gave no
// reference time: which session it is, and what is wrong with it.
static void explain_joined_session(int status)
{
    const char *joined = mf_getenv("ZNTO_EXT_BLD_SESS");
    if (joined == nullptr || state.audit_running)
        return;
    if (status == TBS_ST_NOT_FOUND)
        imsg_print_shared(IMSG_ERROR_MORE, COMPONENT, bldr_table(), 38, state.session, joined);
    else if (status == TBS_ST_WRONG_VIEW)
        imsg_print_shared(IMSG_ERROR_MORE, COMPONENT, bldr_table(), 39, state.session, joined, state.view_tag);
    else
        imsg_print_shared(IMSG_ERROR_MORE, COMPONENT, bldr_table(), 40, state.session, joined, tbs_strerror(status));
}

static int tracerun_attach()
{
    if (fileutl_getcwd(state.cwd, sizeof state.cwd) != 0) {
        imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 14, imsg_strerror(errno));
        return ST_FAILED;
    }
    strutl_cpy_buf(state.cwd_copy, state.cwd, sizeof state.cwd_copy);
    if (bldr_utl_path_in_automatic_view(state.cwd)) {
        imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 42);
        return ST_FAILED;
    }
    if (bldr_utl_view_init(sizeof state.view_tag, state.view_tag, &state.view) != 0) {
        imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 7);
        return ST_FAILED;
    }
    int status = view_audit_get_state(state.outer_bh, state.audit_name, sizeof state.audit_name - 1,
                                      &state.audit_flags);
    if (status != 0)
        imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 20, tbs_strerror(status));
    state.audit_running = state.outer_bh[0] != 0;
    status = state.audit_running ? attach_to_audit() : attach_to_session();
    if (status != 0)
        return status;

    view_set_bhandle(state.view, state.bh);
    status = view_bld_get_ref_time(state.view, &state.ref_time);
    if (status != 0) {
        imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 24, state.view_tag);
        explain_joined_session(status);
        return ST_FAILED;
    }
    if (verbose(3)) {
        time_t when = (int64_t)state.ref_time;
        char text[64] = "";
        ctime_r(&when, text);
        imsg_print_shared(IMSG_PLAIN, COMPONENT, bldr_table(), 29, text);
    }
    if (view_audit_set_bhandle(state.bh, &state.ref_time) != 0) {
        imsg_print_shared(IMSG_WARNING, COMPONENT, bldr_table(), 27);
        return ST_FAILED;
    }
    return 0;
}

static void release_view_handle()
{
    if (state.view != nullptr)
        view_free_handle(state.view);
    state.view = nullptr;
}

static void clear_attachment()
{
    state.audit_running = false;
    state.session = 0;
    state.audit_flags = 0;
    state.audit_stopped = false;
    state.session_opened = false;
}

// Undoes what tracerun_attach did, and only that: an audit is started again
// only when this run stopped it, a session freed only when this run opened it
// (a session joined through ZNTO_EXT_BLD_SESS stays open).
static void tracerun_detach()
{
    if (state.audit_running) {
        if ((state.audit_flags & AUDIT_SUSPEND) && state.audit_stopped) {
            if (verbose(3)) {
                imsg_print_shared(IMSG_VERBOSE, COMPONENT, bldr_table(), 17);
                imsg_print_shared(IMSG_VERBOSE_MORE, COMPONENT, bldr_table(), 18, state.audit_name);
            }
            int status = view_audit_start(state.audit_name, state.audit_flags);
            if (status != 0) {
                imsg_print_shared(IMSG_ERROR, COMPONENT, bldr_table(), 19, tbs_strerror(status));
                clear_attachment();
                return;
            }
        }
        release_view_handle();
    } else if (state.view != nullptr) {
        if (state.session_opened) {
            view_set_bhandle(state.view, state.outer_bh);
            if (view_audit_set_bhandle(state.outer_bh, nullptr) != 0)
                imsg_print_shared(IMSG_WARNING, COMPONENT, bldr_table(), 27);
            if (view_bld_session_free(state.view, state.session) != 0)
                imsg_print_shared(IMSG_WARNING, COMPONENT, bldr_table(), 28);
        }
        release_view_handle();
    }
    clear_attachment();
}

static void release_run()
{
    if (run.result != nullptr) {
        void *block = run.result;
        run.result = nullptr;
        stg_free(block);
    }
    if (run.argv != nullptr) {
        char **vector = run.argv;
        run.argv = nullptr;
        stg_free(vector);
    }
}

static void destroy_tables()
{
    if (run.tables != nullptr)
        cr_utl_destroy_shared_tables(&run.tables);
    run.tables = nullptr;
}

int main(int argc, char **argv)
{
    ks_system_init();
    setlocale(LC_ALL, "");
    imsg_set_app_name(argv[0]);

    if (client_meters_start_program("tracerun", argc, argv, 0) != 0)
        pfm_exit(1);
    if (state.region == nullptr)
        state.region = client_meters_create_region("main");
    client_meters_enter_region(state.region);

    if (argc > 1) {
        if (strutl_stricoll(argv[1], "-Ver") == 0 || strutl_stricoll(argv[1], "-Version") == 0) {
            tracerun_print_version();
            pfm_exit(0);
        }
        if (strutl_stricoll(argv[1], "-VerAll") == 0) {
            tracerun_print_version();
            libzelmobuild_print_verid();
            libzelmoclient_meters_print_verid();
            libzelmocm_print_verid();
            libzelmodbrpc_print_verid();
            libzelmoks_print_verid();
            libzelmotbs_print_verid();
            libzelmoview_print_verid();
            libzelmovob_print_verid();
            pfm_exit(0);
        }
    }

    // A raise from a library lands here: release what the run holds, detach,
    // and pass the raise on.
    int raised = setjmp(run.frame.env);
    if (pfm_cleanup_start(&run.frame, 0) != 0) {
        release_run();
        tracerun_detach();
        destroy_tables();
        pfm_raise(raised);
    }

    // An interrupt, a hang-up or a request to end waits until the view's
    // audit state is put back (the build passes them to the command while it
    // runs).
    sigset_t held;
    sigemptyset(&held);
    static const int held_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU};
    for (int signal : held_signals)
        sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &run.old_mask);

    bldr_utl_initialize_tracerun_umask();
    run.status = bldr_utl_check_view();
    if (run.status == 0)
        run.status = tracerun_host_type();
    if (run.status == 0)
        run.status = tracerun_shell_vector(argc, argv);
    if (run.status == 0)
        run.status = tracerun_attach();
    if (run.status == 0) {
        run.tables = cr_utl_create_shared_tables(1, state.cwd, 0, 0, 0);
        if (run.tables == nullptr) {
            imsg_print_shared(IMSG_ERROR, COMPONENT, _bldr_cr_mmake_msg_table_adr(), 42);
            run.status = ST_FAILED;
        }
    }
    if (run.status == 0)
        run.status = bldr_utl_init_cached_ver_oid_to_elem_dbid(1);
    if (run.status == 0)
        run.status = bldr_cr_rbld_tgt(state.view, state.view_tag, run.host_type, state.cwd, state.cwd_copy,
                                      &state.ref_time, TARGET, run.shell, 0, run.argc, run.argv, environ, 0,
                                      &run.result, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, &run.null_oid, 0, 0, 0, 0, 0,
                                      0, 0, 0, run.tables, 0, 0, 0, 0, 0, 0, 0, &run.build_info,
                                      &run.command_status);

    bldr_utl_set_old_user_umask();
    destroy_tables();
    client_meters_exit_region(state.region);
    client_meters_finish_program();
    release_run();
    tracerun_detach();
    pfm_cleanup_rls(&run.frame);
    sigprocmask(SIG_SETMASK, &run.old_mask, nullptr);
    pfm_exit(run.status != 0 ? 1 : run.command_status);
}
