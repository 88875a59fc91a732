// dosrelay as a user meets it: messages, exit codes, what is relayed, signals,
// and that no pipe or private directory is left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "cli.h"

namespace {

const char NO_PARAMETERS[] =
    "dosrelay: Error: No parameters specified.  You must specify the command\nand arguments to be executed.\n";

// Runs in a scratch directory whose TMPDIR is a directory of its own, empty
// before the run and checked to be empty after it.
class Dosrelay : public ::testing::Test {
protected:
    ScratchDir scratch;
    std::string tmpdir = scratch / "tmp";

    void SetUp() override { mkdir(tmpdir.c_str(), 0700); }
    void TearDown() override
    {
        EXPECT_TRUE(std::filesystem::is_empty(tmpdir)) << "left behind in TMPDIR";
    }
    RunResult run(const std::vector<std::string> &args, RunOptions options = {})
    {
        options.env.push_back({"TMPDIR", tmpdir});
        return run_program(scratch, program_path("dosrelay"), args, options);
    }
    // A shell line run with "$D" naming dosrelay.
    RunResult shell(const std::string &line)
    {
        RunOptions options;
        options.env = {{"TMPDIR", tmpdir}, {"D", program_path("dosrelay")}};
        options.timeout_seconds = 20;
        return run_program(scratch, "/bin/sh", {"-c", line}, options);
    }
};

struct Case {
    const char *title;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

const std::string LONG_WORD(5000, 'x');

const Case cases[] = {
    {"no_parameters", {}, {}, "", 1, "", NO_PARAMETERS},
    {"exit_code", {"exit", "3"}, {}, "", 3, "", ""},
    {"output_and_error_relayed_in_order", {"echo out; echo err >&2; echo out2"}, {}, "", 0, "out\nerr\nout2\n", ""},
    {"words_joined_with_single_blanks", {"printf", "'%s|'", "a", "b  c"}, {}, "", 0, "a|b|c|", ""},
    {"long_command_line_not_cut", {"echo", LONG_WORD, "end"}, {}, "", 0, LONG_WORD + " end\n", ""},
    {"standard_input_inherited", {"tr a-z A-Z"}, {}, "relay me\n", 0, "RELAY ME\n", ""},
    {"signal_gives_128_plus_it", {"echo before; kill -TERM $$"}, {}, "", 143, "before\n", ""},
    {"comspec_is_the_interpreter", {"hello", "world"}, {{"COMSPEC", "/bin/echo"}}, "", 0, "-c hello world\n", ""},
    {"comspec_missing_program", {"echo", "hi"}, {{"COMSPEC", "/no/such/shell"}}, "", 1, "",
     "dosrelay: Error: Couldn't start sub-process.\nError 2 - No such file or directory\n"},
    {"comspec_found_on_path", {"echo $0"}, {{"COMSPEC", "sh"}}, "", 0, "sh\n", ""},
    {"pipe_cannot_be_made", {"true"}, {{"TMPDIR", "/no/such/dir"}}, "", 1, "",
     "dosrelay: Error: An error occurred while creating the named pipe.\nError 2 - No such file or directory\n"},
    {"command_in_a_session_of_its_own", {"[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own session"},
     {}, "", 0, "own session\n", ""},
    {"pipe_for_the_owner_alone", {"stat -L -c '%a %F' /proc/$$/fd/1 /proc/$$/fd/2"}, {}, "", 0,
     "600 fifo\n600 fifo\n", ""},
};

class DosrelayCase : public Dosrelay, public ::testing::WithParamInterface<Case> {};

TEST_P(DosrelayCase, Runs)
{
    const Case &c = GetParam();
    RunOptions options;
    options.input = c.input;
    options.env = c.env;
    // TMPDIR given by the case replaces the scratch one, which stays empty.
    options.env.insert(options.env.begin(), {"TMPDIR", tmpdir});
    RunResult result = run_program(scratch, program_path("dosrelay"), c.args, options);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, DosrelayCase, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.title); });

// Bytes without a short period, so that a lost, repeated or moved block shows.
std::string pattern(size_t size)
{
    std::string data(size, '\0');
    uint32_t state = 12345;
    for (char &byte : data) {
        state = state * 1103515245u + 12345u;
        byte = (char)(state >> 16);
    }
    return data;
}

TEST_F(Dosrelay, FiftyMegabytesArriveWhenTheCommandExitsRightAfterWriting)
{
    std::string data = pattern(50 << 20);
    write_file(scratch / "big", data);
    RunResult result = run({"cat big; exit 4"});
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.out.size(), data.size());
    EXPECT_TRUE(result.out == data) << "relayed bytes differ";
    EXPECT_EQ(result.err, "");
}

// A process that the command leaves behind holding the output is waited
// for, as a shell pipe waits for it: what it writes still arrives, and the
// exit code is the command's. One that lets the output go is not waited for.
TEST_F(Dosrelay, BackgroundProcessHoldingTheOutputIsWaitedFor)
{
    RunResult held = run({"(sleep 0.3; echo late) & echo early; exit 3"});
    EXPECT_EQ(held.exit_code, 3);
    EXPECT_EQ(held.out, "early\nlate\n");

    // The detached process lives until the test makes the file stop (at most
    // a minute), then says it has gone: the test ends it without a signal.
    RunOptions options;
    options.timeout_seconds = 20;
    RunResult detached = run({"setsid sh -c 'i=0; while [ ! -e stop ] && [ $i -lt 600 ]; do sleep 0.1; "
                              "i=$((i+1)); done; touch stopped' >/dev/null 2>&1 & echo detached"},
                             options);
    EXPECT_FALSE(detached.timed_out);
    EXPECT_EQ(detached.exit_code, 0);
    EXPECT_EQ(detached.out, "detached\n");
    write_file(scratch / "stop", "");
    EXPECT_TRUE(wait_for_path(scratch / "stopped"));
}

