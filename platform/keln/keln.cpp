// The versioned file system driver as the host stand-in plays it: view root
// handles and the control requests, answered from the host model.
#include "keln.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "host.h"
#include "ks.h"

// ---- view root handles ---------------------------------------------------

struct ViewRoot {
    // Set while the slot is handed out; once a close clears it, the next open may take the slot
    // again.
    bool open;
    // The root type the slot was opened with, DYVWROOT or AUVWROOT; keln_view_root_close_type
    // compares against it and keln_cmd passes it on to answer.
    int kind;
};
// A handle is its slot index plus one, so 0 never names a root and serves as the failure return.
static ViewRoot roots[64];

// Takes the lowest free slot, so with slots 0 and 1 open the handle returned is 3. An unknown kind
// fails before the host is asked whether it is ready. When all 64 slots are taken, the status is
// the one the host gives for EMFILE.
extern "C" keln_handle keln_view_root_open_type(int kind, int *status)
{
    if (kind != DYVWROOT && kind != AUVWROOT) {
        *status = TBS_ST_EINVAL;
        return 0;
    }
    *status = host_ready();
    // The host is checked before a slot is taken, so a host that is not ready leaves the table
    // unchanged.
    if (*status != 0)
        return 0;
    for (unsigned slot = 0; slot < sizeof roots / sizeof roots[0]; slot++)
        if (!roots[slot].open) {
            roots[slot] = {true, kind};
            // slot + 1 keeps handle 0 free to mean failure.
            return slot + 1;
        }
    *status = host_errno_status(EMFILE);
    return 0;
}

// Opens a root of the dynamic type.
extern "C" keln_handle keln_view_root_open(int *status) { return keln_view_root_open_type(DYVWROOT, status); }

// Maps a handle back to its slot: handle 5 is slot 4. Handle 0, a handle above 64 or a closed slot
// give nullptr.
static ViewRoot *root_of_handle(keln_handle handle)
{
    if (handle == 0 || handle > sizeof roots / sizeof roots[0] || !roots[handle - 1].open)
        return nullptr;
    return &roots[handle - 1];
}

// Closes a root of either type. Closing the same handle again fails with TBS_ST_EINVAL, because
// its slot is no longer open.
extern "C" int keln_view_root_close(keln_handle handle)
{
    ViewRoot *root = root_of_handle(handle);
    if (root == nullptr)
        return TBS_ST_EINVAL;
    root->open = false;
    return 0;
}

// Like keln_view_root_close, but the type must also match; on a mismatch the root stays open.
extern "C" int keln_view_root_close_type(int kind, keln_handle handle)
{
    ViewRoot *root = root_of_handle(handle);
    if (root == nullptr || root->kind != kind)
        return TBS_ST_EINVAL;
    root->open = false;
    return 0;
}

// ---- texts in and out ------------------------------------------------------

// The text a caller sends: ptr set, len within maxlen, no terminator inside.
static bool read_text(const strbuf &in, std::string &text)
{
    // memchr looks only at the first len bytes, so the caller's text needs no terminator. An
    // embedded NUL is rejected so that the string and its C form agree in length.
    if (in.ptr == nullptr || in.len > in.maxlen || memchr(in.ptr, '\0', in.len) != nullptr)
        return false;
    text.assign(in.ptr, in.len);
    return true;
}

// Writes each text into its buffer, never past maxlen. A buffer without room
// (null or capacity 0) is passed over; a capacity too small for a text and
// its terminator fails the request with TBS_ST_EINVAL before anything is written.
static int put_texts(std::initializer_list<std::pair<strbuf *, std::string>> outputs)
{
    // When host_fault reports this name, the capacity check below is skipped and a text too long
    // for its buffer is cut to fit.
    bool short_ok = host_fault("short-capacity-ok");
    // Every buffer is checked in a first pass, so one buffer that is too small fails the request
    // before any buffer is written.
    for (const auto &[out, text] : outputs)
        if (out->ptr != nullptr && out->maxlen != 0 && text.size() + 1 > out->maxlen && !short_ok)
            return TBS_ST_EINVAL;
    for (const auto &[out, text] : outputs) {
        // A null buffer or one of capacity 0 gets len 0 and takes no part in the size check.
        if (out->ptr == nullptr || out->maxlen == 0) {
            if (out->ptr != nullptr && host_fault("write-zero-capacity"))
                out->ptr[0] = text.empty() ? '\0' : text[0];
            out->len = 0;
            continue;
        }
        // The whole text is copied when it fits with its terminator, otherwise maxlen - 1 bytes: a
        // 10-byte text in a buffer with maxlen 8 copies 7 bytes and puts the NUL at index 7.
        size_t length = text.size() + 1 > out->maxlen ? out->maxlen - 1 : text.size();
        memcpy(out->ptr, text.data(), length);
        out->ptr[length] = '\0';
        // len counts the copied bytes without the terminator.
        out->len = length;
    }
    return 0;
}

