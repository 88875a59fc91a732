// Every test's report line under -t, exactly: its count and its rate over a
// loop that the fault library's clock makes last exactly 1.500 seconds
// (0.050 for the one too short to rate).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>

#include "cli.h"
#include "expected_text.h"
#include "fsfault_env.h"
#include "host.h"

namespace {

using Prepare = std::function<void(const ScratchDir &)>;

RunResult probe(const ScratchDir &scratch, const std::vector<std::string> &args, const std::string &faults)
{
    RunOptions options;
    options.env = fsfault_env(faults);
    return run_program(scratch, program_path("kelnprobe"), args, options);
}

// A tree of 6 directories and 9 files below kelnprobedir, 2 levels deep.
void tree(const ScratchDir &s) { ASSERT_EQ(probe(s, {"mktree", "-s", "-l", "2", "-d", "2", "-f", "3"}, "").exit_code, 0); }

void marked_dir(const ScratchDir &s)
{
    mkdir((s / "d").c_str(), 0777);
    write_file(s / "d/ismtest.dir", "");
    mkdir((s / "d/sub").c_str(), 0777);
}

struct Row {
    const char *title;
    Prepare prepare;
    std::vector<std::string> args;
    std::string faults; // besides the clock
    std::string report; // what the run prints after its banner, before its "ok" line
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.title; }

const std::string T = " in 1.500 secs ";

const Row rows[] = {
    {"null", nullptr, {"null", "-c", "7"}, "", "\t7 fs calls" + T + "(4/sec)\n"},
    {"mktree", nullptr, {"mktree", "-l", "2", "-d", "2", "-f", "3"}, "",
     "\tcreated 6 dirs, 9 files, on 2 levels" + T + "(10/sec)\n"},
    // Each walk: the root, then every file once and every directory twice.
    {"stattree", tree, {"stattree", "-c", "2"}, "", "\t44 stats; 12 dirs, 18 files on 2 levels" + T + "(29/sec)\n"},
    // The test directory and its marker count too.
    {"rmtree", tree, {"rmtree"}, "", "\t7 dirs, 10 files removed" + T + "(11/sec)\n"},
    {"getwd", marked_dir, {"getwd", "-c", "3", "d"}, "", "%S%S\t6 fs calls" + T + "(4/sec)\n"},
    {"setattr", nullptr, {"setattr", "-c", "2", "-f", "3"}, "", "\t24 fs calls" + T + "(16/sec)\n"},
    // Bytes written and read back, 2 x 10000 x 3.
    {"rdwr", marked_dir, {"rdwr", "-c", "3", "-b", "10000", "d"}, "",
     "\twrote/read/verified 9 Kbytes 3 times" + T + "(40000/sec)\n"},
    // Pass 0 reads ., .., the marker and 3 files; pass 1 one file fewer.
    {"readdir", nullptr, {"readdir", "-c", "2", "-f", "3"}, "", "\t11 entries read/verified" + T + "(7/sec)\n"},
    {"creat", nullptr, {"creat", "-c", "2"}, "", "\t38 fs calls" + T + "(25/sec)\n"},
    {"stat", marked_dir, {"stat", "-c", "3", "d"}, "", "\tStat info:\n%S\t3 fs calls" + T + "(2/sec)\n"},
    {"open_unlink", nullptr, {"open-unlink", "-c", "3"}, "junk", "\t48 fs calls" + T + "(32/sec)\n"},
    {"open_rename", nullptr, {"open-rename", "-c", "2"}, "junk", "\t40 fs calls" + T + "(26/sec)\n"},
    {"open_chmod", nullptr, {"open-chmod", "-c", "2"}, "", "\t18 fs calls" + T + "(12/sec)\n"},
    {"neg_seek", nullptr, {"neg-seek", "-c", "2"}, "",
     "\t30 expected seek failures\n\t0 expected read failures\n\t70 fs calls" + T + "(46/sec)\n"},
    // Three comparisons a file, each printing both records; the pass pauses 2 s.
    {"rexist", nullptr, {"rexist", "-f", "2"}, "", "%S%S%S%S%S%S%S%S%S%S%S%S\t20 fs calls" + T + "(13/sec)\n"},
    {"creat_rm_load", marked_dir, {"creat-rm-load", "-c", "3", "d"}, "",
     "\t3 create/link/remove 'cr@'" + T + "(10/sec)\n"},
    {"xcreat_load", marked_dir, {"xcreat-load", "-c", "3", "d"}, "",
     "\t3 xcreat/xcreat(fails)/unlink 'kel_xcr@'" + T + "(8/sec)\n"},
    {"rename_load", marked_dir, {"rename-load", "-c", "3", "d"}, "", "\t6 fs calls" + T + "(4/sec)\n"},
    {"mkdir_load", marked_dir, {"mkdir-load", "-c", "3", "d"}, "", "\t3 mkdir/rmdir 'kel_mkdirload@'" + T + "(4/sec)\n"},
    {"rename2", marked_dir, {"rename2", "-c", "3", "d", "sub"}, "", "\t6 fs calls" + T + "(4/sec)\n"},
    // Bytes written and read back, 2 x 8192 x 2.
    {"mmap", nullptr, {"mmap", "-c", "2", "-b", "8192"}, "", "\twrote/mmap verified 8 Kbytes 2 times" + T + "(21845/sec)\n"},
    {"mmapwrite", nullptr, {"mmapwrite", "-c", "2", "-b", "8192"}, "",
     "\twrote/mmap wrote/read verified 8 Kbytes 2 times" + T + "(21845/sec)\n"},
    {"mmaprewrite", nullptr, {"mmaprewrite", "-c", "2", "-b", "8192"}, "",
     "\twrote/mmap/wrote/mmap verified 8 Kbytes 2 times" + T + "(21845/sec)\n"},
    {"rwhilem_priv", nullptr, {"rwhilem_priv", "-c", "2", "-b", "8192"}, "",
     "\trwhilem verified results of reading into region which has bee mmaped from the same file\n"},
    {"rwhilem_shar", nullptr, {"rwhilem_shar", "-c", "2", "-b", "8192"}, "",
     "\trwhilem verified results of reading into region which has bee mmaped from the same file\n"},
    {"fddup", marked_dir, {"fddup", "-c", "2", "d"}, "", "\t0 fs calls" + T + "(0/sec)\n"},
};

class ReportLines : public testing::TestWithParam<Row> {};

TEST_P(ReportLines, CountAndRateExactly)
{
    const Row &r = GetParam();
    ScratchDir scratch;
    if (r.prepare)
        r.prepare(scratch);
    std::vector<std::string> args = r.args;
    args.insert(args.begin() + 1, "-t");
    std::string faults = "clock=1500" + (r.faults.empty() ? "" : "," + r.faults);
    RunResult result = probe(scratch, args, faults);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // The banner is checked by the tests of each group; here the lines after
    // it (fddup and rename2 print none).
    std::string name = r.args[0];
    size_t start = name == "fddup" || name == "rename2" ? 0 : result.out.find('\n') + 1;
    EXPECT_THAT(result.out.substr(start), IsExpectedText(r.report + "\t" + name + " ok.\n"));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ReportLines, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.title); });

