// The invalidation, audit, attribute, cache and unmount-all probes, run as a
// user runs them on a scratch host, and what the host journals afterwards.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli.h"
#include "keln.h"
#include "probe.h"
#include "tbs.h"

namespace {

const std::string ZERO_OID = "00000000-0000-0000-0000-000000000000";
const std::string SOME_OID = "0123abcd-0000-1111-2222-333344445555";

// Empty fields between separators are kept, and a trailing empty field is dropped: "a,,b," splits
// into "a", "" and "b", and "" gives no parts.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    if (start < text.size())
        parts.push_back(text.substr(start));
    return parts;
}

// The result has the form "(?test): message\n". A nonzero status adds ": " and its text before the
// newline.
std::string error_line(const std::string &test, const std::string &message, int status = 0)
{
    return "(?" + test + "): " + message + (status ? std::string(": ") + probe_status_text(status) : "") + "\n";
}

// A host with the VOB proj and the view dev, and a file in the VOB.
class Probes : public testing::Test {
protected:
    ScratchDir scratch;
    std::string view, file, vob_oid;

    void SetUp() override
    {
        ASSERT_EQ(host({"mkvob", "proj"}).exit_code, 0);
        ASSERT_EQ(host({"mkview", "dev"}).exit_code, 0);
        view = scratch / "host/viewroot/dev";
        file = view + "/proj/f";
        write_file(file, "contents\n");
        // The VOB's OID is the fourth tab-separated field of the first line lsvob prints.
        vob_oid = split(split(host({"lsvob"}).out, '\n')[0], '\t')[3];
    }

    // Both helpers start the program as a separate process in the scratch directory, so each run
    // starts with fresh process state.
    RunResult host(const std::vector<std::string> &args) { return run_program(scratch, program_path("kelnhost"), args); }

    RunResult probe(const std::vector<std::string> &args, const RunOptions &options = {})
    {
        return run_program(scratch, program_path("kelnprobe"), args, options);
    }

    // Each event of a journal, its fields after the pid.
    std::vector<std::vector<std::string>> journal(const std::string &name)
    {
        RunResult result = host({"journal", name});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::vector<std::vector<std::string>> events;
        for (const std::string &line : split(result.out, '\n')) {
            std::vector<std::string> fields = split(line, '\t');
            // The first field is dropped, so index 0 of each event is its kind, such as
            // "invalidate" or "revalidate".
            fields.erase(fields.begin());
            events.push_back(fields);
        }
        return events;
    }
};

// ---- refusals -------------------------------------------------------------------

struct Refusal {
    const char *title;
    std::vector<std::string> args;   // VIEW, FILE and VOBOID stand for the fixture's
    std::string err;
    // A zero status means the expected message has no status suffix. A nonzero status is appended
    // by StopWithTheirMessage.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> env = {};
};

// LONG_VIEW is 1100 bytes, past the 1023-byte limit the invoid refusal names.
const std::string LONG_VIEW(1100, 'v');

