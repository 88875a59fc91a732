// What the build audit records, shows and compares: a table of small builds,
// each with the record it must produce; a C build run again unchanged and
// after a header edit; builds the audit cannot trace; and what a killed or
// signalled tracerun leaves behind.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "cli.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Exercises the build audit end to end. Each test makes the VOB /proj and the view dev in a
// scratch host with kelnhost, runs a command under tracerun from a directory of that view, and
// reads the result back through kelnhost showbuild, diffbuild, lsbuild and lssession. The Audit
// fixture keeps the paths every test shares and runs programs with PATH starting at tracerun's own
// directory and a 60-second limit. Records come back one tab-separated line per entry and are
// compared with the work directory rewritten as W, so expected entries do not depend on the
// scratch path.
std::string real(const std::string &path)
{
    char resolved[PATH_MAX];
    // realpath resolves symbolic links and "." and ".." parts, matching how the record writes
    // paths; when it fails, for example on a path that does not exist, the path is returned as
    // given.
    return realpath(path.c_str(), resolved) ? resolved : path;
}

std::string replaced(std::string text, const std::string &what, const std::string &with)
{
    // Each search starts just past the inserted text, so a replacement that itself contains `what`
    // is not replaced again: replacing "W" with "WW" in "aW" gives "aWW" and the loop ends.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

bool contains(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The state letter of a process, or 0 when it is gone.
char process_state(const std::string &pid)
{
    // The command name in /proc/PID/stat is in parentheses and may itself hold spaces or ')', so
    // the state is found from the last ')': in "42 (sh) S 1 ..." it is the character two past it,
    // 'S'.
    std::string stat = read_file("/proc/" + pid + "/stat");
    size_t end = stat.rfind(')');
    // No ')' at all, or text too short after it, gives 0, which the callers treat like a process
    // that is gone.
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

class Audit : public ::testing::Test {
protected:
    ScratchDir scratch;
    // The host directory every run shares; the view root and the registries the tests inspect
    // (build.N, builds, shared-tables) are looked up under it.
    std::string host = scratch / "host";
    std::string work;   // where the builds run: a directory of the VOB /proj in the view dev
    // tracerun's directory, put first on PATH so a command inside a build that names tracerun
    // finds this one before any other.
    std::string bin = std::filesystem::path(program_path("tracerun")).parent_path();

    void SetUp() override
    {
        ASSERT_EQ(kelnhost({"mkvob", "proj"}).exit_code, 0);
        ASSERT_EQ(kelnhost({"mkview", "dev"}).exit_code, 0);
        // The view root path exists only once mkview has run, so work is set here rather than in
        // its initialiser; a test that builds elsewhere changes it before writing files.
        work = host + "/viewroot/dev/proj/w";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        if (under_emulator())
            GTEST_SKIP() << "qemu-user does not emulate ptrace: builds cannot be audited under it";
    }
    RunResult kelnhost(const std::vector<std::string> &args)
    {
        return run_program(scratch, program_path("kelnhost"), args);
    }
    RunOptions build_options(const Env &env = {})
    {
        RunOptions options;
        options.cwd = work;
        // PATH comes first and a test's own pairs are appended after it.
        options.env = {{"PATH", bin + ":/usr/bin:/bin"}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        // The bound makes a hung build fail the test rather than stall it.
        options.timeout_seconds = 60;
        return options;
    }
    RunResult tracerun(const std::string &command, const Env &env = {})
    {
        // The command follows -c, so tracerun's shell runs it with work as its directory.
        return run_program(scratch, program_path("tracerun"), {"-c", command}, build_options(env));
    }
    // The record of a build, one "KIND<TAB>PATH[<TAB>PATH]" line an entry.
    std::vector<std::string> record(int build)
    {
        // EXPECT rather than ASSERT: a failing showbuild still yields the lines of its output, so
        // the comparisons that follow report what is missing. In a fresh host the first run is
        // build 1 and each later run takes the next number, as the tests' expectations show.
        RunResult shown = kelnhost({"showbuild", "--tsv", std::to_string(build)});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        return lines_of(shown.out);
    }
    // Its entries that name a path in the build's directory, written W; the
    // paths it looked for in vain only when asked.
    std::vector<std::string> in_work(const std::vector<std::string> &entries, bool absent)
    {
        std::vector<std::string> found;
        for (const std::string &entry : entries)
            if (entry.find(work) != std::string::npos && (absent || entry.compare(0, 7, "absent\t") != 0))
                found.push_back(replaced(entry, work, "W"));
        // Sorting makes the order in which the build did things irrelevant to the comparison.
        std::sort(found.begin(), found.end());
        return found;
    }
    void write_files(const std::vector<std::pair<std::string, std::string>> &files)
    {
        for (const auto &[name, text] : files) {
            // Parent directories are made first, so a name such as "d/g" can be written.
            std::filesystem::create_directories(std::filesystem::path(work + "/" + name).parent_path());
            write_file(work + "/" + name, text);
        }
    }
};

// ---- the record of small builds --------------------------------------------

struct BuildCase {
    // Also serves as the test's instance name, so it may hold only letters, digits and
    // underscores.
    const char *title;
    std::vector<std::pair<std::string, std::string>> files;   // made before the build
    std::string command;                                      // AUDITOPS: the test's helper program
    bool absent;                                              // the lookups in vain are checked too
    std::vector<std::string> in_work;                         // exactly these entries name W (sorted)
    std::vector<std::string> also;                            // and the record has these (CAT: cat's program)
};

// Lets gtest print a case by its title in failure messages instead of as raw bytes.
void PrintTo(const BuildCase &c, std::ostream *os) { *os << c.title; }

// In the first case, d/f is renamed away, d/h is linked and then removed, and e is made and then
// removed, so each is expected as a temporary. The file gone existed before the build, so its
// removal shows as a remove entry.
const BuildCase build_cases[] = {
    {"files_made_renamed_linked_and_removed",
     {{"in", "input\n"}, {"gone", "x\n"}},
     "mkdir d && echo a > d/f && mv d/f d/g && ln d/g d/h && ln -s g d/s && readlink d/s >/dev/null && "
     "rm d/h && mkdir e && rmdir e && cat in >/dev/null && rm gone",
     false,
     {"link\tW/d/g\tW/d/h", "mkdir\tW/d", "read\tW/in", "readlink\tW/d/s", "remove\tW/gone",
      "rename\tW/d/f\tW/d/g", "symlink\tg\tW/d/s", "temporary\tW/d/f", "temporary\tW/d/h", "temporary\tW/e"},
     {"exec\tCAT"}},
    {"open_relative_to_a_directory_descriptor",
     {{"d/g", "in d\n"}},
     "AUDITOPS openat d g",
     true,
     {"read\tW/d/g"},
     {"exec\tAUDITOPS"}},
    {"posix_spawn_then_vfork_then_exec",
     {{"d/g", "in d\n"}},
     "AUDITOPS spawn AUDITOPS vfork /bin/cat d/g >/dev/null",
     true,
     {"read\tW/d/g"},
     {"exec\tAUDITOPS", "exec\tCAT"}},
    {"script_and_its_interpreter",
     {{"run", "#!/bin/cat\n"}},
     "chmod +x run && ./run >/dev/null",
     true,
     {"exec\tW/run", "read\tW/run"},
     {"exec\tCAT"}},
    {"existence_checks_in_vain",
     {},
     "test -e missing; test -f sub/none; test -r ./missing/../also; true",
     true,
     {"absent\tW/missing", "absent\tW/missing/../also", "absent\tW/sub/none"},
     {}},
};

class AuditedBuild : public Audit, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(AuditedBuild, RecordsWhatTheBuildDid)
{
    const BuildCase &c = GetParam();
    write_files(c.files);
    // AUDITOPS is a string macro holding the helper program's path.
    std::string auditops = std::string(AUDITOPS);
    // The command gets the path as written, while the expected exec entries below get real() of
    // it, because the record holds resolved paths.
    RunResult r = tracerun(replaced(c.command, "AUDITOPS", auditops));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // An audited build that succeeded adds nothing to stderr.
    EXPECT_EQ(r.err, "");
    std::vector<std::string> entries = record(1);
    EXPECT_EQ(in_work(entries, c.absent), c.in_work);
    for (std::string also : c.also) {
        also = replaced(replaced(also, "AUDITOPS", real(auditops)), "CAT", real("/bin/cat"));
        EXPECT_TRUE(contains(entries, also)) << also;
    }
    // Each entry once; the host's own state never.
    std::vector<std::string> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    // adjacent_find on the sorted copy finds two equal neighbours, that is, an entry recorded
    // twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // A path under the host may appear only through its view root; the host's registries and other
    // files must never show up as something the build touched.
    for (const std::string &entry : entries)
        EXPECT_TRUE(entry.find(host + "/") == std::string::npos || entry.find(host + "/viewroot/") != std::string::npos)
            << entry;
}

// Each instance is named after its case's title.
INSTANTIATE_TEST_SUITE_P(Builds, AuditedBuild, ::testing::ValuesIn(build_cases),
                         [](const auto &info) { return std::string(info.param.title); });

// A C program compiled and linked through make: the sources and headers
// read, the object and program written, the compiler's programs run, and its
// temporaries apart.
TEST_F(Audit, CompileThroughMake)
{
    // main.c includes util.h, so the header is both a make dependency and a file the compiler
    // reads.
    write_files({{"main.c", "#include \"util.h\"\nint main(void) { return VALUE; }\n"},
                 {"util.h", "#define VALUE 0\n"},
                 {"Makefile", "prog: main.o\n\tcc -o prog main.o\nmain.o: main.c util.h\n\tcc -c main.c\n"}});
    RunResult r = tracerun("make -s");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> entries = record(1);
    // main.o is written by the compile and read by the link; prog is only written.
    EXPECT_EQ(in_work(entries, false), (std::vector<std::string>{"read\tW/Makefile", "read\tW/main.c",
                                                                 "read\tW/main.o", "read\tW/util.h",
                                                                 "write\tW/main.o", "write\tW/prog"}));
    for (const char *program : {"make", "cc", "cc1", "as", "collect2", "ld"}) {
        // make and cc are found on PATH by command -v. For the compiler's internal programs, where
        // command -v finds nothing, cc -print-prog-name gives the path the compiler runs. at(0)
        // below throws if neither prints a line.
        RunResult where = run_program(scratch, "/bin/sh", {"-c", std::string("command -v ") + program + " || cc -print-prog-name=" + program});
        // Resolved, since exec entries hold resolved paths.
        std::string path = real(lines_of(where.out).at(0));
        EXPECT_TRUE(contains(entries, "exec\t" + path)) << program << " " << path;
    }
    // The compiler's temporaries (in TMPDIR, the scratch directory) are only temporaries.
    int temporaries = 0;
    for (const std::string &entry : entries)
        if (entry.find(scratch.path() + "/cc") != std::string::npos) {
            EXPECT_EQ(entry.substr(0, 10), "temporary\t") << entry;
            temporaries++;
        }
    // At least one must be found, or the check above would pass having looked at nothing.
    EXPECT_GT(temporaries, 0);
}

// The files a build made and removed again are named at random by many tools.
std::vector<std::string> without_temporaries(std::vector<std::string> entries)
{
    // Drops every entry that begins with the 10-character "temporary\t".
    std::erase_if(entries, [](const std::string &entry) { return entry.compare(0, 10, "temporary\t") == 0; });
    return entries;
}

// A file's version as showbuild prints it: size, and modification time in UTC with nanoseconds.
std::string shown_version(const std::string &path)
{
    struct stat st;
    stat(path.c_str(), &st);
    char when[64];
    struct tm tm;
    time_t seconds = st.st_mtim.tv_sec;
    gmtime_r(&seconds, &tm);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    char text[160];
    // The nanoseconds are zero-padded to nine digits, so 42 ns prints as ".000000042". Size and
    // time are read at the moment of the call, so the test takes one reading before the header
    // edit and one after.
    snprintf(text, sizeof text, "size %lld, modified %s.%09ldZ", (long long)st.st_size, when, st.st_mtim.tv_nsec);
    return text;
}

TEST_F(Audit, UnchangedBuildGivesTheSameRecordAndAHeaderEditShowsAsThatHeader)
{
    // Outside the VOB, so that the header's version is its size and time.
    work = host + "/viewroot/dev/c";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    write_files({{"main.c", "#include \"util.h\"\nint main(void) { return VALUE; }\n"},
                 {"other.c", "#include \"util.h\"\nint other(void) { return VALUE; }\n"},
                 {"util.h", "#define VALUE 0\n"},
                 {"Makefile", "prog: main.o other.o\n\tcc -o prog main.o other.o\n%.o: %.c util.h\n\tcc -c $<\n"}});
    // -B forces every target to be remade, so each of builds 1, 2 and 3 compiles both files and
    // links them.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(tracerun("make -s -B").exit_code, 0);
    // Builds 2 and 3 each start from the objects and program that the run before left, which build
    // 1 did not have; only the temporaries' random names may differ between them.
    EXPECT_EQ(without_temporaries(record(2)), without_temporaries(record(3)));
    RunResult same = kelnhost({"diffbuild", "2", "3"});
    EXPECT_EQ(same.exit_code, 0) << same.err;
    // diffbuild prints nothing when no entry's version changed.
    EXPECT_EQ(same.out, "");

    std::string header = work + "/util.h", before = shown_version(header);
    usleep(20000);   // another modification time even where the clock is coarse
    // The new text is longer, so the size changes as well as the time.
    write_file(header, "#define VALUE 1 /* a longer header */\n");
    ASSERT_EQ(tracerun("make -s -B").exit_code, 0);
    RunResult changed = kelnhost({"diffbuild", "3", "4"});
    EXPECT_EQ(changed.exit_code, 0) << changed.err;
    // Only the header's read entry is listed, with its version before and after; the objects and
    // program that the build rewrote are not.
    EXPECT_EQ(changed.out, "Changed between build 3 and build 4:\n  read\t" + header + "\t" + before + "\t" +
                               shown_version(header) + "\n");
}

TEST_F(Audit, FileInAVobCarriesTheVersionThatXstatReports)
{
    write_files({{"hello.c", "int hello;\n"}});
    ASSERT_EQ(tracerun("cat hello.c >/dev/null").exit_code, 0);
    RunOptions options = build_options();
    // Runs from work with the build's PATH, so hello.c is the file the build read.
    RunResult xstat = run_program(scratch, program_path("kelnprobe"), {"xstat", "hello.c"}, options);
    std::smatch m;
    // Captures the element's and the version's identifiers, each 36 characters of hex digits and
    // dashes.
    ASSERT_TRUE(std::regex_search(xstat.out, m, std::regex("elem oid:  ([-0-9a-f]{36})\n\tvers oid:  ([-0-9a-f]{36})\n")))
        << xstat.out;
    RunResult shown = kelnhost({"showbuild", "1"});
    // For a file in a VOB, the human form of the record names the version and its element in place
    // of the size and time shown for other files.
    EXPECT_NE(shown.out.find("\n  " + work + "/hello.c\tversion " + m[2].str() + " (element " + m[1].str() +
                             ")\n"),
              std::string::npos)
        << shown.out;
}

TEST_F(Audit, StaticallyLinkedProgramIsTraced)
{
    // The program exits 0 only if it opened in and out and wrote to out.
    write_files({{"static.c", "#include <stdio.h>\nint main(void) { FILE *in = fopen(\"in\", \"r\"), *out = "
                              "fopen(\"out\", \"w\"); return !in || !out || fputs(\"x\", out) < 0; }\n"},
                 {"in", "x\n"}});
    // Compiled outside tracerun, so build 1 holds only the program's own run.
    RunResult compiled = run_program(scratch, "/bin/sh", {"-c", "cc -static -o static static.c"}, build_options());
    if (compiled.exit_code != 0)
        GTEST_SKIP() << "no static C library to link with here (cc -static failed): " << compiled.err;
    ASSERT_EQ(tracerun("./static").exit_code, 0);
    // Even with lookups in vain included, the record must hold exactly the program, the file it
    // read and the file it wrote.
    EXPECT_EQ(in_work(record(1), true), (std::vector<std::string>{"exec\tW/static", "read\tW/in", "write\tW/out"}));
}

// The host keeps the last 1000 builds: one it forgets takes its record along.
TEST_F(Audit, ForgottenBuildTakesItsRecordAlong)
{
    ASSERT_EQ(tracerun("true").exit_code, 0);
    ASSERT_TRUE(path_exists(host + "/build.1"));
    std::string more;
    // Registry lines for builds 2 to 1000, in the builds file's tab-separated form.
    for (int i = 2; i <= 1000; i++)
        more += std::to_string(i) + "\tTraceRun_Shell\tdev\t1.3\ttrue\t0\t0.0\t0.0\n";
    // The counter moves from 2 to 1001. The next run is then build 1001, the registry holds 1001
    // builds, one over the limit, and build 1 is the oldest.
    write_file(host + "/builds", replaced(read_file(host + "/builds"), "next\t2\n", "next\t1001\n") + more);
    ASSERT_EQ(tracerun("true").exit_code, 0);
    // Forgetting build 1 removes its record file too.
    EXPECT_FALSE(path_exists(host + "/build.1"));
    EXPECT_TRUE(path_exists(host + "/build.1001"));
    EXPECT_EQ(kelnhost({"showbuild", "1"}).err, "kelnhost: build 1: not found\n");
}

// ---- builds the audit cannot trace -------------------------------------------

TEST_F(Audit, SwitchedOffTheBuildRunsAndItsRecordSaysSo)
{
    write_files({{"in", "x\n"}});
    // The command still runs; its output passes through unchanged and nothing is added to stderr.
    RunResult r = tracerun("cat in", {{"KELN_BUILD_AUDIT", "off"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(r.err, "");
    RunResult tsv = kelnhost({"showbuild", "--tsv", "1"});
    // The tab-separated form has no entries to give, so it fails with exit 1; the human form below
    // succeeds and says why.
    EXPECT_EQ(tsv.exit_code, 1);
    EXPECT_EQ(tsv.out, "");
    EXPECT_EQ(tsv.err, "kelnhost: build 1 was not audited: turned off by KELN_BUILD_AUDIT=off\n");
    RunResult shown = kelnhost({"showbuild", "1"});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.out, "Build 1 of TraceRun_Shell in view dev: status 0\nCommand: /bin/sh -c cat in\n"
                         "Not audited: turned off by KELN_BUILD_AUDIT=off\n");
}

// tracerun run inside an audited build: the outer tracer holds the inner
// build, which runs unaudited, warned about; the outer record has it all.
TEST_F(Audit, TracedTracerunRunsTheBuildUnauditedAndWarns)
{
    write_files({{"in", "x\n"}});
    // The outer tracerun is build 1 and the inner one is build 2.
    RunResult r = tracerun("tracerun -c 'cat in'");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(r.err, "tracerun: Warning: The build is not audited: tracerun is itself traced, and its tracer "
                     "traces the build in its place\n");
    EXPECT_EQ(kelnhost({"showbuild", "--tsv", "2"}).err,
              "kelnhost: build 2 was not audited: tracerun is itself traced, and its tracer traces the build in "
              "its place\n");
    // The inner build's read of in appears in the outer build's record.
    EXPECT_TRUE(contains(record(1), "read\t" + work + "/in"));
}

TEST_F(Audit, ShowAndCompareRefuseWhatTheyCannotShow)
{
    // Build 1 is unaudited, build 2 is audited, and build 3 does not exist.
    ASSERT_EQ(tracerun("true", {{"KELN_BUILD_AUDIT", "off"}}).exit_code, 0);
    ASSERT_EQ(tracerun("true").exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"showbuild", "3"}, 1, "kelnhost: build 3: not found\n"},
        {{"showbuild", "x1"}, 2, "kelnhost: showbuild: 'x1' is not a build number\nTry 'kelnhost help showbuild'.\n"},
        {{"showbuild"}, 2, "kelnhost: showbuild: missing operand (NUMBER)\nTry 'kelnhost help showbuild'.\n"},
        {{"diffbuild", "1", "2"}, 1, "kelnhost: build 1 was not audited: turned off by KELN_BUILD_AUDIT=off\n"},
        {{"diffbuild", "2"}, 2,
         "kelnhost: diffbuild: missing operand (NUMBER NUMBER)\nTry 'kelnhost help diffbuild'.\n"},
    };
    // Exit 1 means a build cannot be shown and exit 2 means the arguments are wrong, with a
    // pointer to help; stdout stays empty in every case.
    for (const Case &c : cases) {
        RunResult r = kelnhost(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// ---- what a killed or signalled tracerun leaves ---------------------------------

// tracerun started in the background on a command that says when it runs.
class RunningBuild : public Audit {
protected:
    StartedProgram start(const std::string &command, const RunOptions &options)
    {
        // Started in the background so the test can signal tracerun while its command runs; the
        // caller must then finish_program it.
        return start_program(scratch, program_path("tracerun"), {"-c", command}, options);
    }
    // Every session freed, no shared tables and no lock of a run left.
    void expect_nothing_held()
    {
        // lssession marks a session that is still open with an "open" field.
        std::string sessions = kelnhost({"lssession"}).out;
        EXPECT_EQ(sessions.find("\topen"), std::string::npos) << sessions;
        std::string tables = host + "/shared-tables";
        // The shared-tables directory may be gone or left empty.
        EXPECT_TRUE(!path_exists(tables) || std::filesystem::is_empty(tables));
        for (const auto &entry : std::filesystem::directory_iterator(host))
            EXPECT_NE(entry.path().filename().string().substr(0, 4), "run.") << entry.path();
    }
};

TEST_F(RunningBuild, KilledTracerunLeavesNoStoppedProcessAndAnIncompleteBuild)
{
    // The shell starts sleep in the background, writes both pids, marks that it runs with the file
    // started, and waits, so both processes are traced when the kill comes.
    StartedProgram tracerun =
        start("sleep 60 & echo $! > sleep.pid; echo $$ > shell.pid; : > started; wait", build_options());
    ASSERT_TRUE(wait_for_path(work + "/started", 30));
    // SIGKILL cannot be caught, so tracerun gets no chance to detach or to record the end of the
    // build.
    kill(tracerun.pid, SIGKILL);
    RunResult r = finish_program(tracerun);
    // 137 is 128 plus SIGKILL's number, 9.
    EXPECT_EQ(r.exit_code, 137);
    // The traced processes die with their tracer: none is left stopped.
    for (const char *name : {"shell.pid", "sleep.pid"}) {
        std::string pid = lines_of(read_file(work + "/" + name)).at(0);
        char state = process_state(pid);
        // Polls for up to 1000 × 10 ms, ten seconds, until the process is gone or a zombie; a
        // process left stopped never gets there and fails the check.
        for (int i = 0; i < 1000 && state != 0 && state != 'Z'; i++) {
            usleep(10000);
            state = process_state(pid);
        }
        EXPECT_TRUE(state == 0 || state == 'Z') << name << " is in state " << state;
    }
    std::string builds = kelnhost({"lsbuild"}).out;
    // The status field says incomplete and the end time field is "-".
    EXPECT_TRUE(std::regex_match(builds, std::regex("1\tTraceRun_Shell\tdev\t1\\.3\tincomplete\t[-0-9T:]+Z\t-\t.*\n")))
        << builds;
    EXPECT_EQ(kelnhost({"showbuild", "1"}).out, "Build 1 of TraceRun_Shell in view dev: incomplete (its process "
                                               "ended before the build did)\nCommand: /bin/sh -c sleep 60 & echo $! > "
                                               "sleep.pid; echo $$ > shell.pid; : > started; wait\n");
    // Even after SIGKILL, no session stays open and no shared table or run lock remains.
    expect_nothing_held();
}

// A signal that ends tracerun reaches the command, and tracerun ends as the
// command does, after detaching and recording the build.
TEST_F(RunningBuild, EndingSignalsReachTheCommandAndTheRunIsUndone)
{
    const std::pair<int, const char *> signals[] = {{SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
                                                    {SIGALRM, "ALRM"}, {SIGPIPE, "PIPE"}, {SIGXCPU, "XCPU"}};
    // Each loop iteration adds one build to this test's host, so build counts them.
    int build = 0;
    for (const auto &[number, name] : signals) {
        std::string started = work + "/started." + name;
        // The command traps the signal and exits 7. Status 7 therefore shows both that the signal
        // reached the command and that tracerun ended as the command did.
        StartedProgram tracerun = start(std::string("trap 'exit 7' ") + name + "; : > started." + name +
                                            "; while :; do sleep 0.05; done",
                                        build_options());
        ASSERT_TRUE(wait_for_path(started, 30)) << name;
        // The signal goes to tracerun, not to the shell.
        kill(tracerun.pid, number);
        RunResult r = finish_program(tracerun);
        EXPECT_EQ(r.exit_code, 7) << name;
        EXPECT_FALSE(r.timed_out) << name;
        build++;
        // The matching line must begin with this build's number and carry status 7 in the field
        // after the handle.
        EXPECT_TRUE(std::regex_search(kelnhost({"lsbuild"}).out,
                                      std::regex("(^|\n)" + std::to_string(build) + "\tTraceRun_Shell\t[^\n]*\t7\t")))
            << name;
    }
    expect_nothing_held();
}

TEST_F(Audit, CallerWithSigchldIgnoredGetsTheCommandsStatus)
{
    RunOptions options = build_options();
    // An ignored signal stays ignored across exec, so tracerun starts with SIGCHLD ignored; POSIX
    // then lets a child's status be discarded, yet the command's status must still come back.
    options.ignored_signals = {SIGCHLD};
    // kill -9 $$ ends the shell itself, giving 128 + 9 = 137.
    for (const auto &[command, status] : {std::pair{"exit 5", 5}, std::pair{"kill -9 $$", 137}}) {
        RunResult r = run_program(scratch, program_path("tracerun"), {"-c", command}, options);
        EXPECT_EQ(r.exit_code, status) << command;
    }
    // The same statuses must come through with the audit on and with it off; these are builds 3
    // and 4.
    for (const char *audit : {"on", "off"}) {
        options.env.push_back({"KELN_BUILD_AUDIT", audit});
        EXPECT_EQ(run_program(scratch, program_path("tracerun"), {"-c", "exit 5"}, options).exit_code, 5) << audit;
    }
    std::vector<std::string> statuses;
    for (const std::string &line : lines_of(kelnhost({"lsbuild"}).out))
        statuses.push_back(line.substr(0, line.find('\t')) + " " +
                           lines_of(replaced(line, "\t", "\n")).at(4));
    EXPECT_EQ(statuses, (std::vector<std::string>{"1 5", "2 137", "3 5", "4 5"}));
}

// (bash as the command interpreter: it keeps the mask it was given.)
TEST_F(Audit, CommandStartsWithTheCallersSignalMask)
{
    // bash prints the blocked-signal mask from its own status file.
    const char *show = "grep '^SigBlk' /proc/self/status";
    RunOptions options = build_options();
    options.blocked_signals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1};
    RunResult direct = run_program(scratch, "/bin/bash", {"-c", show}, options);
    // This is the mask bash reports when started directly with these five signals blocked; the
    // command run through tracerun must report the same.
    ASSERT_EQ(direct.out, "SigBlk:\t0000000000004207\n");
    for (const char *audit : {"on", "off"}) {
        // The environment is rebuilt each time so the on and off settings do not accumulate;
        // COMSPEC makes tracerun use bash as the command's shell.
        options.env = build_options({{"KELN_BUILD_AUDIT", audit}, {"COMSPEC", "/bin/bash"}}).env;
        RunResult r = run_program(scratch, program_path("tracerun"), {"-c", show}, options);
        EXPECT_EQ(r.out, direct.out) << audit;
    }
}

// Every run is pid 1 in a fresh pid namespace: what one killed run left is
// no obstacle to the next.
TEST_F(RunningBuild, RunsInFreshPidNamespacesDoNotCollide)
{
    RunOptions options = build_options();
    // unshare makes a new pid namespace and remounts /proc for it, so tracerun runs as its first
    // process.
    std::string unshare = "unshare --pid --fork --mount-proc " + program_path("tracerun") + " -c ";
    // A probe run decides whether the host allows this at all.
    RunResult probe = run_program(scratch, "/bin/sh", {"-c", unshare + "true"}, options);
    if (probe.exit_code != 0)
        GTEST_SKIP() << "no pid namespace can be made here (unshare --pid needs root): " << probe.err;
    // exec makes the started shell become unshare, so the group kill below reaches unshare,
    // tracerun and the command.
    StartedProgram killed = start_program(scratch, "/bin/sh", {"-c", "exec " + unshare + "': > started; sleep 60'"},
                                          options);
    ASSERT_TRUE(wait_for_path(work + "/started", 30));
    kill(-killed.pid, SIGKILL);   // unshare and what it started: the process group the test made
    finish_program(killed);
    // A second run, again pid 1 in a fresh namespace, must not be hindered by anything the killed
    // run left.
    RunResult next = run_program(scratch, "/bin/sh", {"-c", unshare + "'echo ran'"}, options);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.out, "ran\n");
    EXPECT_EQ(next.err, "");
    expect_nothing_held();
}

} // namespace
