// Error paths and boundaries of the file-system tests that only a
// misbehaving file system reaches: each row names the fault of the fault
// library it runs under.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>

#include "cli.h"
#include "expected_text.h"
#include "fstest.h"
#include "fsfault_env.h"

namespace {

void marked_dir(const ScratchDir &s)
{
    mkdir((s / "d").c_str(), 0755);
    chmod((s / "d").c_str(), 0755);
    write_file(s / "d/ismtest.dir", "");
}

void three_files(const ScratchDir &s)
{
    ASSERT_EQ(probe(s, {"mktree", "-s", "-l", "1", "-d", "0", "-f", "3"}).exit_code, 0);
}

struct Case {
    const char *title;
    std::function<void(const ScratchDir &)> prepare;
    std::vector<std::string> args;
    std::string faults;
    int exit_code;
    std::string out, err; // as expected_text reads them
    std::function<void(const ScratchDir &)> check;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

const std::string READDIR = "readdir: Read directory test on kelnprobedir\n";

const Case cases[] = {
    // An unlink that fails is counted every pass; the file stays for the next create.
    {"creat_rm_load_unlink_fails", marked_dir, {"creat-rm-load", "-c", "3", "d"}, "refused-unlink", 1,
     "creat-rm-load: Create/remove load test on d\n\t3 create/link/remove 'cr@'\n\t3 unlink 2 failed\n",
     repeat("(?creat-rm-load): unlink 'cr@' failed: Permission denied\n", 3) + "(?creat-rm-load): 3 total errors\n",
     nullptr},
    // Someone else removes an entry between the remover's look at it and its
    // unlink: it is skipped, not counted, and the removal goes on.
    {"remover_entry_already_gone", three_files, {"rmtree"}, "gone=fil00001", 0,
     "rmtree: Remove dirs and files test on kelnprobedir\n\t1 dirs, 3 files removed\n\trmtree ok.\n", "",
     [](const ScratchDir &s) { EXPECT_FALSE(path_exists(s / "kelnprobedir")); }},
    {"creat_wrong_mode", nullptr, {"creat"}, "file-mode=0644", 1, "creat: Creat/Open test on kelnprobedir\n",
     "(?creat): kel_creat@: mode1 0100644 not 0666\n", nullptr},
    // Both stats agree, so only the type gives the directory away.
    {"getwd_directory_not_a_directory", marked_dir, {"getwd", "d"}, "dir-as-file", 1,
     "getwd: Getwd/stat test (lookup across mount point) on d\n%S%S",
     "(?getwd): Suspect dir mode (100755), expected dir\n", nullptr},
    // A short read that did not fail shows no error text, whatever errno holds.
    {"short_read_stale_errno", marked_dir, {"rwhilem_shar", "-b", "1000", "d"}, "stale-errno", 1,
     "rwhilem_shar: Read into MAP_SHARED mapped region on d\n", "(?rwhilem_shar): 'mm@' read 4096 failed (1000 read)\n",
     nullptr},
    // The junk lookup finds the junk file of its own pass beside another of the same run.
    {"open_unlink_junk_twin", nullptr, {"open-unlink", "-c", "3"}, "junk,junk-twin", 0,
     "open-unlink: Open and unlink file test on kelnprobedir\n\topen-unlink ok.\n", "",
     [](const ScratchDir &s) {
         EXPECT_EQ(entries(s / "kelnprobedir"), (std::vector<std::string>{".kelntwin", "ismtest.dir"}));
     }},
    {"open_rename_junk_twin", nullptr, {"open-rename", "-c", "2"}, "junk,junk-twin", 0,
     "open-rename: Open and rename file test on kelnprobedir\n\topen-rename ok.\n", "",
     [](const ScratchDir &s) {
         EXPECT_EQ(entries(s / "kelnprobedir"), (std::vector<std::string>{".kelntwin", "ismtest.dir"}));
     }},

    // readdir: the number -f is out of range, the number below it is in.
    {"readdir_number_equal_to_file_count", nullptr, {"readdir", "-f", "5"}, "phantom=fil00005", 1,
     READDIR + "\t9 entries read/verified\n",
     "(?readdir): file name out of range 'fil00005'\n(?readdir): test failed with 1 errors\n", nullptr},
    {"readdir_last_number_in_range", nullptr, {"readdir", "-f", "5"}, "phantom=fil00004", 1,
     READDIR + "\t9 entries read/verified\n",
     "(?readdir): duplicate name 'fil00004' read\n(?readdir): test failed with 1 errors\n", nullptr},
    // rdwr compares the whole chunk: byte 6000 is in the second half of the
    // first 8192-byte chunk; word 3000 is 0x0bb8, its low byte read inverted.
    {"rdwr_corrupt_second_half_of_chunk", marked_dir, {"rdwr", "-b", "8192", "d"}, "corrupt-read=6000", 1,
     "rdwr: Write/Read/Verify test on d\n", "b 47 b\n(?rdwr): 'kel_rdwr@' byte 6000, bad data\n", nullptr},
};

class ErrorPaths : public testing::TestWithParam<Case> {};

TEST_P(ErrorPaths, PrintsAndExitsExactly)
{
    const Case &c = GetParam();
    ScratchDir scratch;
    if (c.prepare)
        c.prepare(scratch);
    RunResult result = probe(scratch, c.args, fsfault_env(c.faults));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_THAT(result.out, IsExpectedText(c.out));
    EXPECT_THAT(result.err, IsExpectedText(c.err));
    if (c.check)
        c.check(scratch);
}

INSTANTIATE_TEST_SUITE_P(Faults, ErrorPaths, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.title); });

} // namespace
