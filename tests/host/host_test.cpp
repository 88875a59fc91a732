// The host stand-in: kelnhost as a user meets it, state that outlives a
// process, concurrent updates, identifier texts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "adm.h"
#include "cli.h"
#include "host.h"
#include "keln.h"
#include "sessions.h"
#include "view.h"

namespace {

// Tests the kelnhost command and the host library behind it, from the user's side and from the
// library's. A table of bad command lines runs as one parameterized test per row, checking the
// exit code, the standard error text and that standard output stays empty. Further tests cover
// help and version text, and writing to a full device. The HostState tests point KELN_HOST at a
// fresh scratch directory before each test. They set up views, VOBs, tags, tunables, sessions,
// builds and journals, through kelnhost children or direct host_* calls. They then read the
// results back through keln_cmd, the listers or the state files, some with forked processes
// writing at the same time. A last test checks the text form of identifiers.
RunResult kelnhost(const ScratchDir &scratch, const std::vector<std::string> &args)
{
    return run_program(scratch, program_path("kelnhost"), args);
}

// One row of the bad-input table, run by RefusesBadInput and scanned by EveryVerbHasItsHelp to
// find the verb in args[0].
struct Case {
    const char *title;
    std::vector<std::string> args;
    // 2 marks a usage error, which adds a second "Try 'kelnhost help ...'" line to standard error;
    // 1 marks a failure found while running, which prints the message line alone.
    int exit_code;
    std::string message;   // the first line of standard error
    std::string help;      // for usage errors: the verb whose help the next line names ("" for the general help)
};

// Rows are grouped by verb, and each verb in VERBS needs at least one row here. The exit-1 rows
// expect an empty host state, with no view, VOB, session or build yet. The number limits differ by
// verb. For tunable, 2147483648 (2^31) is refused while -7 is accepted in
// TunablesOverriddenByTheHost, so values are signed 32-bit. For rmsession, 4294967296 (2^32) is
// refused while 4294967295 gets past parsing to "not open", so numbers there are unsigned 32-bit.
const Case cases[] = {
    // Before a verb.
    {"unknown_verb", {"mkviews"}, 2, "kelnhost: unknown verb 'mkviews'", ""},
    {"verb_option_before_the_verb", {"--tsv", "lsview"}, 2, "kelnhost: unknown option '--tsv'", ""},
    {"version_with_a_value", {"--version=1"}, 2, "kelnhost: --version takes no value", ""},
    {"help_with_a_value", {"--help=x"}, 2, "kelnhost: --help takes no value", ""},
    // Options, the same for every verb.
    {"unknown_option", {"mkview", "--automatic", "v"}, 2, "kelnhost: mkview: unknown option '--automatic'", "mkview"},
    {"unknown_short_option", {"mkview", "v", "-x"}, 2, "kelnhost: mkview: unknown option '-x'", "mkview"},
    {"ambiguous_option", {"mkview", "--a", "v"}, 2, "kelnhost: mkview: option '--a' is ambiguous", "mkview"},
    {"flag_with_a_value", {"mkview", "--auto=yes", "v"}, 2, "kelnhost: mkview: --auto takes no value", "mkview"},
    {"option_without_value", {"mkview", "--addr"}, 2, "kelnhost: mkview: --addr needs a value", "mkview"},
    {"option_with_empty_value", {"mkview", "v", "--storage="}, 2, "kelnhost: mkview: --storage needs a value", "mkview"},
    {"extra_operand", {"mkview", "a", "b"}, 2, "kelnhost: mkview: extra operand 'b'", "mkview"},
    {"bad_tag", {"mkview", "a/b"}, 2, "kelnhost: mkview: 'a/b' is not a view tag name", "mkview"},
    {"control_characters_escaped", {"mkview", "a/\x1b[2J\\"}, 2, "kelnhost: mkview: 'a/\\x1b[2J\\\\' is not a view tag name", "mkview"},
    {"bad_address", {"mkview", "--addr", "1.2.3:80", "v"}, 2, "kelnhost: mkview: '1.2.3:80' is not an address", "mkview"},
    {"no_vob", {"mkvob"}, 2, "kelnhost: mkvob: missing operand (VOB...)", "mkvob"},
    {"storage_for_two", {"mkvob", "--storage", "/x", "a", "b"}, 2, "kelnhost: mkvob: --storage names the storage of one VOB only", "mkvob"},
    {"mkvob_bad_tag", {"mkvob", "a", "b//c"}, 2, "kelnhost: mkvob: 'b//c' is not a VOB tag", "mkvob"},
    {"rmview_nothing_named", {"rmview"}, 2, "kelnhost: rmview: a view tag is needed, or --storage=DIR", "rmview"},
    {"rmview_named_twice", {"rmview", "dev", "--storage=/x"}, 2, "kelnhost: rmview: --storage names the view: no view tag with it", "rmview"},
    {"rmview_auto_storage", {"rmview", "--auto", "--storage", "/x"}, 2, "kelnhost: rmview: --auto names a tag; --storage names the view itself", "rmview"},
    {"rmview_no_such_tag", {"rmview", "dev"}, 1, "kelnhost: view tag dev: no such view", ""},
    {"rmview_no_such_storage", {"rmview", "--storage=/nonexistent"}, 1, "kelnhost: view storage /nonexistent: no such view", ""},
    {"rmvob_nothing", {"rmvob"}, 2, "kelnhost: rmvob: missing operand (VOB...)", "rmvob"},
    {"rmvob_no_such_vob", {"rmvob", "proj"}, 1, "kelnhost: VOB /proj: no such VOB", ""},
    {"mktag_no_storage", {"mktag", "dev"}, 2, "kelnhost: mktag: missing operand (TAG STORAGE)", "mktag"},
    {"mktag_bad_tag", {"mktag", "a/b", "/x"}, 2, "kelnhost: mktag: 'a/b' is not a view tag name", "mktag"},
    {"mktag_no_such_storage", {"mktag", "dev", "/nonexistent"}, 1, "kelnhost: view storage /nonexistent: No such file or directory", ""},
    {"rmtag_nothing", {"rmtag", "--auto"}, 2, "kelnhost: rmtag: missing operand (TAG)", "rmtag"},
    {"no_such_tag", {"rmtag", "dev"}, 1, "kelnhost: view tag dev: no such view", ""},
    {"operands_missing", {"poolmap", "proj", "x"}, 2, "kelnhost: poolmap: missing operand (VOB PATTERN REPLACEMENT)", "poolmap"},
    {"bad_vob_tag", {"poolmap", "a//b", "x", "y"}, 2, "kelnhost: poolmap: 'a//b' is not a VOB tag", "poolmap"},
    {"empty_pattern", {"poolmap", "proj", "", "y"}, 2, "kelnhost: poolmap: the pattern is empty", "poolmap"},
    {"pattern_with_a_tab", {"poolmap", "proj", "a\tb", "y"}, 2, "kelnhost: poolmap: a value holds a tab or a line end", "poolmap"},
    {"no_such_vob", {"poolmap", "proj", "a", "b"}, 1, "kelnhost: VOB proj: no such VOB", ""},
    {"mount_nothing", {"mount"}, 2, "kelnhost: mount: missing operand (VOB)", "mount"},
    {"mount_bad_tag", {"mount", "a//b"}, 2, "kelnhost: mount: 'a//b' is not a VOB tag", "mount"},
    {"mount_no_such_vob", {"mount", "proj"}, 1, "kelnhost: VOB proj: no such VOB", ""},
    {"umount_two", {"umount", "proj", "doc"}, 2, "kelnhost: umount: extra operand 'doc'", "umount"},
    {"unknown_tunable", {"tunable", "NOSUCH", "1"}, 2, "kelnhost: tunable: 'NOSUCH' is not a cache tunable", "tunable"},
    {"tunable_not_a_number", {"tunable", "MNODEMAX", "4k"}, 2, "kelnhost: tunable: '4k' is not a 32-bit number", "tunable"},
    {"tunable_beyond_32_bits", {"tunable", "MNODEMAX", "2147483648"}, 2, "kelnhost: tunable: '2147483648' is not a 32-bit number", "tunable"},
    {"tunable_no_value", {"tunable", "MNODEMAX"}, 2, "kelnhost: tunable: missing operand (NAME VALUE)", "tunable"},
    {"root_operand", {"root", "dev"}, 2, "kelnhost: root: extra operand 'dev'", "root"},
    {"root_option_of_another_verb", {"root", "--storage=x"}, 2, "kelnhost: root: unknown option '--storage'", "root"},
    // The listers.
    {"lsview_tsv_and_json", {"lsview", "--tsv", "--json"}, 2, "kelnhost: lsview: --tsv and --json exclude each other", "lsview"},
    {"lsvob_operand", {"lsvob", "proj"}, 2, "kelnhost: lsvob: extra operand 'proj'", "lsvob"},
    {"lscred_unknown_format", {"lscred", "--csv"}, 2, "kelnhost: lscred: unknown option '--csv'", "lscred"},
    {"lsgrouporder_operand", {"lsgrouporder", "1"}, 2, "kelnhost: lsgrouporder: extra operand '1'", "lsgrouporder"},
    {"lsprimary_json_and_tsv", {"lsprimary", "--json", "--tsv"}, 2, "kelnhost: lsprimary: --tsv and --json exclude each other", "lsprimary"},
    {"lssession_operand", {"lssession", "1"}, 2, "kelnhost: lssession: extra operand '1'", "lssession"},
    {"lsbuild_tsv_and_json", {"lsbuild", "--tsv", "--json"}, 2, "kelnhost: lsbuild: --tsv and --json exclude each other", "lsbuild"},
    {"journal_unnamed", {"journal"}, 2, "kelnhost: journal: missing operand (NAME)", "journal"},
    {"journal_no_journal", {"journal", "none"}, 2,
     "kelnhost: journal: 'none' is not a journal (audit, credentials, inval, meters, primary-group, session)", "journal"},
    {"journal_a_path", {"journal", "../tags"}, 2,
     "kelnhost: journal: '../tags' is not a journal (audit, credentials, inval, meters, primary-group, session)", "journal"},
    // Build sessions.
    {"mksession_no_tag", {"mksession"}, 2, "kelnhost: mksession: missing operand (TAG)", "mksession"},
    {"mksession_two_tags", {"mksession", "dev", "doc"}, 2, "kelnhost: mksession: extra operand 'doc'", "mksession"},
    {"mksession_no_such_view", {"mksession", "dev"}, 1, "kelnhost: view tag dev: no such view", ""},
    {"rmsession_nothing", {"rmsession"}, 2, "kelnhost: rmsession: missing operand (NUMBER)", "rmsession"},
    {"rmsession_zero", {"rmsession", "0"}, 2, "kelnhost: rmsession: '0' is not a build session number", "rmsession"},
    {"rmsession_negative", {"rmsession", "-1"}, 2, "kelnhost: rmsession: '-1' is not a build session number", "rmsession"},
    {"rmsession_plus", {"rmsession", "+1"}, 2, "kelnhost: rmsession: '+1' is not a build session number", "rmsession"},
    {"rmsession_blank", {"rmsession", " 1"}, 2, "kelnhost: rmsession: ' 1' is not a build session number", "rmsession"},
    {"rmsession_empty", {"rmsession", ""}, 2, "kelnhost: rmsession: '' is not a build session number", "rmsession"},
    {"rmsession_word", {"rmsession", "one"}, 2, "kelnhost: rmsession: 'one' is not a build session number", "rmsession"},
    {"rmsession_beyond_32_bits", {"rmsession", "4294967296"}, 2, "kelnhost: rmsession: '4294967296' is not a build session number", "rmsession"},
    {"rmsession_not_open", {"rmsession", "4294967295"}, 1, "kelnhost: build session 4294967295 (not open): not found", ""},
    {"showbuild_word", {"showbuild", "one"}, 2, "kelnhost: showbuild: 'one' is not a build number", "showbuild"},
    {"showbuild_zero", {"showbuild", "0"}, 2, "kelnhost: showbuild: '0' is not a build number", "showbuild"},
    {"showbuild_no_such", {"showbuild", "4294967295"}, 1, "kelnhost: build 4294967295: not found", ""},
    {"diffbuild_one_number", {"diffbuild", "1"}, 2, "kelnhost: diffbuild: missing operand (NUMBER NUMBER)", "diffbuild"},
    // Help.
    {"help_unknown_verb", {"help", "nosuch"}, 2, "kelnhost: help: unknown verb 'nosuch'", ""},
    {"help_two_things", {"help", "--verbs", "lsview"}, 2, "kelnhost: help: --verbs, --journals and a VERB exclude each other", "help"},
    {"help_two_verbs", {"help", "lsview", "lsvob"}, 2, "kelnhost: help: extra operand 'lsvob'", "help"},
};

// gtest calls this to print a parameter in failure reports; only the title is printed, not the
// argument vector.
void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

// Empty fixture that exists only to carry the Case parameter.
class Kelnhost : public testing::TestWithParam<Case> {};

TEST_P(Kelnhost, RefusesBadInput)
{
    // Each row runs in its own scratch directory, so no row sees state left by another.
    ScratchDir scratch;
    const Case &c = GetParam();
    RunResult result = kelnhost(scratch, c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    // The message is the first line of standard error, so it is compared with its line end.
    std::string expected = c.message + "\n";
    // For example, unknown_option (help "mkview") expects "Try 'kelnhost help mkview'.", while
    // unknown_verb (help "") expects "Try 'kelnhost help'.".
    if (c.exit_code == 2)
        expected += "Try 'kelnhost help" + (c.help.empty() ? "" : " " + c.help) + "'.\n";
    EXPECT_EQ(result.err, expected);
    // A refused command must print nothing to standard output.
    EXPECT_EQ(result.out, "");
}

// The empty prefix and the title-based name make each test appear as
// Kelnhost.RefusesBadInput/<title>. Titles must therefore be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(, Kelnhost, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.title); });

// Must equal, in this order, the lines printed by "help --verbs". A new verb needs an entry here,
// a row in cases and its own help text.
const std::vector<std::string> VERBS = {"mkview", "mkvob", "rmview", "rmvob", "mktag", "rmtag", "poolmap", "mount",
                                        "umount", "tunable", "root", "lsview", "lsvob", "lscred", "lsgrouporder",
                                        "lsprimary", "journal", "mksession", "rmsession", "lssession", "lsbuild", "showbuild", "diffbuild",
                                        "help"};

// Splits on '\n' and drops the line ends. "a\nb\n" gives {"a","b"} with no empty last element,
// "a\n\nb" gives {"a","","b"}, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        // When no '\n' remains, find returns npos; substr above then takes the rest of the text,
        // and jumping to the end stops the loop.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Every verb has a bad-input row above, and its help: `help VERB` and
// `VERB --help` alike, on standard output, within 80 columns.
TEST(KelnhostHelp, EveryVerbHasItsHelp)
{
    ScratchDir scratch;
    // The verb list must match VERBS exactly, so adding or reordering a verb in the program shows
    // up here.
    RunResult listed = kelnhost(scratch, {"help", "--verbs"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(lines_of(listed.out), VERBS);
    RunResult general = kelnhost(scratch, {"help"});
    EXPECT_EQ(general.exit_code, 0);
    EXPECT_EQ(general.err, "");
    // "--help" before any verb prints the same general help as the "help" verb.
    EXPECT_EQ(kelnhost(scratch, {"--help"}).out, general.out);
    EXPECT_EQ(kelnhost(scratch, {}).err, general.out);   // no verb: the help, as an error
    for (const std::string &line : lines_of(general.out))
        EXPECT_LE(line.size(), 80u) << line;
    for (const std::string &verb : VERBS) {
        // Each verb must appear in the general help on a line indented by two spaces and followed
        // by a space.
        EXPECT_NE(general.out.find("\n  " + verb + " "), std::string::npos) << verb;
        // Ties the help test to the table above: a verb without a bad-input row fails here.
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                                [&](const Case &c) { return !c.args.empty() && c.args[0] == verb; }))
            << verb << " has no bad-input row";
        RunResult help = kelnhost(scratch, {"help", verb});
        EXPECT_EQ(help.exit_code, 0) << verb;
        // rfind with position 0 only matches at the start, so this checks that the help begins
        // with the usage line.
        EXPECT_EQ(help.out.rfind("Usage: kelnhost " + verb, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("\n  -h, --help\n"), std::string::npos) << verb;
        // "--help" wins over operand checks: even with an extra operand, the verb prints its help
        // rather than a usage error.
        EXPECT_EQ(kelnhost(scratch, {verb, "extra", "--help"}).out, help.out) << verb;
        for (const std::string &line : lines_of(help.out))
            EXPECT_LE(line.size(), 80u) << line;
    }
    // The same journal names, in the same order, that the journal_no_journal rows list in their
    // message.
    EXPECT_EQ(kelnhost(scratch, {"help", "--journals"}).out, "audit\ncredentials\ninval\nmeters\nprimary-group\nsession\n");
    RunResult version = kelnhost(scratch, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("kelnhost [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

// Output that cannot be written fails the verb, with the reason.
TEST(KelnhostOutput, FullDeviceIsAFailure)
{
    // Without a /dev/full that can be written to, there is no way to make every write fail, so the
    // test is skipped.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/full on this machine";
    ScratchDir scratch;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"help"}, {"help", "mkview"}, {"--version"}, {"lsview", "--json"}, {"lsvob", "--tsv"},
          {"root"}, {"help", "--verbs"}}) {
        // sh -c takes the program path as $0 and the verb arguments as "$@". exec replaces the
        // shell, so the exit code and standard error come from kelnhost itself, while its standard
        // output goes to /dev/full, where every write fails with ENOSPC.
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", program_path("kelnhost")};
        shell.insert(shell.end(), args.begin(), args.end());
        RunResult result = run_program(scratch, "/bin/sh", shell);
        // Even outputs as short as the version line must be found unwritten and turned into exit
        // 1, with the strerror text after "standard output".
        EXPECT_EQ(result.exit_code, 1) << args[0];
        EXPECT_EQ(result.err, "kelnhost: standard output: No space left on device\n") << args[0];
    }
}

// Each test gets its own scratch directory, and KELN_HOST points into it, set with overwrite. Both
// the kelnhost children, which inherit the environment, and the host_* and keln_* calls in this
// process then share that one state.
class HostState : public testing::Test {
protected:
    ScratchDir scratch;
    void SetUp() override { setenv("KELN_HOST", (scratch / "host").c_str(), 1); }
};

// What kelnhost sets up in two commands, another process reads back.
TEST_F(HostState, SetUpInTwoCommandsSeenByAnotherProcess)
{
    // Makes two VOBs in one command, one tag given without a leading slash and one with it.
    RunResult vobs = kelnhost(scratch, {"mkvob", "proj", "/doc"});
    ASSERT_EQ(vobs.exit_code, 0) << vobs.err;
    RunResult view = kelnhost(scratch, {"mkview", "--addr", "10.1.2.3:371", "dev"});
    ASSERT_EQ(view.exit_code, 0) << view.err;
    // mkview prints the view's root path under the host's viewroot directory.
    EXPECT_EQ(view.out, scratch / "host/viewroot/dev\n");
    // The VOB made as "/doc" is named here as "doc", and the command still succeeds.
    ASSERT_EQ(kelnhost(scratch, {"poolmap", "doc", "pool/*", "/srv/pool"}).exit_code, 0);

    int status;
    // A handle of 0 means the open failed, and every keln_cmd below needs a valid handle.
    keln_handle handle = keln_view_root_open(&status);
    ASSERT_NE(handle, 0u);
    // The tag and the VOB are named in other cases than they were made with, "DEV" and "Doc".
    std::string path = std::string(host_view_root_path()) + "/DEV/Doc";   // case-insensitive lookup
    char name[64], mnt[64];
    // Each strbuf holds a pointer, the text length and the buffer size, here the length plus one
    // for the terminator; the second name of the pair is left empty.
    pnpair pair = {{path.data(), (uint32_t)path.size(), (uint32_t)path.size() + 1}, {}};
    // The name buffer starts with length 0 and capacity 64 for the tag that is returned.
    ViewInfo info = {{name, 0, sizeof name}, {}, {}, {}, {}};
    int call_status, op_status;
    keln_cmd(handle, &call_status, &op_status, CMD_GET_VIEWINFO, 0, &pair, &info, sizeof info);
    EXPECT_EQ(op_status, 0);
    EXPECT_STREQ(name, "dev");
    keln_cmd(handle, &call_status, &op_status, CMD_GET_VIEWINFO, 0x2, &pair, &info, sizeof info);
    EXPECT_EQ(op_status, TBS_ST_VIEW_ERROR);   // case-sensitive: no tag DEV

    ViewAddr addr{};
    std::string tag_path = std::string(host_view_root_path()) + "/dev";
    pnpair tag_pair = {{tag_path.data(), (uint32_t)tag_path.size(), (uint32_t)tag_path.size() + 1}, {}};
    keln_cmd(handle, &call_status, &op_status, CMD_GET_VIEWADDR, 0, &tag_pair, &addr, sizeof addr);
    EXPECT_EQ(op_status, 0);
    EXPECT_EQ(addr.family, 2);
    EXPECT_EQ(ntohs(addr.port), 371);
    EXPECT_EQ(ntohl(addr.u.ipv4.addr), 0x0a010203u);

    VobInfo vob{};
    vob.query_kind = VOBINFO_BY_PATHNAME;
    // Reuses the "/DEV/Doc" path, so the VOB is found through a path inside the view, and its
    // mount path comes back as "/doc".
    vob.query.pair = pair;
    vob.mnt_path = {mnt, 0, sizeof mnt};
    keln_cmd(handle, &call_status, &op_status, CMD_GET_VOBINFO, 0, nullptr, &vob, sizeof vob);
    ASSERT_EQ(op_status, 0);
    EXPECT_STREQ(mnt, "/doc");
    char pattern[64], replacement[64];
    strbuf p = {pattern, 0, sizeof pattern}, r = {replacement, 0, sizeof replacement};
    // Pool maps are read in two calls. The first call, with null arrays, only reports the count
    // (1). The second call, given buffers for that count, fills in the pattern and the
    // replacement.
    PoolMapsRecord maps = {vob.uuid, 0, nullptr, nullptr};
    keln_cmd(handle, &call_status, &op_status, CMD_IOGET_POOLMAPS, 0, nullptr, &maps, sizeof maps);
    EXPECT_EQ(maps.count, 1u);
    maps.patterns = &p;
    maps.replacements = &r;
    keln_cmd(handle, &call_status, &op_status, CMD_IOGET_POOLMAPS, 0, nullptr, &maps, sizeof maps);
    EXPECT_STREQ(pattern, "pool/*");
    EXPECT_STREQ(replacement, "/srv/pool");

    // The view's config as the view library reads it.
    tbs_uuid_t uuid;
    char host[1024], pname[1024];
    std::string storage = scratch / "host/view-storage/dev.vws";
    // The view's config must name its own storage directory as pname, and its uuid is checked
    // against lsview below.
    ASSERT_EQ(view_read_config(storage.c_str(), &uuid, host, sizeof host, pname, sizeof pname), 0);
    EXPECT_STREQ(pname, storage.c_str());
    keln_view_root_close(handle);

    RunResult list = kelnhost(scratch, {"lsview"});
    char uuid_text[TBS_ID_TEXT_SIZE];
    // The plain lsview line lists tag, root kind ("view", or "auto" for --auto views), uuid,
    // address and storage, separated by tabs.
    EXPECT_EQ(list.out, "dev\tview\t" + std::string(tbs_uuid_to_str(&uuid, uuid_text)) + "\t10.1.2.3:371\t" + storage + "\n");
}

// Tagging again what a tag already names makes its link again when a crash
// lost it: a tag that reports success is there to be seen.
TEST_F(HostState, TaggingAgainMendsALostLink)
{
    HostView view;
    view.storage = scratch / "v.vws";
    HostTag tag;
    tag.name = "dev";
    // Making the view with a tag also creates the link viewroot/dev.
    ASSERT_EQ(host_view_create(view, &tag), 0);
    const std::string link = scratch / "host/viewroot/dev";
    // Removing the link leaves the registry entry in place, as a crash between the two steps
    // would.
    ASSERT_EQ(unlink(link.c_str()), 0);
    EXPECT_EQ(host_tag_make(tag), 0);
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    // The link must point at the view storage's tree directory.
    EXPECT_EQ(n > 0 ? std::string(target, n) : "", view.storage + "/tree");
    tag.storage = scratch / "other.vws";
    // Tagging again mends only a tag that names the same storage; the same name with other storage
    // is refused with TBS_ST_EEXIST.
    EXPECT_EQ(host_tag_make(tag), TBS_ST_EEXIST);
}

TEST_F(HostState, TunablesOverriddenByTheHost)
{
    Tunables tunables;
    CacheFlags flags;
    ASSERT_EQ(adm_keln_get_default_tunables(&tunables, &flags), 0);
    // These are the defaults read before any override in this fresh host state.
    EXPECT_EQ(tunables.mnodemax, 4096);
    EXPECT_EQ(flags.rvcache, 1);
    // Names are accepted in either case: "mnodemax" here, "MNODEMAX" in the table.
    ASSERT_EQ(kelnhost(scratch, {"tunable", "mnodemax", "9000"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"tunable", "rvcache", "2"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"tunable", "LARGEINIT", "-7"}).exit_code, 0);   // a negative number is no option
    // The overrides are read back by the library, not only by kelnhost.
    ASSERT_EQ(adm_keln_get_default_tunables(&tunables, &flags), 0);
    EXPECT_EQ(tunables.mnodemax, 9000);
    EXPECT_EQ(flags.rvcache, 2);
    EXPECT_EQ(tunables.largeinit, -7);
}

// Twenty processes make and remove tags at once; a reader meanwhile never
// sees a registry cut short, and exactly the tags kept remain.
TEST_F(HostState, ConcurrentTagUpdatesLoseNothing)
{
    HostView view;
    view.storage = scratch / "v.vws";
    // The view is made without a tag; the children add and remove tags that point at its storage.
    ASSERT_EQ(host_view_create(view), 0);
    // 20 processes with 6 tags each; each process keeps tags 0, 2 and 4, so 60 tags must remain.
    const int processes = 20, tags_each = 6;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            int status;
            keln_handle handle = keln_view_root_open(&status);
            int failures = 0;
            for (int t = 0; t < tags_each; t++) {
                // Names are unique per process and tag, for example t3_4, so no two children ever
                // make the same tag.
                std::string name = "t" + std::to_string(p) + "_" + std::to_string(t);
                std::string storage = view.storage;
                ViewTagRecord record{};
                record.tag = {name.data(), (uint32_t)name.size(), (uint32_t)name.size() + 1};
                record.storage.pn = {storage.data(), (uint32_t)storage.size(), (uint32_t)storage.size() + 1};
                record.uuid = view.uuid;
                int call_status, op_status;
                keln_cmd(handle, &call_status, &op_status, CMD_MK_VIEWTAG, 0, nullptr, &record, sizeof record);
                failures += op_status != 0;
                // Odd-numbered tags are removed right after being made, mixing removals into the
                // concurrent writes.
                if (t % 2 == 1) {
                    keln_cmd(handle, &call_status, &op_status, CMD_RM_VIEWTAG, 0, nullptr, &record.tag, sizeof(strbuf));
                    failures += op_status != 0;
                }
            }
            // The child's exit status is its failure count, at most 6 + 3 = 9, so it fits in an
            // exit status. _exit skips the exit handlers and gtest teardown in the child.
            _exit(failures);
        }
        children.push_back(pid);
    }
    // The parent keeps reading the registry while the children run. A text that does not end in
    // '\n', or a line that does not split into 7 fields, counts as torn.
    int torn = 0, reads = 0;
    std::string registry = scratch / "host/tags";
    for (size_t done = 0; done < children.size();) {
        std::string text = read_file(registry);
        reads++;
        if (!text.empty() && text.back() != '\n')
            torn++;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (host_fields(text.substr(at, end - at)).size() != 7)
                torn++;
            at = end == std::string::npos ? text.size() : end + 1;
        }
        int status;
        // WNOHANG lets the parent go back to reading while children still run; the loop ends once
        // all 20 have been reaped.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            done++;
        }
    }
    EXPECT_EQ(torn, 0) << "in " << reads << " reads";
    std::vector<HostTag> tags;
    ASSERT_EQ(host_tag_list(tags), 0);
    std::set<std::string> names, expected;
    for (const HostTag &tag : tags)
        names.insert(tag.name);
    for (int p = 0; p < processes; p++)
        for (int t = 0; t < tags_each; t += 2)
            expected.insert("t" + std::to_string(p) + "_" + std::to_string(t));
    // Comparing as sets shows that the right tags remain; the size check below also catches a tag
    // listed twice.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(tags.size(), expected.size());
    // The links follow the registry: a kept tag has its link and a removed tag has none.
    EXPECT_TRUE(path_exists(std::string(host_view_root_path()) + "/t3_4"));
    EXPECT_FALSE(path_exists(std::string(host_view_root_path()) + "/t3_5"));
}

