// The tree and lookup tests, and the test-directory rules they
// share: the marker, the prompt, the builder and the remover.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "cli.h"
#include "fstest.h"
#include "fsfault_env.h"

namespace {

// A directory of the user's own, without the marker.
void make_plain_dir(const ScratchDir &scratch)
{
    // Runs kelnprobe's mktree, stattree, rmtree, stat and getwd tests, and checks the rules every
    // test directory obeys. A directory without the ismtest.dir marker is emptied only after a yes
    // on stdin or when TESTBINDIR is set. Symbolic links are removed, not followed. A link owned
    // by another user is refused outright. The table cases compare stdout and stderr exactly,
    // after the ABS: and LONG: operands are expanded. Setup helpers build plain, nested, linked,
    // long-named and deep trees, and the check helpers confirm what was emptied and what stayed.
    // Standalone tests cover link prompts, another user's link, a deep tree run under a 256 KB
    // stack, stat record output and the program's exported symbols.
    mkdir((scratch / "plain").c_str(), 0777);
    // The file gives the check helpers something that must survive a "no" answer.
    write_file(scratch / "plain/keep", "precious");
}

void make_default_tree(const ScratchDir &scratch) { ASSERT_EQ(probe(scratch, {"mktree", "-s"}).exit_code, 0); }

// A path longer than 1023 characters that exists, made of 200-character names.
std::string make_long_path(const ScratchDir &scratch)
{
    // Each part is 200 copies of one letter, 'a' for the first and 'f' for the last. The relative
    // path is 6 × 200 + 5 slashes = 1205 characters, and adding "/ismtest.dir" gives the 1217 that
    // marker_path_over_1023_characters expects.
    std::string path = scratch.path();
    std::string relative;
    for (int i = 0; i < 6; i++) {
        std::string part(200, 'a' + i);
        path += "/" + part;
        relative += (i ? "/" : "") + part;
        // Each mkdir builds on the one before it; a return code of 0 is not checked.
        mkdir(path.c_str(), 0777);
    }
    return relative;
}

// a/b, a marked test directory holding one stray file, and "link" naming it.
void make_nested_testdir(const ScratchDir &scratch)
{
    mkdir((scratch / "a").c_str(), 0777);
    mkdir((scratch / "a/b").c_str(), 0777);
    write_file(scratch / "a/b/ismtest.dir", "");
    write_file(scratch / "a/b/f", "");
    // The link target is relative to the scratch root, so "link" and "a/b" name the same
    // directory.
    ASSERT_EQ(symlink("a/b", (scratch / "link").c_str()), 0);
}

// a/b made afresh: the tree's one file and the marker, nothing else of a.
void rebuilt_in_a_b(const ScratchDir &scratch)
{
    EXPECT_EQ(entries(scratch / "a"), std::vector<std::string>{"b"});
    EXPECT_EQ(entries(scratch / "a/b"), (std::vector<std::string>{"fil00000", "ismtest.dir"}));
    // Marked: the next run asks nothing.
    RunResult again = probe(scratch, {"mktree", "-s", "-l", "1", "-d", "0", "-f", "0", "a/b"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
}

bool is_link(const std::string &path)
{
    struct stat st;
    // lstat reports on the link itself, so a link that a test must leave in place is seen as a
    // link even if its target changed.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A marked tree (kelnprobedir/dir00000/dir00000, a file in each of the
// upper two) holding links out of it: to a directory beside it, relative and
// absolute, and one that names nothing.
void make_tree_with_links(const ScratchDir &scratch)
{
    // mktree -l 2 -d 1 -f 1 gives kelnprobedir/fil00000, dir00000/fil00000 and the empty
    // dir00000/dir00000.
    ASSERT_EQ(probe(scratch, {"mktree", "-s", "-l", "2", "-d", "1", "-f", "1"}).exit_code, 0);
    mkdir((scratch / "outside").c_str(), 0777);
    mkdir((scratch / "outside/inner").c_str(), 0777);
    write_file(scratch / "outside/keep", "precious");
    write_file(scratch / "outside/inner/deep", "precious");
    // Three kinds of link: relative out of the tree, absolute from one level down, and dangling. A
    // walker that follows any of them would reach or change outside.
    ASSERT_EQ(symlink("../outside", (scratch / "kelnprobedir/evil").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "outside/inner").c_str(), (scratch / "kelnprobedir/dir00000/abs").c_str()), 0);
    ASSERT_EQ(symlink("nosuch", (scratch / "kelnprobedir/dangling").c_str()), 0);
}

void outside_untouched(const ScratchDir &scratch)
{
    EXPECT_EQ(entries(scratch / "outside"), (std::vector<std::string>{"inner", "keep"}));
    EXPECT_EQ(entries(scratch / "outside/inner"), std::vector<std::string>{"deep"});
    EXPECT_EQ(read_file(scratch / "outside/keep"), "precious");
    EXPECT_EQ(read_file(scratch / "outside/inner/deep"), "precious");
}

// A marked chain of `levels` directories with one file in each, whose
// deepest paths are longer than a message's path text.
void make_chain(const ScratchDir &scratch, int levels)
{
    // With one directory and one file per level, 120 levels make paths of roughly 120 × 9
    // characters.
    ASSERT_EQ(probe(scratch, {"mktree", "-s", "-l", std::to_string(levels), "-d", "1", "-f", "1"}).exit_code, 0);
}

const char MKTREE_BANNER[] = "mktree: Make dirs and files test on kelnprobedir\n";
const char NO_FILE[] = ": No such file or directory\n";

struct Case {
    const char *title;
    std::function<void(const ScratchDir &)> prepare;
    std::vector<std::string> args;
    Env env;
    // Fed to the child's stdin and used to answer the prompt; an empty string means immediate end
    // of input.
    std::string input;
    int exit_code;
    // Compared exactly, not as a pattern, so "(?" needs no escaping here.
    std::string out;
    std::string err;
    std::function<void(const ScratchDir &)> check;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

// The top of the default tree: 2 directories and 5 files beside the marker.
const std::vector<std::string> default_marked = {"dir00000", "dir00001", "fil00000", "fil00001", "fil00002",
                                                 "fil00003", "fil00004", "ismtest.dir"};

const Case cases[] = {
    // Building.
    {"mktree_default_tree", nullptr, {"mktree"}, {}, "", 0,
     std::string(MKTREE_BANNER) + "\tcreated 62 dirs, 155 files, on 5 levels\n\tmktree ok.\n", "",
     [](const ScratchDir &s) {
         EXPECT_EQ(entries(s / "kelnprobedir"), default_marked);
         // A directory on the bottom level holds nothing.
         EXPECT_EQ(entries(s / "kelnprobedir/dir00001/dir00000/dir00001/dir00000/dir00001"), std::vector<std::string>{});
         // A directory one level higher holds 2 directories and 5 files.
         EXPECT_EQ(entries(s / "kelnprobedir/dir00001/dir00000/dir00001/dir00000").size(), 7u);
     }},
    {"mktree_three_wide_two_deep", nullptr, {"mktree", "-l", "2", "-d", "3", "-f", "1"}, {}, "", 0,
     std::string(MKTREE_BANNER) + "\tcreated 12 dirs, 4 files, on 2 levels\n\tmktree ok.\n", "", nullptr},
    {"mktree_files_only", nullptr, {"mktree", "-l", "1", "-d", "0", "-f", "3"}, {}, "", 0,
     std::string(MKTREE_BANNER) + "\tcreated 0 dirs, 3 files, on 1 levels\n\tmktree ok.\n", "",
     [](const ScratchDir &s) {
         EXPECT_EQ(entries(s / "kelnprobedir"),
                   (std::vector<std::string>{"fil00000", "fil00001", "fil00002", "ismtest.dir"}));
     }},
    {"mktree_silent", nullptr, {"mktree", "-s"}, {}, "", 0, "", "", nullptr},
    {"mktree_in_keltestdir", nullptr, {"mktree", "-l", "1", "-d", "0", "-f", "0"}, {{"KELTESTDIR", "kt"}}, "", 0,
     "mktree: Make dirs and files test on kt\n\tcreated 0 dirs, 0 files, on 1 levels\n\tmktree ok.\n", "",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "kt"), std::vector<std::string>{"ismtest.dir"}); }},
    {"mktree_empties_a_marked_dir_without_asking",
     [](const ScratchDir &s) {
         make_default_tree(s);
         write_file(s / "kelnprobedir/stray", "x");
     },
     {"mktree", "-l", "1", "-d", "0", "-f", "1"}, {}, "", 0,
     std::string(MKTREE_BANNER) + "\tcreated 0 dirs, 1 files, on 1 levels\n\tmktree ok.\n", "",
     [](const ScratchDir &s) {
         EXPECT_EQ(entries(s / "kelnprobedir"), (std::vector<std::string>{"fil00000", "ismtest.dir"}));
     }},

    // Every form of operand that names a marked directory.
    {"mktree_relative_path_of_two_components", make_nested_testdir, {"mktree", "-l", "1", "-d", "0", "-f", "1", "a/b"},
     {}, "", 0, "mktree: Make dirs and files test on a/b\n\tcreated 0 dirs, 1 files, on 1 levels\n\tmktree ok.\n", "",
     rebuilt_in_a_b},
    {"mktree_path_with_dotdot", make_nested_testdir, {"mktree", "-s", "-l", "1", "-d", "0", "-f", "1", "a/../a/b"}, {},
     "", 0, "", "", rebuilt_in_a_b},
    {"mktree_absolute_path_of_two_components", make_nested_testdir,
     {"mktree", "-s", "-l", "1", "-d", "0", "-f", "1", "ABS:a/b"}, {}, "", 0, "", "", rebuilt_in_a_b},
    {"mktree_through_a_link", make_nested_testdir, {"mktree", "-s", "-l", "1", "-d", "0", "-f", "1", "link"}, {}, "", 0,
     "", "",
     [](const ScratchDir &s) {
         rebuilt_in_a_b(s);
         EXPECT_TRUE(is_link(s / "link"));
     }},
    {"mktree_empties_links_without_following_them", make_tree_with_links,
     {"mktree", "-l", "1", "-d", "0", "-f", "1"}, {}, "", 0,
     std::string(MKTREE_BANNER) + "\tcreated 0 dirs, 1 files, on 1 levels\n\tmktree ok.\n", "",
     [](const ScratchDir &s) {
         outside_untouched(s);
         EXPECT_EQ(entries(s / "kelnprobedir"), (std::vector<std::string>{"fil00000", "ismtest.dir"}));
     }},

    // The prompt before an unmarked directory is emptied.
    {"prompt_no_saves", make_plain_dir, {"mktree", "plain"}, {}, "no\n", 1,
     "plain is not a test dir; proceed? ", "(?mktree): plain saved!\n",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{"keep"}); }},
    {"prompt_end_of_input_saves", make_plain_dir, {"mktree", "plain"}, {}, "", 1,
     "plain is not a test dir; proceed? ", "(?mktree): plain saved!\n",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{"keep"}); }},
    {"prompt_only_the_first_character_counts", make_plain_dir, {"mktree", "plain"}, {}, "  nyes\n", 1,
     "plain is not a test dir; proceed? ", "(?mktree): plain saved!\n",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{"keep"}); }},
    {"prompt_lower_y_proceeds", make_plain_dir, {"mktree", "-l", "1", "-d", "0", "-f", "0", "plain"}, {}, "y\n", 0,
     "plain is not a test dir; proceed? mktree: Make dirs and files test on plain\n"
     "\tcreated 0 dirs, 0 files, on 1 levels\n\tmktree ok.\n",
     "", [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{"ismtest.dir"}); }},
    {"prompt_long_word_with_upper_y_proceeds", make_plain_dir, {"mktree", "-s", "-l", "1", "-d", "0", "-f", "0", "plain"},
     {}, "Y" + std::string(60, 'z') + "\n", 0, "plain is not a test dir; proceed? ", "",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{"ismtest.dir"}); }},
    {"testbindir_skips_the_prompt", make_plain_dir, {"mktree", "-s", "-l", "1", "-d", "0", "-f", "0", "plain"},
     {{"TESTBINDIR", ""}}, "", 0, "", "",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{"ismtest.dir"}); }},
    {"stattree_prompts_and_saves", make_plain_dir, {"stattree", "plain"}, {}, "n\n", 1,
     "plain is not a test dir; proceed? ", "(?stattree): plain saved!\n",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{"keep"}); }},
    {"rmtree_of_unmarked_dir_saves", make_plain_dir, {"rmtree", "plain"}, {}, "", 1,
     "plain is not a test dir; proceed? ", "(?rmtree): plain saved!\n",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "plain"), std::vector<std::string>{"keep"}); }},

    // Walking.
    {"stattree_default_tree", make_default_tree, {"stattree"}, {}, "", 0,
     "stattree: Stat tree test on kelnprobedir\n\t280 stats; 62 dirs, 155 files on 5 levels\n\tstattree ok.\n", "",
     nullptr},
    {"stattree_twice", make_default_tree, {"stattree", "-c", "2"}, {}, "", 0,
     "stattree: Stat tree test on kelnprobedir\n\t560 stats; 124 dirs, 310 files on 5 levels\n\tstattree ok.\n", "",
     nullptr},
    {"stattree_absolute_target_twice", make_default_tree, {"stattree", "-s", "-c", "2", "ABS:kelnprobedir"}, {}, "",
     0, "", "", nullptr},
    {"stattree_relative_path_twice", make_nested_testdir, {"stattree", "-c", "2", "a/b"}, {}, "", 0,
     "stattree: Stat tree test on a/b\n\t4 stats; 0 dirs, 2 files on 0 levels\n\tstattree ok.\n", "", nullptr},
    {"stattree_does_not_walk_through_links", make_tree_with_links, {"stattree"}, {}, "", 0,
     "stattree: Stat tree test on kelnprobedir\n\t10 stats; 2 dirs, 5 files on 2 levels\n\tstattree ok.\n", "",
     outside_untouched},
    {"stattree_missing_dir", nullptr, {"stattree", "nosuchdir"}, {}, "", 1, "",
     std::string("(?stattree): stat of test dir 'nosuchdir' failed") + NO_FILE, nullptr},
    {"stattree_of_a_plain_file_after_yes", [](const ScratchDir &s) { write_file(s / "file", ""); },
     {"stattree", "file"}, {}, "y\n", 1, "file is not a test dir; proceed? ",
     "(?stattree): creat of file/ismtest.dir failed: Not a directory\n", nullptr},

    // Removing.
    {"rmtree_default_tree", make_default_tree, {"rmtree"}, {}, "", 0,
     "rmtree: Remove dirs and files test on kelnprobedir\n\t63 dirs, 156 files removed\n\trmtree ok.\n", "",
     [](const ScratchDir &s) { EXPECT_FALSE(path_exists(s / "kelnprobedir")); }},
    {"rmtree_second_run_fails_at_first_stat", make_default_tree, {"rmtree", "-c", "2"}, {}, "", 1,
     "rmtree: Remove dirs and files test on kelnprobedir\n",
     std::string("(?rmtree): stat 'kelnprobedir' failed") + NO_FILE,
     [](const ScratchDir &s) { EXPECT_FALSE(path_exists(s / "kelnprobedir")); }},
    {"rmtree_relative_path_of_two_components", make_nested_testdir, {"rmtree", "a/b"}, {}, "", 0,
     "rmtree: Remove dirs and files test on a/b\n\t1 dirs, 2 files removed\n\trmtree ok.\n", "",
     [](const ScratchDir &s) { EXPECT_EQ(entries(s / "a"), std::vector<std::string>{}); }},
    {"rmtree_through_a_link", make_nested_testdir, {"rmtree", "link"}, {}, "", 0,
     "rmtree: Remove dirs and files test on link\n\t1 dirs, 2 files removed\n\trmtree ok.\n", "",
     [](const ScratchDir &s) {
         EXPECT_EQ(entries(s / "a"), std::vector<std::string>{});
         EXPECT_TRUE(is_link(s / "link"));
     }},
    {"rmtree_removes_links_not_what_they_name", make_tree_with_links, {"rmtree"}, {}, "", 0,
     "rmtree: Remove dirs and files test on kelnprobedir\n\t3 dirs, 6 files removed\n\trmtree ok.\n", "",
     [](const ScratchDir &s) {
         outside_untouched(s);
         EXPECT_FALSE(path_exists(s / "kelnprobedir"));
     }},
    {"rmtree_paths_longer_than_a_message", [](const ScratchDir &s) { make_chain(s, 120); }, {"rmtree"}, {}, "", 0,
     "rmtree: Remove dirs and files test on kelnprobedir\n\t121 dirs, 121 files removed\n\trmtree ok.\n", "",
     [](const ScratchDir &s) { EXPECT_FALSE(path_exists(s / "kelnprobedir")); }},
    {"stattree_paths_longer_than_a_message", [](const ScratchDir &s) { make_chain(s, 120); }, {"stattree"}, {}, "",
     0, "stattree: Stat tree test on kelnprobedir\n\t361 stats; 120 dirs, 120 files on 120 levels\n\tstattree ok.\n",
     "", nullptr},
    {"rmtree_absolute_target", make_default_tree, {"rmtree", "-s", "ABS:kelnprobedir"}, {}, "", 0, "", "",
     [](const ScratchDir &s) { EXPECT_FALSE(path_exists(s / "kelnprobedir")); }},
    {"rmtree_skips_an_entry_that_vanishes",
     [](const ScratchDir &s) { ASSERT_EQ(probe(s, {"mktree", "-s", "-l", "2", "-d", "1", "-f", "3"}).exit_code, 0); },
     {"rmtree"}, fsfault_env("vanish=fil00001"), "", 0,
     "rmtree: Remove dirs and files test on kelnprobedir\n\t3 dirs, 6 files removed\n\trmtree ok.\n", "",
     [](const ScratchDir &s) { EXPECT_FALSE(path_exists(s / "kelnprobedir")); }},
    {"rmtree_counts_every_entry_without_the_fault",
     [](const ScratchDir &s) { ASSERT_EQ(probe(s, {"mktree", "-s", "-l", "2", "-d", "1", "-f", "3"}).exit_code, 0); },
     {"rmtree"}, {}, "", 0,
     "rmtree: Remove dirs and files test on kelnprobedir\n\t3 dirs, 7 files removed\n\trmtree ok.\n", "", nullptr},

    // Names too long for the path buffers, and names the system refuses.
    {"name_over_1023_characters_missing", nullptr, {"mktree", std::string(1100, 'x')}, {}, "", 1, "",
     "(?mktree): mkdir " + std::string(1100, 'x') + " failed: File name too long\n", nullptr},
    {"marker_path_over_1023_characters", nullptr, {"mktree", "LONG:"}, {{"TESTBINDIR", "1"}}, "", 1, "",
     "(?mktree): path of 1217 characters is too long (at most 1023): '" + std::string(60, 'a') + "...'\n", nullptr},

    // Single lookups.
    {"stat_missing_name", nullptr, {"stat", "nosuch"}, {}, "", 1, "stat: Lstat an object on nosuch\n",
     std::string("(?stat): stat 'nosuch' failed (-1)") + NO_FILE, nullptr},
    {"stat_without_operand", nullptr, {"stat"}, {}, "", 1, "", "(?stat): pathname required\n", nullptr},
    {"stat_silent", nullptr, {"stat", "-s", "-c", "3", "."}, {}, "", 0, "", "", nullptr},
};

