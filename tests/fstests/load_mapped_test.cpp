// The load tests and the mapped-file tests as a user runs them, on a sound
// file system and on one that misbehaves (the fault library, preloaded).
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "expected_text.h"
#include "fstest.h"
#include "fsfault_env.h"

namespace {

// One run of kelnprobe: its words, an optional fault set, and the exit code and outputs it must
// produce; out and err go through IsExpectedText, so they may hold its % escapes such as %T.
struct Case {
    const char *title;
    std::vector<std::string> args;
    const char *fault; // the faults of the fault library, or null
    int exit_code;
    std::string out;
    std::string err;
};

// The one line both rwhilem tests print on success; it carries no size or count.
const std::string rwhilem_line = "\trwhilem verified results of reading into region which has bee mmaped from the same file\n";

// rename-load counts two calls a pass, so 1000 passes give 2000; in refused_excl_counts_xcreat
// each refused exclusive create leaves no file, so that pass's unlink fails too, and two passes
// give 2 + 2 = 4 total errors; the rwhilem tests at -b 1000 ask for 4096 bytes but get only the
// 1000 the file holds, and fail.
const Case cases[] = {
    {"creat_rm_load_passes", {"creat-rm-load", "-t", "-c", "1000", "d"}, nullptr, 0,
     "creat-rm-load: Create/remove load test on d\n\t1000 create/link/remove 'cr@' in %T\n\tcreat-rm-load ok.\n", ""},
    {"xcreat_load_passes", {"xcreat-load", "-t", "-c", "1000", "d"}, nullptr, 0,
     "xcreat-load: Exclusive create load test on d\n\t1000 xcreat/xcreat(fails)/unlink 'kel_xcr@' in %T\n"
     "\txcreat-load ok.\n",
     ""},
    {"rename_load_passes", {"rename-load", "-t", "-c", "1000", "d"}, nullptr, 0,
     "rename-load: Rename load test on d\n\t2000 fs calls in %T\n\trename-load ok.\n", ""},
    {"mkdir_load_passes", {"mkdir-load", "-t", "-c", "1000", "d"}, nullptr, 0,
     "mkdir-load: Mkdir/rmdir load test on d\n\t1000 mkdir/rmdir 'kel_mkdirload@' in %T\n\tmkdir-load ok.\n", ""},
    {"load_without_timing", {"mkdir-load", "-c", "2", "d"}, nullptr, 0,
     "mkdir-load: Mkdir/rmdir load test on d\n\t2 mkdir/rmdir 'kel_mkdirload@'\n\tmkdir-load ok.\n", ""},
    {"silent_load_prints_nothing", {"creat-rm-load", "-s", "-t", "-c", "100", "d"}, nullptr, 0, "", ""},
    {"silent_rename_load_prints_nothing", {"rename-load", "-s", "-t", "-c", "100", "d"}, nullptr, 0, "", ""},
    {"refused_create_counted_every_pass", {"creat-rm-load", "-c", "3", "d"}, "refused-create", 1,
     "creat-rm-load: Create/remove load test on d\n\t3 create/link/remove 'cr@'\n\t3 create failed\n",
     repeat("(?creat-rm-load): create 'cr@' failed: Permission denied\n", 3) + "(?creat-rm-load): 3 total errors\n"},
    {"silent_load_still_fails", {"creat-rm-load", "-s", "-c", "2", "d"}, "refused-create", 1, "",
     repeat("(?creat-rm-load): create 'cr@' failed: Permission denied\n", 2) + "(?creat-rm-load): 2 total errors\n"},
    {"ignored_excl_counts_xcreat2", {"xcreat-load", "-c", "3", "d"}, "excl-ok", 1,
     "xcreat-load: Exclusive create load test on d\n\t3 xcreat/xcreat(fails)/unlink 'kel_xcr@'\n\t3 xcreat2 errors\n",
     repeat("(?xcreat-load): excl open 2 'kel_xcr@' succeeded?!\n", 3) + "(?xcreat-load): 3 total errors\n"},
    {"refused_excl_counts_xcreat", {"xcreat-load", "-c", "2", "d"}, "refused-create", 1,
     "xcreat-load: Exclusive create load test on d\n\t2 xcreat/xcreat(fails)/unlink 'kel_xcr@'\n\t2 xcreat errors\n"
     "\t2 unlink errors\n",
     repeat("(?xcreat-load): excl open 'kel_xcr@' failed: Permission denied\n"
            "(?xcreat-load): unlink 'kel_xcr@' failed: No such file or directory\n",
            2) +
         "(?xcreat-load): 4 total errors\n"},
    {"rwhilem_short_file", {"rwhilem_shar", "-b", "1000", "d"}, nullptr, 1,
     "rwhilem_shar: Read into MAP_SHARED mapped region on d\n", "(?rwhilem_shar): 'mm@' read 4096 failed (1000 read)\n"},
    {"rwhilem_priv_short_file", {"rwhilem_priv", "-b", "1000", "d"}, nullptr, 1,
     "rwhilem_priv: Read into MAP_PRIVATE mapped region on d\n", "(?rwhilem_priv): 'mm@' read 4096 failed (1000 read)\n"},
    {"rewrite_not_seen_by_mapping", {"mmaprewrite", "-b", "8192", "d"}, "lost-rewrite", 1,
     "mmaprewrite: Write syscall/mmap read consistency test on d\n", "(?mmaprewrite): data at 0x0 has first write data\n"},
    {"mapped_stores_not_in_file", {"mmapwrite", "-b", "8192", "d"}, "unshared-map", 1,
     "mmapwrite: Mmap write/read syscall consistency test on d\n",
     "(?mmapwrite): data at 0x0 has write data, not mmap data\n"},
};

// Names a failing parameter by its title instead of dumping its fields.
void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

// Builds d with its ismtest.dir marker, the one entry a sound load pass leaves behind.
void make_test_dir(const ScratchDir &scratch)
{
    mkdir((scratch / "d").c_str(), 0777);
    write_file(scratch / "d/ismtest.dir", "");
}

// A null fault leaves the environment with no additions, so the run goes without the fault
// library.
RunOptions with_fault(const char *fault)
{
    RunOptions options;
    if (fault)
        options.env = fsfault_env(fault);
    return options;
}

class LoadAndMapped : public testing::TestWithParam<Case> {};

TEST_P(LoadAndMapped, PrintsAndExitsExactly)
{
    const Case &c = GetParam();
    ScratchDir scratch;
    make_test_dir(scratch);
    RunResult result = run_program(scratch, program_path("kelnprobe"), c.args, with_fault(c.fault));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_THAT(result.out, IsExpectedText(c.out));
    EXPECT_THAT(result.err, IsExpectedText(c.err));
}

INSTANTIATE_TEST_SUITE_P(Runs, LoadAndMapped, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.title); });