// The one-buffer form of put_texts.
static int put_text(strbuf *out, const std::string &text) { return put_texts({{out, text}}); }

// ---- objects -----------------------------------------------------------------

enum { MTYPE_NSDIR_VERS = 3, MTYPE_SYMLINK = 7, MTYPE_VERSION = 8, MTYPE_VIEW_PRIVATE = 19, MTYPE_LAST = 34 };

// Outside a VOB every object is view-private. Inside one, directories, symlinks and regular files
// map to their own types, and any other file kind is view-private as well.
static uint32_t default_mtype(const HostObject &object)
{
    if (!object.in_vob)
        return MTYPE_VIEW_PRIVATE;
    if (S_ISDIR(object.st.st_mode))
        return MTYPE_NSDIR_VERS;
    if (S_ISLNK(object.st.st_mode))
        return MTYPE_SYMLINK;
    return S_ISREG(object.st.st_mode) ? MTYPE_VERSION : MTYPE_VIEW_PRIVATE;
}

// The runtime's file attributes: directory 0x10, archive 0x20, read-only 0x1.
static uint32_t default_nt_attr(const HostObject &object)
{
    uint32_t attr = S_ISDIR(object.st.st_mode) ? 0x10 : 0x20;
    // Read-only is set only when no write bit is set for owner, group or others: a regular file
    // with mode 0444 gives 0x21, 0644 gives 0x20, and a directory with 0555 gives 0x11.
    return (object.st.st_mode & 0222) == 0 ? attr | 0x1 : attr;
}

// The stored value, or the default of its type when none was stored; a
// registry that cannot be read fails the request.
static int xattr_value(const HostObject &object, uint32_t type, uint32_t &value)
{
    int status = host_xattr_get(object, type, value);
    // Only TBS_ST_NOT_FOUND falls through to the default; success and any other error status are
    // returned as they are.
    if (status != TBS_ST_NOT_FOUND)
        return status;
    // A type other than XATTR_MTYPE and XATTR_NT_ATTR, such as XATTR_XMODE, defaults to 0.
    value = type == XATTR_MTYPE ? default_mtype(object) : type == XATTR_NT_ATTR ? default_nt_attr(object) : 0;
    return 0;
}

// Converts to 32-bit seconds and microseconds. Seconds are clamped to the int32_t range instead of
// wrapping, so 2^32 seconds become INT32_MAX; 1999 nanoseconds become 1 microsecond.
static KelnTime time_of(const struct timespec &ts)
{
    int64_t sec = ts.tv_sec;
    if (sec > INT32_MAX)
        sec = INT32_MAX;
    if (sec < INT32_MIN)
        sec = INT32_MIN;
    return {(int32_t)sec, (uint32_t)(ts.tv_nsec / 1000)};
}

static void fill_fstat(const struct stat &st, FStat &out)
{
    // Zeroed first, so any field not set below reads as 0.
    memset(&out, 0, sizeof out);
    // A file type not listed here, such as a socket, maps to FSTAT_NONE.
    out.type = S_ISREG(st.st_mode) ? FSTAT_REG : S_ISDIR(st.st_mode) ? FSTAT_DIR : S_ISBLK(st.st_mode) ? FSTAT_BLK
             : S_ISCHR(st.st_mode) ? FSTAT_CHR : S_ISLNK(st.st_mode) ? FSTAT_LNK : S_ISFIFO(st.st_mode) ? FSTAT_FIFO
             : FSTAT_NONE;
    out.mode = st.st_mode;
    out.nlink = st.st_nlink;
    out.nlink2 = st.st_nlink;
    credutl_unix_sid(CREDUTL_UNIX_USER, st.st_uid, out.owner);
    credutl_unix_sid(CREDUTL_UNIX_GROUP, st.st_gid, out.group);
    out.size = st.st_size;
    // Only the low 32 bits of the inode fit here; get_vfh keeps both halves.
    out.nodeid = (uint32_t)st.st_ino;
    // xtime and mtime both take the modification time.
    out.xtime = time_of(st.st_mtim);
    out.atime = time_of(st.st_atim);
    out.mtime = time_of(st.st_mtim);
    out.ctime = time_of(st.st_ctim);
}