// A counter set back by hand gives no number that is in use again.
TEST_F(HostState, SessionAndBuildNumbersAreNeverGivenTwice)
{
    ASSERT_EQ(kelnhost(scratch, {"mkview", "dev"}).exit_code, 0);
    // Overwrites the counter by hand: it says the next number is 1 while session 5 is still open.
    write_file(scratch / "host/sessions", "next\t1\n5\tdev\t0\topen\n");
    RunResult session = kelnhost(scratch, {"mksession", "dev"});
    // The new number is one more than the largest in use (5), not the counter's 1, and the counter
    // is then written as 7.
    EXPECT_EQ(session.out, "6\n") << session.err;
    // "next\t7\n" is exactly 7 characters, the whole first line.
    EXPECT_EQ(read_file(scratch / "host/sessions").substr(0, 7), "next\t7\n");

    // Same rule for builds: the counter says 2, build 9 is recorded, so the next build is 10.
    write_file(scratch / "host/builds", "next\t2\n9\tT\tdev\t1.3\ttrue\t0\t0.0\t0.0\n");
    HostBuild build;
    build.target = "T";
    build.view_tag = "dev";
    build.start = build.end = "0.0";
    ASSERT_EQ(host_build_begin(build), 0);
    EXPECT_EQ(build.number, 10u);
}