class TreeTests : public testing::TestWithParam<Case> {};

TEST_P(TreeTests, PrintsAndExitsExactly)
{
    const Case &c = GetParam();
    ScratchDir scratch;
    if (c.prepare)
        c.prepare(scratch);
    // "ABS:" makes an operand absolute in the scratch directory; "LONG:" names a long existing path.
    std::vector<std::string> args = c.args;
    std::string out = c.out;
    for (std::string &arg : args) {
        // rfind at position 0 matches only a prefix, so "ABS:kelnprobedir" becomes the scratch
        // path followed by kelnprobedir.
        if (arg.rfind("ABS:", 0) == 0)
            arg = scratch / arg.substr(4);
        else if (arg == "LONG:")
            arg = make_long_path(scratch);
    }
    RunResult result = probe(scratch, args, c.env, c.input);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, c.err);
    if (c.check)
        c.check(scratch);
}

INSTANTIATE_TEST_SUITE_P(Kelnprobe, TreeTests, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.title); });

// A test directory named by a symbolic link "kelnprobedir" in `where`
// (made 1777 when `shared`, as /tmp is), leading to "victim", a private
// directory of the caller's own with one file (and the marker when `marked`).
void make_link_to_victim(const ScratchDir &s, const std::string &where, bool marked)
{
    mkdir((s / where).c_str(), 0777);
    if (where != ".")
        chmod((s / where).c_str(), 01777);
    mkdir((s / "victim").c_str(), 0700);
    write_file(s / "victim/keep", "precious");
    if (marked)
        write_file(s / "victim/ismtest.dir", "");
    // The link holds an absolute target, so it leads to victim from wherever it is placed.
    ASSERT_EQ(symlink((s / "victim").c_str(), (s / (where + "/kelnprobedir")).c_str()), 0);
}