// Writes through the VStat pointer held in the record; a null pointer fails before anything is
// written. The stat part is filled before the attributes are looked up, so a failed registry read
// leaves a partly filled VStat.
static int xstat(const HostObject &object, XStat &record)
{
    VStat *vstat = record.vstat;
    if (vstat == nullptr)
        return TBS_ST_EINVAL;
    memset(vstat, 0, sizeof *vstat);
    fill_fstat(object.st, vstat->fstat);
    uint32_t mtype, xmode;
    // The second lookup runs only if the first succeeded. Either failure returns before mtype, the
    // OIDs or any field of the record are stored.
    int status = xattr_value(object, XATTR_MTYPE, mtype);
    if (status == 0)
        status = xattr_value(object, XATTR_XMODE, xmode);
    if (status != 0)
        return status;
    vstat->mtype = mtype;
    host_object_oids(object, vstat->elem_oid, vstat->vers_oid);
    // For an object outside a VOB, vob_event stays zero from the memset.
    if (object.in_vob)
        vstat->vob_event = time_of(object.st.st_mtim);
    // Cleared so that an object outside a VOB reports no VOB OID of its own.
    memset(&record.vob_oid, 0, sizeof record.vob_oid);
    if (object.in_vob)
        record.vob_oid = object.vob.family_oid;
    record.view_uuid = object.view.uuid;
    record.atat_flag = object.extended ? 1 : 0;
    record.xmode = xmode;
    if (host_fault("trash-vstat"))
        record.vstat = reinterpret_cast<VStat *>(reinterpret_cast<char *>(vstat) + 4);
    return 0;
}

// Built from the owning VOB's UUID (the view's UUID for a view-private object), then the 64-bit
// inode as low word and high word, the device cut to 32 bits, and the modification second. Inode
// 0x100000002 gives words 2 and 1.
static int get_vfh(const HostObject &object, Vfh &record)
{
    memset(&record, 0, sizeof record);
    record.uuid = object.in_vob ? object.vob.uuid : object.view.uuid;
    uint64_t ino = object.st.st_ino;
    record.words[0] = (uint32_t)ino;
    record.words[1] = (uint32_t)(ino >> 32);
    record.words[2] = (uint32_t)object.st.st_dev;
    record.words[3] = (uint32_t)object.st.st_mtim.tv_sec;
    return 0;
}

static int put_viewinfo(const HostTag &view, ViewInfo &record)
{
    // put_texts checks room for all four texts before writing any of them; the UUID is copied only
    // when every text fits.
    int status = put_texts({{&record.view_name, view.name},
                            {&record.spath, view.storage},
                            {&record.host, view.host},
                            {&record.host_pname, view.host_pname}});
    if (status == 0)
        record.uuid = view.uuid;
    return status;
}

static int put_vobinfo(const HostVob &vob, VobInfo &record)
{
    // The VOB tag goes into mnt_path. The OID and UUID are set only when all four texts fit.
    int status = put_texts({{&record.mnt_path, vob.tag},
                            {&record.spath, vob.storage},
                            {&record.host, vob.host},
                            {&record.host_pname, vob.host_pname}});
    if (status == 0) {
        record.oid = vob.family_oid;
        record.uuid = vob.uuid;
    }
    return status;
}

// ---- requests ----------------------------------------------------------------

// The text of a pathname pair: the object pathname, else the pathname.
static bool pair_text(const pnpair *pair, std::string &text)
{
    if (pair == nullptr)
        return false;
    // A set objpn pointer is always chosen, even if read_text then rejects that text; pn is read
    // only when objpn has no pointer.
    return read_text(pair->objpn.ptr != nullptr ? pair->objpn : pair->pn, text);
}