// Events that processes append to a journal are all kept, in order per
// process, with each writer's pid; kelnhost shows them.
TEST_F(HostState, JournalKeepsEveryEventOfEveryProcess)
{
    // 8 processes with 5 events each, so 40 events must be read back.
    const int processes = 8, events_each = 5;
    std::set<pid_t> writers;
    for (int p = 0; p < processes; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int e = 0; e < events_each; e++)
                failures += host_journal_append("meters", {"event", std::to_string(e)}) != 0;
            _exit(failures);
        }
        writers.insert(pid);
    }
    // One wait per writer, each of which must exit 0, meaning every append reported success.
    for (size_t i = 0; i < writers.size(); i++) {
        int status;
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<std::vector<std::string>> events;
    ASSERT_EQ(host_journal_read("meters", events), 0);
    ASSERT_EQ(events.size(), size_t(processes * events_each));
    std::map<pid_t, int> next;
    for (const auto &event : events) {
        // The reader returns each event as the writer's pid, the event name and its one detail.
        ASSERT_EQ(event.size(), 3u);
        pid_t pid = std::stoi(event[0]);
        EXPECT_TRUE(writers.count(pid)) << event[0];
        // next[pid] starts at 0 for each writer, so each writer's details must come out as 0 to 4
        // in order, however the writers interleave.
        EXPECT_EQ(event[2], std::to_string(next[pid]++));
    }
    RunResult shown = kelnhost(scratch, {"journal", "meters"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // The plain journal output prints one line per event.
    EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), processes * events_each);
    // No event was ever written to audit here, and reading it still succeeds, with empty output.
    RunResult empty = kelnhost(scratch, {"journal", "audit"});   // a journal with no event yet
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
}

