// What dosrelay hands the command besides its output pipe: the signal
// dispositions it starts with, and dosrelay's own standard streams when one
// of them is closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

} // namespace