static bool pair_is_zero(const pnpair *pair)
{
    // A pair is zero when every byte equals a value-initialized pnpair; a null pointer counts as
    // zero too.
    static const pnpair zero{};
    return pair == nullptr || memcmp(pair, &zero, sizeof zero) == 0;
}

static int mounted_vobs(std::vector<HostVob> &vobs)
{
    std::vector<HostVob> all;
    // The status of the list read is returned after filtering, so on failure vobs still holds the
    // mounted entries from whatever was listed.
    int status = host_vob_list(all);
    vobs.clear();
    for (const HostVob &vob : all)
        if (vob.mounted)
            vobs.push_back(vob);
    return status;
}

// The mounted list is read before the query kind is looked at, so a failed read fails every kind,
// even the pathname query, which does not use the list.
static int get_vobinfo(VobInfo &record)
{
    std::vector<HostVob> vobs;
    int status = mounted_vobs(vobs);
    if (status != 0)
        return status;
    switch (record.query_kind) {
    case VOBINFO_BY_PATHNAME: {
        std::string path;
        HostObject object;
        if (!pair_text(&record.query.pair, path))
            return TBS_ST_EINVAL;
        status = host_object_lookup(path.c_str(), record.lookup_flags, object);
        if (status != 0)
            return status;
        // The pathname query answers with the object's own VOB without checking it against the
        // mounted list; a path outside any VOB gives TBS_ST_UNK_VOB.
        return object.in_vob ? put_vobinfo(object.vob, record) : TBS_ST_UNK_VOB;
    }
    case VOBINFO_BY_UUID:
    case VOBINFO_BY_FAMILY_OID: {
        // Both kinds compare 16 bytes with the matching field of each mounted VOB and answer with
        // the first match.
        const void *id = record.query_kind == VOBINFO_BY_UUID ? (const void *)record.query.uuid
                                                              : (const void *)record.query.family_oid;
        if (id == nullptr)
            return TBS_ST_EINVAL;
        for (const HostVob &vob : vobs) {
            const void *mine = record.query_kind == VOBINFO_BY_UUID ? (const void *)&vob.uuid : (const void *)&vob.family_oid;
            if (memcmp(mine, id, 16) == 0)
                return put_vobinfo(vob, record);
        }
        return TBS_ST_UNK_VOB;
    }
    case VOBINFO_NEXT: {
        // The cursor walks the mounted list: cursor 0 answers the first VOB and is set to 1, and a
        // cursor that has reached the count ends the walk with TBS_ST_NOT_FOUND. It moves on only
        // when the answer was written.
        uint32_t cursor = record.query.cursor;
        if (host_fault("list-status-other"))
            return TBS_ST_VOB_ERROR;
        if (cursor >= vobs.size())
            return TBS_ST_NOT_FOUND;
        status = put_vobinfo(vobs[cursor], record);
        if (status == 0 && !host_fault("cursor-stuck"))
            record.query.cursor = cursor + 1;
        return status;
    }
    default:
        return TBS_ST_EINVAL;
    }
}

// Finds the mounted VOB by UUID and copies as many pattern and replacement pairs as the caller's
// count allows, then sets count to the VOB's total. With count 2 and 5 maps, two pairs are written
// and count comes back as 5, so a caller can size its arrays and ask again; count 0 with null
// arrays only asks for the total.
static int get_poolmaps(PoolMapsRecord &record)
{
    std::vector<HostVob> vobs;
    int status = mounted_vobs(vobs);
    if (status != 0)
        return status;
    for (const HostVob &vob : vobs) {
        if (memcmp(&vob.uuid, &record.vob_uuid, sizeof vob.uuid) != 0)
            continue;
        uint32_t room = record.count;
        if (room > 0 && (record.patterns == nullptr || record.replacements == nullptr))
            return TBS_ST_EINVAL;
        for (uint32_t i = 0; i < room && i < vob.pool_maps.size(); i++) {
            status = put_texts({{&record.patterns[i], vob.pool_maps[i].first},
                                {&record.replacements[i], vob.pool_maps[i].second}});
            // A pair without room stops the copy; pairs already written stay written, and count
            // keeps the caller's value.
            if (status != 0)
                return status;
        }
        record.count = vob.pool_maps.size();
        if (room > 0 && host_fault("poolmaps-grow"))
            record.count++;   // a map added since the caller counted them
        return 0;
    }
    return TBS_ST_UNK_VOB;
}