// Options after the operands, in both spellings, and "--" before an operand
// that looks like an option.
TEST_F(HostState, OptionsAnywhere)
{
    const std::string one = scratch / "one.vws", two = scratch / "two.vws";
    // The "--storage=VALUE" spelling comes after the operand.
    ASSERT_EQ(kelnhost(scratch, {"mkview", "dev", "--storage=" + one}).exit_code, 0);
    // The separate-value spelling comes before the operand, and a flag after it.
    ASSERT_EQ(kelnhost(scratch, {"mkview", "--storage", two, "other", "--auto"}).exit_code, 0);
    // "--" makes "-x" an operand, so a VOB with tag "-x" is made; it is listed as "/-x" below.
    ASSERT_EQ(kelnhost(scratch, {"mkvob", "--", "-x"}).exit_code, 0);
    // The pattern holds a backslash before "*", and the replacement holds a space, to test
    // escaping in the listers.
    ASSERT_EQ(kelnhost(scratch, {"poolmap", "--", "-x", "p\\*", "/srv/a b"}).exit_code, 0);
    // "/-x" names the same VOB without needing "--", since it does not start with a dash.
    ASSERT_EQ(kelnhost(scratch, {"poolmap", "/-x", "q", "r"}).exit_code, 0);

    std::vector<std::string> views = lines_of(kelnhost(scratch, {"lsview", "--tsv"}).out);
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0], "tag\troot\tuuid\taddress\tstorage");
    EXPECT_TRUE(std::regex_match(views[1], std::regex("dev\tview\t[-0-9a-f]{36}\t127\\.0\\.0\\.1:[0-9]+\t" + one)));
    EXPECT_TRUE(std::regex_match(views[2], std::regex("other\tauto\t[-0-9a-f]{36}\t127\\.0\\.0\\.1:[0-9]+\t" + two)));

    // regex_replace turns each comma between these quoted values into a comma followed by a "key":
    // pattern. Any lowercase key name is thus accepted between the fields, while their order and
    // values stay fixed.
    const std::string vob = "\"/-x\",\"mounted\",\"[-0-9a-f]{36}\",\"[-0-9a-f]{36}\",\"" + scratch.path() + "/host/vob-storage/-x\\.vbs\"";
    RunResult json = kelnhost(scratch, {"lsvob", "--json"});
    EXPECT_TRUE(std::regex_match(json.out, std::regex("\\[\n\\{\"tag\":" + std::regex_replace(vob, std::regex(","), ",\"[a-z_]+\":") +
                                                      ",\"pool_maps\":\\[\\[\"p\\\\\\\\\\*\",\"/srv/a b\"\\],\\[\"q\",\"r\"\\]\\]\\}\n\\]\n")))
        << json.out;
    std::vector<std::string> tsv = lines_of(kelnhost(scratch, {"lsvob", "--tsv"}).out);
    ASSERT_EQ(tsv.size(), 2u);
    EXPECT_EQ(tsv[0], "tag\tstate\tuuid\tfamily\tstorage\tpool_maps");
    // Each pool-map item is escaped first, then the items are joined by tab and the maps by line
    // end, and the whole field is escaped again. For example, p\* becomes p\\* and then p\\\\*,
    // the tab becomes \t and the line end becomes \n.
    EXPECT_EQ(tsv[1].substr(tsv[1].rfind('\t')), "\tp\\\\\\\\*\\t/srv/a b\\nq\\tr");   // a list's items escaped, then the field
    std::vector<std::string> human = lines_of(kelnhost(scratch, {"lsvob"}).out);
    ASSERT_EQ(human.size(), 3u);
    // The human form prints one indented line per pool map, with each item escaped once: p\*
    // prints as p\\*.
    EXPECT_EQ(human[1], "\tpool map\tp\\\\*\t/srv/a b");
    EXPECT_EQ(human[2], "\tpool map\tq\tr");
}