const Refusal refusals[] = {
    {"inval_without_pathname", {"inval-obj"}, error_line("inval-obj", "pathname required")},
    // The lookup runs before the name is asked for: a failing driver stops it first.
    {"inval_nc_lookup_before_name", {"inval-nc", "FILE"}, error_line("inval-nc", "xstat ioctl failed"), EIO,
     {{"KELN_HOST_FAULTS", "call-fail"}}},
    {"inval_nc_without_name", {"inval-nc", "FILE"}, error_line("inval-nc", "name to invalidate required")},
    {"invoid_without_view", {"invoid-vw"}, error_line("invoid-vw", "view pathname required")},
    {"invoid_without_vob_oid", {"invoid-vfs", "VIEW"}, error_line("invoid-vfs", "vob oid required")},
    {"invoid_obj_without_obj_oid", {"invoid-obj", "VIEW", "VOBOID"}, error_line("invoid-obj", "obj oid required")},
    {"invoid_nc_without_name", {"invoid-nc", "VIEW", "VOBOID", "VOBOID"},
     error_line("invoid-nc", "name to invalidate required")},
    // A text that is not an OID is never sent; the host is not even looked at.
    {"invoid_bad_vob_oid", {"invoid-obj", "VIEW", "1234", "VOBOID"},
     error_line("invoid-obj", "vob oid '1234' is not an oid"), 1072, {{"KELN_HOST", "/nonexistent/host"}}},
    {"invoid_bad_obj_oid", {"invoid-vw", "VIEW", "VOBOID", "zz"}, error_line("invoid-vw", "obj oid 'zz' is not an oid"),
     1072},
    {"invoid_view_too_long", {"invoid-vfs", LONG_VIEW, "VOBOID"},
     error_line("invoid-vfs", "view pathname longer than 1023 bytes"), 1084},
    {"invoid_unknown_vob", {"invoid-obj", "VIEW", SOME_OID, SOME_OID}, error_line("invoid-obj", "INVAL 'VIEW' failed"),
     1016},
    {"reval_without_host", {"reval"}, error_line("reval", "keln view root open failed"), 1052,
     {{"KELN_HOST", "/nonexistent/host"}}},
    {"getaudit_own_wording", {"getaudit"}, error_line("getaudit", "open viewroot failed"), 1052,
     {{"KELN_HOST", "/nonexistent/host"}}},
    {"setaudit_without_flags", {"setaudit"}, error_line("setaudit", "flags required")},
    {"setaudit_without_session", {"setaudit", "1"}, error_line("setaudit", "build session id required")},
    {"setaudit_without_build", {"setaudit", "1", "2"}, error_line("setaudit", "build id required")},
    {"setmtype_without_operands", {"setmtype"}, error_line("setmtype", "pathname required")},
    {"setmtype_without_type", {"setmtype", "FILE"}, error_line("setmtype", "mtype required")},
    {"setmtype_bad_type", {"setmtype", "FILE", "VOB"}, error_line("setmtype", "invalid mtype VOB")},
    {"setmtype_type_out_of_range", {"setmtype", "FILE", "35"}, error_line("setmtype", "setxattr_mtype on  FILE failed"),
     1072},
    {"setmtype_no_such_object", {"setmtype", "VIEW/proj/nosuch", "branch"},
     error_line("setmtype", "getxattr_mtype on 'VIEW/proj/nosuch' failed"), 1052},
    {"setmtype_stored_otherwise", {"setmtype", "FILE", "branch"},
     error_line("setmtype", "setxattr_mtype on FILE:  value b read back as c\n"), 0,
     {{"KELN_HOST_FAULTS", "store-other"}}},
    {"setaudited_without_pathname", {"setaudited"}, error_line("setaudited", "pathname required")},
    {"getcache_once", {"getcache", "-c", "2"}, error_line("getcache", "-c not allowed for getcache")},
    {"getcache_no_nofollow", {"getcache", "-L"}, error_line("getcache", "-L not allowed for getcache")},
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.title; }

class ProbeRefusals : public Probes, public testing::WithParamInterface<Refusal> {
protected:
    std::string fill(std::string text)
    {
        // Every occurrence of each placeholder is replaced, in the arguments and in the expected
        // message alike. For example, "VIEW/proj/nosuch" becomes the fixture's view path followed
        // by "/proj/nosuch".
        for (const auto &[word, value] : {std::pair<std::string, std::string>{"VOBOID", vob_oid}, {"FILE", file},
                                          {"VIEW", view}})
            for (size_t at; (at = text.find(word)) != std::string::npos;)
                text.replace(at, word.size(), value);
        return text;
    }
};

TEST_P(ProbeRefusals, StopWithTheirMessage)
{
    const Refusal &refusal = GetParam();
    std::vector<std::string> args;
    for (const std::string &arg : refusal.args)
        args.push_back(fill(arg));
    RunOptions options;
    options.env = refusal.env;
    RunResult result = probe(args, options);
    EXPECT_EQ(result.exit_code, 1);
    std::string expected = fill(refusal.err);
    // The status text goes just before the final newline, turning "(?x): msg\n" into "(?x): msg:
    // text\n".
    if (refusal.status != 0)
        expected.insert(expected.size() - 1, std::string(": ") + probe_status_text(refusal.status));
    EXPECT_EQ(result.err, expected);
    // A refused run must send nothing, so the invalidation journal stays empty.
    EXPECT_TRUE(journal("inval").empty());
}

