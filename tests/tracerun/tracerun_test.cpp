// tracerun as a user meets it: version words, the command's status, the three
// ways of attaching to a view's auditing and how each is undone, every
// failure that the stand-ins can be made to produce, and a raise from a library.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "cli.h"
#include "ks.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Checks tracerun from the outside, as a user runs it. The Tracerun fixture makes the views dev
// and auto1 in a scratch host, starts tracerun from dev (or a given directory) with a fixed PATH,
// TZ=UTC and a 30-second limit, and reads back what the host kept through kelnhost's lssession,
// lsbuild and journal listings. Outputs are compared as exact texts, so wording, order and exit
// codes are all pinned. Environment pairs steer each case: ZNTO_EXT_BLD_SESS joins a session,
// KELN_* variables pose as a running outer audit, TRACERUN_SHELL and COMSPEC pick the shell, and
// KELN_LIB_FAULTS makes a library step fail.
std::string real(const std::string &path)
{
    char resolved[PATH_MAX];
    // tracerun's messages name the current directory resolved like this; the path comes back
    // unchanged when realpath fails.
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// Put first on PATH, ahead of the system directories, so a command inside a build that names
// tracerun finds this one.
std::string bin_dir() { return std::filesystem::path(program_path("tracerun")).parent_path(); }

class Tracerun : public ::testing::Test {
protected:
    ScratchDir scratch;
    std::string host = scratch / "host";
    std::string view; // the view dev, through its tag

    void SetUp() override
    {
        // dev is the view builds run in; auto1 is made automatic for the test that refuses
        // automatic views.
        ASSERT_EQ(kelnhost({"mkview", "dev"}).exit_code, 0);
        ASSERT_EQ(kelnhost({"mkview", "--auto", "auto1"}).exit_code, 0);
        // Reached through its tag under the view root.
        view = host + "/viewroot/dev";
    }
    RunResult kelnhost(const std::vector<std::string> &args)
    {
        return run_program(scratch, program_path("kelnhost"), args);
    }
    RunResult tracerun(const std::vector<std::string> &args, const Env &env = {}, const std::string &cwd = "",
                       const std::string &input = "")
    {
        // Takes the same options as start_tracerun, then waits for the run to end.
        StartedProgram started = start_tracerun(args, env, cwd, input);
        return finish_program(started);
    }
    StartedProgram start_tracerun(const std::vector<std::string> &args, const Env &env = {},
                                  const std::string &cwd = "", const std::string &input = "")
    {
        RunOptions options;
        // An empty cwd means the view dev.
        options.cwd = cwd.empty() ? view : cwd;
        // TZ=UTC fixes how times are printed, such as the reference time line in VerboseNotes.
        options.env = {{"PATH", bin_dir() + ":/usr/bin:/bin"}, {"TZ", "UTC"}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        // Fed to stdin; used when tracerun gets no arguments and its shell reads the script.
        options.input = input;
        options.timeout_seconds = 30;
        return start_program(scratch, program_path("tracerun"), args, options);
    }
    // A journal's events without their pids, one "a b c" line each.
    std::vector<std::string> journal(const std::string &name)
    {
        std::vector<std::string> events;
        std::istringstream lines(kelnhost({"journal", name}).out);
        for (std::string line; std::getline(lines, line);) {
            // The first field, the pid, is dropped; a line with no tab is kept whole, since npos +
            // 1 wraps to 0.
            line = line.substr(line.find('\t') + 1);
            // For example, "open\t1\tdev" becomes "open 1 dev".
            std::replace(line.begin(), line.end(), '\t', ' ');
            events.push_back(line);
        }
        return events;
    }
    // Every session freed, no shared tables left.
    void expect_nothing_left()
    {
        // lssession is run a second time only to show its output on failure.
        EXPECT_EQ(kelnhost({"lssession"}).out.find("\topen"), std::string::npos) << kelnhost({"lssession"}).out;
        std::string tables = host + "/shared-tables";
        // The shared-tables directory may be gone or left empty.
        EXPECT_TRUE(!path_exists(tables) || std::filesystem::is_empty(tables));
    }
};

// What `kelnprobe getaudit` run inside the build shows, in one line:
// "handle S.B ref SECONDS flags F audit PATHNAME" (the numbers as it prints them,
// the reference time in decimal).
std::string audit_seen(const std::string &out)
{
    std::smatch m;
    // Parses the getaudit dump: the process flags, the build handle, the reference time's seconds
    // in hex, and, after any number of lines, the audit pathname.
    if (!std::regex_search(out, m, std::regex("Proc flags = ([0-9a-f]+)\n\t\tBuild Hndl = ([0-9a-f.]+)\n"
                                              "\t\tRef time \\(sec/usec\\) = 0x([0-9a-f]+)/[0-9a-f]+\n"
                                              "(?:.*\n)*\t\tPname      = ([^\n]*)\n")))
        return "no audit info in: " + out;
    // The seconds are converted to decimal, so a dump with 0x10 gives "ref 16"; flags and handle
    // stay as printed.
    return "handle " + m[2].str() + " ref " + std::to_string(std::stoul(m[3].str(), nullptr, 16)) + " flags " +
           m[1].str() + " audit " + m[4].str() + "\n";
}

std::string version_line()
{
    char line[128];
    // The name is left-aligned in 33 columns, followed by the release and build date as ks reports
    // them.
    snprintf(line, sizeof line, "%-33s %s (%s)\n", "tracerun", ks_release_id(), ks_build_date());
    return line;
}

TEST_F(Tracerun, VersionWordsInAnyCasePrintTheVersionAndLeaveTheViewAlone)
{
    for (const char *word : {"-Version", "-version", "-VERSION", "-ver"}) {
        // Run from the scratch directory, outside any view: version words are answered before
        // tracerun looks for a view, and the argument after them is ignored.
        RunResult r = tracerun({word, "ignored"}, {}, scratch.path());
        EXPECT_EQ(r.exit_code, 0) << word;
        EXPECT_EQ(r.out, version_line()) << word;
        EXPECT_EQ(r.err, "") << word;
    }
    RunResult all = tracerun({"-VerAll"});
    EXPECT_EQ(all.exit_code, 0);
    std::string expected = version_line();
    // -VerAll adds one line per library, in this order, after tracerun's own line.
    for (const char *library : {"libzelmobuild", "libzelmoclient_meters", "libzelmocm", "libzelmodbrpc",
                                "libzelmoks", "libzelmotbs", "libzelmoview", "libzelmovob"}) {
        char line[128];
        snprintf(line, sizeof line, "%-33s %s (%s)\n", library, ks_release_id(), ks_build_date());
        expected += line;
    }
    EXPECT_EQ(all.out, expected);
    // Nothing was opened, audited or recorded.
    EXPECT_EQ(journal("session"), std::vector<std::string>{});
    EXPECT_EQ(journal("audit"), std::vector<std::string>{});
    EXPECT_EQ(kelnhost({"lsbuild"}).out, "");
    EXPECT_TRUE(std::regex_match(ks_build_date(), std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] "
                                                             "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}")));
}

