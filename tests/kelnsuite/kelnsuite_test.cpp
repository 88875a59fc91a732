// kelnsuite as a user meets it: its command line, the matrix and the TSV
// lines over real directories, a broken file system's failure, and a run
// that leaves nothing behind, also when it is interrupted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <functional>
#include <regex>

#include "cli.h"
#include "fstest.h"

namespace {

// The file-system tests of kelnprobe, in the order of its catalogue.
const std::vector<std::string> TESTS = {
    "mktree",        "stattree",    "rmtree",      "getwd",       "setattr",    "rdwr",      "readdir",
    "seekdir",       "link",        "symlink",     "creat",       "statfs",     "stat",      "open-unlink",
    "open-rename",   "open-chmod",  "neg-seek",    "rexist",      "creat-rm-load", "xcreat-load", "rename-load",
    "mkdir-load",    "xdev",        "access",      "rename2",     "mmap",       "mmapwrite", "rwhilem_priv",
    "rwhilem_shar",  "mmaprewrite", "fddup",
};

// A text as a regular expression that matches it alone.
std::string literal(const std::string &text)
{
    std::string pattern;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c))
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// open-unlink and open-rename look for the hidden file that the versioned
// file system keeps for an open file unlinked or replaced; no other file
// system keeps one.
std::string no_junk_file(const std::string &test)
{
    return literal("(?" + test + "): can't find junk file for 'keln_ou") + "[a-z0-9]{6}' \\([0-9a-f]{16}\\)";
}
const std::string XDEV_ALONE =
    literal("(?xdev): cross-file-system half not run: no second directory named (xdev [testdir [otherdir]])");

RunResult suite(const ScratchDir &scratch, const std::vector<std::string> &args, const RunOptions &options = {},
                const std::string &program = program_path("kelnsuite"))
{
    return run_program(scratch, program, args, options);
}

// A copy of kelnsuite beside a kelnprobe that runs under the fault library
// with `faults`, in scratch/bin.
std::string suite_with_faults(const ScratchDir &s, const std::string &faults)
{
    mkdir((s / "bin").c_str(), 0755);
    write_file(s / "bin/kelnsuite", read_file(program_path("kelnsuite")));
    write_file(s / "bin/kelnprobe", "#!/bin/sh\nexport LD_PRELOAD='" FSFAULT_LIBRARY "' KELN_FSFAULT='" + faults +
                                        "' ASAN_OPTIONS=verify_asan_link_order=0\nexec '" +
                                        program_path("kelnprobe") + "' \"$@\"\n");
    chmod((s / "bin/kelnsuite").c_str(), 0755);
    chmod((s / "bin/kelnprobe").c_str(), 0755);
    return s / "bin/kelnsuite";
}

struct UsageCase {
    const char *title;
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;
    std::string err;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.title; }

const char TRY[] = "Try 'kelnsuite --help' for more information.\n";

const UsageCase usage_cases[] = {
    {"no_directory", {}, 2, "", std::string("kelnsuite: no directory given\n") + TRY},
    {"count_zero", {"-c", "0", "."}, 2, "", std::string("kelnsuite: invalid count '0' (a whole number from 1)\n") + TRY},
    {"count_with_text", {"--count=3x", "."}, 2, "",
     std::string("kelnsuite: invalid count '3x' (a whole number from 1)\n") + TRY},
    {"count_too_large", {"-c", "2147483648", "."}, 2, "",
     std::string("kelnsuite: invalid count '2147483648' (a whole number from 1)\n") + TRY},
    {"count_without_value", {"-c"}, 2, "", std::string("kelnsuite: option '-c' needs a value\n") + TRY},
    {"unknown_long_option", {"--bogus", "."}, 2, "", std::string("kelnsuite: unknown option '--bogus'\n") + TRY},
    {"unknown_short_option", {"-x", "."}, 2, "", std::string("kelnsuite: unknown option '-x'\n") + TRY},
    {"unknown_option_inside_a_cluster", {"-zq", "."}, 2, "", std::string("kelnsuite: unknown option '-z'\n") + TRY},
    {"long_count_without_value", {".", "--count"}, 2, "", std::string("kelnsuite: option '--count' needs a value\n") + TRY},
    {"flag_with_a_value", {"--tsv=1", "."}, 2, "", std::string("kelnsuite: option '--tsv' takes no value\n") + TRY},
    {"missing_directory", {"nosuch"}, 2, "", "kelnsuite: nosuch: No such file or directory\n"},
    {"file_for_a_directory", {"file"}, 2, "", "kelnsuite: file: Not a directory\n"},
    {"help", {"--help"}, 0, "Usage: kelnsuite [OPTION]... DIR...\n", ""},
    {"help_before_an_error", {"-h", "--bogus"}, 0, "Usage: kelnsuite [OPTION]... DIR...\n", ""},
    {"version", {"--version"}, 0, "kelnsuite (keln client programs) ", ""},
};

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, SaysWhatIsWrong)
{
    const UsageCase &c = GetParam();
    ScratchDir scratch;
    write_file(scratch / "file", "");
    RunResult result = suite(scratch, c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out.substr(0, c.out_start.size()), c.out_start);
    EXPECT_EQ(result.out.empty(), c.out_start.empty());
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"file"});
}