// One escape for every printed field: a tab, line end, carriage return and
// backslash typed in a field print as \t \n \r \\, so that a typed "\n" and a
// real line end differ; other control characters as \xHH; in JSON the
// string escapes, and a byte that is not UTF-8 as U+FFFD.
TEST_F(HostState, ListersEscapeEveryField)
{
    HostBuild build;
    build.target = "t\\x\x01";
    build.view_tag = "dev";
    build.build_handle[0] = 4;
    build.build_handle[1] = 5;
    build.command = "tab\there\nline\rcr\\n typed \"\xc3\xa9\" \xff";
    build.status = 7;
    // Times are seconds since the epoch: 0.5 prints as 1970-01-01T00:00:00Z and 86400.25, one day,
    // as 1970-01-02T00:00:00Z, with the fraction dropped.
    build.start = "0.5";
    build.end = "86400.25";
    ASSERT_EQ(host_build_begin(build), 0);
    ASSERT_EQ(host_build_end(build), 0);
    // The handle prints as its two numbers joined by a dot (4.5). In text output the UTF-8 é and
    // the byte 0xff pass through unchanged.
    const std::string line = "1\tt\\\\x\\x01\tdev\t4.5\t7\t1970-01-01T00:00:00Z\t1970-01-02T00:00:00Z\t"
                             "tab\\there\\nline\\rcr\\\\n typed \"\xc3\xa9\" \xff\n";
    EXPECT_EQ(kelnhost(scratch, {"lsbuild"}).out, line);
    EXPECT_EQ(kelnhost(scratch, {"lsbuild", "--tsv"}).out, "number\ttarget\tview\thandle\tstatus\tstart\tend\tcommand\n" + line);
    EXPECT_EQ(kelnhost(scratch, {"lsbuild", "--json"}).out,
              "[\n{\"number\":1,\"target\":\"t\\\\x\\u0001\",\"view\":\"dev\",\"handle\":\"4.5\",\"status\":7,"
              "\"start\":\"1970-01-01T00:00:00Z\",\"end\":\"1970-01-02T00:00:00Z\","
              "\"command\":\"tab\\there\\nline\\rcr\\\\n typed \\\"\xc3\xa9\\\" \\ufffd\"}\n]\n");
    // An empty list prints as "[]" in JSON.
    EXPECT_EQ(kelnhost(scratch, {"lssession", "--json"}).out, "[]\n");
    // In TSV the header line is printed even when there are no rows.
    EXPECT_EQ(kelnhost(scratch, {"lscred", "--tsv"}).out, "uid\tgid\tgroups\ttick\n");

    // A journal holds any text in its fields; then a journal whose last event was cut short.
    ASSERT_EQ(host_journal_append("inval", {"invalidate", "C:\\dir\x1b", "tab\there\nline\rcr"}), 0);
    ASSERT_EQ(host_journal_append("inval", {"revalidate"}), 0);
    const std::string pid = std::to_string(getpid());
    // The plain form prints pid, event name and each detail as its own escaped, tab-separated
    // field.
    const std::string shown = pid + "\tinvalidate\tC:\\\\dir\\x1b\ttab\\there\\nline\\rcr\n" + pid + "\trevalidate\n";
    EXPECT_EQ(kelnhost(scratch, {"journal", "inval"}).out, shown);
    // In TSV the details become one field: each detail is escaped, they are joined by tab, and the
    // field is escaped again. An event with no details gets an empty field.
    EXPECT_EQ(kelnhost(scratch, {"journal", "inval", "--tsv"}).out,
              "pid\tevent\tdetails\n" + pid + "\tinvalidate\tC:\\\\\\\\dir\\\\x1b\\ttab\\\\there\\\\nline\\\\rcr\n" + pid +
                  "\trevalidate\t\n");
    // The option may also come before the operand; in JSON the details form an array, empty for
    // revalidate.
    EXPECT_EQ(kelnhost(scratch, {"journal", "--json", "inval"}).out,
              "[\n{\"pid\":" + pid + ",\"event\":\"invalidate\",\"details\":[\"C:\\\\dir\\u001b\",\"tab\\there\\nline\\rcr\"]},\n"
              "{\"pid\":" + pid + ",\"event\":\"revalidate\",\"details\":[]}\n]\n");
    const std::string journal = scratch / "host/journal.inval";
    // Appends a third line with no line end, as a writer cut short would leave it.
    write_file(journal, read_file(journal) + "14\treval");
    RunResult cut = kelnhost(scratch, {"journal", "inval"});
    // Reading stops with exit 1, but the two whole events before the damage are still printed, and
    // the damaged line is named by its number, 3.
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_EQ(cut.out, shown);
    EXPECT_EQ(cut.err, "kelnhost: " + journal + " line 3: damaged, cannot be read\n");
}

