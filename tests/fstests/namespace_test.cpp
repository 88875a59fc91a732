// The hard-link, symbolic-link, cross-directory, access, statfs and
// directory-seeking tests, on this host's file system and under the faults
// of broken file systems; and the refusal of more files than the file
// system has inodes for.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "cli.h"
#include "fstest.h"
#include "fsfault_env.h"

namespace {

// Runs the kelnprobe link, symlink, statfs, xdev, access, seekdir, readdir and mktree tests as a
// child process and matches their exit code, stdout and stderr against expected patterns. Each row
// of the case table gets a fresh scratch directory, an optional setup step and an optional fault
// set for the fault library. It also gets an optional check of the directory afterwards. Three
// standalone tests go further: they compare statfs's figures with statvfs, run xdev across a real
// second file system, and run access as the unprivileged user nobody through setpriv.
const char RATE[] = " in [0-9]+\\.[0-9]{3} secs \\((test too short|[0-9]+/sec)\\)\n";
// The six random lower-case letters or digits inside generated names such as kel_acc and
// kel_xdeva.
const char NAME[] = "[a-z0-9]{6}";

// Builds the first line a test prints, for example "statfs: Statfs test on plain\n"; dir defaults
// to the test directory used when no operand is given.
std::string banner(const std::string &test, const std::string &description, const std::string &dir = "kelnprobedir")
{
    return test + ": " + description + " on " + dir + "\n";
}

const std::string LINK = banner("link", "Link/Unlink/Rename test");
const std::string SYMLINK = banner("symlink", "Symlink/readlink test");
const std::string STATFS = banner("statfs", "Statfs test");
const std::string XDEV = banner("xdev", "Rename and link on two directories/file systems");
const std::string ACCESS = banner("access", "Check access on files");
const std::string SEEKDIR = banner("seekdir", "Seekdir test");

// The statfs report: three lines of figures.
const std::string FIGURES = "\tblock size [1-9][0-9]*, fragment size [1-9][0-9]*, name length [1-9][0-9]*\n"
                            "\tblocks [0-9]+, free [0-9]+, available [0-9]+\n"
                            "\tfiles [0-9]+, free [0-9]+, available [0-9]+\n";

void make_testdir(const ScratchDir &s)
{
    // mktree with one level, no subdirectories and no files leaves only the marker; -s keeps it
    // quiet. An ASSERT here ends only this helper, so the calling test goes on after a failure.
    ASSERT_EQ(probe(s, {"mktree", "-s", "-l", "1", "-d", "0", "-f", "0"}).exit_code, 0);
}

// The test directory holds these names and nothing else.
std::function<void(const ScratchDir &)> left_behind(std::vector<std::string> names)
{
    // names is captured by value, so the check stays valid after the case table's temporaries are
    // gone; the comparison is by order as well as by content.
    return [names](const ScratchDir &s) { EXPECT_EQ(entries(s / "kelnprobedir"), names); };
}

// ismtest.dir and the numbered files fil00000 up to `files` - 1.
std::vector<std::string> marker_and_files(int files)
{
    std::vector<std::string> names;
    char name[32];
    for (int i = 0; i < files; i++) {
        // %05d pads to five digits, so 5 files give fil00000 to fil00004; the 32-byte buffer fits
        // any int.
        snprintf(name, sizeof name, "fil%05d", i);
        names.push_back(name);
    }
    // Appended last so the list stays in name order, because 'f' sorts before 'i'.
    names.push_back("ismtest.dir");
    return names;
}

// The first check access-any breaks: root may read any file, others not one of mode 0000.
std::string first_access_broken() { return getuid() == 0 ? "X_OK" : "R_OK"; }

// One row of the table: how to set up, what to run, which faults to inject, and what must come
// out.
struct Case {
    const char *title;
    std::function<void(const ScratchDir &)> prepare;
    std::vector<std::string> args;
    // Turned into an environment by fsfault_env; when empty, the child runs with an empty Env.
    std::string faults; // of the fault library, none when empty
    // Compared exactly, unlike out and err, which must match their patterns in full.
    int exit_code;
    std::string out; // regular expressions
    std::string err;
    // Runs after the child exits, to inspect what was left on disk; nullptr skips it.
    std::function<void(const ScratchDir &)> check;
};

// Lets gtest print a failing parameter by its title instead of dumping the structure's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

// The fs call counts below follow passes × (calls per file × files + calls per pass). For
// link_passes that is 2 × (17 × 5 + 3) = 176, with link's default of 5 files, the same 5 that
// left_behind expects.
const Case cases[] = {
    // link: 17 calls a file and 3 a pass.
    {"link_passes", nullptr, {"link", "-t", "-c", "2"}, "", 0, LINK + "\t176 fs calls" + RATE + "\tlink ok\\.\n",
     "", left_behind(marker_and_files(5))},
    {"link_without_files", nullptr, {"link", "-f", "0"}, "", 0, LINK + "\tlink ok\\.\n", "",
     left_behind(marker_and_files(0))},
    {"link_count_not_refreshed", nullptr, {"link"}, "stale-nlink", 1, LINK,
     "\\(\\?link\\): 'fil00000': 1 links after link, not 2\n", nullptr},

    // symlink: 15 calls a file and 15 a pass; every link and target goes.
    {"symlink_passes", nullptr, {"symlink", "-t", "-c", "2", "-f", "3"}, "", 0,
     SYMLINK + "\t120 fs calls" + RATE + "\tsymlink ok\\.\n", "", left_behind({"ismtest.dir"})},
    {"symlink_without_files", nullptr, {"symlink", "-f", "0"}, "", 0, SYMLINK + "\tsymlink ok\\.\n", "",
     left_behind({"ismtest.dir"})},
    {"symlink_other_target", nullptr, {"symlink"}, "readlink-other", 1, SYMLINK,
     "\\(\\?symlink\\): readlink 'sym00000' gives 'fil0000x', not 'fil00000'\n", nullptr},

    // statfs: the figures once, whatever the count; nothing made or asked.
    {"statfs_figures_once", make_testdir, {"statfs", "-t", "-c", "3"}, "", 0,
     STATFS + FIGURES + "\t6 fs calls" + RATE + "\tstatfs ok\\.\n", "", left_behind({"ismtest.dir"})},
    {"statfs_unmarked_dir_untouched", [](const ScratchDir &s) { mkdir((s / "plain").c_str(), 0755); },
     {"statfs", "plain"}, "", 0, banner("statfs", "Statfs test", "plain") + FIGURES + "\tstatfs ok\\.\n", "",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{}); }},
    {"statfs_silent", make_testdir, {"statfs", "-s"}, "", 0, "", "", nullptr},
    {"statfs_missing_dir", nullptr, {"statfs", "nosuch"}, "", 1, banner("statfs", "Statfs test", "nosuch"),
     "\\(\\?statfs\\): statfs 'nosuch' failed: No such file or directory\n", nullptr},
    {"statfs_more_available_than_free", make_testdir, {"statfs"}, "statfs-contra", 1, STATFS,
     "\\(\\?statfs\\): 'kelnprobedir': ([0-9]+) blocks available but only [0-9]+ free\n", nullptr},

    // xdev: without a second file system half the test is not run, and says so.
    {"xdev_no_second_dir", make_testdir, {"xdev", "-t", "-c", "2", "-f", "3"}, "", 0,
     XDEV + "\t102 fs calls" + RATE,
     "\\(\\?xdev\\): cross-file-system half not run: no second directory named \\(xdev \\[testdir \\[otherdir\\]\\]\\)\n",
     left_behind({"ismtest.dir"})},
    {"xdev_second_dir_on_the_same_file_system",
     [](const ScratchDir &s) {
         make_testdir(s);
         mkdir((s / "other").c_str(), 0755);
     },
     {"xdev", "kelnprobedir", "other"}, "", 0, XDEV,
     "\\(\\?xdev\\): cross-file-system half not run: 'other' is on the file system of 'kelnprobedir'\n",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "other"), std::vector<std::string>{}); }},
    {"xdev_second_dir_missing", make_testdir, {"xdev", "kelnprobedir", "nosuch"}, "", 1, XDEV,
     "\\(\\?xdev\\): stat of second dir 'nosuch' failed: No such file or directory\n", nullptr},
    {"xdev_refused_within_one_file_system", make_testdir, {"xdev"}, "exdev", 1, XDEV,
     std::string("\\(\\?xdev\\): rename 'kel_xdeva") + NAME + "/fil00000' to 'kel_xdevb" + NAME +
         "/fil00000' failed: Invalid cross-device link\n",
     nullptr},

    // access: 8 calls for each of 9 modes, 14 a pass.
    {"access_passes", make_testdir, {"access", "-t", "-c", "2"}, "", 0,
     ACCESS + "\t172 fs calls" + RATE + "\taccess ok\\.\n", "", left_behind({"ismtest.dir"})},
    {"access_ignores_the_mode", make_testdir, {"access"}, "access-any", 1, ACCESS,
     "\\(\\?access\\): access " + first_access_broken() + " of 'kel_acc" + NAME +
         "' \\(mode 0000\\): granted, expected EACCES\n",
     nullptr},

    // seekdir: 8 calls a file and 21 a pass; by default 4000 files.
    {"seekdir_default_spans_several_reads", nullptr, {"seekdir", "-t"}, "", 0,
     SEEKDIR + "\t32021 fs calls" + RATE + "\tseekdir ok\\.\n", "", left_behind(marker_and_files(4000))},
    {"seekdir_few_files_twice", nullptr, {"seekdir", "-t", "-c", "2", "-f", "3"}, "", 0,
     SEEKDIR + "\t90 fs calls" + RATE + "\tseekdir ok\\.\n", "", left_behind(marker_and_files(3))},
    {"seekdir_cookie_lands_elsewhere", nullptr, {"seekdir", "-f", "50"}, "seekdir-skips", 1, SEEKDIR,
     "\\(\\?seekdir\\): seekdir to the cookie of '[^']+' gave ('[^']+'|the end of the directory)\n", nullptr},
    {"seekdir_entry_repeated_while_removing", nullptr, {"seekdir", "-f", "50"}, "dup-dirent", 1, SEEKDIR,
     "\\(\\?seekdir\\): '[^']+' read twice while entries were removed\n", nullptr},

    // More files than free inodes are refused before the first is made.
    {"readdir_more_files_than_inodes", nullptr, {"readdir", "-f", "101"}, "free-inodes=100", 1, "",
     "\\(\\?readdir\\): 101 files asked for, but the file system of 'kelnprobedir' has 100 free inodes\n",
     left_behind({"ismtest.dir"})},
    {"readdir_as_many_files_as_inodes", nullptr, {"readdir", "-f", "100"}, "free-inodes=100", 0,
     banner("readdir", "Read directory test") + "\t103 entries read/verified\n\treaddir ok\\.\n", "", nullptr},
    {"mktree_one_more_than_inodes", nullptr, {"mktree", "-l", "2", "-d", "3", "-f", "1"}, "free-inodes=15", 1,
     banner("mktree", "Make dirs and files test"),
     "\\(\\?mktree\\): 16 files asked for, but the file system of 'kelnprobedir' has 15 free inodes\n",
     left_behind({"ismtest.dir"})},
    {"mktree_beyond_counting", nullptr, {"mktree", "-l", "100", "-d", "1000", "-f", "1000"}, "free-inodes=100000",
     1, banner("mktree", "Make dirs and files test"),
     "\\(\\?mktree\\): 4611686018427387904 files asked for, but the file system of 'kelnprobedir' has 100000 free "
     "inodes\n",
     left_behind({"ismtest.dir"})},
    {"seekdir_default_more_than_inodes", nullptr, {"seekdir"}, "free-inodes=3999", 1, "",
     "\\(\\?seekdir\\): 4000 files asked for, but the file system of 'kelnprobedir' has 3999 free inodes\n",
     left_behind({"ismtest.dir"})},
};