INSTANTIATE_TEST_SUITE_P(Kelnsuite, Usage, testing::ValuesIn(usage_cases),
                         [](const testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.title); });

// A directory where no directory can be made: refused before any test runs.
TEST(Kelnsuite, DirectoryWithoutRoom)
{
    ScratchDir scratch;
    if (mkdir("/proc/kelnsuite-test", 0700) == 0 || errno == EEXIST)
        GTEST_SKIP() << "a directory can be made in /proc here";
    std::string reason = strerror(errno);
    RunResult result = suite(scratch, {"/proc"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelnsuite: /proc: cannot make a test directory there: " + reason + "\n");
}

TEST(Kelnsuite, NeedsKelnprobeBesideIt)
{
    ScratchDir scratch;
    mkdir((scratch / "bin").c_str(), 0755);
    write_file(scratch / "bin/kelnsuite", read_file(program_path("kelnsuite")));
    chmod((scratch / "bin/kelnsuite").c_str(), 0755);
    RunResult result = suite(scratch, {"."}, {}, scratch / "bin/kelnsuite");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelnsuite: " + scratch.path() +
                              "/bin/kelnprobe: No such file or directory (kelnprobe belongs beside kelnsuite)\n");
}

// One directory with a blank, a newline and a backslash in its name, on a
// file system whose telldir cookies lead elsewhere: the matrix, every other
// test passing, the failures' first error lines, and nothing left behind.
// The suite never follows KELTESTDIR or TESTBINDIR to a directory of the
// user's, nor touches its own current directory.
TEST(Kelnsuite, MatrixOfOneDirectory)
{
    MemoryDir memory;
    ScratchDir scratch;
    std::string base = memory.path().empty() ? scratch.path() : memory.path();
    std::string dir = base + "/we ird\n\\dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/keep", "precious");
    mkdir((scratch / "elsewhere").c_str(), 0755);
    write_file(scratch / "elsewhere/ismtest.dir", "");
    write_file(scratch / "elsewhere/keep", "precious");
    RunOptions options;
    options.env = {{"KELTESTDIR", scratch / "elsewhere"}, {"TESTBINDIR", "1"}};
    options.cwd = scratch / "elsewhere";
    RunResult result = suite(scratch, {dir}, options, suite_with_faults(scratch, "seekdir-skips"));

    std::string shown = literal(base + "/we ird\\n\\\\dir");
    std::string expected = "test           " + shown + "\n";
    std::vector<std::string> notes;
    for (const std::string &test : TESTS) {
        std::string note, cell = "pass";
        if (test == "seekdir")
            note = literal("(?seekdir): seekdir to the cookie of ") + "'[^']+' gave '[^']+'";
        else if (test == "open-unlink" || test == "open-rename")
            note = no_junk_file(test);
        else if (test == "xdev")
            note = XDEV_ALONE;
        if (!note.empty()) {
            notes.push_back(test + " on " + shown + ": " + note);
            cell = (test == "xdev" ? "n/a \\[" : "FAIL \\[") + std::to_string(notes.size()) + "\\]";
        }
        expected += test + std::string(15 - test.size(), ' ') + cell + "\n";
    }
    for (size_t n = 0; n < notes.size(); n++)
        expected += "\\[" + std::to_string(n + 1) + "\\] " + notes[n] + "\n";
    expected += "27 passed, 3 failed\n";
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(std::regex_match(result.out, std::regex(expected))) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"keep"});
    EXPECT_EQ(entries(scratch / "elsewhere"), (std::vector<std::string>{"ismtest.dir", "keep"}));
}

