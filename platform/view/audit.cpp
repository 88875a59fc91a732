// The view library's build auditing and build sessions: the audit state of a
// process is the driver's, reached through control requests; build sessions
// and their reference times are the host's.
#include "view.h"

#include <string.h>

#include <string>

#include "host.h"
#include "ks.h"
#include "server.h"
#include "runs.h"
#include "sessions.h"

// One control request with no pathname on an open view root; the driver's
// status.
static int request_on(keln_handle root, int request, void *record, uint32_t size)
{
    // A failure of the call itself (call_status nonzero) becomes TBS_ST_ERROR; otherwise the
    // driver's answer to the request is returned, 0 meaning success.
    int call_status = 0, op_status = 0;
    // The pathname pair stays empty because these requests name no object.
    pnpair none{};
    keln_cmd(root, &call_status, &op_status, request, 0, &none, record, size);
    return call_status != 0 ? TBS_ST_ERROR : op_status;
}

// The view root opened for a few requests, closed when done.
struct ViewRoot {
    keln_handle handle = 0;
    int status = 0;
    // A handle of 0 means the open failed, and status then holds the reason; the destructor closes
    // only a handle that was opened.
    ViewRoot() { handle = keln_view_root_open(&status); }
    ~ViewRoot()
    {
        if (handle != 0)
            keln_view_root_close(handle);
    }
};

// One control request with no pathname; the driver's status.
static int driver(int request, void *record, uint32_t size)
{
    // Each call opens and closes its own view root; if the open fails, its status is returned and
    // nothing is sent.
    ViewRoot root;
    return root.handle == 0 ? root.status : request_on(root.handle, request, record, size);
}

extern "C" int view_audit_get_state(uint32_t build_handle[2], char *name, size_t maxchars, uint32_t *flags)
{
    ViewRoot root;
    if (root.handle == 0)
        return root.status;
    // The three requests share one root and run in order, each only if the one before it
    // succeeded.
    BhInfo bh{};
    int status = request_on(root.handle, CMD_GETBH, &bh, sizeof bh);
    // The maximum counts the terminator, so maxchars 255 gives a 256-byte limit; the driver writes
    // into name as soon as this request succeeds, even if the flags request then fails.
    strbuf file{name, 0, (uint32_t)(maxchars + 1)};
    if (status == 0)
        status = request_on(root.handle, CMD_GET_AUDIT_FILE, &file, sizeof file);
    uint32_t word = 0;
    if (status == 0)
        status = request_on(root.handle, CMD_GET_PROC_FLAGS, &word, sizeof word);
    // build_handle and flags are written only when all three requests succeed: the session goes in
    // slot 0 and the build in slot 1.
    if (status == 0) {
        build_handle[0] = bh.build_session_id;
        build_handle[1] = bh.build_id;
        *flags = word;
    }
    return status;
}

static std::string audit_file()
{
    char name[1024];
    strbuf file{name, 0, sizeof name};
    // A failed request and an empty name both give the empty string, which view_audit_sync treats
    // as no audit running.
    return driver(CMD_GET_AUDIT_FILE, &file, sizeof file) == 0 ? std::string(name, file.len) : "";
}

extern "C" int view_audit_sync(void)
{
    // If the host reports a fault for "audit-sync", the call ends with TBS_ST_VIEW_ERROR before
    // anything is read.
    if (host_library_fault("audit-sync"))
        return TBS_ST_VIEW_ERROR;
    std::string file = audit_file();
    // It needs both an audit name from the driver and the host's audit state of "running"; the
    // sync itself is a journal entry that carries the audit name.
    if (file.empty() || host_process_get(HOST_ENV_AUDIT_STATE) != "running")
        return TBS_ST_NOT_FOUND;
    return host_journal_append("audit", {"sync", file});
}

extern "C" int view_audit_stop(void)
{
    return host_library_fault("audit-stop") ? TBS_ST_VIEW_ERROR : driver(CMD_STOP_AUDIT, nullptr, 0);
}

extern "C" int view_audit_start(const char *name, uint32_t flags)
{
    if (host_library_fault("audit-start"))
        return TBS_ST_VIEW_ERROR;
    if (name == nullptr || name[0] == '\0')
        return TBS_ST_EINVAL;
    pnpair file{};
    // Length and maximum are both the name's length, so no terminator is counted; the name is set
    // before audit starts, and a refused name means the start is never sent.
    file.pn = {const_cast<char *>(name), (uint32_t)strlen(name), (uint32_t)strlen(name)};
    int status = driver(CMD_SET_AUDIT_FILE, &file, sizeof file);
    return status != 0 ? status : driver(CMD_START_AUDIT, &flags, sizeof flags);
}