INSTANTIATE_TEST_SUITE_P(, ProbeRefusals, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.title); });

// ---- invalidation ------------------------------------------------------------------

TEST_F(Probes, InvalidationLooksTheObjectUpOnceAndSendsItsRecordEachRun)
{
    // With -c 5 the request is sent five times, but the banner and the "ok" line are printed once.
    RunResult result = probe({"inval-obj", "-c", "5", file});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "inval-obj: KEL invalidate obj ioctl (obs) on " + file + "\n\tinval-obj ok.\n");
    auto events = journal("inval");
    ASSERT_EQ(events.size(), 5u);
    for (const auto &event : events) {
        ASSERT_EQ(event.size(), 7u);
        EXPECT_EQ(event[0], "invalidate");
        EXPECT_EQ(event[1], view);   // the root of the object's view
        EXPECT_EQ(event[2], "0x2");
        EXPECT_EQ(event[3], "obj");
        EXPECT_EQ(event[4], vob_oid);
        EXPECT_NE(event[5], ZERO_OID);
        // Every event carries the same object OID as the first, which shows the object is looked
        // up once and the same record is re-sent.
        EXPECT_EQ(event[5], events[0][5]);
        EXPECT_EQ(event[6], "-");
    }
}

TEST_F(Probes, KindsFlagsAndNames)
{
    // -i turns the flag to 0x1 and the kind to name. The tab inside the name is journaled as the
    // escape \t.
    ASSERT_EQ(probe({"linval-nc", "-i", file, "a name\twith a tab"}).exit_code, 0);
    ASSERT_EQ(probe({"inval-vw", "-s", file}).exit_code, 0);
    ASSERT_EQ(probe({"invoid-nc", view, vob_oid, SOME_OID, "name"}).exit_code, 0);
    // invoid-vfs takes one OID: the next operand is not looked at.
    ASSERT_EQ(probe({"invoid-vfs", view, vob_oid, "not-an-oid"}).exit_code, 0);
    auto events = journal("inval");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0][2], "0x1");
    EXPECT_EQ(events[0][3], "name");
    EXPECT_EQ(events[0][6], "a name\\twith a tab");
    EXPECT_EQ(events[1][3], "view");
    EXPECT_EQ((std::vector<std::string>{events[2][1], events[2][3], events[2][4], events[2][5], events[2][6]}),
              (std::vector<std::string>{view, "name", vob_oid, SOME_OID, "name"}));
    EXPECT_EQ((std::vector<std::string>{events[3][3], events[3][4], events[3][5], events[3][6]}),
              (std::vector<std::string>{"vfs", vob_oid, ZERO_OID, "-"}));
}

// A missing object has no view to resolve. So the event names the pathname itself and carries
// ZERO_OID in both OID fields.
TEST_F(Probes, WithoutItsViewTheRequestGoesToTheTarget)
{
    std::string missing = view + "/proj/nosuch";
    ASSERT_EQ(probe({"inval-obj", missing}).exit_code, 0);
    auto events = journal("inval");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][1], missing);
    EXPECT_EQ(events[0][4], ZERO_OID);
    EXPECT_EQ(events[0][5], ZERO_OID);
}

TEST_F(Probes, AnObjectOfTheAutomaticViewRootIsInvalidatedThere)
{
    ASSERT_EQ(host({"mkview", "--auto", "auto1"}).exit_code, 0);
    std::string root = scratch / "host/autoviewroot/auto1";
    ASSERT_TRUE(path_exists(root)) << "automatic-view root moved";
    // An object under the automatic-view root resolves to that view's root and to the proj VOB's
    // OID.
    ASSERT_EQ(probe({"inval-vw", root + "/proj"}).exit_code, 0);
    auto events = journal("inval");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][1], root);
    EXPECT_EQ(events[0][4], vob_oid);
}