// Makes a tag for the view read from the given storage path; the caller's UUID must match the
// stored one. Host and host pathname fall back to the view's own when they are missing, unreadable
// or empty.
static int mk_viewtag(int kind, ViewTagRecord &record)
{
    HostTag tag;
    std::string storage;
    if (!read_text(record.tag, tag.name) || !pair_text(&record.storage, storage))
        return TBS_ST_EINVAL;
    HostView view;
    int status = host_view_read(storage, view);
    if (status != 0)
        return status;
    if (memcmp(&view.uuid, &record.uuid, sizeof view.uuid) != 0)
        return TBS_ST_WRONG_VIEW;
    tag.kind = kind;
    tag.storage = view.storage;
    tag.uuid = view.uuid;
    if (!read_text(record.host, tag.host) || tag.host.empty())
        tag.host = view.host;
    if (!read_text(record.host_pname, tag.host_pname) || tag.host_pname.empty())
        tag.host_pname = view.host_pname;
    tag.addr = host_addr_from_sockaddr(&record.addr);
    return host_tag_make(tag);
}

// An empty process view name gives TBS_ST_VIEW_ERROR; any other name is looked up through
// host_tag_find with kind -1.
static int process_view(HostTag &tag)
{
    std::string name = host_process_get(HOST_ENV_PROCESS_VIEW);
    return name.empty() ? TBS_ST_VIEW_ERROR : host_tag_find(-1, name, true, tag);
}

// Base 0 accepts decimal, 0x hex or octal with a leading 0; text that is not a number gives 0.
static uint32_t env_number(const char *name) { return (uint32_t)strtoul(host_process_get(name).c_str(), nullptr, 0); }

// Reads up to five dot-separated decimals in the order set_bh writes them: "7.12.100.5.1" gives
// session 7, build 12, reference time 100 s and 5 us, and flags 1. Words that are missing stay 0,
// so an empty variable gives an all-zero record.
static int get_bh(BhInfo &record)
{
    memset(&record, 0, sizeof record);
    std::string text = host_process_get(HOST_ENV_BUILD_HANDLE);
    unsigned long words[5] = {};
    const char *at = text.c_str();
    for (int i = 0; i < 5 && *at; i++) {
        char *end;
        words[i] = strtoul(at, &end, 10);
        // Steps past one dot. At any other character strtoul converts nothing and leaves at in
        // place, so every remaining word stays 0.
        at = *end == '.' ? end + 1 : end;
    }
    record.build_session_id = words[0];
    record.build_id = words[1];
    record.ref_time = {(int32_t)words[2], (uint32_t)words[3]};
    record.bh_flags = words[4];
    return 0;
}

// Journals the session and build numbers, then stores all five fields in the form get_bh parses.
// Seconds are written as uint32_t, and get_bh casts them back to int32_t.
static int set_bh(const BhInfo &record)
{
    host_journal_append("audit", {"build-handle", std::to_string(record.build_session_id),
                                  std::to_string(record.build_id)});
    host_process_set(HOST_ENV_BUILD_HANDLE,
                     std::to_string(record.build_session_id) + "." + std::to_string(record.build_id) + "." +
                         std::to_string((uint32_t)record.ref_time.sec) + "." + std::to_string(record.ref_time.usec) +
                         "." + std::to_string(record.bh_flags));
    return 0;
}

