// credkeeper's walk over the processes of its logon session and its printed
// entries, with the process list, the logon sessions and the primary-group
// results chosen by each test.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "credkeeper.h"
#include "creds.h"
#include "nt.h"

namespace {

// What the system shows this test: the process list, or the error the
// enumeration fails with while the buffer is smaller than `fail_below`.
struct FakeSystem {
    std::vector<uint32_t> ids;
    int enum_error = 0;
    uint32_t fail_below = 0;        // fail with enum_error while size < this (0: always)
    bool always_full = false;       // every buffer comes back full
    std::vector<uint32_t> sizes;    // the buffer sizes asked for
    std::map<uint32_t, nt_luid> luids;   // unlisted: the own session
    std::map<uint32_t, int> results;     // unlisted: 0
    std::vector<uint32_t> set;           // the processes whose group was set
} fake;

const nt_luid OWN = {0x1234, 2};

}   // namespace

extern "C" int __wrap_EnumProcesses(uint32_t *ids, uint32_t size, uint32_t *returned)
{
    fake.sizes.push_back(size);
    if (fake.enum_error != 0 && (fake.fail_below == 0 || size < fake.fail_below)) {
        errno = fake.enum_error;
        return 0;
    }
    if (fake.always_full) {
        *returned = size;
        return 1;
    }
    size_t count = std::min<size_t>(fake.ids.size(), size / 4);
    memcpy(ids, fake.ids.data(), count * 4);
    *returned = (uint32_t)(count * 4);
    return 1;
}

extern "C" nt_luid __wrap_nt_get_logon_luid(uint32_t pid)
{
    auto found = fake.luids.find(pid);
    return found == fake.luids.end() ? OWN : found->second;
}

// Another run that deletes the entry with this serial just before this one does.
static int32_t deleted_by_another_run = 0;

extern "C" int __real_ntlogon_cred_delete_entry(const logon_cred_entry *entry);
extern "C" int __wrap_ntlogon_cred_delete_entry(const logon_cred_entry *entry)
{
    if (entry->serial == deleted_by_another_run)
        __real_ntlogon_cred_delete_entry(entry);
    return __real_ntlogon_cred_delete_entry(entry);
}

extern "C" int __wrap_nt_set_primary_group_from_env(uint32_t pid)
{
    fake.set.push_back(pid);
    auto found = fake.results.find(pid);
    return found == fake.results.end() ? 0 : found->second;
}

namespace {

struct Output {
    int result;
    std::string out, err;
};

Output set_primary_groups()
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = credkeeper_set_primary_groups();
    fflush(stdout);
    fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    return {result, out, testing::internal::GetCapturedStderr()};
}

class PrimaryGroups : public testing::Test {
protected:
    void SetUp() override { fake = FakeSystem{}; }
};

// Process 0 and the processes of other sessions (differing in either half of
// the identifier) are passed over without a word; a process whose group
// cannot be set is reported and the walk goes on.
TEST_F(PrimaryGroups, WalksTheOwnSessionAndGoesOnAfterAFailure)
{
    fake.ids = {0, 7, 8, 9, 10, 11, 12};
    fake.luids[0] = OWN;
    fake.luids[8] = {0x1234, 1};
    fake.luids[9] = {0x1235, 2};
    fake.results[10] = ESRCH;
    Output output = set_primary_groups();
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out, "Primary group set for PID: 7\n"
                          "Primary group set for PID: 11\n"
                          "Primary group set for PID: 12\n");
    EXPECT_EQ(output.err, "*** Couldn't set the primary group of PID 10 - No such process\n");
    EXPECT_EQ(fake.set, (std::vector<uint32_t>{7, 10, 11, 12}));
}

TEST_F(PrimaryGroups, NoOwnSession)
{
    fake.ids = {5};
    fake.luids[getpid()] = {0, 0};
    Output output = set_primary_groups();
    EXPECT_EQ(output.result, 1);
    EXPECT_EQ(output.err, "*** Can't obtain my logon LUID\n");
    EXPECT_TRUE(fake.sizes.empty());
}

TEST_F(PrimaryGroups, EnumerationFails)
{
    fake.enum_error = EACCES;
    Output output = set_primary_groups();
    EXPECT_EQ(output.result, 1);
    EXPECT_EQ(output.err, "*** EnumProcesses() - Permission denied\n");
    EXPECT_EQ(output.out, "");
}

