// The arithmetic and tables of the driver's reports, and the option values it keeps.
#include <gtest/gtest.h>

#include <string.h>

#include "probe.h"
#include "suite.h"

namespace {

// Each case pins one branch: small positive numbers take the C library's strerror text, numbers in
// the service table take its text, and everything else (0, -1, 999 below the table, and 1006, 1026
// and 1040 in its gaps) falls back to "error code N".
TEST(StatusText, RuntimeRangeThenServiceTableThenNumber)
{
    struct { int status; std::string text; } cases[] = {
        {2, strerror(2)},
        {22, strerror(22)},
        {1001, "TBS error"},
        {1002, "TBS not found"},
        {1031, "TBS db timeout"},
        {1072, "TBS Unix: Invalid argument"},
        {1087, "TBS Unix: Stale VIEW file handle"},
        {1026, "error code 1026"},
        {1040, "error code 1040"},
        {1006, "error code 1006"},
        {0, "error code 0"},
        {-1, "error code -1"},
        {999, "error code 999"},
    };
    // One assertion serves every case, so the status is streamed into the failure message to say
    // which case failed.
    for (const auto &c : cases)
        EXPECT_EQ(probe_status_text(c.status), c.text) << c.status;
}

TEST(ErrorLine, StatusZeroEndsBareAndOthersAddTheirText)
{
    // settings is global state that probe_error reads, so it is reset first; a test_index of -1
    // makes the prefix name keltest, while 2 selects the catalogue's null entry, as the expected
    // "(?null)" shows.
    settings = ProbeSettings{};
    settings.test_index = -1;
    testing::internal::CaptureStderr();
    // Status 0 ends the line right after the formatted message; any other status, even -1, adds ":
    // " and its probe_status_text.
    probe_error(0, "plain %d", 7);
    probe_error(-1, "own failure");
    settings.test_index = 2;
    probe_error(1002, "lookup '%s'", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(?keltest): plain 7\n"
              "(?keltest): own failure: error code -1\n"
              "(?null): lookup 'x': TBS not found\n");
}

TEST(LoopTimer, BorrowsAMillionMicroseconds)
{
    // 10.900000 to 12.100000 needs a borrow: 100000 − 900000 is negative, so one second becomes
    // 1000000 µs, giving 1 s and 200000 µs; the next pair, 5.1 to 7.3, needs none.
    ElapsedTime elapsed = probe_time_between({10, 900000}, {12, 100000});
    EXPECT_EQ(elapsed.seconds, 1);
    EXPECT_EQ(elapsed.microseconds, 200000);
    elapsed = probe_time_between({5, 100000}, {7, 300000});
    EXPECT_EQ(elapsed.seconds, 2);
    EXPECT_EQ(elapsed.microseconds, 200000);
}

std::string rate_line(int64_t count, ElapsedTime elapsed, bool timing)
{
    // Captures what probe_print_elapsed writes for one count and elapsed time, under fresh
    // settings whose only change is the timing flag.
    settings = ProbeSettings{};
    settings.timing = timing;
    testing::internal::CaptureStdout();
    probe_print_elapsed(count, elapsed);
    return testing::internal::GetCapturedStdout();
}

TEST(RateLine, MeasuredMillisecondsDecideTheRate)
{
    // The rate is count × 1000 over whole milliseconds, truncated: 100 in 2345 ms gives 100000 /
    // 2345 = 42.6, printed 42; 2000 in 161 ms gives 12422; 2000 in 199 ms gives 10050.
    EXPECT_EQ(rate_line(100, {2, 345000}, true), " in 2.345 secs (42/sec)\n");
    EXPECT_EQ(rate_line(2000, {0, 161000}, true), " in 0.161 secs (12422/sec)\n");
    EXPECT_EQ(rate_line(2000, {0, 199000}, true), " in 0.199 secs (10050/sec)\n");
    // Under 100 ms the rate becomes "test too short"; 99999 µs truncates to 99 ms and prints
    // 0.099, while 100000 µs is exactly 100 ms and rates 7 × 1000 / 100 = 70.
    EXPECT_EQ(rate_line(100, {0, 50000}, true), " in 0.050 secs (test too short)\n");
    EXPECT_EQ(rate_line(7, {0, 99999}, true), " in 0.099 secs (test too short)\n");
    EXPECT_EQ(rate_line(7, {0, 100000}, true), " in 0.100 secs (70/sec)\n");
    // With timing off only the newline is printed, with no time or rate.
    EXPECT_EQ(rate_line(100, {2, 345000}, false), "\n");
    // Byte counts of large transfers rate without overflowing.
    EXPECT_EQ(rate_line(4000000000LL, {10, 0}, true), " in 10.000 secs (400000000/sec)\n");
}

TEST(SharedReport, PrintsOnlyWithTimingAndWithoutSilence)
{
    ElapsedTime elapsed{1, 0};
    // Silence wins over timing: the only case that prints has timing on and silent off.
    struct { bool timing, silent; std::string out; } cases[] = {
        {true, false, "\t30 fs calls in 1.000 secs (30/sec)\n"},
        {true, true, ""},
        {false, false, ""},
    };
    for (const auto &c : cases) {
        settings = ProbeSettings{};
        settings.timing = c.timing;
        settings.silent = c.silent;
        // probe_report_calls multiplies iteration by calls_per_iteration for its count: 3 × 10 =
        // 30 calls over 1.000 s, so 30/sec.
        settings.iteration = 3;
        settings.calls_per_iteration = 10;
        testing::internal::CaptureStdout();
        probe_report_calls(elapsed);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

// Parses a command line the way probe_main does and returns the settings.
ProbeSettings parse(std::vector<std::string> words)
{
    // Kept in statics so the strings, and the argv array given to cl_parse_argv, stay alive after
    // the call until the next call replaces them.
    static std::vector<std::string> kept;
    kept = std::move(words);
    kept.insert(kept.begin(), "kelnprobe");
    static std::vector<char *> argv;
    argv.clear();
    for (std::string &word : kept)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // The previous parse is released only when the next parse begins, because the settings it
    // returned still hold it as args.
    static cl_handle last_args = nullptr;
    if (last_args)
        cl_release(last_args);
    // These defaults (1048576-byte files, one repeat, case-sensitive lookup, no test chosen) are
    // set before parsing, so options the words omit keep them.
    settings = ProbeSettings{};
    settings.test_index = -1;
    settings.file_size = 1048576;
    settings.repeat_count = 1;
    settings.lookup_flags = LOOKUP_CASE_SENSITIVE;
    int status = -1;
    // argc leaves out the terminating null pointer.
    settings.args = last_args = cl_parse_argv((int)argv.size() - 1, argv.data(), &status);
    EXPECT_EQ(status, 0);
    // The first word picks the catalogue entry; probe_parse_options then reads the remaining words
    // into settings.
    probe_find_test(probe_next_arg());
    probe_parse_options();
    return settings;
}

TEST(Options, ValuesReachTheSettings)
{
    // After the test name and options, the first remaining word becomes target and the next waits
    // for probe_next_name, which returns null once the words run out.
    ProbeSettings s = parse({"rdwr", "-b", "8k", "-c", "3", "-t", "dir", "more"});
    EXPECT_STREQ(test_catalogue[s.test_index].name, "rdwr");
    EXPECT_EQ(s.file_size, 8192);
    EXPECT_EQ(s.repeat_count, 3);
    EXPECT_TRUE(s.timing);
    EXPECT_STREQ(s.target, "dir");
    EXPECT_STREQ(probe_next_name(), "more");
    EXPECT_EQ(probe_next_name(), nullptr);

    // A k or K suffix multiplies by 1024 and m or M by 1048576; the largest, 2047M = 2146435072
    // and 2097151k = 2147482624, stay just under INT32_MAX, which is taken as a plain number.
    EXPECT_EQ(parse({"rdwr", "-b", "64K"}).file_size, 65536);
    EXPECT_EQ(parse({"rdwr", "-b", "10000"}).file_size, 10000);
    EXPECT_EQ(parse({"rdwr", "-b", "1m"}).file_size, 1048576);
    EXPECT_EQ(parse({"rdwr", "-b", "2047M"}).file_size, 2047 * 1048576);
    EXPECT_EQ(parse({"rdwr", "-b", "2097151k"}).file_size, 2097151 * 1024);
    EXPECT_EQ(parse({"rdwr", "-b", "2147483647"}).file_size, INT32_MAX);
    EXPECT_EQ(parse({"null", "-c", "2147483647"}).repeat_count, INT32_MAX);
    // A count with a leading space and plus sign still parses as 7.
    EXPECT_EQ(parse({"null", "-c", " +7"}).repeat_count, 7);
    // Zero directories and zero files per level are kept as given.
    EXPECT_EQ(parse({"mktree", "-l", "2", "-d", "0", "-f", "0"}).levels, 2);
    EXPECT_EQ(settings.dir_count, 0);
    EXPECT_EQ(settings.file_count, 0);
    EXPECT_EQ(parse({"null", "-r", "1"}).view_root_kind, 1);
    EXPECT_EQ(parse({"null"}).target, nullptr);
}

TEST(Options, LookupFlags)
{
    EXPECT_EQ(parse({"getvob"}).lookup_flags, LOOKUP_CASE_SENSITIVE);
    // A leading l on a name finds the entry without it and adds LOOKUP_NOFOLLOW, as -L does; -i
    // clears LOOKUP_CASE_SENSITIVE, and the two together leave LOOKUP_NOFOLLOW alone.
    EXPECT_EQ(parse({"lgetvob"}).lookup_flags, LOOKUP_CASE_SENSITIVE | LOOKUP_NOFOLLOW);
    EXPECT_STREQ(test_catalogue[settings.test_index].name, "getvob");
    EXPECT_EQ(parse({"xstat", "-L"}).lookup_flags, LOOKUP_CASE_SENSITIVE | LOOKUP_NOFOLLOW);
    EXPECT_EQ(parse({"xstat", "-i"}).lookup_flags, 0u);
    EXPECT_EQ(parse({"lxstat", "-i"}).lookup_flags, LOOKUP_NOFOLLOW);
}

TEST(Catalogue, HasItsFixedShape)
{
    EXPECT_STREQ(test_catalogue[0].name, "-h");
    EXPECT_STREQ(test_catalogue[8].name, "rdwr");
    EXPECT_STREQ(test_catalogue[65].name, "getcache");
    // Each entry must keep its flags within the low six bits, have a setup or a run function, and
    // carry a name no earlier entry has; the inner loop compares each name with all before it.
    for (int i = 0; i < TEST_COUNT; i++) {
        const ProbeTest &t = test_catalogue[i];
        EXPECT_EQ(t.flags & ~0x3Fu, 0u) << t.name;
        EXPECT_NE(t.setup == nullptr && t.run == nullptr, true) << t.name;
        for (int j = 0; j < i; j++)
            EXPECT_STRNE(t.name, test_catalogue[j].name);
    }
    EXPECT_EQ(test_catalogue[65].flags, 0u);
}

// The suite runner's list is the catalogue's file-system tests, in its
// order, each run with options its entry allows; what it leaves out is
// the help entries, the null loop and the control probes.
TEST(SuitePlan, IsTheCataloguesFileSystemTests)
{
    int next = 0;
    std::vector<std::string> left_out;
    for (int i = 0; i < TEST_COUNT; i++) {
        const ProbeTest &entry = test_catalogue[i];
        // A merge of two ordered lists: next advances only on a name match, so a suite test
        // missing from the catalogue or out of order stalls it, and every later catalogue entry
        // lands in left_out.
        if (next >= SUITE_TEST_COUNT || strcmp(suite_tests[next].name, entry.name) != 0) {
            left_out.push_back(entry.name);
            continue;
        }
        const SuiteTest &test = suite_tests[next++];
        // A suite test may use a repeat count only if its entry carries TEST_OPT_COUNT, and files
        // per pass only with TEST_OPT_FILES.
        EXPECT_TRUE(!(test.uses & SUITE_REPEAT) || (entry.flags & TEST_OPT_COUNT)) << entry.name;
        EXPECT_TRUE(!(test.uses & SUITE_FILES_PER_PASS) || (entry.flags & TEST_OPT_FILES)) << entry.name;
    }
    EXPECT_EQ(next, SUITE_TEST_COUNT) << "not in the catalogue, or out of its order: " << suite_tests[next].name;
    EXPECT_EQ(left_out, (std::vector<std::string>{
                            "-h", "-n", "null", "xstat", "getview", "getmisc", "setview", "setaudit", "getaudit",
                            "bhinval", "reval", "inval-nc", "inval-obj", "inval-vw", "inval-vfs", "inval-bh",
                            "invoid-nc", "invoid-obj", "invoid-vw", "invoid-vfs", "getrcsid", "getsccsid",
                            "setprocview", "getprocview", "getvob", "getvobuuid", "getvoboid", "getvoblist", "mktag",
                            "rmtag", "setmtype", "setaudited", "umountall", "pooldata", "getcache"}));
}

} // namespace