// A sound pass leaves the directory as it found it: only the marker.
TEST(LoadTests, LeaveOnlyTheMarker)
{
    // ls -A lists dot-named entries too, so any leftover from the 50 passes, hidden or not, fails
    // the comparison.
    for (const char *test : {"creat-rm-load", "xcreat-load", "rename-load", "mkdir-load"}) {
        ScratchDir scratch;
        make_test_dir(scratch);
        RunResult result = run_program(scratch, program_path("kelnprobe"), {test, "-s", "-c", "50", "d"});
        EXPECT_EQ(result.exit_code, 0) << test << result.err;
        std::string listing = run_program(scratch, "/bin/ls", {"-A", "d"}).out;
        EXPECT_EQ(listing, "ismtest.dir\n") << test;
    }
}

// A read-only directory stops every create of creat-rm-load. Permission
// bits do not stop root: run by root, the probe runs as nobody.
TEST(LoadTests, ReadOnlyDirectoryCountsCreateFailures)
{
    ScratchDir scratch;
    make_test_dir(scratch);
    // 0555 stops creates for an ordinary user; as root the run goes through run_as_nobody, and a
    // non-empty reason from it skips the test.
    chmod((scratch / "d").c_str(), 0555);
    const std::vector<std::string> args = {"creat-rm-load", "-c", "4", "d"};
    RunResult result;
    if (geteuid() != 0) {
        result = run_program(scratch, program_path("kelnprobe"), args);
    } else if (std::string why = run_as_nobody(scratch, program_path("kelnprobe"), args, {}, result); !why.empty()) {
        GTEST_SKIP() << "running as root, whose creates permission bits do not stop, and " << why
                     << " (refused_create_counted_every_pass stands in for it)";
    }
    // Write permission comes back before anything is checked, so d is writable again whatever the
    // checks find.
    chmod((scratch / "d").c_str(), 0755);
    EXPECT_EQ(result.exit_code, 1);
    // Four passes, each create refused: four failure lines on stderr, a total of 4 errors, and
    // exit code 1.
    EXPECT_TRUE(std::regex_match(result.out, expected_text("creat-rm-load: Create/remove load test on d\n"
                                                      "\t4 create/link/remove 'cr@'\n\t4 create failed\n")))
        << result.out;
    EXPECT_TRUE(std::regex_match(result.err, expected_text(repeat("(?creat-rm-load): create 'cr@' failed: Permission denied\n", 4) +
                                                      "(?creat-rm-load): 4 total errors\n")))
        << result.err;
}

