// The create, read/write, attribute, open-unlink, open-rename, directory-read
// and rename tests, on this host's file system and under the fault library.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "cli.h"
#include "expected_text.h"
#include "fstest.h"
#include "fsfault_env.h"

namespace {

// Drives the creat, rdwr, setattr, neg-seek, open-chmod, fddup, open-unlink, open-rename, readdir,
// rename2 and rexist tests of kelnprobe from a table of cases, each with its own scratch
// directory, an optional setup step, an environment and the exit code and output patterns it
// expects. Faults come in through the Env field, built by fsfault_env. Optional checks then look
// at what the run left on disk, for example the bytes rdwr wrote or the mode setattr set.
// make_testdir runs mktree silently to leave a test directory holding only its marker.
void make_testdir(const ScratchDir &scratch)
{
    ASSERT_EQ(probe(scratch, {"mktree", "-s", "-l", "1", "-d", "0", "-f", "0"}).exit_code, 0);
}

// d/sub, and d/away, a link to a directory beside d.
void make_subdir(const ScratchDir &scratch)
{
    // mkdir results are not checked here; a failure shows up in the checks of the case that uses
    // this setup.
    mkdir((scratch / "d").c_str(), 0777);
    mkdir((scratch / "d/sub").c_str(), 0777);
    mkdir((scratch / "other").c_str(), 0777);
    // The link's target is relative to d, so away leads to the sibling directory other, outside d.
    ASSERT_EQ(symlink("../other", (scratch / "d/away").c_str()), 0);
}

// rename2 stopped before it made or moved a file.
void nothing_moved(const ScratchDir &s)
{
    // The scratch root holds only what make_subdir made, so no file was created or moved beside d.
    EXPECT_EQ(entries(s.path()), (std::vector<std::string>{"d", "other"}));
    EXPECT_EQ(entries(s / "d"), (std::vector<std::string>{"away", "sub"}));
    EXPECT_EQ(entries(s / "other"), std::vector<std::string>{});
}

// The marker is all a passing test leaves in its directory.
const std::vector<std::string> marker_only = {"ismtest.dir"};

// The test directory holds the marker and nothing else.
void only_marker_left(const ScratchDir &s) { EXPECT_EQ(entries(s / "kelnprobedir"), marker_only); }

const char NAME[] = "[a-z0-9]{6}";
// Sixteen hex digits in parentheses, which open-unlink and open-rename print after a name.
const char MARK[] = "\\([0-9a-f]{16}\\)";
const char RATE[] = " in [0-9]+\\.[0-9]{3} secs \\((test too short|[0-9]+/sec)\\)\n";

std::string banner(const std::string &test, const std::string &description)
{
    return test + ": " + description + " on kelnprobedir\n";
}

struct Case {
    const char *title;
    std::function<void(const ScratchDir &)> prepare;
    std::vector<std::string> args;
    // A full environment, unlike the fault string of the namespace table, so a row may also set
    // variables that are not faults.
    Env env;
    int exit_code;
    std::string out; // regular expressions
    std::string err;
    std::function<void(const ScratchDir &)> check;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

const std::string CREAT = banner("creat", "Creat/Open test");
const std::string RDWR = banner("rdwr", "Write/Read/Verify test");
const std::string OPEN_UNLINK = banner("open-unlink", "Open and unlink file test");
const std::string OPEN_RENAME = banner("open-rename", "Open and rename file test");
const std::string READDIR = banner("readdir", "Read directory test");

// Call counts are per file and per pass; setattr_counts_four_calls_a_file gives 2 passes × 4 calls
// × 3 files = 24.
const Case cases[] = {
    // creat
    {"creat_passes", nullptr, {"creat", "-c", "2"}, {}, 0, CREAT + "\tcreat ok\\.\n", "", only_marker_left},
    {"creat_exclusive_create_succeeds", nullptr, {"creat"}, fsfault_env("excl-ok"), 1, CREAT,
     std::string("\\(\\?creat\\): excl creat 'kel_creat") + NAME + "' succeeded!\n", nullptr},
    // A short write that did not fail shows no status text.
    {"creat_short_write", nullptr, {"creat"}, fsfault_env("short-write"), 1, CREAT,
     std::string("\\(\\?creat\\): write1 'kel_creat") + NAME + "' failed\n", nullptr},
    {"creat_open_truncates", nullptr, {"creat"}, fsfault_env("trunc-open"), 1, CREAT,
     std::string("\\(\\?creat\\): kel_creat") + NAME + ": size4 0 not 56\n", nullptr},

    // rdwr
    {"rdwr_two_chunks", make_testdir, {"rdwr", "-b", "10000"}, {}, 0,
     RDWR + "\twrote/read/verified 9 Kbytes 1 times\n\trdwr ok\\.\n", "",
     [](const ScratchDir &s) {
         // The test directory holds the marker and one data file; the data file's kel_rdwr name
         // sorts after ismtest.dir, so it is names[1].
         std::vector<std::string> names = entries(s / "kelnprobedir");
         ASSERT_EQ(names.size(), 2u);
         std::string data = read_file(s / ("kelnprobedir/" + names[1]));
         // 10000 bytes is not a multiple of 8192; the printed "9 Kbytes" is 10000 / 1024 rounded
         // down.
         ASSERT_EQ(data.size(), 10000u); // 8192 and 1808: the pattern, its second copy cut
         for (size_t i = 0; i < data.size(); i += 2) {
             // Each pair of bytes is a little-endian 16-bit word; the size is even, so data[i + 1]
             // is always in range.
             uint16_t word = (uint16_t)((unsigned char)data[i] | (unsigned char)data[i + 1] << 8);
             // The word repeats every 8192 bytes: byte 8194 holds word (8194 % 8192) / 2 = 1, the
             // same as byte 2.
             ASSERT_EQ(word, (i % 8192) / 2) << "at byte " << i;
         }
     }},
    {"rdwr_under_one_kbyte", make_testdir, {"rdwr", "-b", "1000"}, {}, 0,
     RDWR + "\twrote/read/verified 0 Kbytes 1 times\n\trdwr ok\\.\n", "", nullptr},
    {"rdwr_rate_counts_both_ways", make_testdir, {"rdwr", "-t", "-c", "3", "-b", "64k"}, {}, 0,
     RDWR + "\twrote/read/verified 64 Kbytes 3 times" + RATE + "\trdwr ok\\.\n", "", nullptr},
    {"rdwr_short_write", make_testdir, {"rdwr", "-b", "10000"}, fsfault_env("short-write"), 1, RDWR,
     std::string("\\(\\?rdwr\\): 'kel_rdwr") + NAME + "' write 8192 failed \\(8191 writ\\)\n", nullptr},
    {"rdwr_corrupted_byte", make_testdir, {"rdwr", "-b", "10000"}, fsfault_env("corrupt-read=9000"), 1, RDWR,
     std::string("1 6b 1\n\\(\\?rdwr\\): 'kel_rdwr") + NAME + "' byte 808, bad data\n", nullptr},
    {"rdwr_first_byte_corrupted", make_testdir, {"rdwr", "-b", "100"}, fsfault_env("corrupt-read=0"), 1, RDWR,
     std::string("ffffffff 0 1\n\\(\\?rdwr\\): 'kel_rdwr") + NAME + "' byte 0, bad data\n", nullptr},

    // setattr, neg-seek, open-chmod, fddup
    {"setattr_counts_four_calls_a_file", nullptr, {"setattr", "-t", "-c", "2", "-f", "3"}, {}, 0,
     banner("setattr", "Setattr/stat test") + "\t24 fs calls" + RATE + "\tsetattr ok\\.\n", "",
     [](const ScratchDir &s) {
         struct stat st;
         ASSERT_EQ(stat((s / "kelnprobedir/fil00002").c_str(), &st), 0);
         // After setattr the third file is left with mode 0666, with the file-type bits masked
         // off.
         EXPECT_EQ(st.st_mode & 0777, 0666u);
     }},
    {"setattr_no_files", nullptr, {"setattr", "-t", "-f", "0"}, {}, 0,
     banner("setattr", "Setattr/stat test") + "\t0 fs calls" + RATE + "\tsetattr ok\\.\n", "", nullptr},
    {"negseek_refused_negative_offsets", nullptr, {"neg-seek", "-c", "3"}, {}, 0,
     banner("neg-seek", "Negative seek test") + "\t45 expected seek failures\n\t0 expected read failures\n"
                                                "\tneg-seek ok\\.\n",
     "", only_marker_left},
    {"open_chmod_passes", nullptr, {"open-chmod", "-c", "2"}, {}, 0,
     banner("open-chmod", "Open and chmod file test") + "\topen-chmod ok\\.\n", "", only_marker_left},
    {"fddup_without_operand", nullptr, {"fddup"}, {}, 1, "", "\\(\\?fddup\\): Pathname required\n",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s.path()), std::vector<std::string>{}); }},
    {"fddup_counts_no_calls", make_testdir, {"fddup", "-t", "-c", "2", "kelnprobedir"}, {}, 0,
     std::string("\t0 fs calls") + RATE + "\tfddup ok\\.\n", "", only_marker_left},

    // open-unlink and open-rename
    {"open_unlink_no_junk_file_here", nullptr, {"open-unlink"}, {}, 1, OPEN_UNLINK,
     std::string("\\(\\?open-unlink\\): can't find junk file for 'keln_ou") + NAME + "' " + MARK + "\n", nullptr},
    {"open_rename_no_junk_file_here", nullptr, {"open-rename"}, {}, 1, OPEN_RENAME,
     std::string("\\(\\?open-rename\\): can't find junk file for 'keln_ou") + NAME + "' " + MARK + "\n", nullptr},
    {"open_unlink_with_junk_files", nullptr, {"open-unlink", "-c", "3"}, fsfault_env("junk"), 0,
     OPEN_UNLINK + "\topen-unlink ok\\.\n", "", only_marker_left},
    {"open_rename_with_junk_files", nullptr, {"open-rename", "-c", "3"}, fsfault_env("junk"), 0,
     OPEN_RENAME + "\topen-rename ok\\.\n", "", only_marker_left},
    {"open_unlink_junk_file_stays", nullptr, {"open-unlink"}, fsfault_env("junk-stays"), 1, OPEN_UNLINK,
     std::string("\\(\\?open-unlink\\): junk file '\\.keln[0-9a-f]+' ") + MARK + " for 'keln_ou" + NAME +
         "' still there after close\n",
     nullptr},
    {"open_rename_junk_file_stays", nullptr, {"open-rename"}, fsfault_env("junk-stays"), 1, OPEN_RENAME,
     std::string("\\(\\?open-rename\\): junk file '\\.keln[0-9a-f]+' ") + MARK + " for 'keln_ou" + NAME +
         "' still there after close\n",
     nullptr},

    // readdir
    {"readdir_every_pass", nullptr, {"readdir", "-c", "5", "-f", "5"}, {}, 0,
     READDIR + "\t30 entries read/verified\n\treaddir ok\\.\n", "", only_marker_left},
    {"readdir_more_passes_than_files", nullptr, {"readdir", "-c", "6", "-f", "5"}, {}, 1, "",
     "\\(\\?readdir\\): -c 6 must be <= -f 5\n", nullptr},
    {"readdir_largest_file_count", nullptr, {"readdir", "-c", "2147483647", "-f", "2147483641"}, {}, 1, "",
     "\\(\\?readdir\\): -c 2147483647 must be <= -f 2147483641\n", nullptr},
    {"readdir_no_files", nullptr, {"readdir", "-f", "0"}, {}, 1, "", "\\(\\?readdir\\): -c 1 must be <= -f 0\n",
     nullptr},
    {"readdir_short_stray_name", nullptr, {"readdir", "-f", "5"}, fsfault_env("phantom=zzz"), 1,
     READDIR + "\t9 entries read/verified\n",
     "\\(\\?readdir\\): bad dirent name length 'zzz'\n\\(\\?readdir\\): test failed with 1 errors\n",
     nullptr},
    {"readdir_stray_number_out_of_range", nullptr, {"readdir", "-s", "-c", "2", "-f", "5"},
     fsfault_env("phantom=fil99999"), 1, "",
     "(\\(\\?readdir\\): file name out of range 'fil99999'\n){2}\\(\\?readdir\\): test failed with 2 errors\n",
     nullptr},
    {"readdir_repeated_entry", nullptr, {"readdir", "-c", "5", "-f", "5"}, fsfault_env("dup-dirent"), 1,
     READDIR + "\t[0-9]+ entries read/verified\n",
     "(\\(\\?readdir\\): [^\n]*\n)*\\(\\?readdir\\): duplicate name 'fil0000[0-4]' read\n"
     "(\\(\\?readdir\\): [^\n]*\n)*\\(\\?readdir\\): test failed with [1-9][0-9]* errors\n",
     nullptr},

    // rename2
    {"rename2_without_operand", nullptr, {"rename2"}, {}, 1, "", "\\(\\?rename2\\): Pathname required\n", nullptr},
    {"rename2_without_leaf", make_subdir, {"rename2", "d"}, {}, 1, "",
     "\\(\\?rename2\\): dir leafname required as 2'nd arg\n", nullptr},
    {"rename2_leaf_with_slash", make_subdir, {"rename2", "d", "sub/."}, {}, 1, "",
     "\\(\\?rename2\\): dir leafname must not have '/' in it\n", nothing_moved},
    // Operands that would take the file out of the test directory.
    {"rename2_leaf_dotdot", make_subdir, {"rename2", "d", ".."}, {}, 1, "",
     "\\(\\?rename2\\): dir leafname '\\.\\.' must name a subdirectory of 'd', not a link\n", nothing_moved},
    {"rename2_leaf_dot", make_subdir, {"rename2", "d", "."}, {}, 1, "",
     "\\(\\?rename2\\): dir leafname '\\.' must name a subdirectory of 'd', not a link\n", nothing_moved},
    {"rename2_leaf_link_to_another_dir", make_subdir, {"rename2", "d", "away"}, {}, 1, "",
     "\\(\\?rename2\\): dir leafname 'away' must name a subdirectory of 'd', not a link\n", nothing_moved},
    {"rename2_leaf_absolute", make_subdir, {"rename2", "d", "/"}, {}, 1, "",
     "\\(\\?rename2\\): dir leafname must not have '/' in it\n", nothing_moved},
    {"rename2_missing_leaf", make_subdir, {"rename2", "d", "nosuch"}, {}, 1, "",
     "\\(\\?rename2\\): can't stat 'd/nosuch': No such file or directory\n", nullptr},
    {"rename2_passes", make_subdir, {"rename2", "-t", "-c", "3", "d", "sub"}, {}, 0,
     std::string("\t6 fs calls") + RATE + "\trename2 ok\\.\n", "",
     [](const ScratchDir &s) {
         EXPECT_EQ(entries(s / "d"), (std::vector<std::string>{"away", "sub"}));
         EXPECT_EQ(entries(s / "d/sub"), std::vector<std::string>{});
     }},
};