TEST_F(Probes, RevalidationsAreCounted)
{
    // With -t the output reports the number of fs calls. -c 2 makes two revalidations.
    RunResult result = probe({"reval", "-t", "-c", "2"});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.find("reval: KEL revalidate ioctl\n\t2 fs calls"), 0u) << result.out;
    ASSERT_EQ(probe({"bhinval"}).exit_code, 0);
    ASSERT_EQ(probe({"inval-bh", "-L"}).exit_code, 0);
    EXPECT_EQ(probe({"bhinval", "-L"}).err, error_line("bhinval", "-L not allowed for bhinval"));
    // Four revalidations are expected: two from reval -c 2, one from bhinval and one from inval-bh
    // -L. The refused bhinval -L adds none.
    EXPECT_EQ(journal("inval"), std::vector<std::vector<std::string>>(4, {"revalidate"}));
}

// ---- audit -----------------------------------------------------------------------

class Audit : public Probes {
protected:
    // An interpreter that shows the audit state it runs under.
    std::string interpreter()
    {
        // setaudit runs COMSPEC as the interpreter, so a path with a blank and a quote checks that
        // the path reaches it intact.
        std::string script = scratch / "the interpreter's.sh";   // a blank and a quote
        // The script runs getaudit, so its output appears inside setaudit's and shows the state
        // the interpreter inherited.
        write_file(script, "#!/bin/sh\n" + program_path("kelnprobe") + " getaudit\n");
        chmod(script.c_str(), 0755);
        return script;
    }
};