// An invalidation names a view (by the pathname it arrives on) and, unless
// its VOB OID is zero, a mounted VOB. What is accepted goes to the journal
// "inval": the pathname, the lookup flags, the kind, the VOB OID, the object
// OID and the name ("-" for none).
static int ioinval(const char *path, uint32_t flags, const InvalRecord &record)
{
    // Looked up by the value of record.kind, so this order must follow the INVAL_NAME to INVAL_VFS
    // values.
    static const char *const kinds[] = {"", "name", "obj", "view", "vfs"};
    // Only op 1 is accepted.
    if (record.op != 1 || record.kind < INVAL_NAME || record.kind > INVAL_VFS)
        return TBS_ST_EINVAL;
    std::string name;
    if (record.kind == INVAL_NAME && (!read_text(record.name, name) || name.empty()))
        return TBS_ST_EINVAL;
    HostObject object;
    // The path is resolved here through host_object_view, because answer skips its own lookup for
    // this request.
    int status = host_object_view(path, flags, object);
    if (status != 0)
        return status;
    static const tbs_oid_t zero{};
    // A zero VOB OID needs no VOB; any other OID must equal the family OID of some mounted VOB.
    bool known = memcmp(&record.vob_oid, &zero, sizeof zero) == 0;
    std::vector<HostVob> vobs;
    // The status of the list read is not checked here.
    mounted_vobs(vobs);
    for (const HostVob &vob : vobs)
        known = known || memcmp(&vob.family_oid, &record.vob_oid, sizeof zero) == 0;
    if (!known)
        return TBS_ST_UNK_VOB;
    char flag_text[16];
    // Flags go into the journal in hex, such as "0x12".
    snprintf(flag_text, sizeof flag_text, "0x%x", flags);
    return host_journal_append("inval", {"invalidate", path, flag_text, kinds[record.kind],
                                         host_id_text(record.vob_oid.bytes), host_id_text(record.obj_oid.bytes),
                                         record.kind == INVAL_NAME ? name : "-"});
}

static int set_xattr(const HostObject &object, const XattrRecord &record)
{
    // Only an mtype value is range-checked, against MTYPE_LAST (34); values of other types are
    // stored as given.
    if (record.type == XATTR_MTYPE && record.value > MTYPE_LAST)
        return TBS_ST_EINVAL;
    uint32_t value = host_fault("store-other") ? record.value + 1 : record.value;
    return host_xattr_set(object, record.type, value);
}

// A request's code, the record size keln_cmd requires for it, and whether it must carry a pathname
// pair.
struct Request {
    int code;
    uint32_t size;
    bool pathname;
};

// Searched by code in keln_cmd; a size of 0 means the request takes no record.
static const Request requests[] = {
    {CMD_GET_VIEWINFO, sizeof(ViewInfo), true},  {CMD_XSTAT, sizeof(XStat), true},
    {CMD_GET_VFH, sizeof(Vfh), true},            {CMD_IOINVAL, sizeof(InvalRecord), true},
    {CMD_REVALIDATE, 0, false},                  {CMD_MK_VIEWTAG, sizeof(ViewTagRecord), false},
    {CMD_RM_VIEWTAG, sizeof(strbuf), false},     {CMD_GET_VIEWADDR, sizeof(ViewAddr), true},
    {CMD_GET_VOBINFO, sizeof(VobInfo), false},   {CMD_GET_VIEWTAG_DIR, sizeof(pnpair), false},
    {CMD_GET_AUDIT_FILE, sizeof(strbuf), false}, {CMD_SET_AUDIT_FILE, sizeof(pnpair), false},
    {CMD_GET_PROC_FLAGS, 4, false},              {CMD_SET_PROC_FLAGS, 4, false},
    {CMD_START_AUDIT, 4, false},                 {CMD_STOP_AUDIT, 0, false},
    {CMD_GET_VXSUFFIX, sizeof(strbuf), false},   {CMD_GET_RCSID, sizeof(strbuf), false},
    {CMD_GET_SCCSID, sizeof(strbuf), false},     {CMD_GETBH, sizeof(BhInfo), false},
    {CMD_SETBH, sizeof(BhInfo), false},          {CMD_SET_PROCVIEW, sizeof(strbuf), false},
    {CMD_GET_PROCVIEWINFO, sizeof(ViewInfo), false}, {CMD_GET_XATTR, sizeof(XattrRecord), true},
    {CMD_SET_XATTR, sizeof(XattrRecord), true},  {CMD_RM_ALL_VIEWTAGS, 0, false},
    {CMD_UMOUNTALL, 0, false},                   {CMD_IOGET_POOLMAPS, sizeof(PoolMapsRecord), false},
};

static const char RCS_ID[] = "$Id: kelnfs.c,v 7.1.2 2026/01/05 kelnfs $";
static const char SCCS_ID[] = "@(#)kelnfs.c 7.1.2 01/05/26";

