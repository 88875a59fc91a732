/* The build library: the audited build of a target and what a program that
 * runs one needs around it (view checks, umask, verbosity, messages). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cm.h"
#include "ks.h"
#include "tbs.h"
#include "view.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's two message tables (the second one is the build's own). */
const msg_table *_bldr_mmake_msg_table_adr(void);
const msg_table *_bldr_cr_mmake_msg_table_adr(void);

/* An audited run's umask: the user's, never looser, with writing by others
 * always masked; and the user's umask given back. */
void bldr_utl_initialize_tracerun_umask(void);
void bldr_utl_set_old_user_umask(void);

/* 0 when the current directory lies in a view (however the path to it is
 * spelled); otherwise the reason is printed and a status returned. */
int bldr_utl_check_view(void);
/* Non-zero when the directory lies in an automatic view. */
int bldr_utl_path_in_automatic_view(const char *dir);
/* The tag (into tag_size bytes) and a handle of the current directory's view. */
int bldr_utl_view_init(size_t tag_size, char *tag, view_handle *handle);
/* Prepares the version cache; `flags` must be 1. */
int bldr_utl_init_cached_ver_oid_to_elem_dbid(int flags);

const char *mf_getenv(const char *name);
/* The library's verbosity variable: -1 until set, meaning the value of
 * ZNTO_BLD_VERBOSITY; mf_verbosity gives the level it stands for. */
extern int bldr_verbosity;
int mf_verbosity(int variable);

/* Runs `shell` with `argv` (argc words, then null) and `envp` as the audited
 * build of `target` in the view: the command runs under the process's
 * running audit, or under one of its own for the build; the build handle and
 * reference time are those the caller set for the process. Waits for it,
 * stores its exit status (128 + the signal when a signal ended it) through
 * `command_status`, leaves a text describing the build in *result (release it
 * with stg_free) and records the build on the host. 0 when the build ran. */
int bldr_cr_rbld_tgt(view_handle view, const char *view_tag, const char *host_type, const char *dir,
                     const char *dir_copy, const int32_t *ref_time, const char *target, const char *shell,
                     int a9, int argc, char *const *argv, char *const *envp, int a13, void **result, int a15,
                     int a16, int a17, int a18, int a19, int a20, int a21, int a22, int a23, int a24, int a25,
                     const tbs_oid_t *null_oid, int a27, int a28, int a29, int a30, int a31, int a32, int a33,
                     int a34, cr_tables tables, int a36, int a37, int a38, int a39, int a40, int a41, int a42,
                     int *a43, int *command_status);

void libzelmobuild_print_verid(void);

#ifdef __cplusplus
}
#endif