TEST_F(Audit, InterpreterRunsUnderTheBuildHandleAndAuditFile)
{
    RunOptions options;
    options.env = {{"COMSPEC", interpreter()}};
    RunResult result = probe({"setaudit", "0x10", "5", "7", "AUDITFILE"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::string audit_file = scratch / "AUDITFILE";
    // The reference time varies from run to run, so the output is matched in fragments on either
    // side of it.
    for (const std::string &line : std::vector<std::string>{("setaudit: Set audit info on 0x10\n\tAudit info:\n\t\tFlags      = 1\n"
                                    "\t\tBuild Hndl = 5.7\n\t\tPname      = AUDITFILE\n\t\tReftime    = "),
                                    ".0\n\t\tBh flags   = 10\ngetaudit: Get audit info\n\tAudit info:\n"
                                    "\t\tProc flags = 1\n\t\tBuild Hndl = 5.7\n\t\tRef time (sec/usec) = 0x",
                                    "/0\n\t\tFlags      = 0x10\n\t\tPname      = " + audit_file +
                                        "\n\tgetaudit ok.\n\tsetaudit ok.\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
    // The journal order is build handle, audit file, start, then stop once the interpreter has
    // returned.
    EXPECT_EQ(journal("audit"), (std::vector<std::vector<std::string>>{{"build-handle", "5", "7"},
                                                                       {"audit-file", audit_file},
                                                                       {"start", "1", audit_file},
                                                                       {"stop", audit_file}}));
}

TEST_F(Audit, WithoutAuditFileNothingStartsOrStops)
{
    RunOptions options;
    options.env = {{"COMSPEC", interpreter()}};
    // The numbers are read in base 0, so 0x20 is 32 and 010 is 8. The output prints them in hex as
    // 20.8, and the journal records them in decimal.
    RunResult result = probe({"setaudit", "3", "0x20", "010"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("\t\tBuild Hndl = 20.8\n\t\tPname      = (null)\n"), std::string::npos);
    EXPECT_NE(result.out.find("\t\tProc flags = 1\n\t\tBuild Hndl = 20.8\n"), std::string::npos) << result.out;
    // With no audit file given, only the build handle is journaled.
    EXPECT_EQ(journal("audit"), (std::vector<std::vector<std::string>>{{"build-handle", "32", "8"}}));
}

// strtol in base 0 with a 32-bit long: out-of-range values stop at its limits.
TEST_F(Audit, FlagsReadAsThe32BitProgramReadsThem)
{
    // "017" is octal 15, printed as f. "-1" prints as ffffffff. Values past the 32-bit range stop
    // at 7fffffff or 80000000, and text that is not a number gives 0.
    const std::pair<std::string, std::string> cases[] = {
        {"0x80000000", "7fffffff"}, {"-1", "ffffffff"},      {"junk", "0"},
        {"017", "f"},               {"-0x80000001", "80000000"}, {"99999999999999999999", "7fffffff"},
    };
    RunOptions options;
    // COMSPEC is "true", so the interpreter returns at once and only the printed flags matter.
    options.env = {{"COMSPEC", "true"}};
    for (const auto &[text, printed] : cases) {
        // "--" keeps values such as "-1" from being taken as options.
        RunResult result = probe({"setaudit", "--", text, "1", "2"}, options);
        EXPECT_EQ(result.exit_code, 0) << text;
        EXPECT_NE(result.out.find("\t\tBh flags   = " + printed + "\n"), std::string::npos) << text << result.out;
    }
}

TEST_F(Audit, WithoutComspecTheShellRuns)
{
    RunOptions options;
    // With both variables unset the probe falls back to the shell, which reads the given input.
    options.unset = {"COMSPEC", "SystemRoot"};
    options.input = "echo from the shell\n";
    RunResult result = probe({"setaudit", "-s", "1", "2", "3"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "from the shell\n");
}

// Stopping an audit that does not run is no error and nothing to journal.
TEST_F(Audit, StoppingWhatDoesNotRunSucceedsQuietly)
{
    // This test drives the library in-process, so it points KELN_HOST at the scratch host itself
    // and unsets it afterwards.
    setenv("KELN_HOST", (scratch / "host").c_str(), 1);
    // With KELN_AUDIT_STATE unset, no audit is running when the stop request arrives.
    unsetenv("KELN_AUDIT_STATE");
    int status = 0, call = 0, op = 0;
    keln_handle handle = keln_view_root_open(&status);
    ASSERT_NE(handle, 0u) << status;
    keln_cmd(handle, &call, &op, CMD_STOP_AUDIT, 0, nullptr, nullptr, 0);
    EXPECT_EQ(call, 0);
    EXPECT_EQ(op, 0);
    keln_view_root_close(handle);
    unsetenv("KELN_HOST");
    EXPECT_TRUE(journal("audit").empty());
}

// A view's root is where its tag is, under either root; an unknown view has none.
TEST_F(Probes, ViewRootsOfTaggedViews)
{
    ASSERT_EQ(host({"mkview", "--auto", "auto1"}).exit_code, 0);
    setenv("KELN_HOST", (scratch / "host").c_str(), 1);
    char buffer[1024];
    EXPECT_EQ(tbs_view_root(buffer, "dev"), 0);
    EXPECT_EQ(std::string(buffer), view);
    EXPECT_EQ(tbs_view_root(buffer, "auto1"), 0);
    EXPECT_EQ(std::string(buffer), scratch / "host/autoviewroot/auto1");
    // An unknown tag gives VIEW_ERROR and leaves the buffer empty.
    EXPECT_EQ(tbs_view_root(buffer, "nosuch"), TBS_ST_VIEW_ERROR);
    EXPECT_EQ(std::string(buffer), "");
    unsetenv("KELN_HOST");
}

// ---- attributes ------------------------------------------------------------------

TEST_F(Probes, AttributesAreReadBackByLaterProcesses)
{
    RunResult result = probe({"setmtype", file, "branch"});
    EXPECT_EQ(result.out, "\tMtype for '" + file + "' change fm Version to Branch\n\tsetmtype ok.\n");
    EXPECT_NE(probe({"xstat", file}).out.find("\tmtype:     11 (Branch)\n"), std::string::npos);
    result = probe({"setmtype", "-t", file, "12"});
    EXPECT_EQ(result.out.find("\tMtype for '" + file + "' change fm Branch to Pool\n\t5 fs calls"), 0u) << result.out;
    EXPECT_NE(probe({"xstat", file}).out.find("\tmtype:     12 (Pool)\n"), std::string::npos);
    // The xmode is still 0 before setaudited runs.
    EXPECT_NE(probe({"xstat", file}).out.find("\txmode:     0x0 \n"), std::string::npos);
    result = probe({"setaudited", file});
    EXPECT_EQ(result.out, "\tSet xattr xmode for '" + file + "' change fm 0x0 to 0x80000000\n\tsetaudited ok.\n");
    EXPECT_NE(probe({"xstat", file}).out.find("\txmode:     0x80000000 (Audited)\n"), std::string::npos);
    // A second setaudited finds the bit already set and reports the same value as both old and
    // new.
    result = probe({"setaudited", file});
    EXPECT_EQ(result.out,
              "\tSet xattr xmode for '" + file + "' change fm 0x80000000 to 0x80000000\n\tsetaudited ok.\n");
}

TEST_F(Probes, ANewFileReusingAnInodeHasItsOwnAttributes)
{
    ASSERT_EQ(probe({"setmtype", file, "branch"}).exit_code, 0);
    struct stat old_st;
    ASSERT_EQ(stat(file.c_str(), &old_st), 0);
    ASSERT_EQ(unlink(file.c_str()), 0);
    std::string reused;
    // Up to 20 new files are tried. If none receives the deleted file's inode number, the test is
    // skipped.
    for (int i = 0; i < 20 && reused.empty(); i++) {
        std::string name = view + "/proj/new" + std::to_string(i);
        write_file(name, "");
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && st.st_ino == old_st.st_ino)
            reused = name;
    }
    if (reused.empty())
        GTEST_SKIP() << "the file system gave no new file the old inode number";
    RunResult result = probe({"setmtype", reused, "version"});
    // The new file on the reused inode reads as Version, not the Branch stored for the deleted
    // file.
    EXPECT_EQ(result.out, "\tMtype for '" + reused + "' change fm Version to Version\n\tsetmtype ok.\n");
}

// A line of the attribute registry that cannot be read fails the request
// that needs it, and the registry is left as it is: no default is shown in
// place of what it holds, nothing stored over it.
TEST_F(Probes, DamagedAttributeRegistryIsRefused)
{
    // -s keeps the run silent; the run also creates the registry that the damaged lines are then
    // appended to.
    ASSERT_EQ(probe({"setmtype", "-s", file, "branch"}).exit_code, 0);
    const std::string xattrs = scratch / "host/xattrs";
    const std::string good = read_file(xattrs);
    ASSERT_NE(good, "");
    // The four lines damage the registry in different ways: one is unstructured, one has an extra
    // field, one has a non-numeric value and one has a bad key.
    for (const std::string bad : {"garbage\n", "1:2\t1\t5\textra\n", "1:2\t1\tzz\n", "1:x\t1\t5\n"}) {
        write_file(xattrs, good + bad);
        for (const auto &[args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"setmtype", file, "version"}, error_line("setmtype", "getxattr_mtype on '" + file + "' failed", 1010)},
                 {{"xstat", file}, error_line("xstat", "xstat '" + file + "' failed", 1010)}}) {
            RunResult result = probe(args);
            EXPECT_EQ(result.exit_code, 1) << bad << args[0];
            EXPECT_EQ(result.err, err) << bad;
        }
        // The failed runs leave the registry byte for byte as it was written.
        EXPECT_EQ(read_file(xattrs), good + bad);
    }
}

// ---- cache tunables and unmount-all ---------------------------------------------------

const char DEFAULT_CACHE[] = "LARGEINIT:\t0\nMNODEMAX:\t4096\nDNCDIRMAX:\t1024\nDNCREGMAX:\t4096\n"
                             "DNCNOENTMAX:\t2048\nVOBFREEMAX:\t200\nCVPFREEMAX:\t400\nRPCHANDLES:\t5\n"
                             "RDDIR_BLOCKS:\t4\nVOBFREEMIN:\t25\nCVPFREEMIN:\t50\nAGE_CVP_TIME:\t600\n"
                             "VOBHASHTAB_SZ:\t256\nCVPHASHTAB_SZ:\t512\nDNCHASHTAB_SZ:\t1024\n"
                             "THREADHASHTAB_SZ:\t128\nPROCHASHTAB_SZ:\t128\nattrcache:\tenabled\ncto:\tenabled\n"
                             "dncache:\tenabled\nrlcache:\tenabled\nrvcache:\tenabled\n";

TEST_F(Probes, GetcachePrintsEveryLineAlsoSilently)
{
    EXPECT_EQ(probe({"getcache"}).out, std::string(DEFAULT_CACHE) + "\tgetcache ok.\n");
    EXPECT_EQ(probe({"getcache", "-s"}).out, DEFAULT_CACHE);
    // The negative value is printed as given, and attrcache set to 2 is shown as disabled.
    ASSERT_EQ(host({"tunable", "LARGEINIT", "-7"}).exit_code, 0);
    ASSERT_EQ(host({"tunable", "attrcache", "2"}).exit_code, 0);
    std::string out = probe({"getcache", "-s"}).out;
    EXPECT_EQ(out.substr(0, out.find('\n')), "LARGEINIT:\t-7");
    EXPECT_NE(out.find("\nattrcache:\tdisabled\ncto:\tenabled\n"), std::string::npos) << out;
}

// Only an override that the host does not hold falls back to its default: a
// damaged registry or a refused state directory is the fatal error, with
// nothing printed before it.
TEST_F(Probes, GetcacheFailsWhenTheOverridesCannotBeRead)
{
    RunOptions no_state;
    // A host directory that does not exist counts as holding no overrides, so the defaults are
    // printed.
    no_state.env = {{"KELN_HOST", scratch / "nohost"}};
    EXPECT_EQ(probe({"getcache", "-s"}, no_state).out, DEFAULT_CACHE);

    ASSERT_EQ(host({"tunable", "MNODEMAX", "9"}).exit_code, 0);
    const std::string tunables = scratch / "host/tunables";
    // An appended line with a non-numeric value damages the tunables registry.
    write_file(tunables, read_file(tunables) + "DNCDIRMAX\tmany\n");
    RunResult damaged = probe({"getcache"});
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_EQ(damaged.out, "");
    EXPECT_EQ(damaged.err, error_line("getcache", "get tunables failed", 1010));

    write_file(tunables, "MNODEMAX\t9\n");
    // A state directory writable by everyone is refused with a status different from the damaged
    // registry's.
    ASSERT_EQ(chmod((scratch / "host").c_str(), 0777), 0);
    RunResult refused = probe({"getcache"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, error_line("getcache", "get tunables failed", 1063));
}

TEST_F(Probes, UmountallUnmountsUntilTheHostMountsAgain)
{
    RunResult result = probe({"umountall", "-t"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.find("umountall: Unmount all vobs\n\t1 fs calls"), 0u) << result.out;
    // After umountall, three different requests on the VOB fail with the same status until the
    // host mounts proj again.
    EXPECT_EQ(probe({"getvob", file}).err, error_line("getvob", "get vobinfo '" + file + "' failed", 1016));
    EXPECT_EQ(probe({"setaudited", file}).err,
              error_line("setaudited", "getxattr_xmode on '" + file + "' failed", 1016));
    EXPECT_EQ(probe({"invoid-obj", view, vob_oid, SOME_OID}).err,
              error_line("invoid-obj", "INVAL '" + view + "' failed", 1016));
    ASSERT_EQ(host({"mount", "proj"}).exit_code, 0);
    EXPECT_EQ(probe({"setaudited", "-s", file}).exit_code, 0);
    result = probe({"getvob", file});
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// ---- the whole catalogue --------------------------------------------------------------

// Every entry has its operations: without operands and with refused
// options each ends with a message and exit 1, or does its work and exits 0.
TEST_F(Probes, EveryEntryRunsAndRefusesWithoutCrashing)
{
    // -n lists the catalogue and exits 1. Each entry appears on its own tab-indented line, and 64
    // are expected.
    RunResult list = probe({"-n"});
    EXPECT_EQ(list.exit_code, 1);
    auto lines = split(list.out, '\n');
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &line) { return line[0] == '\t'; }), 64);
    RunOptions options;
    options.env = {{"COMSPEC", "true"}};
    // "n" answers any prompt a probe asks, and "true" as COMSPEC ends any interpreter at once.
    options.input = "n\n";
    for (const ProbeTest &test : test_catalogue) {
        std::string name = test.name;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{name}, {name, "-c", "0"}, {name, "-L"}, {name, "-Z"}, {name, "-b", "0k"}}) {
            RunResult result = probe(args, options);
            EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << name << " " << args.size() << result.err;
            EXPECT_EQ(result.err.find("not available in this build"), std::string::npos) << name;
        }
        // A probe that takes a count rejects 0 as invalid; any other probe refuses -c outright.
        EXPECT_EQ(probe({name, "-c", "0"}, options).err,
                  error_line(name, test.flags & TEST_OPT_COUNT ? "-c: invalid argument" : "-c not allowed for " + name));
    }
}

} // namespace