// Two directories, as TSV lines: on two file systems xdev runs whole in both.
TEST(Kelnsuite, TsvOverTwoDirectories)
{
    MemoryDir memory;
    if (memory.path().empty())
        GTEST_SKIP() << "no writable tmpfs at /dev/shm";
    ScratchDir scratch;
    std::string disk = scratch / "dir\tone";
    mkdir(disk.c_str(), 0755);
    struct stat a, b;
    ASSERT_EQ(stat(disk.c_str(), &a), 0);
    ASSERT_EQ(stat(memory.path().c_str(), &b), 0);
    bool two_file_systems = a.st_dev != b.st_dev;
    RunResult result = suite(scratch, {"--tsv", "-c", "2", disk, memory.path()});

    std::string expected;
    for (const std::string &test : TESTS) {
        for (const std::string &shown : {scratch / "dir\\tone", memory.path()}) {
            std::string line = literal(test + "\t" + shown + "\t");
            if (test == "open-unlink" || test == "open-rename")
                line += "FAIL\t" + no_junk_file(test);
            else if (test == "xdev" && !two_file_systems)
                line += "n/a\t" + XDEV_ALONE;
            else
                line += "pass\t";
            expected += line + "\n";
        }
    }
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(std::regex_match(result.out, std::regex(expected))) << result.out;
    EXPECT_EQ(result.err, two_file_systems ? "58 passed, 4 failed\n" : "56 passed, 4 failed\n");
    EXPECT_EQ(entries(disk), std::vector<std::string>{});
    EXPECT_EQ(entries(memory.path()), std::vector<std::string>{});
}

// Starts kelnsuite on `dir` with standard error on `error_fd` (else
// /dev/null); its process id.
pid_t start_suite(const std::string &dir, int error_fd = -1)
{
    pid_t pid = fork_child();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(error_fd >= 0 ? error_fd : null, 2);
        std::string program = program_path("kelnsuite");
        execl(program.c_str(), program.c_str(), dir.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

// Waits at most `seconds` for `condition`; false when it never held.
bool wait_until(const std::function<bool()> &condition, int seconds)
{
    for (int tenths = 0; tenths < seconds * 10; tenths++) {
        if (condition())
            return true;
        struct timespec pause = {0, 100000000L};
        nanosleep(&pause, nullptr);
    }
    return condition();
}

// The status of the kelnsuite `pid`, killed when it does not end in time.
int wait_for_end(pid_t pid)
{
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "kelnsuite did not end";
    }
    return status;
}

// A stop signal in the middle of a test: the test directory goes, and the
// program ends as the signal ends it.
TEST(Kelnsuite, InterruptedLeavesNothingBehind)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        ScratchDir scratch;
        std::string dir = scratch / "d";
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/keep", "");
        pid_t pid = start_suite(dir);
        // Well into the run: a later test's directory is there.
        bool running = wait_until(
            [&] {
                for (const std::string &name : entries(dir))
                    if (name.rfind("kelnsuite-", 0) == 0 && path_exists(dir + "/" + name + "/kelnprobedir"))
                        return true;
                return false;
            },
            30);
        EXPECT_TRUE(running) << strsignal(signal_number);
        kill(pid, signal_number);
        int status = wait_for_end(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << strsignal(signal_number);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"keep"}) << strsignal(signal_number);
    }
}

// On a terminal, standard error shows which test runs on which directory.
TEST(Kelnsuite, ProgressOnATerminal)
{
    ScratchDir scratch;
    int master = -1, terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    pid_t pid = start_suite(scratch.path(), terminal);
    close(terminal);
    std::string shown, wanted = "\r\033[K[2/31] stattree on " + scratch.path();
    wait_until(
        [&] {
            struct pollfd ready = {master, POLLIN, 0};
            char buffer[4096];
            ssize_t got;
            while (poll(&ready, 1, 0) > 0 && (got = read(master, buffer, sizeof buffer)) > 0)
                shown.append(buffer, (size_t)got);
            return shown.find(wanted) != std::string::npos;
        },
        30);
    kill(pid, SIGTERM);
    wait_for_end(pid);
    close(master);
    EXPECT_NE(shown.find("\r\033[K[1/31] mktree on " + scratch.path()), std::string::npos) << shown;
    EXPECT_NE(shown.find(wanted), std::string::npos) << shown;
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{});
}

} // namespace