// A full buffer, or a buffer said to be too small, asks again with one four
// times larger.
TEST_F(PrimaryGroups, GrowsTheBufferByFour)
{
    for (uint32_t id = 1; id <= 5000; id++)
        fake.ids.push_back(id);
    fake.enum_error = NT_ERROR_INSUFFICIENT_BUFFER;
    fake.fail_below = 16384;
    Output output = set_primary_groups();
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(fake.sizes, (std::vector<uint32_t>{4096, 16384, 65536}));
    EXPECT_EQ(fake.set.size(), 5000u);
    EXPECT_EQ(output.err, "");
}

// Growth stops at 1 GiB, never wrapping round to a small size.
TEST_F(PrimaryGroups, StopsAtOneGibibyte)
{
    fake.always_full = true;
    Output output = set_primary_groups();
    EXPECT_EQ(output.result, 1);
    std::vector<uint32_t> expected;
    for (uint64_t size = 4096; size <= (1u << 30); size *= 4)
        expected.push_back((uint32_t)size);
    if (output.err == "*** Can't malloc\n")   // a 32-bit process may not find 1 GiB
        expected.pop_back();
    else
        EXPECT_EQ(output.err, "*** EnumProcesses() - Too many processes?\n");
    EXPECT_EQ(fake.sizes, expected);
    EXPECT_TRUE(fake.set.empty());
}

std::string print(const logon_cred_entry &entry)
{
    testing::internal::CaptureStdout();
    credkeeper_print_entry(&entry);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// An entry of the root user and group with `count` groups, each group 0.
logon_cred_entry entry_with(int32_t count)
{
    logon_cred_entry entry{};
    credutl_unix_sid(CREDUTL_UNIX_USER, 0, entry.user_sid);
    credutl_unix_sid(CREDUTL_UNIX_GROUP, 0, entry.primary_group_sid);
    for (auto &sid : entry.group_sids)
        credutl_unix_sid(CREDUTL_UNIX_GROUP, 0, sid);
    entry.group_count = count;
    return entry;
}

size_t group_lines(const std::string &text)
{
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("\n    ", at)) != std::string::npos; at++)
        lines++;
    return lines;
}

// A group count outside 0..32 never reads past the entry.
TEST(PrintEntry, ClampsTheGroupCount)
{
    const struct { int32_t count; size_t lines; } cases[] = {{-5, 0}, {0, 0}, {3, 3}, {32, 32}, {33, 32}, {INT32_MAX, 32}};
    for (const auto &c : cases) {
        std::string text = print(entry_with(c.count));
        EXPECT_EQ(group_lines(text), c.lines) << c.count;
        EXPECT_NE(text.find("  Group ID list :\n"), std::string::npos);
    }
}

// A SID that names no account prints its text in place of the name.
TEST(PrintEntry, SidWithoutAccountNamePrintsItsText)
{
    logon_cred_entry entry{};
    credutl_unix_sid(CREDUTL_UNIX_USER, 4000000001u, entry.user_sid);
    credutl_unix_sid(CREDUTL_UNIX_GROUP, 4000000002u, entry.primary_group_sid);
    entry.group_count = 1;
    memset(entry.group_sids[0], 0, sizeof entry.group_sids[0]);   // not even a SID of this host
    entry.group_sids[0][0] = 1;
    entry.group_sids[0][1] = 1;
    entry.group_sids[0][7] = 5;
    entry.group_sids[0][8] = 18;
    EXPECT_EQ(print(entry), "  User ID: S-1-22-1-4000000001 (S-1-22-1-4000000001)\n"
                            "  Primary group ID: S-1-22-2-4000000002 (S-1-22-2-4000000002)\n"
                            "  Group ID list :\n"
                            "    S-1-5-18 (S-1-5-18)\n");
}

// A flush announces the entries that it deleted, and only those: one that
// another run deleted while this one walked is passed over in silence.
TEST(Flush, AnnouncesOnlyWhatItDeleted)
{
    ScratchDir scratch;
    setenv("KELN_HOST", (scratch / "host").c_str(), 1);
    for (uint32_t uid : {4000000001u, 4000000002u, 4000000003u}) {
        HostCred cred;
        cred.uid = uid;
        cred.gid = uid;
        ASSERT_EQ(host_cred_register(cred), 0);
    }
    deleted_by_another_run = 2;
    testing::internal::CaptureStdout();
    credkeeper_flush();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    deleted_by_another_run = 0;
    unsetenv("KELN_HOST");
    auto entry = [](const std::string &id) {
        return "  User ID: S-1-22-1-" + id + " (S-1-22-1-" + id + ")\n  Primary group ID: S-1-22-2-" + id +
               " (S-1-22-2-" + id + ")\n  Group ID list :\nDeleting entry for SID S-1-22-1-" + id + "\n";
    };
    EXPECT_EQ(out, "Flushing Creds\n" + entry("4000000001") + entry("4000000003") + "Dumping creds\n");
}

}   // namespace