class SemanticsTests : public testing::TestWithParam<Case> {};

TEST_P(SemanticsTests, PrintsAndExitsExactly)
{
    const Case &c = GetParam();
    ScratchDir scratch;
    if (c.prepare)
        c.prepare(scratch);
    // An empty env means the child runs with no injected faults.
    RunResult result = probe(scratch, c.args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code);
    // out and err are patterns, and FullyMatches is applied to each of them.
    EXPECT_THAT(result.out, FullyMatches(c.out));
    EXPECT_THAT(result.err, FullyMatches(c.err));
    if (c.check)
        c.check(scratch);
}

// Each row becomes a test named after its title.
INSTANTIATE_TEST_SUITE_P(Kelnprobe, SemanticsTests, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.title); });

// rexist renames each file onto a new one and back; every comparison prints both records.
TEST(Rexist, RenamesOntoAnExistingFileAndBack)
{
    // One file, and no -c, so the run makes three rename round trips, as the pattern below
    // requires.
    ScratchDir scratch;
    RunResult result = probe(scratch, {"rexist", "-f", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // One stat record: six tab-indented st_ fields, each with a hex or decimal value.
    std::string record = "(\t\tst_[a-z]+ += [0-9a-f]+\n){6}";
    // Each round trip prints two records, and the group repeats exactly three times before the
    // closing line.
    EXPECT_TRUE(std::regex_match(result.out, std::regex("rexist: Rename to existing file test on kelnprobedir\n(" +
                                                        record + record + "){3}\trexist ok\\.\n")))
        << result.out;
    // The renames leave the file under its first name beside the marker.
    EXPECT_EQ(entries(scratch / "kelnprobedir"), (std::vector<std::string>{"fil00000", "ismtest.dir"}));
}

} // namespace
