// What every wrapper of the control-call layer hands the driver: request
// code, record and its size, lookup flags and pathname pair; and that the
// pair made for one call is released after it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>

#include "cli.h"
#include "scratch_host.h"
#include "ctl.h"
#include "host.h"
#include "ks.h"
#include "probe.h"
#include "records.h"

// The test is linked with --wrap for these: it records each control call
// and the blocks freed.
extern "C" {
// The real functions, which the wraps below forward to after recording.
void __real_stg_free(void *block);
int __real_keln_cmd(keln_handle, int *, int *, int, uint32_t, pnpair *, void *, uint32_t);
}

namespace {

// Reads exactly len bytes, so texts need no terminator. "(null)" keeps a missing pointer distinct
// from an empty text.
std::string text_of(const strbuf &s) { return s.ptr ? std::string(s.ptr, s.len) : "(null)"; }

// What one control call handed the driver, captured before the call returns.
struct Call {
    int request;
    uint32_t flags;
    pnpair pair;                     // as handed over
    // The texts are copied at call time, because the pair's buffers are freed after the call and
    // its pointers then dangle.
    std::string pn, objpn;           // its texts at the time of the call
    void *record;
    uint32_t size;
    pnpair record_pair;                        // the record of the audit-file request
    std::string record_pn, record_objpn;
};

// Overwritten by every control call; tests read it after the wrapper under test returns.
Call last;
// A multiset, so a block freed twice shows up twice.
std::multiset<void *> freed;

} // namespace

extern "C" void __wrap_stg_free(void *block)
{
    // Every stg_free in the process is counted, then the block is really freed.
    freed.insert(block);
    __real_stg_free(block);
}

extern "C" int __wrap_keln_cmd(keln_handle handle, int *call_status, int *op_status, int request, uint32_t flags,
                               pnpair *pair, void *record, uint32_t size)
{
    // Every field is reset for this call, so nothing from an earlier request survives; a null pair
    // is recorded as the zero pair.
    last = {request, flags, pair ? *pair : pnpair{}, "", "", record, size, {}, "", ""};
    if (pair) {
        last.pn = text_of(pair->pn);
        last.objpn = text_of(pair->objpn);
    }
    // For this request the record is itself a pnpair, so that pair and its texts are captured too.
    if (request == CMD_SET_AUDIT_FILE && record) {
        last.record_pair = *static_cast<pnpair *>(record);
        last.record_pn = text_of(last.record_pair.pn);
        last.record_objpn = text_of(last.record_pair.objpn);
    }
    // The real call still runs, so the driver's statuses and results reach the wrapper unchanged.
    return __real_keln_cmd(handle, call_status, op_status, request, flags, pair, record, size);
}