TEST_F(Tracerun, VersionWordInSecondPlaceGoesToTheShell)
{
    // Only the first argument is taken as a version word; here "-Version" reaches sh -c as $0.
    RunResult r = tracerun({"-c", "echo \"$0\"", "-Version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "-Version\n");
}

TEST_F(Tracerun, CommandRunsAsTheBuildOfItsOwnSessionAndExitsWithItsStatus)
{
    // getaudit shows the audit the command sees; exit 7 checks that the status passes through.
    RunResult r = tracerun({"-c", "kelnprobe getaudit; exit 7"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.err, "");
    // The build's handle is (session, 3) with the session's reference time,
    // under an audit of the build's own.
    std::smatch m;
    const std::string seen = audit_seen(r.out);
    // The handle is session 1's build 3, with flags 1 and an audit file of the run's own named
    // audit.N under the host.
    ASSERT_TRUE(std::regex_match(seen, m, std::regex("handle 1\\.3 ref ([0-9]+) flags 1 audit (" + host +
                                                      "/audit\\.[0-9.]+)\n")))
        << r.out;
    std::string audit = m[2];
    std::string sessions = kelnhost({"lssession"}).out;
    // The session is freed once the run is over.
    EXPECT_TRUE(std::regex_match(sessions, std::regex("1\tdev\t[-0-9T:]+Z\tfree\n"))) << sessions;
    EXPECT_EQ(journal("session"), (std::vector<std::string>{"open 1 dev", "free 1"}));
    // The handle is set, the audit file is named and started, and on detach the handle is set back
    // to 0 0.
    EXPECT_EQ(journal("audit"), (std::vector<std::string>{"build-handle 1 3", "audit-file " + audit,
                                                          "start 1 " + audit, "build-handle 0 0"}));
    std::string builds = kelnhost({"lsbuild"}).out;
    // Both start and end times are filled in, and the command is recorded as the shell's full
    // argument list.
    EXPECT_TRUE(std::regex_match(builds, std::regex("1\tTraceRun_Shell\tdev\t1\\.3\t7\t[-0-9T:]+Z\t[-0-9T:]+Z\t"
                                                    "/bin/sh -c kelnprobe getaudit; exit 7\n")))
        << builds;
    expect_nothing_left();
}

// Journals that cannot be written are said, once each; the build itself runs,
// is recorded and undone as always.
TEST_F(Tracerun, UnwritableJournalsAreSaid)
{
    // Directories in place of the journal files make every event write fail with EISDIR.
    for (const char *name : {"/journal.session", "/journal.audit"})
        ASSERT_EQ(mkdir((host + name).c_str(), 0700), 0);
    RunResult r = tracerun({"-c", "echo ran"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ran\n");
    // One line for each journal, although each had several events to write.
    EXPECT_EQ(r.err, "tracerun: " + host + "/journal.session: an event could not be written: Is a directory\n"
                     "tracerun: " + host + "/journal.audit: an event could not be written: Is a directory\n");
    // The build is recorded all the same.
    EXPECT_TRUE(std::regex_search(kelnhost({"lsbuild"}).out, std::regex("^1\tTraceRun_Shell\tdev\t")));
    expect_nothing_left();
}

// A registry that the command damaged refuses the record of the build: the
// run fails saying so and why, once; the rest of the detach goes on.
TEST_F(Tracerun, RecordRefusedDuringTheBuildIsSaid)
{
    // The command appends a garbage line to the builds registry under KELN_HOST, which the host
    // then cannot read when tracerun records the build.
    RunResult r = tracerun({"-c", "printf 'garbage\\n' >>\"$KELN_HOST/builds\"; echo ran"});
    // The command exited 0, but tracerun exits 1 because the record was refused.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.err, "tracerun: Error: The build of \"TraceRun_Shell\" ran (exit status 0), but the host refused its "
                     "record: " + host + "/builds line 3: damaged, cannot be read\n");
    // tracerun leaves the damaged line where it is.
    EXPECT_EQ(lines_of(read_file(host + "/builds")).back(), "garbage");
    // The session is still freed after the failure.
    EXPECT_EQ(journal("session"), (std::vector<std::string>{"open 1 dev", "free 1"}));
}

// The host keeps every open session and exactly the last 1000 freed sessions
// and builds: with 999 of each, a run makes the thousandth and every one is
// kept; the next run forgets the oldest.
TEST_F(Tracerun, HostKeepsTheLastThousandFreedSessionsAndBuilds)
{
    // Sessions 1 to 999 are freed and builds 1 to 999 recorded; the counters make the next session
    // 1001 and the next build 1000.
    std::string sessions = "next\t1001\n", builds = "next\t1000\n";
    for (int i = 1; i <= 999; i++) {
        sessions += std::to_string(i) + "\tdev\t0\tfree\n";
        builds += std::to_string(i) + "\tTraceRun_Shell\tdev\t" + std::to_string(i) + ".3\ttrue\t0\t0.0\t0.0\n";
    }
    // Session 1000 stays open, so the limit on freed sessions does not count it.
    write_file(host + "/sessions", sessions + "1000\tdev\t0\topen\n");   // open: not counted
    write_file(host + "/builds", builds);
    // A listing: how many lines, the first one's number, a part it holds.
    auto expect_listing = [](const std::string &listed, long lines, const std::string &first, const std::string &part) {
        // Lines are counted by newlines, and the first field is checked with its tab so that "1"
        // does not match "1000".
        EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), lines);
        EXPECT_EQ(listed.substr(0, first.size() + 1), first + "\t");
        EXPECT_NE(listed.find(part), std::string::npos) << part;
    };

    // After this run, 1000 sessions are freed (1 to 999 and 1001) plus the open 1000, giving 1001
    // lines, and builds 1 to 1000 are kept: nothing is over the limit yet.
    ASSERT_EQ(tracerun({"-c", "true"}).exit_code, 0);   // frees session 1001, records build 1000
    expect_listing(kelnhost({"lssession"}).out, 1001, "1", "\n1000\tdev\t1970-01-01T00:00:00Z\topen\n1001\tdev\t");
    expect_listing(kelnhost({"lsbuild"}).out, 1000, "1", "\n1000\tTraceRun_Shell\tdev\t1001.3\t0\t");

    // Freeing 1002 makes 1001 freed sessions, so session 1 is forgotten and the listing still has
    // 1001 lines, now starting at 2; build 1001 likewise pushes build 1 out.
    ASSERT_EQ(tracerun({"-c", "true"}).exit_code, 0);   // session 1002, build 1001
    expect_listing(kelnhost({"lssession"}).out, 1001, "2", "\n1002\tdev\t");
    expect_listing(kelnhost({"lsbuild"}).out, 1000, "2", "\n1001\tTraceRun_Shell\tdev\t1002.3\t0\t");
}

TEST_F(Tracerun, AViewIsRecognisedHoweverItsPathIsSpelled)
{
    // An extra directory, so a path below the view's root is tried too.
    mkdir((view + "/sub").c_str(), 0755);
    // The view by its tag, a directory in it, the same directory through the view's storage, and a
    // spelling with ".." and ".".
    for (const std::string &dir : {view, view + "/sub", host + "/view-storage/dev.vws/tree/sub",
                                   host + "/viewroot/../viewroot/dev/./sub"}) {
        RunResult r = tracerun({"-c", "pwd"}, {}, dir);
        EXPECT_EQ(r.exit_code, 0) << dir << r.err;
    }
    EXPECT_EQ(kelnhost({"lsbuild"}).out.find("\t-\t"), std::string::npos);
}

TEST_F(Tracerun, JoinedSessionGivesTheHandleAndIsLeftOpen)
{
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(kelnhost({"mksession", "dev"}).exit_code, 0);
    // The run joins session 12 from the environment instead of opening one.
    RunResult r = tracerun({"-c", "kelnprobe getaudit"}, {{"ZNTO_EXT_BLD_SESS", "12"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // 12 is c in hex, so the handle shows as "c.3".
    EXPECT_EQ(audit_seen(r.out).substr(0, 11), "handle c.3 ");
    // A joined session is left open after the run.
    EXPECT_TRUE(std::regex_search(kelnhost({"lssession"}).out, std::regex("\n12\tdev\t[^\t]+\topen\n")));
    // Every session event is an open by mksession: the run neither opened nor freed a session.
    for (const std::string &event : journal("session"))
        EXPECT_EQ(event.substr(0, 4), "open");
}

// Only an open session can be joined: one that was freed is refused as one
// that never existed is, and nothing runs.
TEST_F(Tracerun, JoinedSessionThatIsNotOpenIsRefused)
{
    ASSERT_EQ(kelnhost({"mksession", "dev"}).out, "1\n");
    // Session 1 is freed before the runs.
    ASSERT_EQ(kelnhost({"rmsession", "1"}).exit_code, 0);
    const std::string no_time = "tracerun: Error: Unable to get the build reference time in view \"dev\".\n";
    // A freed session and one never opened give the same two-line error.
    for (const char *number : {"1", "99"}) {   // freed, never opened
        RunResult r = tracerun({"-c", "echo ran"}, {{"ZNTO_EXT_BLD_SESS", number}});
        EXPECT_EQ(r.exit_code, 1) << number;
        EXPECT_EQ(r.out, "") << number;
        EXPECT_EQ(r.err, no_time + "tracerun: Build session " + number + ", named by ZNTO_EXT_BLD_SESS as \"" + number +
                             "\", is not an open build session of this host.\n");
    }
    // Only the mksession and rmsession events appear; nothing ran.
    EXPECT_EQ(journal("session"), (std::vector<std::string>{"open 1 dev", "free 1"}));
    EXPECT_EQ(kelnhost({"lsbuild"}).out, "");
}

// A joined session that gives no reference time stops the run; a further
// line says which session it is (as read, in any base) and why.
TEST_F(Tracerun, JoinedSessionThatIsNotOpenHereHasNoReferenceTime)
{
    ASSERT_EQ(kelnhost({"mkview", "other"}).exit_code, 0);
    // Session 1 belongs to the view other, so it is open but not in dev.
    ASSERT_EQ(kelnhost({"mksession", "other"}).out, "1\n");
    const std::string no_time = "tracerun: Error: Unable to get the build reference time in view \"dev\".\n";
    // The number is read in any base: 0x21 is 33 in hex and 021 is 17 in octal, and each message
    // gives both the number and the text as written.
    const struct {
        const char *value;
        std::string why;
    } cases[] = {
        {"99", "Build session 99, named by ZNTO_EXT_BLD_SESS as \"99\", is not an open build session of this host."},
        {"0x21", "Build session 33, named by ZNTO_EXT_BLD_SESS as \"0x21\", is not an open build session of this host."},
        {"021", "Build session 17, named by ZNTO_EXT_BLD_SESS as \"021\", is not an open build session of this host."},
        {"1", "Build session 1, named by ZNTO_EXT_BLD_SESS as \"1\", is a session of another view, not of \"dev\"."},
    };
    for (const auto &c : cases) {
        RunResult r = tracerun({"-c", "echo ran"}, {{"ZNTO_EXT_BLD_SESS", c.value}});
        EXPECT_EQ(r.exit_code, 1) << c.value;
        EXPECT_EQ(r.out, "") << c.value;
        EXPECT_EQ(r.err, no_time + "tracerun: " + c.why + "\n");
    }
    // Only the open of the session in other appears: none of the runs opened one.
    EXPECT_EQ(journal("session"), std::vector<std::string>{"open 1 other"});
    EXPECT_EQ(kelnhost({"lsbuild"}).out, "");

    const std::string sessions = host + "/sessions";
    // A garbage line in the sessions registry makes session 1 unreadable, not merely not open
    // here.
    write_file(sessions, read_file(sessions) + "garbage\n");
    RunResult damaged = tracerun({"-c", "echo ran"}, {{"ZNTO_EXT_BLD_SESS", "1"}});
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_EQ(damaged.err, no_time + "tracerun: Build session 1, named by ZNTO_EXT_BLD_SESS as \"1\", cannot be "
                                     "read: TBS db error\n");
}

TEST_F(Tracerun, SessionNumberThatIsNotANumberIsRefused)
{
    // "0" is no session number and "4294967296" is one past the 32-bit range; trailing text, a
    // sign and an empty value are refused as well.
    for (const char *text : {"abc", "0", "12x", "-1", "", "4294967296"}) {
        RunResult r = tracerun({"-c", "echo ran"}, {{"ZNTO_EXT_BLD_SESS", text}});
        EXPECT_EQ(r.exit_code, 1) << text;
        EXPECT_EQ(r.out, "") << text;
        EXPECT_EQ(r.err, std::string("tracerun: Error: \"") + text +
                             "\" in ZNTO_EXT_BLD_SESS is not a build session number.\n");
    }
    // The number is checked before any session or audit is touched.
    EXPECT_EQ(journal("session"), std::vector<std::string>{});
    EXPECT_EQ(journal("audit"), std::vector<std::string>{});
}

// The state a running audit leaves in a process (as the audit probe's
// setaudit, or a real audit start, stores it).
Env outer_audit(const std::string &file, const char *flags)
{
    // The handle's first three fields appear in the build as handle 5.7 and ref 1700000000, as the
    // tests below expect.
    return {{"KELN_BUILD_HANDLE", "5.7.1700000000.0.0"}, {"KELN_AUDIT_FILE", file},
            {"KELN_PROCESS_FLAGS", flags}, {"KELN_AUDIT_STATE", "running"}};
}

TEST_F(Tracerun, AuditAskingForItIsSuspendedForTheCommandAndStartedAgain)
{
    std::string outer = scratch / "outer.audit";
    // With flags 65537 the outer audit asks to be suspended for the command.
    RunResult r = tracerun({"-c", "kelnprobe getaudit"}, outer_audit(outer, "65537"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    const std::string seen = audit_seen(r.out);
    // The build runs under the outer handle and reference time, but with flags 1 and an audit file
    // of its own.
    ASSERT_TRUE(std::regex_match(seen, m, std::regex("handle 5\\.7 ref 1700000000 flags 1 audit (" + host +
                                                      "/audit\\.[0-9.]+)\n")))
        << r.out;
    std::string own = m[1];
    // The outer audit is synced and stopped, the build's own audit is set up and started, and then
    // the outer file and flags are restored and the outer audit started again.
    EXPECT_EQ(journal("audit"), (std::vector<std::string>{"sync " + outer, "stop " + outer, "build-handle 5 7",
                                                          "audit-file " + own, "start 1 " + own,
                                                          "audit-file " + outer, "start 65537 " + outer}));
    // The outer handle is used, so no session is opened.
    EXPECT_EQ(journal("session"), std::vector<std::string>{});
}

TEST_F(Tracerun, AuditNotAskingForItRunsOnUnderTheCommand)
{
    std::string outer = scratch / "outer.audit";
    RunResult r = tracerun({"-c", "kelnprobe getaudit"}, outer_audit(outer, "1"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With flags 1 the outer audit and its file carry on unchanged under the command; only the
    // build handle is set.
    EXPECT_EQ(audit_seen(r.out), "handle 5.7 ref 1700000000 flags 1 audit " + outer + "\n");
    EXPECT_EQ(journal("audit"), std::vector<std::string>{"build-handle 5 7"});
    EXPECT_EQ(journal("session"), std::vector<std::string>{});
}

TEST_F(Tracerun, NestedTracerunBuildsUnderTheOuterHandle)
{
    RunResult r = tracerun({"-c", "tracerun -c 'kelnprobe getaudit'"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The inner tracerun sees the outer build's handle 1.3, and only the outer run opens a
    // session.
    EXPECT_EQ(audit_seen(r.out).substr(0, 11), "handle 1.3 ");
    EXPECT_EQ(journal("session"), (std::vector<std::string>{"open 1 dev", "free 1"}));
}

TEST_F(Tracerun, OutsideAViewNothingIsBuilt)
{
    RunResult r = tracerun({"-c", "echo ran"}, {}, scratch.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The message names the resolved directory, hence real().
    EXPECT_EQ(r.err, "tracerun: Error: The current directory \"" + real(scratch.path()) +
                         "\" is not in a view: TBS wrong view\n");
    EXPECT_EQ(kelnhost({"lsbuild"}).out, "");
    EXPECT_EQ(journal("session"), std::vector<std::string>{});
}

TEST_F(Tracerun, InAnUnmountedVobNothingIsBuilt)
{
    ASSERT_EQ(kelnhost({"mkvob", "proj"}).exit_code, 0);
    ASSERT_EQ(kelnhost({"umount", "proj"}).exit_code, 0);
    RunResult r = tracerun({"-c", "echo ran"}, {}, view + "/proj");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The VOB is found in the view, but the run stops because it is not mounted.
    EXPECT_EQ(r.err, "tracerun: Error: The current directory \"" + real(view + "/proj") +
                         "\" is in VOB /proj, which is not mounted.\n");
    EXPECT_EQ(kelnhost({"lsbuild"}).out, "");
}

TEST_F(Tracerun, InAnAutomaticViewNothingIsBuilt)
{
    // The automatic view is reached under autoviewroot.
    RunResult r = tracerun({"-c", "echo ran"}, {}, host + "/autoviewroot/auto1");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tracerun: Error: The current directory is in an automatic view; audited builds cannot run "
                     "there.\n");
    EXPECT_EQ(kelnhost({"lsbuild"}).out, "");
    EXPECT_EQ(journal("session"), std::vector<std::string>{});
}

TEST_F(Tracerun, ShellIsTracerunItselfOnlyWhenSpelledAlike)
{
    // TRACERUN_SHELL set to tracerun's own path is refused before any session is opened.
    RunResult same = tracerun({"-c", "echo ran"}, {{"TRACERUN_SHELL", program_path("tracerun")}});
    EXPECT_EQ(same.exit_code, 1);
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(same.err, "tracerun: Error: Recursive invocation of tracerun; set TRACERUN_SHELL environment "
                        "variable\n");
    EXPECT_EQ(journal("session"), std::vector<std::string>{});

    // The same name in a different case is not taken for tracerun. No such file exists, so running
    // it fails with 127, after a session was opened and freed.
    std::string other = bin_dir() + "/TRACERUN";
    RunResult cased = tracerun({"-c", "echo ran"}, {{"TRACERUN_SHELL", other}});
    EXPECT_EQ(cased.exit_code, 127);
    EXPECT_EQ(cased.err, "tracerun: Error: Unable to run \"" + other + "\": No such file or directory\n");
    expect_nothing_left();
}

TEST_F(Tracerun, ShellPathTooLongForItsBufferIsRefused)
{
    // 1101 characters, longer than the buffer the shell path is built in.
    std::string shell = "/" + std::string(1100, 'a');
    RunResult r = tracerun({"-c", "echo ran"}, {{"TRACERUN_SHELL", shell}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tracerun: Error: Unable to construct tracerun shell pathname from environment variable "
                     "\"TRACERUN_SHELL\" with value of \"" + shell + "\" and default shell path of \"/bin/sh\"\n");
    EXPECT_EQ(journal("session"), std::vector<std::string>{});
}

TEST_F(Tracerun, ShellChoices)
{
    // With no arguments the shell reads the script from stdin, and $0 is /bin/sh.
    RunResult interactive = tracerun({}, {}, "", "echo \"$0\" reads the script; exit 3\n");
    EXPECT_EQ(interactive.exit_code, 3);
    EXPECT_EQ(interactive.out, "/bin/sh reads the script\n");

    // COMSPEC chooses the shell; a bare name is looked up on PATH, and $0 shows it as given.
    RunResult comspec = tracerun({"-c", "echo \"$0\""}, {{"COMSPEC", "/bin/bash"}});
    EXPECT_EQ(comspec.out, "/bin/bash\n");
    RunResult on_path = tracerun({"-c", "echo \"$0\""}, {{"COMSPEC", "bash"}});
    EXPECT_EQ(on_path.out, "bash\n");

    // No shell to be found: exit 1 and no message of tracerun's own.
    for (const char *comspec : {"/no/such/shell", "no-such-shell", "/etc/passwd"}) {
        RunResult none = tracerun({"-c", "echo ran"}, {{"COMSPEC", comspec}});
        EXPECT_EQ(none.exit_code, 1) << comspec;
        EXPECT_EQ(none.out + none.err, "") << comspec;
    }
    expect_nothing_left();
}

TEST_F(Tracerun, CommandKilledByASignalGives128PlusIt)
{
    RunResult r = tracerun({"-c", "kill -TERM $$"});
    // 143 is 128 plus SIGTERM's 15, and the build is recorded with the same status.
    EXPECT_EQ(r.exit_code, 143);
    EXPECT_TRUE(std::regex_search(kelnhost({"lsbuild"}).out, std::regex("\t143\t")));
    expect_nothing_left();
}

// Signals sent to the tracerun this test started, once its command runs:
// SIGINT and SIGQUIT do not end it; SIGTERM ends the command, and tracerun
// still detaches.
TEST_F(Tracerun, InterruptsReachTheCommandAndTracerunStillDetaches)
{
    const std::string started = scratch / "started", go = scratch / "go";
    // Starts tracerun with the command, sends it the signals once the command
    // has said it runs, then lets the command go on.
    auto signalled = [&](const std::string &command, std::vector<int> signals) {
        // Markers from the previous call are removed so the wait below sees only this run's.
        std::remove(started.c_str());
        std::remove(go.c_str());
        StartedProgram run = start_tracerun({"-c", command});
        // If started never appears the signals are not sent, and the expectations below fail
        // instead.
        if (wait_for_path(started))
            for (int signal : signals)
                kill(run.pid, signal);
        // go lets a command that is still waiting end its loop.
        write_file(go, "");
        return finish_program(run);
    };
    // The loop waits at most 1000 × 0.01 s for go, then says it is still running.
    RunResult interrupted = signalled("touch '" + started + "'; i=0; while [ ! -e '" + go +
                                          "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; echo still running",
                                      {SIGINT, SIGQUIT});
    EXPECT_EQ(interrupted.exit_code, 0);
    EXPECT_EQ(interrupted.out, "still running\n");
    // exec replaces the shell with sleep, which SIGTERM ends: 143.
    RunResult ended = signalled("touch '" + started + "'; exec sleep 20", {SIGTERM});
    EXPECT_EQ(ended.exit_code, 143);
    EXPECT_EQ(ended.out, "");
    // Both runs opened and freed a session, so tracerun detached after each.
    EXPECT_EQ(journal("session"), (std::vector<std::string>{"open 1 dev", "free 1", "open 2 dev", "free 2"}));
    expect_nothing_left();
}

// The command never gets more than the caller's umask allows, and others
// never get to write what it makes; the caller's umask is given back.
TEST_F(Tracerun, AuditedRunNeverLoosensTheUmask)
{
    RunOptions options;
    options.cwd = view;
    // T holds tracerun's path so the outer shell can run it after setting its umask.
    options.env = {{"T", program_path("tracerun")}};
    const struct {
        const char *caller, *command;
    } cases[] = {{"077", "0077"}, {"027", "0027"}, {"022", "0022"}, {"002", "0002"}, {"000", "0002"}, {"070", "0072"}};
    for (const auto &c : cases) {
        RunResult r = run_program(scratch, "/bin/sh",
                                  {"-c", std::string("umask ") + c.caller + "; \"$T\" -c umask; umask"}, options);
        // sh prints the command's umask, then the caller's with a leading 0, which shows the
        // caller's umask was given back.
        EXPECT_EQ(r.out, std::string(c.command) + "\n0" + c.caller + "\n") << c.caller;
    }
    // What the command makes under 077 is the caller's alone.
    RunResult made = run_program(scratch, "/bin/sh", {"-c", "umask 077; \"$T\" -c 'echo x > made'"}, options);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    struct stat st;
    ASSERT_EQ(stat((view + "/made").c_str(), &st), 0);
    // echo's file is created with mode 0666 less the umask 077, which gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Tracerun, VerboseNotes)
{
    std::string outer = scratch / "outer.audit";
    Env env = outer_audit(outer, "65537");
    // Verbosity 3, with tracerun among the traced names.
    env.insert(env.end(), {{"ZNTO_VERBOSITY", "3"}, {"ZNTO_TRACE", "other,tracerun"}});
    RunResult r = tracerun({"-c", "echo ran"}, env);
    EXPECT_EQ(r.exit_code, 0);
    // The reference time from the outer handle is printed on stdout, in UTC as TZ sets.
    EXPECT_EQ(r.out, "Build reference time: Tue Nov 14 22:13:20 2023\nran\n");
    // The suspend and restart notes name the outer audit file.
    EXPECT_EQ(r.err, "tracerun: Suspending the running build audit for the build.\n"
                     "tracerun:   Audit: \"" + outer + "\"\n"
                     "tracerun: Starting the suspended build audit again.\n"
                     "tracerun:   Audit: \"" + outer + "\"\n");

    // Without tracerun in ZNTO_TRACE, no note appears even at verbosity 4.
    RunResult untraced = tracerun({"-c", "echo ran"}, {{"ZNTO_VERBOSITY", "4"}, {"ZNTO_TRACE", "other"}});
    EXPECT_EQ(untraced.out + untraced.err, "ran\n");

    // ZNTO_BLD_VERBOSITY alone prints the reference time and the handle.
    RunResult build = tracerun({"-c", "echo ran"}, {{"ZNTO_BLD_VERBOSITY", "4"}});
    EXPECT_TRUE(std::regex_match(build.out, std::regex("Build reference time: [A-Z][a-z]{2} .{20}\nran\n")))
        << build.out;
    // Session 2: the first run used the outer handle and opened none, and the second opened
    // session 1.
    EXPECT_EQ(build.err, "tracerun: Build handle 2.3\n");
}

TEST_F(Tracerun, UnreadableAuditStateIsReportedAndTheRunGoesOn)
{
    // A 1101-character audit file name makes the outer audit state unreadable.
    Env env = outer_audit("/" + std::string(1100, 'x'), "65537");
    RunResult r = tracerun({"-c", "echo ran"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ran\n");
    // The error is reported, then the run goes on as if no audit were running, with a session of
    // its own.
    EXPECT_EQ(r.err, "tracerun: Error: Unable to read the build audit state: TBS Unix: Invalid argument\n");
    EXPECT_EQ(journal("session"), (std::vector<std::string>{"open 1 dev", "free 1"}));
}

TEST_F(Tracerun, SessionFreedByTheCommandIsOnlyWarnedAbout)
{
    // The command frees the session the run opened.
    RunResult r = tracerun({"-c", "kelnhost rmsession 1"});
    EXPECT_EQ(r.exit_code, 0);
    // tracerun's own attempt to free the session then fails and is only warned about; the
    // command's status 0 stands.
    EXPECT_EQ(r.err, "tracerun: Warning: Unable to free the build session.\n");
    expect_nothing_left();
}

TEST_F(Tracerun, DirectoryTooLongToReadIsReported)
{
    std::string dir = view;
    // Each step adds 101 characters, so the loop stops once the path is past 1100 characters, too
    // long for tracerun's directory buffer.
    while (dir.size() <= 1100) {
        dir += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    RunResult r = tracerun({"-c", "echo ran"}, {}, dir);
    EXPECT_EQ(r.exit_code, 1);
    // ERANGE is reported before any session is opened.
    EXPECT_EQ(r.err, "tracerun: Error: Unable to get the current directory: Numerical result out of range\n");
    EXPECT_EQ(journal("session"), std::vector<std::string>{});
}

// Failures of the libraries, made with KELN_LIB_FAULTS.
struct FaultCase {
    const char *title;
    // The name given in KELN_LIB_FAULTS.
    const char *fault;
    bool outer;        // under a running audit that asks to be suspended
    // Expected exit code; out, err and the journals are matched exactly as well.
    int exit_code;
    std::string out, err;
    std::vector<std::string> sessions, audit; // journals afterwards; "OUTER" is the outer audit file
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.title; }

// The session journal of a run that opened session 1 and freed it.
const std::vector<std::string> OPEN_AND_FREE = {"open 1 dev", "free 1"};

// A fault before the session opens leaves both journals empty; audit faults under an outer audit
// open no session because the outer handle is used. The set-bhandle case gives the same warning
// twice, and its audit journal stays empty.
const FaultCase fault_cases[] = {
    {"metering_cannot_start", "meters-start", false, 1, "", "", {}, {}},
    {"view_cannot_be_initialised", "view-init", false, 1, "",
     "tracerun: Error: Unable to initialize the view of the current directory.\n", {}, {}},
    {"no_session_can_be_opened", "session-open", false, 1, "",
     "tracerun: Error: Unable to open a build session in view \"dev\": TBS view error\n", {}, {}},
    {"build_handle_cannot_be_set", "set-bhandle", false, 1, "",
     "tracerun: Warning: Unable to set the build handle of the audit.\n"
     "tracerun: Warning: Unable to set the build handle of the audit.\n",
     OPEN_AND_FREE, {}},
    {"shared_tables_cannot_be_made", "shared-tables", false, 1, "",
     "tracerun: Error: Unable to create the shared tables of the build.\n", OPEN_AND_FREE,
     {"build-handle 1 3", "build-handle 0 0"}},
    {"version_cache_cannot_be_made", "oid-cache", false, 1, "", "", OPEN_AND_FREE,
     {"build-handle 1 3", "build-handle 0 0"}},
    {"build_cannot_be_recorded", "build-record", false, 1, "ran\n",
     "tracerun: Error: The build of \"TraceRun_Shell\" ran (exit status 0), but the host refused its record: TBS "
     "error\n",
     OPEN_AND_FREE, {}},
    {"raise_inside_the_build", "build-raise", false, 1, "",
     "tracerun: Error: Unhandled raise of status 1001; stopping\n", OPEN_AND_FREE,
     {"build-handle 1 3", "build-handle 0 0"}},
    {"audit_cannot_be_synced", "audit-sync", true, 1, "",
     "tracerun: Error: Unable to sync the running build audit: TBS view error\n"
     "tracerun:   Audit: \"OUTER\"\n",
     {}, {}},
    {"audit_cannot_be_stopped", "audit-stop", true, 1, "",
     "tracerun: Error: Unable to stop the running build audit: TBS view error\n", {}, {"sync OUTER"}},
    {"audit_cannot_be_started_again", "audit-start", true, 126, "",
     "tracerun: Error: Unable to start the audit of the build: TBS view error\n"
     "tracerun: Error: Unable to start the suspended build audit again: TBS view error\n",
     {}, {"sync OUTER", "stop OUTER", "build-handle 5 7"}},
};

class TracerunFault : public Tracerun, public ::testing::WithParamInterface<FaultCase> {};

std::string with_outer(std::string text, const std::string &outer)
{
    // Replaces every "OUTER" with the outer audit path.
    for (size_t at; (at = text.find("OUTER")) != std::string::npos;)
        text.replace(at, 5, outer);
    return text;
}

TEST_P(TracerunFault, IsReportedAndUndoneExactly)
{
    const FaultCase &c = GetParam();
    std::string outer = scratch / "outer.audit";
    // Only the audit-fault cases run under an outer audit.
    Env env = c.outer ? outer_audit(outer, "65537") : Env{};
    env.push_back({"KELN_LIB_FAULTS", c.fault});
    RunResult r = tracerun({"-c", "echo ran"}, env);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, with_outer(c.err, outer));
    EXPECT_EQ(journal("session"), c.sessions);
    std::vector<std::string> audit;
    for (const std::string &event : c.audit)
        audit.push_back(with_outer(event, outer));
    // The build-record fault's journal holds the build's own audit file, whose name varies, so it
    // is not compared.
    if (c.fault != std::string("build-record")) { // the build's own audit has a name of its own
        EXPECT_EQ(journal("audit"), audit);
    }
    // Whatever failed, no session stays open and no shared table remains.
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Faults, TracerunFault, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.title); });

} // namespace
