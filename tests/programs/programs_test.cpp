// Rules that every program keeps alike: output that cannot be written is a
// failure, COMSPEC set to nothing is COMSPEC unset, and a command interpreter
// that starts the program again cannot nest without end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli.h"
#include "expected_text.h"

namespace {

class Programs : public ::testing::Test {
protected:
    ScratchDir scratch;
    std::string view = scratch / "host/viewroot/dev";

    void SetUp() override
    {
        ASSERT_EQ(run_program(scratch, program_path("kelnhost"), {"mkview", "dev"}).exit_code, 0);
    }
    // A shell line run in the view, with the programs found along PATH.
    RunResult shell(const std::string &line, const std::vector<std::pair<std::string, std::string>> &env = {},
                    const std::string &input = "")
    {
        RunOptions options;
        options.cwd = view;
        options.env = {{"PATH", std::filesystem::path(program_path("tracerun")).parent_path().string() +
                                    ":/usr/bin:/bin"}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.input = input;
        options.timeout_seconds = 60;
        return run_program(scratch, "/bin/sh", {"-c", line}, options);
    }
    std::string script(const std::string &name, const std::string &body)
    {
        const std::string path = scratch / name;
        write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
};

struct FullOutput {
    const char *title;
    std::string line;   // run with its standard output on /dev/full
    int exit_code;
    std::string err;
};

const std::string FULL = ": standard output: No space left on device\n";

const FullOutput full_outputs[] = {
    {"tracerun_version", "tracerun -Version", 1, "tracerun" + FULL},
    {"tracerun_verall", "tracerun -VerAll", 1, "tracerun" + FULL},
    // The command's own failure to write is its business, and its status stays.
    {"tracerun_command_status_kept", "tracerun -c 'echo hi 2>/dev/null; exit 4'", 4, ""},
    {"credkeeper_dump", "credkeeper -d", 1, "credkeeper" + FULL},
    {"kelnprobe_getaudit", "kelnprobe getaudit", 1, "kelnprobe" + FULL},
    {"kelnprobe_getcache", "kelnprobe getcache", 1, "kelnprobe" + FULL},
    {"kelnprobe_list", "kelnprobe -n", 1, "kelnprobe" + FULL},
    {"dosrelay", "dosrelay echo hi", 1, "dosrelay" + FULL},
    {"dosrelay_keeps_a_failure", "dosrelay 'echo hi; exit 3'", 3, "dosrelay" + FULL},
};

void PrintTo(const FullOutput &c, std::ostream *os) { *os << c.title; }

class ProgramsFullOutput : public Programs, public testing::WithParamInterface<FullOutput> {};

// Output that a full device refused is said, and a run that would have ended
// with 0 ends with 1 (a failure of the program's own).
TEST_P(ProgramsFullOutput, IsAFailureThatIsSaid)
{
    const FullOutput &c = GetParam();
    RunResult result = shell(c.line + " >/dev/full");
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(, ProgramsFullOutput, testing::ValuesIn(full_outputs),
                         [](const testing::TestParamInfo<FullOutput> &info) { return std::string(info.param.title); });

// COMSPEC set to the empty text is no interpreter: every program starts /bin/sh.
TEST_F(Programs, EmptyComspecIsUnset)
{
    const std::vector<std::pair<std::string, std::string>> empty = {{"COMSPEC", ""}};
    RunResult relay = shell("dosrelay 'echo $0'", empty);
    EXPECT_EQ(relay.exit_code, 0) << relay.err;
    EXPECT_EQ(relay.out, "/bin/sh\n");
    RunResult traced = shell("tracerun -c 'echo $0'", empty);
    EXPECT_EQ(traced.exit_code, 0) << traced.err;
    EXPECT_EQ(traced.out, "/bin/sh\n");
    for (const std::string probe : {"setprocview -s dev", "setaudit -s 1 2 3"}) {
        RunResult result = shell("kelnprobe " + probe, empty, "echo interpreter ran\n");
        EXPECT_EQ(result.exit_code, 0) << probe << ": " << result.err;
        EXPECT_EQ(result.out, "interpreter ran\n") << probe;
        EXPECT_EQ(result.err, "") << probe;
    }
}

struct Nesting {
    const char *title;
    std::string line;      // started by the interpreter script, which stands in COMSPEC
    std::string message;   // the last lines on standard error, INTERPRETER standing for the script
};

const Nesting nestings[] = {
    {"tracerun", "tracerun -c true",
     "tracerun: Error: Recursive invocation of tracerun; set TRACERUN_SHELL environment variable\n"
     "tracerun: 16 runs of a shell nest already: the shell \"INTERPRETER\" runs tracerun again.\n"},
    {"setaudit", "kelnprobe setaudit -s 1 2 3",
     "(?setaudit): 16 runs of a command interpreter nest already: \"INTERPRETER\" runs kelnprobe again\n"},
    {"setprocview", "kelnprobe setprocview -s dev",
     "(?setprocview): 16 runs of a command interpreter nest already: \"INTERPRETER\" runs kelnprobe again\n"},
    {"dosrelay", "dosrelay true",
     "dosrelay: Error: 16 runs of a command interpreter nest already: \"INTERPRETER\" runs dosrelay again.\n"},
};

void PrintTo(const Nesting &c, std::ostream *os) { *os << c.title; }

class ProgramsNesting : public Programs, public testing::WithParamInterface<Nesting> {};

// An interpreter that starts the same program again stops 16 runs deep with
// words that say so. The script counts its runs and gives up by itself at 40,
// so that a program without the bound cannot fork for ever here.
TEST_P(ProgramsNesting, StopsSixteenDeep)
{
    const Nesting &c = GetParam();
    const std::string runs = scratch / "runs";
    const std::string interpreter =
        script("interpreter", "echo run >>'" + runs + "'\n[ $(wc -l <'" + runs + "') -ge 40 ] && exit 9\nexec " +
                                  c.line + " 2>>'" + scratch.path() + "/err'\n");
    RunResult result = shell(c.line, {{"COMSPEC", interpreter}});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(read_file(runs), repeat("run\n", 16));
    std::string message = c.message;
    message.replace(message.find("INTERPRETER"), 11, interpreter);
    const std::string err = read_file(scratch / "err");
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), message.size())), message) << err;
}

INSTANTIATE_TEST_SUITE_P(, ProgramsNesting, testing::ValuesIn(nestings),
                         [](const testing::TestParamInfo<Nesting> &info) { return std::string(info.param.title); });

} // namespace