// A loop shorter than a tenth of a second is not rated.
TEST(ReportLines, TooShortToRate)
{
    ScratchDir scratch;
    RunResult result = probe(scratch, {"null", "-t", "-c", "3"}, "clock=50");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "null: Null timing loop\n\t3 fs calls in 0.050 secs (test too short)\n\tnull ok.\n");
}

// The control probes on a scratch host with the VOBs proj (one pool map) and
// doc and the view dev, made by kelnhost: the report line ends what each prints.
struct ControlRow {
    const char *title;
    std::vector<std::string> args; // "@" stands for the view root, "%" for the scratch directory
    std::string report;
};

void PrintTo(const ControlRow &r, std::ostream *os) { *os << r.title; }

const ControlRow control_rows[] = {
    {"xstat", {"xstat", "-c", "2", "@/dev/proj/f"}, "\t6 fs calls" + T + "(4/sec)\n"},
    {"getview", {"getview", "-c", "2", "@/dev/proj"}, "\t8 fs calls" + T + "(5/sec)\n"},
    {"getmisc", {"getmisc", "-c", "2"}, "\t8 fs calls" + T + "(5/sec)\n"},
    {"getvob", {"getvob", "-c", "2", "@/dev/doc"}, "\t8 fs calls" + T + "(5/sec)\n"},
    {"getvoblist", {"getvoblist", "-c", "2"}, "\t8 fs calls" + T + "(5/sec)\n"},
    {"getrcsid", {"getrcsid", "-c", "2"}, "\t14 fs calls" + T + "(9/sec)\n"},
    {"getsccsid", {"getsccsid", "-c", "2"}, "\t14 fs calls" + T + "(9/sec)\n"},
    {"pooldata", {"pooldata", "-c", "3", "@/dev/proj"}, "\t12 fs calls" + T + "(8/sec)\n"},
    {"mktag", {"mktag", "T", "%/host/view-storage/dev.vws"}, "\t4 fs calls" + T + "(2/sec)\n"},
    {"setview", {"setview", "dev"}, "\t4 fs calls" + T + "(2/sec)\n"},
    {"rmtag", {"rmtag", "dev"}, "\t3 fs calls" + T + "(2/sec)\n"},
};

class ControlReportLines : public testing::TestWithParam<ControlRow> {};

TEST_P(ControlReportLines, CountAndRateExactly)
{
    const ControlRow &r = GetParam();
    ScratchDir scratch;
    setenv("KELN_HOST", (scratch / "host").c_str(), 1);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"mkvob", "proj", "doc"}, {"mkview", "dev"}, {"poolmap", "proj", "p/*", "/srv/p"}})
        ASSERT_EQ(run_program(scratch, program_path("kelnhost"), args).exit_code, 0);
    std::string root = scratch / "host/viewroot";
    write_file(root + "/dev/proj/f", "hello");
    std::vector<std::string> args = r.args;
    args.insert(args.begin() + 1, "-t");
    for (std::string &arg : args)
        if (arg[0] == '@')
            arg = root + arg.substr(1);
        else if (arg[0] == '%')
            arg = scratch.path() + arg.substr(1);
    RunResult result = probe(scratch, args, "clock=1500");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    std::string end = r.report + "\t" + r.args[0] + " ok.\n";
    EXPECT_TRUE(result.out.ends_with(end)) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Control, ControlReportLines, testing::ValuesIn(control_rows),
                         [](const testing::TestParamInfo<ControlRow> &info) { return std::string(info.param.title); });

} // namespace
