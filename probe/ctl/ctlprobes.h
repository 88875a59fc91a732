// The control probes of cache invalidation, build auditing, extended
// attributes, cache tunables and unmount-all.
#pragma once

#include "keln.h"
#include "probe.h"

// One run of a request without a record: calls per iteration 1, the
// request on the default view root, `message` when the driver refuses it.
void plain_request_run(int (*request)(keln_handle handle), const char *message);

// Invalidation and revalidation.
void inval_nc_setup();
void inval_obj_setup();
void inval_vw_setup();
void inval_vfs_setup();
void invoid_nc_setup();
void invoid_obj_setup();
void invoid_vw_setup();
void invoid_vfs_setup();
void inval_run();
void reval_run();

// Build auditing and extended attributes.
const char *xattr_type_name(uint32_t type);
void getaudit_run();
void getaudit_report(ElapsedTime &elapsed);
void setaudit_setup();
void setaudit_run();
void setmtype_setup();
void setaudited_setup();
void setxattr_run();
void setxattr_report(ElapsedTime &elapsed);

// The host's cache tunables, and unmount-all.
void getcache_run();
void umountall_run();