// A revision ID string; a faulty driver fills a buffer with room for it
// wholly, repeating the text, and leaves no terminator.
static int put_id(strbuf *out, const std::string &id)
{
    // Without the host_fault switch, or when the buffer is null or holds no more than the ID's
    // length, the ID is written as an ordinary terminated text.
    if (!host_fault("unterminated-id") || out->ptr == nullptr || out->maxlen <= id.size())
        return put_text(out, id);
    for (uint32_t i = 0; i < out->maxlen; i++)
        out->ptr[i] = id[i % id.size()];
    out->len = out->maxlen;
    return 0;
}

// The pathname is looked up once for each request that carries one, except invalidation, which
// resolves it itself. For a request without a path, object stays default-constructed.
static int answer(int kind, int code, const char *path, uint32_t flags, void *record)
{
    HostObject object;
    if (path != nullptr) {
        int status = code == CMD_IOINVAL ? 0 : host_object_lookup(path, flags, object);
        if (status != 0)
            return status;
    }
    // text and word both view the same record; each case uses only the view that matches its size
    // in the table.
    strbuf *text = static_cast<strbuf *>(record);
    uint32_t *word = static_cast<uint32_t *>(record);
    switch (code) {
    case CMD_GET_VIEWINFO:
        return put_viewinfo(object.view, *static_cast<ViewInfo *>(record));
    case CMD_XSTAT:
        return xstat(object, *static_cast<XStat *>(record));
    case CMD_GET_VFH:
        return get_vfh(object, *static_cast<Vfh *>(record));
    case CMD_IOINVAL:
        return ioinval(path, flags, *static_cast<InvalRecord *>(record));
    case CMD_REVALIDATE:
        return host_journal_append("inval", {"revalidate"});
    case CMD_MK_VIEWTAG:
        if (host_fault("mkviewtag-negative")) {
            errno = EACCES;
            return -1;
        }
        return mk_viewtag(kind, *static_cast<ViewTagRecord *>(record));
    case CMD_RM_VIEWTAG: {
        std::string name;
        // Removes the tag among roots of the same type as the handle.
        return read_text(*text, name) ? host_tag_remove(kind, name) : TBS_ST_EINVAL;
    }
    case CMD_GET_VIEWADDR:
        // Any nonzero result from the address copy becomes TBS_ST_VIEW_ERROR.
        return host_addr_to_sockaddr(object.view.addr, record) == 0 ? 0 : TBS_ST_VIEW_ERROR;
    case CMD_GET_VOBINFO:
        return get_vobinfo(*static_cast<VobInfo *>(record));
    case CMD_GET_VIEWTAG_DIR:
        // Only the pn member of the pair is written. The root type chooses the auto or the dynamic
        // view root path.
        return put_text(&static_cast<pnpair *>(record)->pn,
                        kind == AUVWROOT ? host_auto_view_root_path() : host_view_root_path());
    case CMD_GET_AUDIT_FILE:
        return put_text(text, host_process_get(HOST_ENV_AUDIT_FILE));
    case CMD_SET_AUDIT_FILE: {
        std::string file;
        // A null pathname clears the audit file, and the journal records it as "-".
        if (static_cast<pnpair *>(record)->pn.ptr == nullptr)
            file.clear();
        else if (!read_text(static_cast<pnpair *>(record)->pn, file) || !host_text_ok(file))
            return TBS_ST_EINVAL;
        host_process_set(HOST_ENV_AUDIT_FILE, file);
        host_journal_append("audit", {"audit-file", file.empty() ? "-" : file});
        return 0;
    }
    case CMD_GET_PROC_FLAGS:
        *word = env_number(HOST_ENV_PROCESS_FLAGS);
        return 0;
    case CMD_SET_PROC_FLAGS:
        host_process_set(HOST_ENV_PROCESS_FLAGS, std::to_string(*word));
        return 0;
    case CMD_START_AUDIT:
        if (host_process_get(HOST_ENV_AUDIT_FILE).empty())
            return TBS_ST_EINVAL;   // nowhere to write the audit
        // The request's word becomes the process flags when the audit starts.
        host_process_set(HOST_ENV_PROCESS_FLAGS, std::to_string(*word));
        host_process_set(HOST_ENV_AUDIT_STATE, "running");
        host_journal_append("audit", {"start", std::to_string(*word), host_process_get(HOST_ENV_AUDIT_FILE)});
        return 0;
    case CMD_STOP_AUDIT:
        // The stop is journaled only when the audit was running, but the state is always cleared,
        // so a second stop writes nothing.
        if (host_process_get(HOST_ENV_AUDIT_STATE) == "running")
            host_journal_append("audit", {"stop", host_process_get(HOST_ENV_AUDIT_FILE)});
        host_process_set(HOST_ENV_AUDIT_STATE, "");
        return 0;
    case CMD_GET_VXSUFFIX:
        return put_text(text, "@@");
    case CMD_GET_RCSID:
        return put_id(text, RCS_ID);
    case CMD_GET_SCCSID:
        return put_id(text, SCCS_ID);
    case CMD_GETBH:
        return get_bh(*static_cast<BhInfo *>(record));
    case CMD_SETBH:
        return set_bh(*static_cast<BhInfo *>(record));
    case CMD_SET_PROCVIEW: {
        std::string name;
        HostTag tag;
        if (!read_text(*text, name) || name.empty())
            return TBS_ST_EINVAL;
        int status = host_tag_find(-1, name, true, tag);
        if (status == 0)
            host_process_set(HOST_ENV_PROCESS_VIEW, tag.name);
        return status;
    }
    case CMD_GET_PROCVIEWINFO: {
        HostTag tag;
        int status = process_view(tag);
        return status != 0 ? status : put_viewinfo(tag, *static_cast<ViewInfo *>(record));
    }
    case CMD_GET_XATTR: {
        XattrRecord &xattr = *static_cast<XattrRecord *>(record);
        // Only types from XATTR_MTYPE to XATTR_NT_ATTR are accepted.
        if (xattr.type < XATTR_MTYPE || xattr.type > XATTR_NT_ATTR)
            return TBS_ST_EINVAL;
        return xattr_value(object, xattr.type, xattr.value);
    }
    case CMD_SET_XATTR: {
        XattrRecord &xattr = *static_cast<XattrRecord *>(record);
        if (xattr.type < XATTR_MTYPE || xattr.type > XATTR_NT_ATTR)
            return TBS_ST_EINVAL;
        return set_xattr(object, xattr);
    }
    case CMD_RM_ALL_VIEWTAGS:
        return host_tag_remove_all(kind);
    case CMD_UMOUNTALL:
        return host_vob_set_mounted("", false);
    case CMD_IOGET_POOLMAPS:
        return get_poolmaps(*static_cast<PoolMapsRecord *>(record));
    }
    return TBS_ST_EINVAL;
}

