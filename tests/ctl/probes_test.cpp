// The object, VOB and view probes as a user runs them on a scratch host:
// exact outputs, the driver faults they must survive, and their refusals.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "host.h"

namespace {

// Runs the kelnprobe program inside the scratch directory with the given arguments; by default no
// extra environment or timeout is passed, so the probe sees whatever KELN_HOST the fixture
// exported.
RunResult probe(const ScratchDir &scratch, const std::vector<std::string> &args, const RunOptions &options = {})
{
    return run_program(scratch, program_path("kelnprobe"), args, options);
}

// Builds run options whose only change is KELN_HOST_FAULTS, the name of the driver fault the host
// under test should act out; every other option keeps its default.
RunOptions with_faults(const std::string &faults)
{
    RunOptions options;
    options.env = {{"KELN_HOST_FAULTS", faults}};
    return options;
}

// A host with two VOBs and the view "dev" (server 10.1.2.3:371), made by kelnhost.
class ScratchHost : public testing::Test {
protected:
    ScratchDir scratch;
    std::string root, auto_root, storage;

    // KELN_HOST is set in this test process so that the kelnhost and kelnprobe children inherit
    // it; the host then gets the VOBs proj and doc and the view dev, whose server address later
    // appears in every address report.
    void SetUp() override
    {
        setenv("KELN_HOST", (scratch / "host").c_str(), 1);
        root = scratch / "host/viewroot";
        auto_root = scratch / "host/autoviewroot";
        storage = scratch / "host/view-storage/dev.vws";
        kelnhost({"mkvob", "proj", "doc"});
        kelnhost({"mkview", "--addr", "10.1.2.3:371", "dev"});
    }

