// Cache invalidation and revalidation: one invalidation request per run, on
// an object found from a pathname or on OIDs given as text; or the
// revalidate request, which has no record.
#include "ctlprobes.h"

#include <string.h>

#include "ctl.h"
#include "objects.h"
#include "keln.h"
#include "tbs.h"

// The record every run sends, and the view root the request goes to (when
// empty, the request goes to `target`).
static InvalRecord inval;
static char view_root[1024];

// The VOB OID and version OID of the object at `pathname`, and the root of
// the view it is seen in. The statuses are not looked at: what cannot be
// resolved stays zero, and a view that cannot be found leaves the view root
// empty.
static void lookup_object(const char *pathname)
{
    XStat xstat = {};
    VobInfo vobinfo = {};
    ViewInfo viewinfo = {};
    alignas(VStat) unsigned char vstat[208] = {};
    char view_name[1024];
    xstat.vstat = reinterpret_cast<VStat *>(vstat);
    viewinfo.view_name = {view_name, 0, sizeof view_name};

    keln_handle handle = probe_root_open(-1);
    ctl_xstat(handle, settings.lookup_flags, pathname, &xstat);
    ctl_get_vobinfo_by_pathname(handle, settings.lookup_flags | LOOKUP_NOFOLLOW, pathname, &vobinfo);
    pnpair_release(&vobinfo.query.pair);
    view_root[0] = '\0';
    if (ctl_get_viewinfo(handle, settings.lookup_flags | LOOKUP_NOFOLLOW, pathname, &viewinfo) == 0) {
        // The name is bounded by what the driver wrote; a root that cannot
        // be found leaves the buffer empty, and the request goes to `target`.
        view_name[viewinfo.view_name.len < sizeof view_name ? viewinfo.view_name.len : sizeof view_name - 1] = '\0';
        tbs_view_root(view_root, view_name);
    }
    probe_root_close(-1, handle);

    inval.vob_oid = vobinfo.oid;
    inval.obj_oid = reinterpret_cast<VStat *>(vstat)->vers_oid;
}

static void take_name()
{
    const char *name = probe_next_name();
    if (name == nullptr)
        probe_fatal(0, "name to invalidate required");
    uint32_t length = strlen(name);
    inval.name = {const_cast<char *>(name), length, length};
}

static void inval_setup(uint32_t kind)
{
    lookup_object(probe_required_target("pathname required"));
    inval.op = 1;
    inval.kind = kind;
    if (kind == INVAL_NAME)
        take_name();
    probe_announce();
}

void inval_nc_setup() { inval_setup(INVAL_NAME); }
void inval_obj_setup() { inval_setup(INVAL_OBJ); }
void inval_vw_setup() { inval_setup(INVAL_VIEW); }
void inval_vfs_setup() { inval_setup(INVAL_VFS); }

// An OID operand: a text that does not parse is refused here, never sent.
static void take_oid(const char *missing, const char *what, tbs_oid_t *oid)
{
    const char *text = probe_next_arg();
    if (text == nullptr)
        probe_fatal(0, "%s", missing);
    int status = tbs_str_to_oid(text, oid);
    if (status != 0)
        probe_fatal(status, "%s '%s' is not an oid", what, text);
}

static void invoid_setup(uint32_t kind)
{
    const char *view = probe_required_target("view pathname required");
    if (strlen(view) >= sizeof view_root)
        probe_fatal(TBS_ST_ENAMETOOLONG, "view pathname longer than %zu bytes", sizeof view_root - 1);
    strcpy(view_root, view);
    inval.kind = kind;
    inval.op = 1;
    take_oid("vob oid required", "vob oid", &inval.vob_oid);
    if (kind != INVAL_VFS)
        take_oid("obj oid required", "obj oid", &inval.obj_oid);
    if (kind == INVAL_NAME)
        take_name();
    probe_announce();
}

void invoid_nc_setup() { invoid_setup(INVAL_NAME); }
void invoid_obj_setup() { invoid_setup(INVAL_OBJ); }
void invoid_vw_setup() { invoid_setup(INVAL_VIEW); }
void invoid_vfs_setup() { invoid_setup(INVAL_VFS); }

void inval_run()
{
    settings.calls_per_iteration = 1;
    keln_handle handle = probe_root_open(-1);
    int status = ctl_ioinval(handle, settings.lookup_flags, view_root[0] != '\0' ? view_root : settings.target, &inval);
    if (status != 0)
        probe_fatal(status, "INVAL '%s' failed", settings.target);
    probe_root_close(-1, handle);
}

void reval_run() { plain_request_run(ctl_revalidate, "ioctl reval failed"); }