// An errno goes into call_status and -1 is returned only when the call cannot be dispatched: EBADF
// for a bad handle, EINVAL for an unknown request. Once dispatched, the call returns 0 and
// op_status holds the request's own result.
extern "C" int keln_cmd(keln_handle handle, int *call_status, int *op_status, int request, uint32_t lookup_flags,
                        pnpair *pair, void *record, uint32_t size)
{
    *call_status = 0;
    *op_status = 0;
    ViewRoot *root = root_of_handle(handle);
    const Request *known = nullptr;
    // The table is searched in full, and the last entry with a matching code wins.
    for (const Request &each : requests)
        if (each.code == request)
            known = &each;
    if (host_fault("call-fail") || root == nullptr || known == nullptr) {
        *call_status = host_fault("call-fail") ? EIO : root == nullptr ? EBADF : EINVAL;
        *op_status = TBS_ST_EINVAL;
        return -1;
    }
    // The record must have the request's size; a request without one gets
    // neither an address nor a size; only pathname requests carry a pair.
    std::string path;
    // CMD_STOP_AUDIT needs size 0 and a null record; CMD_GETBH needs sizeof(BhInfo) and a record.
    // Pathname requests need a readable pair, and all other requests must pass a null or all-zero
    // pair with zero lookup flags.
    if (size != known->size || (known->size == 0) != (record == nullptr))
        *op_status = TBS_ST_EINVAL;
    else if (known->pathname ? !pair_text(pair, path) : !pair_is_zero(pair) || lookup_flags != 0)
        *op_status = TBS_ST_EINVAL;
    else
        *op_status = answer(root->kind, request, known->pathname ? path.c_str() : nullptr, lookup_flags, record);
    // Returns 0 even when op_status reports a failure.
    return 0;
}