// Started with SIGCHLD ignored, as some daemons leave it, dosrelay still
// gets the command's real status.
TEST_F(Dosrelay, IgnoredChildSignalKeepsTheExitCode)
{
    // bash passes an ignored SIGCHLD on to what it runs; dash does not.
    RunOptions options;
    options.env = {{"TMPDIR", tmpdir}, {"D", program_path("dosrelay")}};
    RunResult failed = run_program(scratch, "/bin/bash", {"-c", "trap '' CHLD; exec \"$D\" 'exit 5'"}, options);
    EXPECT_EQ(failed.exit_code, 5);
    RunResult killed = run_program(scratch, "/bin/bash", {"-c", "trap '' CHLD; exec \"$D\" 'kill -9 $$'"}, options);
    EXPECT_EQ(killed.exit_code, 137);
}

// The command words are the command, whatever they begin with: a dash or a
// plus is no option of the interpreter.
TEST_F(Dosrelay, WordsBeginningWithADashOrPlusAreTheCommand)
{
    for (const std::string name : {"-hello", "+hello"}) {
        write_file(scratch / name, "#!/bin/sh\necho \"hello $*\"\n");
        chmod((scratch / name).c_str(), 0755);
        RunOptions options;
        options.env = {{"PATH", scratch.path() + ":/usr/bin:/bin"}};
        RunResult result = run({name, "-c", "world"}, options);
        EXPECT_EQ(result.exit_code, 0) << name;
        EXPECT_EQ(result.out, "hello -c world\n") << name;
        EXPECT_EQ(result.err, "") << name;
    }
}

// A non-blocking standard output that a slow reader empties loses nothing:
// dosrelay waits until it can take more.
TEST_F(Dosrelay, NonBlockingOutputLosesNothing)
{
    const size_t size = 3 << 20;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
    const std::string command = "head -c " + std::to_string(size) + " /dev/zero; exit 6";
    const std::string program = program_path("dosrelay");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        execl(program.c_str(), "dosrelay", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    size_t received = 0;
    char buffer[4096];
    struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);   // let the pipe fill
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;)
        received += n > 0 ? n : 0;
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(received, size);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << status;
}

// When nobody reads dosrelay's output any more, the command meets a broken
// pipe and dosrelay ends with the command's exit code instead of dying
// itself; whoever read the output has gone, and no words are spent on it.
// Only a command that ends well after its output was lost makes it 1.
TEST_F(Dosrelay, ReaderGoneEndsTheCommand)
{
    RunResult killed = shell("{ \"$D\" yes; echo $? >rc; } | head -1");
    ASSERT_FALSE(killed.timed_out);
    EXPECT_EQ(killed.out, "y\n");
    EXPECT_EQ(killed.err, "");
    EXPECT_EQ(read_file(scratch / "rc"), "141\n");

    for (const char *status : {"5", "0"}) {
        RunResult ignoring =
            shell(std::string("{ \"$D\" 'trap \"\" PIPE; yes 2>/dev/null; exit ") + status + "'; echo $? >rc; } | head -1");
        ASSERT_FALSE(ignoring.timed_out);
        EXPECT_EQ(ignoring.out, "y\n");
        EXPECT_EQ(ignoring.err, "");
        EXPECT_EQ(read_file(scratch / "rc"), *status == '0' ? "1\n" : "5\n");
    }
}

// SIGINT and SIGQUIT sent to the dosrelay this test started, while the
// command runs, end neither.
TEST_F(Dosrelay, InterruptAndQuitDoNotEndIt)
{
    const std::string started = scratch / "started", go = scratch / "go";
    RunOptions options;
    options.env = {{"TMPDIR", tmpdir}};
    StartedProgram relay = start_program(scratch, program_path("dosrelay"),
                                         {"touch started; i=0; while [ ! -e go ] && [ $i -lt 1000 ]; do sleep 0.01; "
                                          "i=$((i+1)); done; echo still here; exit 7"},
                                         options);
    bool running = wait_for_path(started);
    if (running) {
        kill(relay.pid, SIGINT);
        kill(relay.pid, SIGQUIT);
    }
    write_file(go, "");
    RunResult result = finish_program(relay);
    EXPECT_TRUE(running) << "the command never started";
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, "still here\n");
    EXPECT_EQ(result.err, "");
}

// Each command reports the pipe its output goes to and its parent's pid, and
// waits until the other one has started, so that both run at once.
TEST_F(Dosrelay, TwoAtOnceUseTheirOwnPipes)
{
    const char *report = "readlink /proc/$$/fd/1; echo $PPID; touch %s; i=0; "
                         "while [ ! -e %s ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done";
    char first[256], second[256];
    snprintf(first, sizeof first, report, "a", "b");
    snprintf(second, sizeof second, report, "b", "a");
    RunResult result = shell(std::string("\"$D\" '") + first + "' >out1 & \"$D\" '" + second + "' >out2 & wait");
    ASSERT_FALSE(result.timed_out);

    std::regex form(tmpdir + "/dosrelay-[A-Za-z0-9]{6}/dosrelaypipe-([0-9]+) \\(deleted\\)\n([0-9]+)\n");
    std::smatch one, two;
    std::string out1 = read_file(scratch / "out1"), out2 = read_file(scratch / "out2");
    ASSERT_TRUE(std::regex_match(out1, one, form)) << out1;
    ASSERT_TRUE(std::regex_match(out2, two, form)) << out2;
    EXPECT_EQ(one[1], one[2]) << "pipe named after the dosrelay process";
    EXPECT_EQ(two[1], two[2]);
    EXPECT_NE(one[1], two[1]);
}

} // namespace