// An event starts on a line of its own even after a writer left the last
// line cut short; that line stays damage, named when the journal is read.
// A journal that cannot be written fails the append, saying which and why.
TEST_F(HostState, JournalEventsStartOnALineOfTheirOwn)
{
    // A journal named NAME is stored as the file journal.NAME under the host directory.
    const std::string path = scratch / "host/journal.test";
    ASSERT_EQ(host_journal_append("test", {"first"}), 0);
    const std::string pid = std::to_string(getpid());
    // Leaves a second line with no line end.
    write_file(path, read_file(path) + pid + "\tcut sh");
    ASSERT_EQ(host_journal_append("test", {"next", "event"}), 0);
    // Before its own line, the append ends the cut line with a NUL byte and a line end. The new
    // event then starts a line of its own, while the cut line stays recognizable as damage.
    EXPECT_EQ(read_file(path), pid + "\tfirst\n" + pid + "\tcut sh" + std::string(1, '\0') + "\n" + pid +
                                   "\tnext\tevent\n");
    std::vector<std::vector<std::string>> events;
    // The read reports HOST_ST_DAMAGED, and host_problem names the file and the damaged line, 2.
    EXPECT_EQ(host_journal_read("test", events), HOST_ST_DAMAGED);
    EXPECT_EQ(host_problem(), path + " line 2: damaged, cannot be read");

    // A directory in place of the journal file makes the append fail.
    ASSERT_EQ(mkdir((scratch / "host/journal.dir").c_str(), 0700), 0);
    // The returned status is EISDIR added to a fixed base, and host_problem ends with that errno's
    // text.
    EXPECT_EQ(host_journal_append("dir", {"event"}), 1050 + EISDIR);
    EXPECT_EQ(host_problem(), scratch / "host/journal.dir" + ": an event could not be written: Is a directory");
}