namespace {

// The records handed to the wrappers, one of each kind.
ViewInfo viewinfo;
XStat xstat;
// Storage for the VStat that the xstat record points at; the xstat row sets the pointer on each
// run.
unsigned char vstat[224];
Vfh vfh;
InvalRecord inval;
ViewAddr viewaddr;
XattrRecord xattr;
VobInfo vobinfo;
ViewTagRecord viewtag;
// Reset before each test to describe text_buffer as empty with its full capacity.
strbuf text;
char text_buffer[256];
pnpair tagdir;
uint32_t proc_flags;
BhInfo bh;
PoolMapsRecord poolmaps;
tbs_uuid_t uuid;
tbs_oid_t oid;
// Enumeration cursor for next_vobinfo; the row sets it to 0 before each call.
uint32_t cursor;

// Whether the driver must receive the pathname pair built from the test's path, or an all-zero
// pair.
enum Pair { ZERO_PAIR, PATH_PAIR };

// One row per wrapper: how to call it, and what the driver must then see.
struct Wrapper {
    const char *title;
    std::function<int(keln_handle, const char *)> call; // given the pathname
    int request;
    void *record;
    uint32_t size;  // the record's own: its documented size in a 32-bit build
    uint32_t flags; // handed to the wrapper, and expected at the driver
    Pair pair;
};

// Lets googletest name a failing row by its title instead of dumping its bytes.
void PrintTo(const Wrapper &w, std::ostream *os) { *os << w.title; }

// Both lookup flags together, so a wrapper that passes only one bit on fails.
const uint32_t BOTH = LOOKUP_NOFOLLOW | LOOKUP_CASE_SENSITIVE;

const Wrapper wrappers[] = {
    // On an object named by pathname: the flags and the pair go beside the record.
    // Each flag alone somewhere, so that one dropped or one added shows.
    {"get_viewinfo", [](keln_handle h, const char *p) { return ctl_get_viewinfo(h, LOOKUP_CASE_SENSITIVE, p, &viewinfo); },
     CMD_GET_VIEWINFO, &viewinfo, sizeof viewinfo, LOOKUP_CASE_SENSITIVE, PATH_PAIR},
    {"xstat", [](keln_handle h, const char *p) {
         // The XStat record only points at its VStat, so the pointer is set on every run before
         // the call.
         xstat.vstat = reinterpret_cast<VStat *>(vstat);
         return ctl_xstat(h, LOOKUP_NOFOLLOW, p, &xstat); }, CMD_XSTAT, &xstat, sizeof xstat, LOOKUP_NOFOLLOW, PATH_PAIR},
    {"get_vfh", [](keln_handle h, const char *p) { return ctl_get_vfh(h, BOTH, p, &vfh); }, CMD_GET_VFH, &vfh, sizeof vfh,
     BOTH, PATH_PAIR},
    {"ioinval", [](keln_handle h, const char *p) {
         // Fully reset, so no field from an earlier run is left behind.
         inval = {};
         inval.op = 1;
         inval.kind = INVAL_VIEW;
         return ctl_ioinval(h, LOOKUP_CASE_SENSITIVE, p, &inval); }, CMD_IOINVAL, &inval, sizeof inval, LOOKUP_CASE_SENSITIVE,
     PATH_PAIR},
    {"get_viewaddr", [](keln_handle h, const char *p) { return ctl_get_viewaddr(h, LOOKUP_CASE_SENSITIVE, p, &viewaddr); },
     CMD_GET_VIEWADDR, &viewaddr, sizeof viewaddr, LOOKUP_CASE_SENSITIVE, PATH_PAIR},
    {"get_xattr", [](keln_handle h, const char *p) {
         // The record is {attribute, value}; the value starts at 0 for the driver to fill.
         xattr = {XATTR_MTYPE, 0};
         return ctl_get_xattr(h, LOOKUP_NOFOLLOW, p, &xattr); }, CMD_GET_XATTR, &xattr, sizeof xattr, LOOKUP_NOFOLLOW, PATH_PAIR},
    {"set_xattr", [](keln_handle h, const char *p) {
         // A value with the high bit set is what the xstat printer names Audited.
         xattr = {XATTR_XMODE, 0x80000000u};
         return ctl_set_xattr(h, LOOKUP_CASE_SENSITIVE, p, &xattr); }, CMD_SET_XATTR, &xattr, sizeof xattr,
     LOOKUP_CASE_SENSITIVE, PATH_PAIR},

    // VOB information: the query is inside the record; the call itself gets no flags and no pair.
    {"vobinfo_by_pathname", [](keln_handle h, const char *p) { return ctl_get_vobinfo_by_pathname(h, BOTH, p, &vobinfo); },
     CMD_GET_VOBINFO, &vobinfo, sizeof vobinfo, 0, ZERO_PAIR},
    {"vobinfo_by_uuid", [](keln_handle h, const char *) { return ctl_get_vobinfo_by_uuid(h, &uuid, &vobinfo); },
     CMD_GET_VOBINFO, &vobinfo, sizeof vobinfo, 0, ZERO_PAIR},
    {"vobinfo_by_family_oid", [](keln_handle h, const char *) { return ctl_get_vobinfo_by_family_oid(h, &oid, &vobinfo); },
     CMD_GET_VOBINFO, &vobinfo, sizeof vobinfo, 0, ZERO_PAIR},
    {"next_vobinfo", [](keln_handle h, const char *) {
         // The cursor is reset so this row does not depend on an earlier run.
         cursor = 0;
         return ctl_get_next_vobinfo(h, &vobinfo, &cursor); }, CMD_GET_VOBINFO, &vobinfo, sizeof vobinfo, 0, ZERO_PAIR},
    // The audit file's pair is the record itself.
    {"set_audit_file", [](keln_handle h, const char *p) { return ctl_set_audit_file(h, p); }, CMD_SET_AUDIT_FILE,
     nullptr, sizeof(pnpair), 0, ZERO_PAIR},

    // Plain requests.
    {"get_procviewinfo", [](keln_handle h, const char *) { return ctl_get_procviewinfo(h, &viewinfo); },
     CMD_GET_PROCVIEWINFO, &viewinfo, sizeof viewinfo, 0, ZERO_PAIR},
    {"mk_viewtag", [](keln_handle h, const char *) { return ctl_mk_viewtag(h, &viewtag); }, CMD_MK_VIEWTAG, &viewtag,
     sizeof viewtag, 0, ZERO_PAIR},
    {"rm_viewtag", [](keln_handle h, const char *) { return ctl_rm_viewtag(h, &text); }, CMD_RM_VIEWTAG, &text, sizeof text, 0,
     ZERO_PAIR},
    {"rm_all_viewtags", [](keln_handle h, const char *) { return ctl_rm_all_viewtags(h); }, CMD_RM_ALL_VIEWTAGS, nullptr,
     0, 0, ZERO_PAIR},
    {"revalidate", [](keln_handle h, const char *) { return ctl_revalidate(h); }, CMD_REVALIDATE, nullptr, 0, 0,
     ZERO_PAIR},
    {"get_viewtag_dir", [](keln_handle h, const char *) { return ctl_get_viewtag_dir(h, &tagdir); }, CMD_GET_VIEWTAG_DIR,
     &tagdir, sizeof tagdir, 0, ZERO_PAIR},
    {"get_audit_file", [](keln_handle h, const char *) { return ctl_get_audit_file(h, &text); }, CMD_GET_AUDIT_FILE,
     &text, sizeof text, 0, ZERO_PAIR},
    {"get_proc_flags", [](keln_handle h, const char *) { return ctl_get_proc_flags(h, &proc_flags); },
     CMD_GET_PROC_FLAGS, &proc_flags, 4, 0, ZERO_PAIR},
    {"set_proc_flags", [](keln_handle h, const char *) { return ctl_set_proc_flags(h, &proc_flags); },
     CMD_SET_PROC_FLAGS, &proc_flags, 4, 0, ZERO_PAIR},
    {"start_audit", [](keln_handle h, const char *) { return ctl_start_audit(h, &proc_flags); }, CMD_START_AUDIT,
     &proc_flags, 4, 0, ZERO_PAIR},
    {"stop_audit", [](keln_handle h, const char *) { return ctl_stop_audit(h); }, CMD_STOP_AUDIT, nullptr, 0, 0,
     ZERO_PAIR},
    {"get_vxsuffix", [](keln_handle h, const char *) { return ctl_get_vxsuffix(h, &text); }, CMD_GET_VXSUFFIX, &text, sizeof text,
     0, ZERO_PAIR},
    {"get_rcsid", [](keln_handle h, const char *) { return ctl_get_rcsid(h, &text); }, CMD_GET_RCSID, &text, sizeof text, 0,
     ZERO_PAIR},
    {"get_sccsid", [](keln_handle h, const char *) { return ctl_get_sccsid(h, &text); }, CMD_GET_SCCSID, &text, sizeof text, 0,
     ZERO_PAIR},
    {"getbh", [](keln_handle h, const char *) { return ctl_getbh(h, &bh); }, CMD_GETBH, &bh, sizeof bh, 0, ZERO_PAIR},
    {"setbh", [](keln_handle h, const char *) { return ctl_setbh(h, &bh); }, CMD_SETBH, &bh, sizeof bh, 0, ZERO_PAIR},
    {"set_procview", [](keln_handle h, const char *) { return ctl_set_procview(h, &text); }, CMD_SET_PROCVIEW, &text, sizeof text,
     0, ZERO_PAIR},
    {"umountall", [](keln_handle h, const char *) { return ctl_umountall(h); }, CMD_UMOUNTALL, nullptr, 0, 0, ZERO_PAIR},
    {"get_poolmaps", [](keln_handle h, const char *) { return ctl_get_poolmaps(h, &poolmaps); }, CMD_IOGET_POOLMAPS,
     &poolmaps, sizeof poolmaps, 0, ZERO_PAIR},
};

// Builds a host with a project VOB and a dev view in a scratch directory, opens the view root, and
// resets the globals that the wraps and the rows share.
class Wrappers : public testing::TestWithParam<Wrapper> {
protected:
    ScratchDir scratch;
    keln_handle handle = 0;
    std::string storage_file, view_file; // one object: in the view's storage, and as the view shows it