    // A failing kelnhost call is recorded as a non-fatal failure with its stderr, and its stdout
    // is still returned, so a broken setup shows up in the first mismatched expectation as well.
    std::string kelnhost(const std::vector<std::string> &args)
    {
        RunResult result = run_program(scratch, program_path("kelnhost"), args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.out;
    }

    // Field `field` of the lsvob line of `vob`.
    std::string vob_field(const std::string &vob, int field)
    {
        // Each lsvob line is split on whitespace and its first word is compared with `vob`; for
        // example vob_field("/proj", 3) is the fourth word of the /proj line, f.at throws if that
        // line is shorter, and no matching line gives "".
        for (const std::string &line : lines_of(kelnhost({"lsvob"}))) {
            std::istringstream words(line);
            std::vector<std::string> f;
            for (std::string w; words >> w;)
                f.push_back(w);
            if (!f.empty() && f[0] == vob)
                return f.at(field);
        }
        return "";
    }

    // Success means exit code 0 with stdout and stderr matching exactly; err defaults to "", so
    // any stray diagnostic fails the check.
    void expect_ok(const RunResult &result, const std::string &out, const std::string &err = "")
    {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(result.err, err);
    }

    // Only the exit code 1 and the exact stderr are checked; stdout is printed on failure but
    // never compared.
    void expect_fatal(const RunResult &result, const std::string &err)
    {
        EXPECT_EQ(result.exit_code, 1) << result.out;
        EXPECT_EQ(result.err, err);
    }
};

// This machine's name, asked of the system here and not of the host stand-in.
std::string machine_name()
{
    // The buffer starts zeroed and gethostname is given one byte less than its size, so the last
    // byte stays a terminator even if the name is cut short; a failed call or an empty name gives
    // "localhost".
    char name[256] = "";
    return gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "localhost";
}

std::string view_block(const std::string &storage, const std::string &uuid)
{
    // The expected VIEW info block uses the storage path twice, once as Spath and once after the
    // machine name in Host:pname.
    return "\tVIEW info:\n\t\tSpath      = " + storage + "\n\t\tHost:pname = " + machine_name() + ":" + storage +
           "\n\t\tUID        = " + uuid + "\n\t\tAddr       = 10.1.2.3:371\n";
}

// Making, finding and removing a tag, under either view root: a tag made
// under a root is found there.
class TagLifecycle : public ScratchHost, public testing::WithParamInterface<const char *> {};

TEST_P(TagLifecycle, MakeFindRemove)
{
    // The parameter is handed to -r unchanged; "1" means the tag should appear under the auto view
    // root and "0" under the plain view root.
    const std::string kind = GetParam();
    const std::string tag_root = kind == "1" ? auto_root : root;
    // The view's UUID is taken as the 36 characters starting at offset 9 of the first lsview line.
    std::string uuid = lines_of(kelnhost({"lsview"})).at(0).substr(9, 36);

    // A non-silent mktag prints the view block, its own message and the address; run again with -s
    // on an existing tag it still succeeds and prints only the address line.
    expect_ok(probe(scratch, {"mktag", "-r", kind, "T", storage}),
              view_block(storage, uuid) + "mktag: Make viewtag on T\n\t\tGet Addr   = a010203(371)\n\tmktag ok.\n");
    EXPECT_TRUE(path_exists(tag_root + "/T/proj"));
    expect_ok(probe(scratch, {"mktag", "-s", "-r", kind, "T", storage}), "\t\tGet Addr   = a010203(371)\n");

    // The view is looked up through a path inside the tag directory, and the reply must name the
    // tag T rather than the view dev it was made from.
    expect_ok(probe(scratch, {"getview", tag_root + "/T/proj"}),
              "getview: KEL get viewinfo/addr ioctl on " + tag_root + "/T/proj\n\tVIEW info:\n\t\tView name  = T\n"
              "\t\tHost:pname = " + machine_name() + ":" + storage + "\n\t\tSpath      = " + storage +
              "\n\t\tUuid       = " + uuid + "\n\t\tAddr       = 10.1.2.3:371\n\tgetview ok.\n");
    expect_ok(probe(scratch, {"setview", "-r", kind, "T"}),
              "setview: Set view info on T\n\t\tGet Addr   = a010203(371)\n\tsetview ok.\n");

    // After a removal the tag directory is gone, so a second rmtag of the same tag is a fatal view
    // error.
    expect_ok(probe(scratch, {"rmtag", "-r", kind, "T"}), "rmtag: Remove viewtag on T\n\trmtag ok.\n");
    EXPECT_FALSE(path_exists(tag_root + "/T"));
    expect_fatal(probe(scratch, {"rmtag", "-r", kind, "T"}), "(?rmtag): rmviewtag 'T' failed: TBS view error\n");
}

// The generated test names are root0 and root1, one for each -r value.
INSTANTIATE_TEST_SUITE_P(, TagLifecycle, testing::Values("0", "1"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string("root") + info.param;
                         });

TEST_F(ScratchHost, RemoveAllIsTheOneCaseSensitiveWord)
{
    for (const char *tag : {"All", "x", "y"})
        ASSERT_EQ(probe(scratch, {"mktag", "-s", tag, storage}).exit_code, 0);
    // Only the exact word "All" is treated as a plain tag name here: just that tag goes and x is
    // left in place.
    expect_ok(probe(scratch, {"rmtag", "-s", "All"}), "");
    EXPECT_FALSE(path_exists(root + "/All"));
    EXPECT_TRUE(path_exists(root + "/x"));
    // The lowercase "all" instead removes every tag, dev included, while still reporting itself as
    // a single removal.
    expect_ok(probe(scratch, {"rmtag", "all"}), "rmtag: Remove viewtag on all\n\trmtag ok.\n");
    for (const char *tag : {"dev", "x", "y"})
        EXPECT_FALSE(path_exists(root + "/" + tag)) << tag;
}

// The driver's refusal is fatal whatever its sign.
TEST_F(ScratchHost, MakeTagRefusals)
{
    // The second view has no --addr; tagging it as dev fails because the tag dev already exists.
    kelnhost({"mkview", "other"});
    expect_fatal(probe(scratch, {"mktag", "-s", "dev", scratch / "host/view-storage/other.vws"}),
                 "(?mktag): ioctl mkviewtag failed: TBS Unix: File exists\n");
    // The fault makes the driver refuse with a negative status; the probe still exits 1 and leaves
    // no tag directory behind.
    expect_fatal(probe(scratch, {"mktag", "-s", "T", storage}, with_faults("mkviewtag-negative")),
                 "(?mktag): ioctl mkviewtag failed: Permission denied\n");
    EXPECT_FALSE(path_exists(root + "/T"));
    // A storage path that does not exist fails while the view config is being read, before any tag
    // request.
    expect_fatal(probe(scratch, {"mktag", "-s", "T", scratch / "nowhere"}),
                 "(?mktag): unable to read view config: TBS Unix: No such file or directory\n");
}

// The address report for each address family of the view server.
TEST_F(ScratchHost, AddressReportByFamily)
{
    struct Case {
        const char *addr;
        const char *out, *err;
    } cases[] = {
        {"[2001:db8::1]:8080", "\t\tGet Addr   = ipv6 starts 20010db8(8080)\n", ""},
        {"family:99", "", "fin_mkview: Unknown error 10046\n"},
    };
    int n = 0;
    // The tags v0 and v1 get one view each; the unknown family writes its error to stderr yet the
    // run still exits 0, and stdout is empty.
    for (const Case &each : cases) {
        std::string tag = "v" + std::to_string(n++);
        kelnhost({"mkview", "--addr", each.addr, tag});
        expect_ok(probe(scratch, {"setview", "-s", tag}), each.out, each.err);
    }
}

TEST_F(ScratchHost, XStatOfAFileInAVob)
{
    write_file(root + "/dev/proj/f", "hello");
    struct stat st;
    // The file's own stat values are what the probe's mode, owner, size and node id lines are
    // checked against.
    ASSERT_EQ(stat((root + "/dev/proj/f").c_str(), &st), 0);
    RunResult result = probe(scratch, {"xstat", root + "/dev/proj/f"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines = lines_of(result.out);
    // Only selected lines of the 21-line report are compared; the rest depend on the run.
    ASSERT_EQ(lines.size(), 21u) << result.out;
    EXPECT_EQ(lines[1], "\tpname:     " + root + "/dev/proj/f");
    EXPECT_EQ(lines[2], "\tvob oid:   " + vob_field("/proj", 3));
    EXPECT_EQ(lines[3], "\tview_uuid: " + lines_of(kelnhost({"lsview"})).at(0).substr(9, 36));
    EXPECT_EQ(lines[4], "\txmode:     0x0 ");
    EXPECT_EQ(lines[7], "\tmtype:     8 (Version)");
    EXPECT_EQ(lines[9], "\ttype:    1\t(Reg)");
    char expected[128];
    snprintf(expected, sizeof expected, "\tmode:    0%o", (unsigned)st.st_mode);
    EXPECT_EQ(lines[10], expected);
    // Size 5 is the length of "hello"; the owner IDs appear in S-1-22-1- and S-1-22-2- form.
    snprintf(expected, sizeof expected, "\tUID: S-1-22-1-%u\tGID: S-1-22-2-%u\tsize:    5", (unsigned)st.st_uid,
             (unsigned)st.st_gid);
    EXPECT_EQ(lines[13], expected);
    // The node id is the low 32 bits of the inode, printed in hex and as a signed decimal.
    snprintf(expected, sizeof expected, "\tnodeid:  0x%x (%d)", (uint32_t)st.st_ino, (int32_t)st.st_ino);
    EXPECT_EQ(lines[14], expected);
    // The prefix "\tvfh:     " is 10 characters, so 15 characters cover it plus the first 5
    // characters of the VOB's second lsvob field.
    EXPECT_EQ(lines[19].substr(0, 15), "\tvfh:     " + vob_field("/proj", 2).substr(0, 5));
    EXPECT_EQ(lines[20], "\txstat ok.");
}

// A driver that moves the VStat address in every run: three counted errors,
// then the records from the probe's own buffer, then the failure.
TEST_F(ScratchHost, XStatSurvivesATrashedPointer)
{
    write_file(root + "/dev/proj/f", "x");
    // Three runs under the fault give exit 1 and four stderr lines: one trashed-pointer line per
    // run, then the overall failure.
    RunResult result = probe(scratch, {"xstat", "-c", "3", root + "/dev/proj/f"}, with_faults("trash-vstat"));
    EXPECT_EQ(result.exit_code, 1);
    std::vector<std::string> errors = lines_of(result.err);
    ASSERT_EQ(errors.size(), 4u) << result.err;
    const std::regex trashed("\\(\\?xstat\\): xstat ioctl trashed vstat ptr \\([0-9a-f]+ to [0-9a-f]+\\)");
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(std::regex_match(errors[i], trashed)) << errors[i];
    // Matching the first and third lines means the same pair of addresses was reported each time,
    // so each run handed over the same buffer.
    EXPECT_EQ(errors[0], errors[2]);   // the same address handed over every time
    EXPECT_EQ(errors[3], "(?xstat): xstat failed!");
    // The record fields are still printed from the probe's own buffer, but the success line is
    // not.
    EXPECT_NE(result.out.find("\tmtype:     8 (Version)\n\tvob event: "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("xstat ok."), std::string::npos);
}

TEST_F(ScratchHost, TheThreeVobQueriesFindTheSameVob)
{
    // All three lookups must print the same block for doc; its Oid is lsvob field 3 and its Uuid
    // is field 2.
    std::string info = "\tVOB info:\n\t\tMnt path   = /doc\n\t\tHost:pname = " + machine_name() + ":" +
                       scratch / "host/vob-storage/doc.vbs" + "\n\t\tSpath      = " +
                       scratch / "host/vob-storage/doc.vbs" + "\n\t\tOid        = " + vob_field("/doc", 3) +
                       "\n\t\tUuid       = " + vob_field("/doc", 2) + "\n";
    expect_ok(probe(scratch, {"getvob", root + "/dev/doc"}), info + "\tgetvob ok.\n");
    // Even with -c 2 the block and the success line appear only once.
    expect_ok(probe(scratch, {"getvobuuid", "-c", "2", vob_field("/doc", 2)}), info + "\tgetvobuuid ok.\n");
    expect_ok(probe(scratch, {"getvoboid", vob_field("/doc", 3)}), info + "\tgetvoboid ok.\n");
    // Passing the UUID where an OID is expected, or the other way round, finds no VOB.
    expect_fatal(probe(scratch, {"getvoboid", vob_field("/doc", 2)}),
                 "(?getvoboid): get vobinfo_oid '" + vob_field("/doc", 2) + "' failed: TBS unk vob\n");
    expect_fatal(probe(scratch, {"getvobuuid", vob_field("/doc", 3)}),
                 "(?getvobuuid): get vobinfo '" + vob_field("/doc", 3) + "' failed: TBS unk vob\n");
}

TEST_F(ScratchHost, VobListAndItsFaultyDrivers)
{
    RunResult list = probe(scratch, {"getvoblist", "-c", "2"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    std::vector<std::string> lines = lines_of(list.out);
    // Each VOB takes six lines, there are two VOBs and two runs, plus one success line: 4*6+1 =
    // 25, with the mount path lines at 1, 7 and 13.
    ASSERT_EQ(lines.size(), 4u * 6 + 1) << list.out;   // the listing once per run
    EXPECT_EQ(lines[1], "\t\tMnt path   = /proj");
    EXPECT_EQ(lines[7], "\t\tMnt path   = /doc");
    EXPECT_EQ(lines[13], "\t\tMnt path   = /proj");

    RunOptions stuck = with_faults("cursor-stuck");
    // The timeout bounds a probe that might loop on the cursor; the run must end by itself with
    // the cursor error.
    stuck.timeout_seconds = 10;
    RunResult result = probe(scratch, {"getvoblist", "-s"}, stuck);
    EXPECT_FALSE(result.timed_out);
    expect_fatal(result, "(?getvoblist): get vobinfo for next vob did not advance the cursor\n");
    // Any other status from the list request ends the run with the driver's error text.
    expect_fatal(probe(scratch, {"getvoblist", "-s"}, with_faults("list-status-other")),
                 "(?getvoblist): get vobinfo for next vob failed: TBS vob error\n");
}

TEST(EmptyHost, VobListPrintsNothingAndSucceeds)
{
    ScratchDir scratch;
    // With no VOBs made the listing is empty, and only the success line is printed.
    RunResult result = probe(scratch, {"getvoblist"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "\tgetvoblist ok.\n");
}

// The revision ID tests pass against a sound driver, also run twice, and
// stop at the step a faulty one gets wrong.
TEST_F(ScratchHost, RevisionIds)
{
    // Two runs print the header and the ID once; in silent mode the SCCS request prints nothing at
    // all.
    expect_ok(probe(scratch, {"getrcsid", "-c", "2"}),
              "getrcsid: Fetch RCS revision ID string\n$Id: kelnfs.c,v 7.1.2 2026/01/05 kelnfs $\n\tgetrcsid ok.\n");
    expect_ok(probe(scratch, {"getsccsid", "-s"}), "");
    // Each fault stops the run at the step it breaks, with that step's own message.
    expect_fatal(probe(scratch, {"getrcsid", "-s"}, with_faults("write-zero-capacity")),
                 "(?getrcsid): getid strbuf zero maxlen trashed buffer\n");
    expect_fatal(probe(scratch, {"getsccsid", "-s"}, with_faults("short-capacity-ok")),
                 "(?getsccsid): getid strbuf short maxlen did not return TBS_ST_EINVAL\n");

    // A driver that fills the whole buffer leaves no terminator: the buffer's
    // 1024 bytes are printed and nothing beyond them.
    RunResult full = probe(scratch, {"getrcsid", "-c", "2"}, with_faults("unterminated-id"));
    ASSERT_EQ(full.exit_code, 0) << full.err;
    std::vector<std::string> lines = lines_of(full.out);
    // The three lines are the header, the 1024-byte ID and the success line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].size(), 1024u);
    EXPECT_EQ(lines[1].substr(0, 5), "$Id: ");
}

TEST_F(ScratchHost, PoolMaps)
{
    RunResult none = probe(scratch, {"pooldata", root + "/dev/proj"});
    // With no maps the count goes to stdout and the notice to stderr, yet the run exits 0.
    expect_ok(none, "Map count:    0\n\tpooldata ok.\n", "No poolmaps to print out.\n");

    kelnhost({"poolmap", "proj", "p/*", "/srv/p"});
    kelnhost({"poolmap", "proj", "q/*", "/srv/q"});
    const std::string maps = "Patterns:     p/*\nReplacements: /srv/p\nPatterns:     q/*\nReplacements: /srv/q\n";
    // Three runs print the two maps only once.
    expect_ok(probe(scratch, {"pooldata", "-c", "3", root + "/dev/proj"}), "Map count:    2\n" + maps + "\tpooldata ok.\n");
    // The count grew between the two requests: only the maps that fitted.
    expect_ok(probe(scratch, {"pooldata", root + "/dev/proj"}, with_faults("poolmaps-grow")),
              "Map count:    3\n" + maps + "\tpooldata ok.\n");
    // The view directory itself is not inside a VOB, so the VOB lookup fails.
    expect_fatal(probe(scratch, {"pooldata", root + "/dev"}),
                 "(?pooldata): get vobinfo '" + root + "/dev' failed: TBS unk vob\n");
}

// The interpreter that setprocview starts works in the view just set; its
// pathname may hold blanks.
TEST_F(ScratchHost, SetProcessViewRunsTheInterpreterInIt)
{
    ASSERT_EQ(probe(scratch, {"mktag", "-s", "T", storage}).exit_code, 0);
    // The blank in the script's name is what checks that the interpreter path is not split.
    std::string script = scratch / "my shell";
    std::string shown = scratch / "shown";
    // Each time the script runs it appends one getprocview report to `shown`, so the file records
    // how many times it was run and which view it saw.
    write_file(script, "#!/bin/sh\n" + program_path("kelnprobe") + " getprocview >> '" + shown + "'\n");
    chmod(script.c_str(), 0755);
    RunOptions options;
    // COMSPEC names the interpreter that setprocview starts.
    options.env = {{"COMSPEC", script}};
    expect_ok(probe(scratch, {"setprocview", "-c", "2", "T"}, options),
              "setprocview: Set current process view on T\n\tSetting current process view to 'T'\n"
              "\tsetprocview ok.\n");
    std::string once = "getprocview: Get current process view info\n\tVIEW info:\n\t\tView name  = T\n"
                       "\t\tHost:pname = " + machine_name() + ":" + storage + "\n\t\tSpath      = " + storage +
                       "\n\t\tUuid       = " + lines_of(kelnhost({"lsview"})).at(0).substr(9, 36) +
                       "\n\tgetprocview ok.\n";
    // Two runs started the interpreter twice, so the report appears twice even though setprocview
    // printed its messages once.
    EXPECT_EQ(read_file(shown), once + once);

    expect_fatal(probe(scratch, {"setprocview", "nosuch"}, options),
                 "(?setprocview): ioctl setprocview failed: TBS view error\n");
    expect_fatal(probe(scratch, {"setview", "-s", "nosuch"}),
                 "(?setview): set proc view 'nosuch' failed: TBS view error\n");
    // Run outside any process view, getprocview has no view to report and fails.
    expect_fatal(probe(scratch, {"getprocview"}), "(?getprocview): get procviewinfo failed: TBS view error\n");
}

TEST_F(ScratchHost, MiscPrintsItsTwoLinesEvenWhenSilent)
{
    // These two lines are printed even with -s.
    expect_ok(probe(scratch, {"getmisc", "-s"}), "\tViewdir    = " + root + "\n\tHM suffix  = @@\n");
}

// Every missing or malformed operand stops before the view root is opened
// (a host that cannot be used would refuse the open) and before any library call.
TEST(Operands, RefusedBeforeAnyCall)
{
    ScratchDir scratch;
    // KELN_HOST names an empty regular file and every call is set to fail, so any case that
    // reached the host or the driver would give an error other than the expected one.
    write_file(scratch / "not-a-host", "");
    // This tag is long enough to be refused as too long by both mktag and setview.
    std::string long_tag(1020, 't');
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"xstat"}, "(?xstat): pathname required\n"},
        {{"getvob"}, "(?getvob): pathname required\n"},
        {{"getvobuuid"}, "(?getvobuuid): vob uuid required\n"},
        {{"getvoboid"}, "(?getvoboid): vob family oid required\n"},
        {{"pooldata"}, "(?pooldata): pathname required\n"},
        {{"getview"}, "(?getview): pathname required\n"},
        {{"setprocview"}, "(?setprocview): tagname required\n"},
        {{"mktag"}, "(?mktag): tagname required\n"},
        {{"mktag", "T"}, "(?mktag): view storage pathname required\n"},
        {{"rmtag"}, "(?rmtag): tagname required\n"},
        {{"setview"}, "(?setview): pathname required\n"},
        {{"getvobuuid", "not-a-uuid"}, "(?getvobuuid): error in uuid not-a-uuid: TBS Unix: Invalid argument\n"},
        {{"getvoboid", "1234"}, "(?getvoboid): error in oid 1234: TBS Unix: Invalid argument\n"},
        {{"mktag", long_tag, "/x"}, "(?mktag): tagname too long\n"},
        {{"setview", long_tag}, "(?setview): tagname too long\n"},
        {{"mktag", "-r", "2", "T", "/x"}, "(?mktag): -r: invalid argument\n"},
    };
    RunOptions options;
    options.env = {{"KELN_HOST", scratch / "not-a-host"}, {"KELN_HOST_FAULTS", "call-fail"}};
    // Every refusal must exit 1 with nothing on stdout and exactly its own message on stderr.
    for (const Case &each : cases) {
        RunResult result = probe(scratch, each.args, options);
        EXPECT_EQ(result.exit_code, 1) << each.err;
        EXPECT_EQ(result.out, "") << each.err;
        EXPECT_EQ(result.err, each.err);
    }
}

} // namespace