// The driver journals the audit requests of a process: the build handle, the
// audit file, a start with its flags, and a stop only of a running audit.
TEST_F(HostState, AuditRequestsAreJournaled)
{
    int status, call_status, op_status;
    keln_handle handle = keln_view_root_open(&status);
    ASSERT_NE(handle, 0u);
    // The two leading values, 5 and 7, appear as the details of the build-handle event.
    BhInfo bh{5, 7, {0, 0}, 0};
    keln_cmd(handle, &call_status, &op_status, CMD_SETBH, 0, nullptr, &bh, sizeof bh);
    std::string file = scratch / "audit";
    pnpair pair = {{file.data(), (uint32_t)file.size(), (uint32_t)file.size() + 1}, {}};
    keln_cmd(handle, &call_status, &op_status, CMD_SET_AUDIT_FILE, 0, nullptr, &pair, sizeof pair);
    // The flags are journaled in decimal: 0x10 appears as "16".
    uint32_t flags = 0x10;
    keln_cmd(handle, &call_status, &op_status, CMD_START_AUDIT, 0, nullptr, &flags, sizeof flags);
    ASSERT_EQ(op_status, 0);
    keln_cmd(handle, &call_status, &op_status, CMD_STOP_AUDIT, 0, nullptr, nullptr, 0);
    // With no audit running, this second stop adds no event, so the expected list holds one stop
    // only.
    keln_cmd(handle, &call_status, &op_status, CMD_STOP_AUDIT, 0, nullptr, nullptr, 0);   // none runs
    keln_view_root_close(handle);

    std::vector<std::vector<std::string>> events;
    ASSERT_EQ(host_journal_read("audit", events), 0);
    const std::string pid = std::to_string(getpid());
    const std::vector<std::vector<std::string>> expected = {
        {pid, "build-handle", "5", "7"}, {pid, "audit-file", file}, {pid, "start", "16", file}, {pid, "stop", file}};
    EXPECT_EQ(events, expected);
    // The driver's state for this process is kept in these environment variables; unsetting them
    // keeps later tests in this process from starting with a build handle or a running audit.
    for (const char *name : {HOST_ENV_BUILD_HANDLE, HOST_ENV_AUDIT_FILE, HOST_ENV_PROCESS_FLAGS, HOST_ENV_AUDIT_STATE})
        unsetenv(name);
}

