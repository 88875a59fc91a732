/* The view library: view configuration and the view server. */
#pragma once

#include <stddef.h>

#include "keln.h"
#include "nt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct view_server *view_handle;

/* The view's UUID, the host that holds the storage and the storage pathname
 * on that host, read from the storage directory's config. 0, or a TBS status
 * (TBS_ST_VIEW_ERROR when the directory holds no view; the errno status when
 * it cannot be read; TBS_ST_EINVAL when a text does not fit its buffer). */
int view_read_config(const char *storage, tbs_uuid_t *uuid, char *host, size_t host_size, char *host_pname,
                     size_t host_pname_size);
/* A handle on the server of the view whose storage is named; flags must be 0. */
int view_get_handle(const char *storage, int flags, view_handle *handle);
/* The view server's socket address (28 bytes). */
int view_get_addr(view_handle handle, ViewAddr *addr);
void view_free_handle(view_handle handle);


/* Logon credentials. Registers the credentials of the calling process
 * (which: 1, the only kind) with the file system: its user, its primary
 * group (the one set for it, else its real group) and its supplementary
 * groups (at most 32), in place of what that user had registered. */
int view_keln_register_logon_credentials(int which);
/* Registers the order of the caller's groups for its logon session. */
int view_keln_register_grplist_order(void);
/* Drops the group-list order of a logon session; TBS_ST_NOT_FOUND when none. */
int keln_unregister_grplist_order(nt_luid luid);
/* Drops the credentials registered for a user SID; TBS_ST_NOT_FOUND when none. */
int keln_unregister_cred(const void *sid);

#ifdef __cplusplus
}
#endif

/* ---- Build auditing and build sessions ---- */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calling process's audit state as the driver keeps it: the build handle
 * (session, build), the audit name (at most `maxchars` characters and a
 * terminator) and the audit flags. 0 when all three are filled. */
int view_audit_get_state(uint32_t build_handle[2], char *name, size_t maxchars, uint32_t *flags);
/* Flush the running audit (TBS_ST_NOT_FOUND when none runs), stop it, start
 * one into `name` with `flags`. */
int view_audit_sync(void);
int view_audit_stop(void);
int view_audit_start(const char *name, uint32_t flags);
/* Sets the process's build handle and reference time (0 when null), keeping
 * its build-handle flags. */
int view_audit_set_bhandle(const uint32_t build_handle[2], const int32_t *ref_time);
/* The build handle under which the view serves this process. */
void view_set_bhandle(view_handle handle, const uint32_t build_handle[2]);
void view_get_bhandle(view_handle handle, uint32_t build_handle[2]);
/* Opens a build session of the view: its number, and flags {1, 0} (open).
 * `reserved` must be 0. */
int view_bld_session_flags(view_handle handle, uint32_t flags[2], int reserved, uint32_t *session);
/* The reference time of the session of the handle's build handle (an open
 * session of the host, or the session of the process's own build handle);
 * TBS_ST_NOT_FOUND when there is none. */
int view_bld_get_ref_time(view_handle handle, int32_t *ref_time);
int view_bld_session_free(view_handle handle, uint32_t session);
void libzelmoview_print_verid(void);

#ifdef __cplusplus
}
#endif
