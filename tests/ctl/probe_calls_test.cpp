// What the object and VOB probes hand the driver, request by request, and
// what they hold once a run is over. Linked with --wrap: every control call
// and every allocation of the kernel services passes through here first.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli.h"
#include "scratch_host.h"
#include "host.h"
#include "objects.h"
#include "probe.h"

extern "C" {
void *__real_stg_malloc(size_t size);
char *__real_stg_strdup(const char *text);
void __real_stg_free(void *block);
int __real_keln_cmd(keln_handle, int *, int *, int, uint32_t, pnpair *, void *, uint32_t);
}

namespace {

struct Call {
    int request;
    strbuf text;          // a strbuf record as handed over
    const void *vstat;    // the VStat address of an xstat record as handed over
};
std::vector<Call> calls;
long blocks_held;   // allocated less freed
int mallocs_before_failure = -1;   // when 0, stg_malloc runs out of memory

} // namespace

extern "C" void *__wrap_stg_malloc(size_t size)
{
    if (mallocs_before_failure == 0)
        return nullptr;
    if (mallocs_before_failure > 0)
        mallocs_before_failure--;
    blocks_held++;
    return __real_stg_malloc(size);
}

extern "C" char *__wrap_stg_strdup(const char *text)
{
    blocks_held++;
    return __real_stg_strdup(text);
}

extern "C" void __wrap_stg_free(void *block)
{
    if (block != nullptr)
        blocks_held--;
    __real_stg_free(block);
}

extern "C" int __wrap_keln_cmd(keln_handle handle, int *call_status, int *op_status, int request, uint32_t flags,
                               pnpair *pair, void *record, uint32_t size)
{
    Call call{request, {}, nullptr};
    if (size == sizeof(strbuf))
        call.text = *static_cast<strbuf *>(record);
    if (request == CMD_XSTAT)
        call.vstat = static_cast<XStat *>(record)->vstat;
    calls.push_back(call);
    return __real_keln_cmd(handle, call_status, op_status, request, flags, pair, record, size);
}

namespace {

int requests_of(int request)
{
    int n = 0;
    for (const Call &call : calls)
        n += call.request == request;
    return n;
}

class ProbeCalls : public testing::Test {
protected:
    ScratchDir scratch;
    std::string vob_dir;
    ElapsedTime elapsed{};

    void SetUp() override
    {
        setenv("KELN_HOST", (scratch / "host").c_str(), 1);
        unsetenv("KELN_HOST_FAULTS");
        settings = ProbeSettings{};
        settings.test_index = -1;
        settings.silent = true;
        settings.repeat_count = 1;
        settings.lookup_flags = LOOKUP_CASE_SENSITIVE;
        calls.clear();
        mallocs_before_failure = -1;
    }

    void make_view_and_vob()
    {
        ASSERT_EQ(make_proj_vob_and_dev_view(scratch / "dev.vws"), 0);
        vob_dir = scratch / "host/viewroot/dev/proj";
    }

    void run(void (*each)(), int times)
    {
        for (settings.iteration = 0; settings.iteration < times; settings.iteration++)
            each();
    }
};

TEST_F(ProbeCalls, VobListOnAnEmptyHostIsOneRequest)
{
    getvoblist_setup();
    run(getvoblist_run, 1);
    getvoblist_report(elapsed);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, CMD_GET_VOBINFO);
}

TEST_F(ProbeCalls, PoolDataWithoutMapsIsOnePoolMapRequest)
{
    make_view_and_vob();
    settings.target = vob_dir.c_str();
    pooldata_setup();
    run(pooldata_run, 1);
    EXPECT_EQ(requests_of(CMD_IOGET_POOLMAPS), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    settings.silent = false;
    pooldata_report(elapsed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No poolmaps to print out.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Map count:    0\n");
}

// Repeated runs allocate the maps afresh each time; the report leaves
// nothing but the VOB record's four buffers that the setup made.
TEST_F(ProbeCalls, PoolDataRepeatedHoldsNothingAfterItsReport)
{
    make_view_and_vob();
    ASSERT_EQ(host_vob_add_pool_map("proj", "a/*", "/srv/a"), 0);
    ASSERT_EQ(host_vob_add_pool_map("proj", "b/*", "/srv/b"), 0);
    settings.target = vob_dir.c_str();
    blocks_held = 0;
    pooldata_setup();
    run(pooldata_run, 3);
    pooldata_report(elapsed);
    EXPECT_EQ(blocks_held, 4);
    EXPECT_EQ(requests_of(CMD_IOGET_POOLMAPS), 6);
}

// Memory running out for the maps ends the run with the message's own line
// end and then the error line's.
TEST_F(ProbeCalls, PoolDataOutOfMemory)
{
    make_view_and_vob();
    ASSERT_EQ(host_vob_add_pool_map("proj", "a/*", "/srv/a"), 0);
    settings.target = vob_dir.c_str();
    pooldata_setup();
    const struct {
        int mallocs;
        const char *err;
    } cases[] = {
        {0, "^\\(\\?keltest\\): Nothing was mallocated in patterns\\.\n\n$"},
        {1, "^\\(\\?keltest\\): Nothing was mallocated in patterns\\.\n\n$"},
        {2, "^\\(\\?keltest\\): Nothing was mallocated in replacements\\.\n\n$"},
        {3, "^\\(\\?keltest\\): Nothing was mallocated in replacements\\.\n\n$"},
    };
    for (const auto &each : cases) {
        mallocs_before_failure = each.mallocs;
        EXPECT_EXIT(pooldata_run(), testing::ExitedWithCode(1), each.err) << each.mallocs;
    }
}

// The five requests of a revision ID run, with the buffers the table gives.
TEST_F(ProbeCalls, RevisionIdFiveSteps)
{
    getrcsid_setup();
    run(getid_run, 2);
    ASSERT_EQ(calls.size(), 10u);
    const struct {
        bool buffer;
        uint32_t len, maxlen;
    } steps[] = {{false, 0, 0}, {false, 0, 1024}, {true, 1024, 0}, {true, 1024, 2}, {true, 1024, 1024}};
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].request, CMD_GET_RCSID);
        EXPECT_EQ(calls[i].text.ptr != nullptr, steps[i % 5].buffer) << i;
        EXPECT_EQ(calls[i].text.len, steps[i % 5].len) << i;
        EXPECT_EQ(calls[i].text.maxlen, steps[i % 5].maxlen) << i;
    }
}

// A driver that moved the VStat address is never handed the moved address.
TEST_F(ProbeCalls, XStatHandsOverItsOwnBufferEveryRun)
{
    make_view_and_vob();
    std::string file = vob_dir + "/f";
    write_file(file, "x");
    settings.target = file.c_str();
    setenv("KELN_HOST_FAULTS", "trash-vstat", 1);
    xstat_setup();
    testing::internal::CaptureStderr();
    run(xstat_run, 3);
    testing::internal::GetCapturedStderr();
    std::vector<const void *> handed;
    for (const Call &call : calls)
        if (call.request == CMD_XSTAT)
            handed.push_back(call.vstat);
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_NE(handed[0], nullptr);
    EXPECT_EQ(handed[1], handed[0]);
    EXPECT_EQ(handed[2], handed[0]);
}

} // namespace
