// What dosrelay hands the command besides its output pipe: the signal
// dispositions it starts with; and dosrelay's own standard streams: closed,
// or an output of each kind that the relay writes onto.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

#include "cli.h"

namespace {

class DosrelayStreams : public ::testing::Test {
protected:
    ScratchDir scratch;
    std::string tmpdir = scratch / "tmp";

    void SetUp() override { mkdir(tmpdir.c_str(), 0700); }
    // A shell line run with "$D" naming dosrelay; its exit code goes to the file rc.
    RunResult shell(const std::string &line)
    {
        RunOptions options;
        options.env = {{"TMPDIR", tmpdir}, {"D", program_path("dosrelay")}};
        options.timeout_seconds = 20;
        return run_program(scratch, "/bin/sh", {"-c", line + "; echo $? >rc"}, options);
    }
    std::string rc() { return read_file(scratch / "rc"); }
};

// dosrelay ignores SIGINT and SIGQUIT while it waits; the command starts
// with neither ignored nor blocked.
TEST_F(DosrelayStreams, CommandStartsWithDefaultInterruptAndQuit)
{
    RunOptions options;
    options.env = {{"TMPDIR", tmpdir}};
    RunResult result = run_program(scratch, program_path("dosrelay"),
                                   {"sed -n 's/^Sig\\(Ign\\|Blk\\):\t/\\1 /p' /proc/self/status"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::istringstream lines(result.out);
    std::string kind;
    std::string mask;
    int seen = 0;
    const unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
    while (lines >> kind >> mask) {
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & both, 0ull) << kind << " " << mask;
        seen++;
    }
    EXPECT_EQ(seen, 2) << result.out;
}

// Without standard input the command has none either (no pipe end in its place).
TEST_F(DosrelayStreams, StandardInputClosed)
{
    RunResult result = shell("\"$D\" '[ -e /proc/$$/fd/0 ] && echo stdin open || echo stdin closed; exit 4' <&-");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "stdin closed\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(rc(), "4\n");
}

// Output that cannot go anywhere breaks the command's pipe instead of
// leaving it blocked once the pipe is full; dosrelay says that its output
// was lost and ends with the command's code.
TEST_F(DosrelayStreams, StandardOutputClosed)
{
    RunResult result = shell("\"$D\" 'head -c 3000000 /dev/zero; exit 3' >&-");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, "dosrelay: standard output: Bad file descriptor\n");
    EXPECT_EQ(rc(), "3\n");
}

// Without standard error everything is still relayed to standard output,
// and a failure to start the command still gives exit code 1.
TEST_F(DosrelayStreams, StandardErrorClosed)
{
    RunResult result = shell("\"$D\" 'echo out; echo err >&2; exit 2' 2>&-");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "out\nerr\n");
    EXPECT_EQ(rc(), "2\n");

    result = shell("COMSPEC=/no/such/shell \"$D\" true 2>&-");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(rc(), "1\n");
}

// Everything the command writes arrives, and dosrelay ends with its exit
// code, whatever dosrelay's standard output is: a pipe, a plain file, a file
// opened for appending, a terminal or /dev/null. A file opened for appending
// takes no splice (nor, on older kernels, does a terminal): the relay then reads
// and writes.
TEST_F(DosrelayStreams, RelaysOntoEveryKindOfOutput)
{
    std::string lines;
    for (int i = 0; i < 20000; i++)
        lines += "line " + std::to_string(i) + "\n";
    const std::string source = scratch / "lines", target = scratch / "out";
    write_file(source, lines);
    std::string command = "cat '" + source + "'; exit 5", tmp = "TMPDIR=" + tmpdir, path = "PATH=/usr/bin:/bin";
    const std::string program = program_path("dosrelay");
    char *const argv[] = {const_cast<char *>("dosrelay"), command.data(), nullptr};
    char *const envp[] = {tmp.data(), path.data(), nullptr};

    enum Kind { PIPE, FILE, APPENDED_FILE, TERMINAL, DEV_NULL };
    const struct { const char *title; Kind kind; } outputs[] = {
        {"pipe", PIPE}, {"file", FILE}, {"file opened for appending", APPENDED_FILE},
        {"terminal", TERMINAL}, {"/dev/null", DEV_NULL},
    };
    for (const auto &output : outputs) {
        SCOPED_TRACE(output.title);
        int out = -1, reader = -1;   // dosrelay's standard output, and where the test reads it
        std::string before;          // what the file held
        if (output.kind == PIPE) {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            reader = ends[0];
            out = ends[1];
        } else if (output.kind == FILE) {
            out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else if (output.kind == APPENDED_FILE) {
            before = "kept\n";
            write_file(target, before);
            out = open(target.c_str(), O_WRONLY | O_APPEND);
        } else if (output.kind == TERMINAL) {
            reader = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(reader, 0);
            ASSERT_EQ(grantpt(reader) | unlockpt(reader), 0);
            out = open(ptsname(reader), O_RDWR | O_NOCTTY);
            struct termios raw;   // bytes as they are: no "\r" added to a line end
            ASSERT_EQ(tcgetattr(out, &raw), 0);
            cfmakeraw(&raw);
            ASSERT_EQ(tcsetattr(out, TCSANOW, &raw), 0);
        } else {
            out = open("/dev/null", O_WRONLY);
        }
        ASSERT_GE(out, 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out, STDOUT_FILENO);
            execve(program.c_str(), argv, envp);
            _exit(127);
        }
        close(out);
        std::string relayed;
        if (reader >= 0) {   // until every writer is gone (a terminal then says EIO)
            char buffer[65536];
            for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno != EINTR)
                    break;
                relayed.append(buffer, n > 0 ? n : 0);
            }
            close(reader);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (output.kind == FILE || output.kind == APPENDED_FILE)
            relayed = read_file(target);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
        if (output.kind != DEV_NULL) {
            EXPECT_EQ(relayed.size(), before.size() + lines.size());
            EXPECT_TRUE(relayed == before + lines);
        }
    }
}

} // namespace