// Parameterised over cases; each row becomes its own test.
class NamespaceTests : public testing::TestWithParam<Case> {};

TEST_P(NamespaceTests, PrintsAndExitsExactly)
{
    const Case &c = GetParam();
    // A new scratch directory for each row, so no row sees another's files.
    ScratchDir scratch;
    if (c.prepare)
        c.prepare(scratch);
    // Only rows that name faults get the fault library's environment; the others run with an empty
    // Env.
    RunResult result = probe(scratch, c.args, c.faults.empty() ? Env{} : fsfault_env(c.faults));
    EXPECT_EQ(result.exit_code, c.exit_code);
    // regex_match must cover the whole output, so any extra or missing line fails; the output is
    // printed when it does.
    EXPECT_TRUE(std::regex_match(result.out, std::regex(c.out))) << result.out;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
    if (c.check)
        c.check(scratch);
}

// Test names come from the titles, so titles must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kelnprobe, NamespaceTests, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.title); });

// statfs's figures agree with the file system's own.
TEST(Statfs, FiguresAreTheFileSystems)
{
    // Checks statfs's figures against statvfs on the same directory, which the patterns in the
    // case table cannot do.
    ScratchDir scratch;
    make_testdir(scratch);
    RunResult result = probe(scratch, {"statfs"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    struct statvfs fs;
    ASSERT_EQ(statvfs((scratch / "kelnprobedir").c_str(), &fs), 0);
    std::smatch figures;
    // regex_search skips the banner. The groups are, in order: block size, fragment size, name
    // length, total blocks and total files; the free and available figures change between calls
    // and are not compared.
    ASSERT_TRUE(std::regex_search(result.out, figures,
                                  std::regex("block size ([0-9]+), fragment size ([0-9]+), name length ([0-9]+)\n"
                                             "\tblocks ([0-9]+),[^\n]*\n\tfiles ([0-9]+),")))
        << result.out;
    EXPECT_EQ(figures[1], std::to_string(fs.f_bsize));
    EXPECT_EQ(figures[2], std::to_string(fs.f_frsize));
    EXPECT_EQ(figures[3], std::to_string(fs.f_namemax));
    EXPECT_EQ(figures[4], std::to_string(fs.f_blocks));
    EXPECT_EQ(figures[5], std::to_string(fs.f_files));
}

// xdev across two file systems: the memory file system and the scratch
// directory's, when they differ. Nothing is left in either.
TEST(Xdev, AcrossTwoFileSystems)
{
    // MemoryDir gives an empty path when no memory file system is available; that is one of the
    // reasons to skip.
    MemoryDir other;
    ScratchDir scratch;
    struct stat a, b;
    // Equal st_dev means both directories are on one file system, which would only repeat the
    // same-file-system case from the table.
    if (other.path().empty() || stat(other.path().c_str(), &a) != 0 || stat(scratch.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no tmpfs at /dev/shm on another file system than " << scratch.path();
    make_testdir(scratch);
    // Without -t no rate is printed, so stdout can be compared exactly rather than by pattern.
    RunResult result = probe(scratch, {"xdev", "-c", "2", "kelnprobedir", other.path()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "xdev: Rename and link on two directories/file systems on kelnprobedir\n\txdev ok.\n");
    EXPECT_EQ(result.err, "");
    // Every file the test made in either directory must be gone, and only the marker may remain.
    EXPECT_EQ(entries(other.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(scratch / "kelnprobedir"), std::vector<std::string>{"ismtest.dir"});
}

// access as a user who is not root, in a test directory of that user's:
// the owner's bits alone decide.
TEST(Access, AsAnotherUser)
{
    // Changing owners and user needs root; without root or a "nobody" entry, the test is skipped.
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "running as another user needs root and the user nobody";
    ScratchDir scratch;
    // The scratch directory must be searchable by nobody, or the child could not reach d at all.
    chmod(scratch.path().c_str(), 0755);
    mkdir((scratch / "d").c_str(), 0755);
    write_file(scratch / "d/ismtest.dir", "");
    // d and its marker belong to nobody, so the files access creates there are nobody's, and their
    // owner bits decide each check.
    ASSERT_EQ(chown((scratch / "d").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown((scratch / "d/ismtest.dir").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // setpriv switches real and effective IDs to nobody's, and --clear-groups drops root's
    // supplementary groups, so no group bit can grant access.
    std::string user = "--reuid=" + std::to_string(nobody->pw_uid), group = "--regid=" + std::to_string(nobody->pw_gid);
    RunResult passes = run_program(scratch, "/usr/bin/setpriv",
                                   {user, group, "--clear-groups", program_path("kelnprobe"), "access", "-c", "2", "d"});
    EXPECT_EQ(passes.exit_code, 0) << passes.err;
    EXPECT_EQ(passes.out, "access: Check access on files on d\n\taccess ok.\n");
    EXPECT_EQ(passes.err, "");
    EXPECT_EQ(entries(scratch / "d"), std::vector<std::string>{"ismtest.dir"});
    // The fault library is preloaded into kelnprobe alone, through env: setpriv
    // may be of another word size than the programs under test.
    std::vector<std::string> faulty = {user, group, "--clear-groups", "/usr/bin/env"};
    // Each variable of the fault environment becomes a NAME=value argument to env, which sets it
    // for kelnprobe only.
    for (const auto &[name, value] : fsfault_env("access-any"))
        faulty.push_back(name + "=" + value);
    faulty.insert(faulty.end(), {program_path("kelnprobe"), "access", "d"});
    RunResult fails = run_program(scratch, "/usr/bin/setpriv", faulty);
    EXPECT_EQ(fails.exit_code, 1);
    // As nobody is not root, the first wrongly granted check is R_OK, whatever first_access_broken
    // would say for the test runner.
    EXPECT_TRUE(std::regex_match(fails.err, std::regex(std::string("\\(\\?access\\): access R_OK of 'kel_acc") + NAME +
                                                       "' \\(mode 0000\\): granted, expected EACCES\n")))
        << fails.err;
}

} // namespace