    void SetUp() override
    {
        settings.test_index = -1;
        // The host layer is pointed at this test's own directory, so tests never see each other's
        // tags or views.
        setenv("KELN_HOST", (scratch / "host").c_str(), 1);
        // Clears any fault setting and process view inherited from the environment, so neither
        // changes what the wrappers resolve.
        unsetenv("KELN_HOST_FAULTS");
        unsetenv(HOST_ENV_PROCESS_VIEW);
        ASSERT_EQ(make_proj_vob_and_dev_view(scratch / "dev.vws"), 0);
        view_file = scratch / "host/viewroot/dev/proj/file.c";
        storage_file = scratch / "dev.vws/tree/proj/file.c";
        // The file is written through the view path; the rows are then called with its storage
        // path.
        write_file(view_file, "int x;\n");
        int status = -1;
        handle = keln_view_root_open(&status);
        ASSERT_NE(handle, 0u);
        // Several rows hand this text to the driver to fill, so it starts empty with the buffer's
        // whole capacity.
        text = {text_buffer, 0, sizeof text_buffer};
        // An earlier test may leave a query kind and pair pointers in this record, so it is
        // zeroed.
        vobinfo = {};
        last = {};
        // With -1 here, a wrapper that makes no control call fails the request check instead of
        // matching a leftover.
        last.request = -1;
        // Only frees made during this test are counted.
        freed.clear();
    }
    void TearDown() override { keln_view_root_close(handle); }
};

TEST_P(Wrappers, HandTheDriverTheirRequest)
{
    const Wrapper &w = GetParam();
    // Every row gets the storage path, and rows without a path ignore it. The return value is not
    // checked, only what reached the driver.
    w.call(handle, storage_file.c_str());
    EXPECT_EQ(last.request, w.request);
    EXPECT_EQ(last.size, w.size);
    EXPECT_EQ(last.flags, w.flags);
    if (w.request == CMD_SET_AUDIT_FILE) {
        // set_audit_file builds its own pair as the record, so its address cannot be known in
        // advance.
        ASSERT_NE(last.record, nullptr);
    } else {
        EXPECT_EQ(last.record, w.record);
    }
    if (w.pair == PATH_PAIR) {
        // The driver gets the storage pathname as given and the same object's pathname through the
        // view.
        EXPECT_EQ(last.pn, storage_file);
        EXPECT_EQ(last.objpn, view_file);
        // Each capacity counts the terminator: a path of n characters is handed over with maxlen n
        // + 1.
        EXPECT_EQ(last.pair.pn.maxlen, storage_file.size() + 1);
        EXPECT_EQ(last.pair.objpn.maxlen, view_file.size() + 1);
        // Made for this call alone: both copies are released after it.
        EXPECT_EQ(freed, (std::multiset<void *>{last.pair.pn.ptr, last.pair.objpn.ptr}));
    } else {
        static const pnpair zero{};
        // Every other row must hand over an all-zero pair. The comparison is bytewise, so no stray
        // pointer or length passes.
        EXPECT_EQ(memcmp(&last.pair, &zero, sizeof zero), 0);
    }
}

// Each instance is named by its row's title, so titles must be distinct and valid in test names.
INSTANTIATE_TEST_SUITE_P(All, Wrappers, testing::ValuesIn(wrappers),
                         [](const testing::TestParamInfo<Wrapper> &info) { return std::string(info.param.title); });

// The same fixture under another name, so plain TEST_F tests share its setup.
class Layer : public Wrappers {};

TEST_F(Layer, VobinfoQueriesAreInsideTheRecord)
{
    ASSERT_EQ(ctl_get_vobinfo_by_pathname(handle, BOTH, storage_file.c_str(), &vobinfo), 0);
    // The query kind, the flags and the resolved pair are written into the record itself.
    EXPECT_EQ(vobinfo.query_kind, (uint32_t)VOBINFO_BY_PATHNAME);
    EXPECT_EQ(vobinfo.lookup_flags, BOTH);
    EXPECT_EQ(text_of(vobinfo.query.pair.pn), storage_file);
    EXPECT_EQ(text_of(vobinfo.query.pair.objpn), view_file);
    // The pair stays with the record; its owner releases it.
    EXPECT_TRUE(freed.empty());
    // Releasing the record's pair frees exactly its two buffers.
    pnpair_release(&vobinfo.query.pair);
    EXPECT_EQ(freed.size(), 2u);

    ctl_get_vobinfo_by_uuid(handle, &uuid, &vobinfo);
    EXPECT_EQ(vobinfo.query_kind, (uint32_t)VOBINFO_BY_UUID);
    // The record keeps the caller's pointer, not a copy, so the UUID must outlive the request.
    EXPECT_EQ(vobinfo.query.uuid, &uuid);
    ctl_get_vobinfo_by_family_oid(handle, &oid, &vobinfo);
    EXPECT_EQ(vobinfo.query_kind, (uint32_t)VOBINFO_BY_FAMILY_OID);
    EXPECT_EQ(vobinfo.query.family_oid, &oid);
    cursor = 0;
    ctl_get_next_vobinfo(handle, &vobinfo, &cursor);
    EXPECT_EQ(vobinfo.query_kind, (uint32_t)VOBINFO_NEXT);
}

TEST_F(Layer, AuditFilePairIsTheRecordAndIsReleased)
{
    // The pair built from the path is the record, and after the call both of its buffers are freed
    // exactly once.
    ASSERT_EQ(ctl_set_audit_file(handle, storage_file.c_str()), 0);
    EXPECT_EQ(last.record_pn, storage_file);
    EXPECT_EQ(last.record_objpn, view_file);
    EXPECT_EQ(freed, (std::multiset<void *>{last.record_pair.pn.ptr, last.record_pair.objpn.ptr}));
}

// A pair whose two halves share one buffer frees it once; so does one without
// an object pathname.
TEST_F(Layer, ReleaseFreesSharedHalvesOnce)
{
    char *shared = stg_strdup("/x");
    // One duplicated block serves as both halves, each with length 2 and capacity 3.
    pnpair pair = {{shared, 2, 3}, {shared, 2, 3}};
    pnpair_release(&pair);
    EXPECT_EQ(freed, std::multiset<void *>{shared});
    // Release also clears both pointers in the pair.
    EXPECT_EQ(pair.pn.ptr, nullptr);
    EXPECT_EQ(pair.objpn.ptr, nullptr);

    freed.clear();
    char *alone = stg_strdup("/y");
    // A null object half is skipped, so only the other block is freed.
    pair = {{alone, 2, 3}, {nullptr, 0, 0}};
    pnpair_release(&pair);
    EXPECT_EQ(freed, std::multiset<void *>{alone});
}

// Tagging a view with a UUID other than its storage's is refused, and no tag appears.
TEST_F(Layer, MakeViewTagWithAnotherUuidIsRefused)
{
    HostView view;
    // Reads the view's stored UUID and storage path, which the tag must match.
    ASSERT_EQ(host_view_read(scratch / "dev.vws", view), 0);
    std::string name = "other", storage = view.storage;
    viewtag = {};
    viewtag.tag = {name.data(), (uint32_t)name.size(), (uint32_t)name.size() + 1};
    viewtag.storage.pn = {storage.data(), (uint32_t)storage.size(), (uint32_t)storage.size() + 1};
    viewtag.uuid = view.uuid;
    // Flipping the lowest bit of the last byte gives a UUID that differs from the view's in one
    // bit.
    viewtag.uuid.bytes[15] ^= 1;
    HostTag found;
    EXPECT_EQ(ctl_mk_viewtag(handle, &viewtag), TBS_ST_WRONG_VIEW);
    // The host lookup reports no such tag, and the next line checks that nothing was made under
    // the view root.
    EXPECT_EQ(host_tag_find(HOST_VIEW_ROOT, name, true, found), TBS_ST_VIEW_ERROR);
    EXPECT_FALSE(path_exists(scratch / "host/viewroot/other"));
    // The storage's own UUID makes it.
    viewtag.uuid = view.uuid;
    EXPECT_EQ(ctl_mk_viewtag(handle, &viewtag), 0);
    EXPECT_EQ(host_tag_find(HOST_VIEW_ROOT, name, true, found), 0);
    EXPECT_EQ(found.storage, storage);
}

// The last object type is stored and named; the first past it is refused
// and the stored type stays.
TEST_F(Layer, LastObjectTypeAndTheFirstInvalidOne)
{
    // Type 34 is the one mtype_name calls "Domain", and 35 is past it.
    XattrRecord set{XATTR_MTYPE, 34}, get{XATTR_MTYPE, 0};
    ASSERT_EQ(ctl_set_xattr(handle, 0, view_file.c_str(), &set), 0);
    ASSERT_EQ(ctl_get_xattr(handle, 0, view_file.c_str(), &get), 0);
    EXPECT_EQ(get.value, 34u);
    EXPECT_STREQ(mtype_name(get.value), "Domain");
    set.value = 35;
    // 35 is refused with EINVAL, and the next read shows the stored 34 unchanged.
    EXPECT_EQ(ctl_set_xattr(handle, 0, view_file.c_str(), &set), TBS_ST_EINVAL);
    ASSERT_EQ(ctl_get_xattr(handle, 0, view_file.c_str(), &get), 0);
    EXPECT_EQ(get.value, 34u);
    EXPECT_STREQ(mtype_name(35), "Unknown mtype");
}

} // namespace