extern "C" int view_audit_set_bhandle(const uint32_t build_handle[2], const int32_t *ref_time)
{
    if (host_library_fault("set-bhandle"))
        return TBS_ST_VIEW_ERROR;
    ViewRoot root;
    if (root.handle == 0)
        return root.status;
    // The current record is read first so that its build-handle flags survive; only the session,
    // the build and the reference time are replaced, with 0 microseconds.
    BhInfo bh{};
    int status = request_on(root.handle, CMD_GETBH, &bh, sizeof bh);
    if (status != 0)
        return status;
    bh.build_session_id = build_handle[0];
    bh.build_id = build_handle[1];
    bh.ref_time = {ref_time ? *ref_time : 0, 0};
    return request_on(root.handle, CMD_SETBH, &bh, sizeof bh);
}

extern "C" void view_set_bhandle(view_handle handle, const uint32_t build_handle[2])
{
    if (handle != nullptr)
        memcpy(handle->build_handle, build_handle, sizeof handle->build_handle);
}

extern "C" void view_get_bhandle(view_handle handle, uint32_t build_handle[2])
{
    // A null handle reads as {0, 0}.
    build_handle[0] = handle ? handle->build_handle[0] : 0;
    build_handle[1] = handle ? handle->build_handle[1] : 0;
}

// The tag of the handle's view (the first one that names its storage).
static std::string tag_of(view_handle handle)
{
    std::vector<HostTag> tags;
    host_tag_list(tags);
    // The first tag whose storage matches is used; the result is "-" when none matches.
    for (const HostTag &tag : tags)
        if (tag.storage == handle->storage)
            return tag.name;
    return "-";
}

extern "C" int view_bld_session_flags(view_handle handle, uint32_t flags[2], int reserved, uint32_t *session)
{
    if (handle == nullptr || reserved != 0)
        return TBS_ST_EINVAL;
    if (host_library_fault("session-open"))
        return TBS_ST_VIEW_ERROR;
    // The session is opened under the view's tag; if holding it for this process then fails, the
    // session is freed and the hold's status is returned.
    int status = host_session_open(tag_of(handle), *session);
    // The session is this process's until it frees it: taken back if it dies first.
    if (status == 0 && (status = host_run_hold(HOST_RUN_SESSION, std::to_string(*session))) != 0)
        host_session_free(*session);
    if (status == 0) {
        flags[0] = 1;
        flags[1] = 0;
    }
    return status;
}

extern "C" int view_bld_get_ref_time(view_handle handle, int32_t *ref_time)
{
    if (handle == nullptr)
        return TBS_ST_EINVAL;
    HostSession session;
    // The host's session for slot 0 of the handle's build handle is tried first; any error other
    // than TBS_ST_NOT_FOUND is returned, and a missing or closed session falls through to the
    // driver's record.
    int found = host_session_get(handle->build_handle[0], session);
    if (found != 0 && found != TBS_ST_NOT_FOUND)
        return found;
    if (found == 0 && session.open) {
        HostTag tag;
        if (host_tag_find(-1, session.view_tag, true, tag) != 0 || tag.storage != handle->storage)
            return TBS_ST_WRONG_VIEW;   // a session of another view
        *ref_time = (int32_t)session.ref_time;
        return 0;
    }
    BhInfo bh{};
    int status = driver(CMD_GETBH, &bh, sizeof bh);
    if (status != 0)
        return status;
    // The driver's record for this process must name the same nonzero session and hold nonzero
    // seconds: a handle of {7, x} and a record with session 7 and 1000 seconds give 1000.
    if (bh.build_session_id == 0 || bh.build_session_id != handle->build_handle[0] || bh.ref_time.sec == 0)
        return TBS_ST_NOT_FOUND;
    *ref_time = bh.ref_time.sec;
    return 0;
}

extern "C" int view_bld_session_free(view_handle handle, uint32_t session)
{
    if (handle == nullptr)
        return TBS_ST_EINVAL;
    // The hold is dropped before the session is freed; only the status of the free is returned.
    host_run_release(HOST_RUN_SESSION, std::to_string(session));
    return host_session_free(session);
}

extern "C" void libzelmoview_print_verid(void) { ks_print_verid("libzelmoview"); }