TEST(Identifiers, TextFormRoundTripsAndRejectsMalformedText)
{
    tbs_uuid_t uuid;
    // A round trip from random bytes to text and back must give the same 16 bytes.
    host_id_random(uuid.bytes);
    char text[TBS_ID_TEXT_SIZE];
    tbs_uuid_to_str(&uuid, text);
    tbs_uuid_t back{};
    ASSERT_EQ(tbs_str_to_uuid(text, &back), 0);
    EXPECT_EQ(memcmp(&uuid, &back, 16), 0);
    tbs_oid_t oid;
    // Upper-case hex is accepted on input, and printing always gives lower case.
    EXPECT_EQ(tbs_str_to_oid("0123ABCD-4567-89ab-cdef-0123456789ab", &oid), 0);
    EXPECT_STREQ(tbs_oid_to_str(&oid, text), "0123abcd-4567-89ab-cdef-0123456789ab");
    // Refused texts: empty, one digit short, one digit long, a wrong separator and a non-hex
    // digit.
    for (const char *bad : {"", "0123abcd-4567-89ab-cdef-0123456789a", "0123abcd-4567-89ab-cdef-0123456789abc",
                            "0123abcd:4567-89ab-cdef-0123456789ab", "0123abcg-4567-89ab-cdef-0123456789ab"}) {
        // A refused text must leave the output untouched, which the memcmp against the earlier
        // value checks.
        tbs_oid_t untouched = oid;
        EXPECT_EQ(tbs_str_to_oid(bad, &untouched), TBS_ST_EINVAL) << bad;
        EXPECT_EQ(memcmp(&untouched, &oid, 16), 0);
    }
}

} // namespace