void victim_untouched(const ScratchDir &s, bool marked)
{
    // The marker sorts before keep, so it goes first when present.
    std::vector<std::string> expected = {"keep"};
    if (marked)
        expected.insert(expected.begin(), "ismtest.dir");
    EXPECT_EQ(entries(s / "victim"), expected);
    EXPECT_EQ(read_file(s / "victim/keep"), "precious");
    struct stat st;
    ASSERT_EQ(stat((s / "victim").c_str(), &st), 0);
    // A mode still at 0700 shows that no chmod went through the link either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

std::string real_path(const std::string &path)
{
    // realpath with a null buffer allocates the result, which must be freed; a failure gives an
    // empty string.
    char *resolved = realpath(path.c_str(), nullptr);
    std::string text = resolved ? resolved : "";
    free(resolved);
    return text;
}

// The caller's own link to an unmarked directory: the question says where
// the link leads, and TESTBINDIR does not skip it.
TEST(TestDirLink, OwnLinkAsksNamingItsTarget)
{
    struct Row {
        std::string input;
        int exit_code;
        std::string err;
        std::vector<std::string> victim_after;
    };
    // No and end of input both leave victim as it was. Yes empties victim and marks it, and the
    // link itself stays.
    const Row rows[] = {
        {"n\n", 1, "(?mktree): kelnprobedir saved!\n", {"keep"}},
        {"", 1, "(?mktree): kelnprobedir saved!\n", {"keep"}},
        {"y\n", 0, "", {"ismtest.dir"}},
    };
    for (const Row &row : rows) {
        ScratchDir scratch;
        make_link_to_victim(scratch, ".", false);
        // TESTBINDIR=1 is set, yet the question must still be asked because kelnprobedir is a
        // link.
        RunResult result = probe(scratch, {"mktree", "-l", "1", "-d", "0", "-f", "0"}, {{"TESTBINDIR", "1"}}, row.input);
        // The question names the link's resolved target, so it is compared with realpath of victim
        // rather than the path as built.
        std::string question =
            "kelnprobedir is a symbolic link to " + real_path(scratch / "victim") + ", which is not a test dir; proceed? ";
        EXPECT_EQ(result.exit_code, row.exit_code) << row.input;
        // Only the question is compared; after a yes the run's own report follows it.
        EXPECT_EQ(result.out.substr(0, question.size()), question);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(entries(scratch / "victim"), row.victim_after);
        EXPECT_TRUE(is_link(scratch / "kelnprobedir"));
    }
}

// A link that another user planted in a shared directory is never emptied or
// removed through, whatever the question's answer, TESTBINDIR or the marker.
TEST(TestDirLink, AnotherUsersLinkIsRefused)
{
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "handing a link to another user needs root and the user nobody";
    struct Row {
        const char *title;
        std::vector<std::string> args;
        Env env;
        std::string input;
        bool marked;
    };
    // Every row would normally proceed: by TESTBINDIR, by the marker, by a yes, by KELTESTDIR or
    // by an operand. The link must be refused all the same.
    const Row rows[] = {
        {"mktree_without_question", {"mktree"}, {{"TESTBINDIR", "1"}}, "", false},
        {"mktree_marked_target", {"mktree"}, {}, "", true},
        {"rmtree_answered_yes", {"rmtree"}, {}, "y\n", false},
        {"stattree_named_by_keltestdir", {"stattree"}, {{"KELTESTDIR", "kelnprobedir"}}, "y\n", false},
        {"seekdir_operand", {"seekdir", "-f", "1", "kelnprobedir"}, {{"TESTBINDIR", "1"}}, "", true},
    };
    for (const Row &row : rows) {
        ScratchDir scratch;
        make_link_to_victim(scratch, "shared", row.marked);
        // lchown changes the owner of the link itself, not of victim, which stays the caller's.
        ASSERT_EQ(lchown((scratch / "shared/kelnprobedir").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        RunOptions options;
        // Run from the shared directory so that the default name kelnprobedir is the planted link.
        options.cwd = scratch / "shared";
        options.env = row.env;
        options.input = row.input;
        RunResult result = run_program(scratch, program_path("kelnprobe"), row.args, options);
        std::string test = row.args[0];
        EXPECT_EQ(result.exit_code, 1) << row.title;
        EXPECT_EQ(result.out, "") << row.title;
        // The message carries the link owner's uid, and nothing at all goes to stdout.
        EXPECT_EQ(result.err, "(?" + test + "): kelnprobedir: refused: a symbolic link owned by another user (uid " +
                                  std::to_string(nobody->pw_uid) + ")\n")
            << row.title;
        victim_untouched(scratch, row.marked);
    }
}

// A tree far deeper than a small call stack allows for recursion is built,
// walked and removed. It is made on a memory file system: removing
// thousands of nested directories on a disk takes many seconds.
TEST(DeepTree, BuiltWalkedAndRemovedWithASmallStack)
{
    MemoryDir where;
    if (where.path().empty())
        GTEST_SKIP() << "no writable tmpfs at /dev/shm";
    ScratchDir scratch;
    RunOptions options;
    options.cwd = where.path();
    auto run = [&](std::vector<std::string> args) {
        // sh -c gets the program as $0 and the test's arguments as $@. It lowers the stack limit
        // to 256 KB, then execs kelnprobe so the limit applies to it.
        args.insert(args.begin(), {"-c", "ulimit -s 256 && exec \"$0\" \"$@\"", program_path("kelnprobe")});
        return run_program(scratch, "/bin/sh", args, options);
    };
    RunResult made = run({"mktree", "-l", "3000", "-d", "1", "-f", "0", "D"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    // With one directory and no files per level, 3000 levels give 3000 directories in a single
    // chain.
    EXPECT_EQ(made.out, "mktree: Make dirs and files test on D\n\tcreated 3000 dirs, 0 files, on 3000 levels\n\tmktree ok.\n");
    RunResult walked = run({"stattree", "-c", "2", "D"});
    EXPECT_EQ(walked.exit_code, 0) << walked.err;
    EXPECT_EQ(walked.out, "stattree: Stat tree test on D\n\t12002 stats; 6000 dirs, 0 files on 3000 levels\n\tstattree ok.\n");
    RunResult removed = run({"rmtree", "D"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    // rmtree counts D itself and its marker: 3001 directories and 1 file.
    EXPECT_EQ(removed.out, "rmtree: Remove dirs and files test on D\n\t3001 dirs, 1 files removed\n\trmtree ok.\n");
}

// Six lines of one stat record, each behind two tabs.
std::string stat_lines(const std::string &mode)
{
    // mode is inserted as a pattern; the remaining fields accept any digits, with the times in
    // hex.
    return "\t\tst_mode    = " + mode + "\n\t\tst_nlink   = [0-9]+\n\t\tst_size    = [0-9]+\n"
           "\t\tst_atime   = [0-9a-f]+\n\t\tst_mtime   = [0-9a-f]+\n\t\tst_ctime   = [0-9a-f]+\n";
}

TEST(Getwd, PrintsBothRecordsEvenWhenSilent)
{
    ScratchDir scratch;
    // Mode 0750 shows up as st_mode 40750, the directory type bit followed by the permissions.
    chmod(scratch.path().c_str(), 0750);
    RunResult result = probe(scratch, {"getwd", "-s", "-c", "3"});
    EXPECT_EQ(result.exit_code, 0);
    // Even with -s and three passes, the output is exactly two records, with no banner and no
    // closing line.
    EXPECT_TRUE(std::regex_match(result.out, std::regex(stat_lines("40750") + stat_lines("40750")))) << result.out;
    EXPECT_EQ(result.err, "");
}

TEST(Getwd, PassesInANamedDirectory)
{
    ScratchDir scratch;
    mkdir((scratch / "sub").c_str(), 0755);
    RunResult result = probe(scratch, {"getwd", "sub"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(std::regex_match(result.out, std::regex("getwd: Getwd/stat test \\(lookup across mount point\\) on sub\n" +
                                                        stat_lines("40755") + stat_lines("40755") + "\tgetwd ok\\.\n")))
        << result.out;

    RunResult missing = probe(scratch, {"getwd", "nosuch"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, std::string("(?getwd): chdir nosuch failed") + NO_FILE);
}

TEST(Stat, PrintsTheRecord)
{
    ScratchDir scratch;
    write_file(scratch / "f", "12345");
    chmod((scratch / "f").c_str(), 0640);
    RunResult result = probe(scratch, {"stat", "f"});
    EXPECT_EQ(result.exit_code, 0);
    // A 5-byte regular file with mode 0640: st_mode 100640, one link and size 5.
    EXPECT_TRUE(std::regex_match(result.out, std::regex("stat: Lstat an object on f\n\tStat info:\n"
                                                        "\t\tst_mode    = 100640\n\t\tst_nlink   = 1\n"
                                                        "\t\tst_size    = 5\n\t\tst_atime   = [0-9a-f]+\n"
                                                        "\t\tst_mtime   = [0-9a-f]+\n\t\tst_ctime   = [0-9a-f]+\n"
                                                        "\tstat ok\\.\n")))
        << result.out;
}

// The stat walk is the program's one exported function.
TEST(Exports, StattreeOnly)
{
    ScratchDir scratch;
    RunResult result = run_program(scratch, "/usr/bin/nm", {"-D", "--defined-only", program_file("kelnprobe")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Weak copies of the C++ library's templates that the linker exports
    // beside it (namespace std) are the library's, not the program's; so is
    // the leak checker's hook of a sanitizer build.
    std::regex function_line("[0-9a-f]+ ([TW]) (\\S+)");
    // Matches names mangled inside namespace std, with or without N and K.
    std::regex library_copy("_ZN?K?St.*");
    std::vector<std::string> functions;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), function_line), end; it != end; ++it)
        if (((*it)[1] == "T" || !std::regex_match((*it)[2].str(), library_copy)) && (*it)[2] != "__lsan_is_turned_off")
            functions.push_back((*it)[2]);
    EXPECT_EQ(functions, std::vector<std::string>{"stattree"});
}

} // namespace