// Every mapped-file test passes on a sound file system with block-aligned,
// short, one-megabyte and large unaligned files.
TEST(MappedTests, PassOnEverySize)
{
    // The %d places take the size in whole Kbytes and the count 2; the rwhilem line has none, so
    // snprintf leaves it as it is.
    const std::vector<std::pair<std::string, std::string>> tests = {
        {"mmap", "\twrote/mmap verified %d Kbytes %d times\n"},
        {"mmapwrite", "\twrote/mmap wrote/read verified %d Kbytes %d times\n"},
        {"mmaprewrite", "\twrote/mmap/wrote/mmap verified %d Kbytes %d times\n"},
        {"rwhilem_priv", rwhilem_line},
        {"rwhilem_shar", rwhilem_line},
    };
    // 4096 is one aligned block, 1000 a short file, 1048576 one megabyte, and 10000000 a large
    // size that is no multiple of 4096; rwhilem is skipped at 1000, where its 4096-byte read of a
    // shorter file fails, as rwhilem_short_file expects.
    for (const char *size : {"4096", "1000", "1048576", "10000000"}) {
        for (const auto &[test, report] : tests) {
            if (test.starts_with("rwhilem") && std::string(size) == "1000")
                continue;
            ScratchDir scratch;
            RunResult result = run_program(scratch, program_path("kelnprobe"), {test, "-c", "2", "-b", size, "d"});
            EXPECT_EQ(result.exit_code, 0) << test << " -b " << size << ": " << result.err;
            char line[200];
            // Sizes round down to whole Kbytes: 1000 prints 0, and 10000000 prints 9765.
            snprintf(line, sizeof line, report.c_str(), atoi(size) / 1024, 2);
            EXPECT_NE(result.out.find(line), std::string::npos) << test << " -b " << size << ": " << result.out;
            EXPECT_EQ(result.err, "");
        }
    }
}

// The largest sizes -b takes have blocks beyond the reach of 32-bit
// offsets. The 2 GiB file is made on a memory file system, where it takes a
// second or two; the test is skipped where there is none.
TEST(MappedTests, PassAtTheLargestSizes)
{
    // Asks for 3 GiB free to hold a file of 2097151 KiB, which is 2147482624 bytes, just under 2
    // GiB.
    MemoryDir where(3ULL << 30);
    if (where.path().empty())
        GTEST_SKIP() << "no writable tmpfs at /dev/shm with 3 GiB free";
    ScratchDir scratch;
    RunOptions options;
    // With the working directory in the memory directory, the relative target d, and so the large
    // file, lies on tmpfs and not in the scratch directory.
    options.cwd = where.path();
    RunResult result = run_program(scratch, program_path("kelnprobe"), {"mmap", "-b", "2097151k", "d"}, options);
    EXPECT_EQ(result.exit_code, 0);
    // With no -c there is one pass, so the report says 1 times, and 2097151k is a whole number of
    // Kbytes, so the count prints exactly.
    EXPECT_EQ(result.out, "mmap: Mmap basic test on d\n\twrote/mmap verified 2097151 Kbytes 1 times\n\tmmap ok.\n");
    EXPECT_EQ(result.err, "");
}

} // namespace
