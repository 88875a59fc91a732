// The host state against hostile directories, damaged registries, races and
// crashes: nothing planted is followed, nothing is lost, every command still
// works and the view roots show what the registries hold.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "host.h"

namespace {

RunResult kelnhost(const ScratchDir &scratch, const std::vector<std::string> &args, RunOptions options = {})
{
    return run_program(scratch, program_path("kelnhost"), args, options);
}

std::vector<std::vector<std::string>> rows(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        rows.push_back(fields);
    }
    return rows;
}

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *entry = readdir(d))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        closedir(d);
    }
    return names;
}

// ---- state directories that cannot be trusted ------------------------------

// The second user of the tests: files are handed to it with chown, as root.
uid_t nobody()
{
    const struct passwd *entry = getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

std::string parent_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

struct Hostile {
    const char *title;
    bool needs_root;   // to hand a file to another user
    // Makes the state directory at `dir`, or what lies above it, as the case
    // wants it; the directory that holds `dir` exists, private, beforehand.
    std::function<void(const std::string &dir)> make;
    // What the refusal says after "host state DIR: ".
    std::function<std::string(const std::string &dir)> reason;
};

const Hostile hostile[] = {
    {"writable_by_others", false, [](const std::string &dir) { mkdir(dir.c_str(), 0700), chmod(dir.c_str(), 0777); },
     [](const std::string &) { return "refused: others can write to it"; }},
    {"sticky_and_writable_by_others", false,
     [](const std::string &dir) { mkdir(dir.c_str(), 0700), chmod(dir.c_str(), 01777); },
     [](const std::string &) { return "refused: others can write to it"; }},
    {"writable_by_the_group", false, [](const std::string &dir) { mkdir(dir.c_str(), 0700), chmod(dir.c_str(), 0770); },
     [](const std::string &) { return "refused: others can write to it"; }},
    {"a_link_to_a_private_directory", false,
     [](const std::string &dir) { mkdir((dir + ".real").c_str(), 0700), (void)!symlink((dir + ".real").c_str(), dir.c_str()); },
     [](const std::string &) { return "refused: a symbolic link, not a directory"; }},
    {"owned_by_another_user", true,
     [](const std::string &dir) { mkdir(dir.c_str(), 0755), (void)!chown(dir.c_str(), nobody(), nobody()); },
     [](const std::string &) { return "refused: owned by another user"; }},
    // Above the state directory: whoever can write there can swap it.
    {"in_a_directory_the_group_can_write", false,
     [](const std::string &dir) { mkdir(dir.c_str(), 0700), chmod(parent_of(dir).c_str(), 0770); },
     [](const std::string &dir) { return "refused: others can write to " + parent_of(dir); }},
    {"in_a_directory_others_can_write", false,
     [](const std::string &dir) { mkdir(dir.c_str(), 0700), chmod(parent_of(dir).c_str(), 0777); },
     [](const std::string &dir) { return "refused: others can write to " + parent_of(dir); }},
    {"below_a_directory_others_can_write", false,
     [](const std::string &dir) { mkdir(dir.c_str(), 0700), chmod(parent_of(parent_of(dir)).c_str(), 0777); },
     [](const std::string &dir) { return "refused: others can write to " + parent_of(parent_of(dir)); }},
    {"in_a_directory_of_another_user", true,
     [](const std::string &dir) { mkdir(dir.c_str(), 0700), (void)!chown(parent_of(dir).c_str(), nobody(), nobody()); },
     [](const std::string &dir) { return "refused: " + parent_of(dir) + " is owned by another user"; }},
    {"reached_through_a_link_of_another_user", true,
     [](const std::string &dir) {
         const std::string above = parent_of(dir);
         rename(above.c_str(), (above + ".real").c_str());
         (void)!symlink((above + ".real").c_str(), above.c_str());
         (void)!lchown(above.c_str(), nobody(), nobody());
         mkdir(dir.c_str(), 0700);
     },
     [](const std::string &dir) { return "refused: " + parent_of(dir) + " is a symbolic link of another user"; }},
};

void PrintTo(const Hostile &c, std::ostream *os) { *os << c.title; }

class HostileStateDir : public testing::TestWithParam<Hostile> {};

// Another user plants the temporary of the tunables and the lock of the VOB
// registry as links to files of the victim's; the victim's commands refuse the
// directory by name, and neither file is touched or made.
TEST_P(HostileStateDir, IsRefusedAndNothingPlantedIsFollowed)
{
    if (GetParam().needs_root && geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    ScratchDir scratch;
    const std::string victim = scratch / "victim", made = scratch / "made";
    write_file(victim, "precious\n");
    for (bool named : {true, false}) {
        // Named by KELN_HOST, or the default under TMPDIR.
        const std::string tmpdir = scratch / (named ? "named/above" : "tmp/above");
        mkdir(parent_of(tmpdir).c_str(), 0700);
        mkdir(tmpdir.c_str(), 0700);
        const std::string dir = named ? tmpdir + "/host" : tmpdir + "/kelnhost-" + std::to_string(getuid());
        GetParam().make(dir);
        (void)!symlink(victim.c_str(), (dir + "/tunables.new").c_str());
        (void)!symlink(made.c_str(), (dir + "/vobs.lock").c_str());
        RunOptions options;
        options.env = {{"TMPDIR", tmpdir}};
        if (named)
            options.env.push_back({"KELN_HOST", dir});
        else
            options.unset = {"KELN_HOST"};
        const std::string refusal = "kelnhost: host state " + dir + ": " + GetParam().reason(dir) + "\n";
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"tunable", "MNODEMAX", "5"}, {"mkvob", "ev"}, {"lsview"}, {"mkview", "v"}}) {
            RunResult result = kelnhost(scratch, args, options);
            EXPECT_EQ(result.exit_code, 1) << args[0];
            EXPECT_EQ(result.err, refusal) << args[0];
        }
        EXPECT_EQ(read_file(victim), "precious\n");
        EXPECT_FALSE(path_exists(made));
        EXPECT_FALSE(path_exists(dir + "/viewroot"));
    }
}

INSTANTIATE_TEST_SUITE_P(, HostileStateDir, testing::ValuesIn(hostile),
                         [](const testing::TestParamInfo<Hostile> &info) { return std::string(info.param.title); });

// What no one else can change is trusted: a sticky shared directory holding
// the caller's own state, the caller's own link on the way, root's directories.
TEST(TrustedStateDir, SharedStickyParentsAndOwnLinksAreAccepted)
{
    ScratchDir scratch;
    const std::string shared = scratch / "shared", own = scratch / "own";
    mkdir(shared.c_str(), 0700);
    chmod(shared.c_str(), 01777);
    mkdir(own.c_str(), 0700);
    ASSERT_EQ(symlink(own.c_str(), (scratch / "link").c_str()), 0);
    for (const std::string &dir : {shared + "/host", scratch / "link/host", scratch / "link/../shared/host2"}) {
        RunOptions options;
        options.env = {{"KELN_HOST", dir}};
        RunResult made = kelnhost(scratch, {"mkview", "v"}, options);
        EXPECT_EQ(made.exit_code, 0) << dir << ": " << made.err;
        EXPECT_EQ(rows(kelnhost(scratch, {"lsview"}, options).out).size(), 1u) << dir;
    }
    EXPECT_TRUE(path_exists(own + "/host/viewroot/v"));
}

// A value that ends up in a registry but that the registry could not give
// back is refused before anything is written.
TEST(StateDirNames, TabsAndLineEndsAreRefused)
{
    ScratchDir scratch;
    // Printed as kelnhost prints every field: the tab or line end escaped.
    const std::pair<const char *, const char *> names[] = {{"a\nb", "a\\nb"}, {"a\tb", "a\\tb"}, {"a\rb", "a\\rb"}};
    for (const auto &[name, shown] : names) {
        const std::string dir = scratch / name;
        RunOptions options;
        options.env = {{"KELN_HOST", dir}};
        RunResult result = kelnhost(scratch, {"mkvob", "ev"}, options);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "kelnhost: host state " + scratch.path() + "/" + shown +
                                  ": refused: a tab or a line end in its name\n");
        EXPECT_FALSE(path_exists(dir));
    }
    // A storage that only its resolved path makes unreadable.
    const std::string odd = scratch / "odd\tdir";
    mkdir(odd.c_str(), 0700);
    ASSERT_EQ(symlink(odd.c_str(), (scratch / "plain").c_str()), 0);
    RunResult view = kelnhost(scratch, {"mkview", "--storage", scratch / "plain/v.vws", "v"});
    EXPECT_EQ(view.exit_code, 1);
    EXPECT_EQ(view.err, "kelnhost: view storage " + scratch.path() + "/odd\\tdir/v.vws: refused: a tab or a line end in its name\n");
    RunResult vob = kelnhost(scratch, {"mkvob", "--storage", scratch / "plain/o.vbs", "o"});
    EXPECT_EQ(vob.exit_code, 1);
    EXPECT_EQ(vob.err, "kelnhost: VOB storage " + scratch.path() + "/odd\\tdir/o.vbs: refused: a tab or a line end in its name\n");
    EXPECT_EQ(entries(odd), std::set<std::string>{});
    RunResult listed = kelnhost(scratch, {"lsview"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out + kelnhost(scratch, {"lsvob"}).out, "");
}

// The state directory is checked and opened once: swapped for another
// directory afterwards, the process goes on in the one it checked.
TEST(TrustedStateDir, TheCheckedDirectoryIsTheOneUsed)
{
    ScratchDir scratch;
    const std::string host = scratch / "host", moved = scratch / "moved";
    setenv("KELN_HOST", host.c_str(), 1);
    ASSERT_EQ(host_tunable_set("MNODEMAX", 1), 0);
    ASSERT_EQ(rename(host.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(host.c_str(), 0700), 0);   // the replacement
    EXPECT_EQ(host_tunable_set("attrcache", 2), 0);
    unsetenv("KELN_HOST");
    EXPECT_EQ(read_file(moved + "/tunables"), "MNODEMAX\t1\nattrcache\t2\n");
    EXPECT_EQ(entries(host), std::set<std::string>{});
}

// Inside a private state directory, a temporary or a lock that is a link is
// never followed: a temporary is made afresh, a lock that is a link refused.
TEST(PrivateStateDir, LinksAsTemporaryOrLockAreNotFollowed)
{
    ScratchDir scratch;
    const std::string host = scratch / "host", victim = scratch / "victim", made = scratch / "made";
    ASSERT_EQ(kelnhost(scratch, {"root"}).exit_code, 0);
    write_file(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), (host + "/tunables.new").c_str()), 0);
    RunResult tuned = kelnhost(scratch, {"tunable", "MNODEMAX", "5"});
    EXPECT_EQ(tuned.exit_code, 0) << tuned.err;
    EXPECT_EQ(read_file(host + "/tunables"), "MNODEMAX\t5\n");
    EXPECT_EQ(read_file(victim), "precious\n");

    unlink((host + "/vobs.lock").c_str());
    ASSERT_EQ(symlink(made.c_str(), (host + "/vobs.lock").c_str()), 0);
    RunResult refused = kelnhost(scratch, {"mkvob", "ev"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "kelnhost: " + host + "/vobs.lock: refused: a symbolic link, not a file\n");
    EXPECT_FALSE(path_exists(made));
}

// The root directory is refused too; it is not tried here, since a faulty
// build would then write outside the test's scratch directory.
TEST(StateDirNames, RelativeIsRefusedByName)
{
    ScratchDir scratch;
    RunOptions relative;
    relative.env = {{"KELN_HOST", "rel/host"}};
    RunResult result = kelnhost(scratch, {"mkvob", "ev"}, relative);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "kelnhost: host state rel/host: not an absolute path\n");
    EXPECT_FALSE(path_exists(scratch / "rel"));
}

// State files are private whatever the umask.
TEST(PrivateStateDir, FilesArePrivateUnderAnOpenUmask)
{
    ScratchDir scratch;
    RunOptions options;
    options.env = {{"K", program_path("kelnhost")}};
    RunResult made = run_program(scratch, "/bin/sh", {"-c", "umask 000; \"$K\" mkview v && \"$K\" mkvob o"}, options);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    struct stat st;
    for (const char *file : {"host/view-storage/v.vws/config", "host/views", "host/vobs", "host/tags"}) {
        ASSERT_EQ(stat((scratch / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    ASSERT_EQ(stat((scratch / "host").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- links inside the state and at view storages ---------------------------

// The victim's own private directory: a file and links of its own that a
// command following a planted link would overwrite or remove.
struct Victim {
    std::string dir;
    explicit Victim(const std::string &path) : dir(path)
    {
        mkdir(dir.c_str(), 0700);
        write_file(dir + "/config", "precious\n");
        for (int i = 0; i < 5; i++)
            (void)!symlink("/nowhere", (dir + "/l" + std::to_string(i)).c_str());
    }
    void expect_untouched() const
    {
        EXPECT_EQ(entries(dir), (std::set<std::string>{"config", "l0", "l1", "l2", "l3", "l4"}));
        EXPECT_EQ(read_file(dir + "/config"), "precious\n");
        struct stat st;
        EXPECT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
};

struct Planted {
    const char *title;
    const char *name;   // in the state, replaced by a link to the victim's directory or file
    bool directory;
    std::vector<std::string> args;   // of kelnhost, or of tracerun in the view when args[0] is "tracerun"
    int exit_code;
    const char *err;   // after the program's name; %s for the state directory
};

const Planted planted[] = {
    {"viewroot_for_lsview", "viewroot", true, {"lsview"}, 1, "%s/viewroot: refused: a symbolic link, not a directory"},
    {"viewroot_for_mkview", "viewroot", true, {"mkview", "other"}, 1,
     "%s/viewroot: refused: a symbolic link, not a directory"},
    {"autoviewroot_for_rmview", "autoviewroot", true, {"rmview", "dev"}, 1,
     "%s/autoviewroot: refused: a symbolic link, not a directory"},
    {"view_storage_for_mkview", "view-storage", true, {"mkview", "other"}, 1,
     "%s/view-storage: refused: a symbolic link, not a directory"},
    {"shared_tables_for_tracerun", "shared-tables", true, {"tracerun", "-c", "true"}, 1, nullptr},
    {"views_for_lsview", "views", false, {"lsview"}, 1, "%s/views: refused: a symbolic link, not a file"},
    {"tags_for_rmtag", "tags", false, {"rmtag", "dev"}, 1, "%s/tags: refused: a symbolic link, not a file"},
    {"session_lock_for_mksession", "sessions.lock", false, {"mksession", "dev"}, 1,
     "%s/sessions.lock: refused: a symbolic link, not a file"},
    {"journal_for_journal", "journal.session", false, {"journal", "session"}, 1,
     "%s/journal.session: refused: a symbolic link, not a file"},
    {"journal_for_tracerun", "journal.session", false, {"tracerun", "-c", "true"}, 0,
     "%s/journal.session: an event could not be written: refused: a symbolic link, not a file"},
    // A view's storage made by the state: what cannot be mended is said, and
    // the command goes on; the tag loses its link.
    {"view_storage_of_a_view_for_lsview", "view-storage/dev.vws", true, {"lsview"}, 0,
     "view storage %s/view-storage/dev.vws: refused: a symbolic link, not a directory"},
};

void PrintTo(const Planted &c, std::ostream *os) { *os << c.title; }

class PlantedLink : public testing::TestWithParam<Planted> {};

// A subdirectory or file of the state replaced by a link to the victim's
// directory or file is never followed: it is refused by name (or not
// written to at all), and the victim's files stay as they were.
TEST_P(PlantedLink, IsRefusedByNameAndNotFollowed)
{
    const Planted &c = GetParam();
    ScratchDir scratch;
    const std::string host = scratch / "host";
    ASSERT_EQ(kelnhost(scratch, {"mkvob", "proj"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"mkview", "dev"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"mksession", "dev"}).exit_code, 0);
    Victim victim(scratch / "victim");
    const std::string target = c.directory ? victim.dir : victim.dir + "/config";
    const std::string path = host + "/" + c.name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    const bool tracerun = c.args[0] == "tracerun";
    RunOptions options;
    if (tracerun)
        options.cwd = host + "/viewroot/dev/proj";
    std::vector<std::string> args(c.args.begin() + tracerun, c.args.end());
    RunResult result = run_program(scratch, program_path(tracerun ? "tracerun" : "kelnhost"), args, options);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.err != nullptr) {
        std::string err = c.err;
        if (!err.empty())
            err = std::string(tracerun ? "tracerun" : "kelnhost") + ": " + err.replace(err.find("%s"), 2, host) + "\n";
        EXPECT_EQ(result.err, err);
    }
    victim.expect_untouched();
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link itself stays";
}

INSTANTIATE_TEST_SUITE_P(, PlantedLink, testing::ValuesIn(planted),
                         [](const testing::TestParamInfo<Planted> &info) { return std::string(info.param.title); });

// A view made with its storage in a shared sticky directory, whose storage
// was lost and then planted by another user: as a link to the victim's own
// directory, or as a directory of that user's. Mending writes through
// neither: it says why, the tag loses its link, and the view can be removed
// without touching what is there.
TEST(LostStorage, ReplacedByAnotherUsersLinkOrDirectoryIsNotMended)
{
    ScratchDir scratch;
    const std::string host = scratch / "host", shared = scratch / "shared", storage = shared + "/v.vws";
    mkdir(shared.c_str(), 0700);
    chmod(shared.c_str(), 01777);
    Victim victim(scratch / "victim");
    const std::string planted_dir = scratch / "planted";
    for (bool link : {true, false}) {
        if (!link && geteuid() != 0)
            GTEST_SKIP() << "a directory of another user needs root to hand it over";
        ASSERT_EQ(kelnhost(scratch, {"mkvob", "proj"}).exit_code, 0);
        ASSERT_EQ(kelnhost(scratch, {"mkview", "--storage", storage, "dev"}).exit_code, 0);
        std::error_code ignored;
        std::filesystem::remove_all(storage, ignored);
        if (link) {
            ASSERT_EQ(symlink(victim.dir.c_str(), storage.c_str()), 0);
            if (geteuid() == 0) {
                ASSERT_EQ(lchown(storage.c_str(), nobody(), nobody()), 0);
            }
        } else {
            ASSERT_EQ(mkdir(storage.c_str(), 0755), 0);
            ASSERT_EQ(chown(storage.c_str(), nobody(), nobody()), 0);
        }
        const std::string why = link ? "a symbolic link, not a directory" : "owned by another user";
        RunResult listed = kelnhost(scratch, {"lsview"});
        EXPECT_EQ(listed.exit_code, 0);
        EXPECT_EQ(listed.err, "kelnhost: view storage " + storage + ": refused: " + why + "\n");
        EXPECT_FALSE(path_exists(host + "/viewroot/dev"));
        RunResult removed = kelnhost(scratch, {"rmview", "dev"});
        EXPECT_EQ(removed.exit_code, 0) << removed.err;
        EXPECT_EQ(kelnhost(scratch, {"lsview"}).out + kelnhost(scratch, {"lsview"}).err, "");
        EXPECT_EQ(kelnhost(scratch, {"rmvob", "proj"}).exit_code, 0);
        victim.expect_untouched();
        struct stat st;
        ASSERT_EQ(lstat(storage.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        if (!link) {
            EXPECT_EQ(entries(storage), std::set<std::string>{});
        }
        std::filesystem::remove_all(storage, ignored);
    }
}

// ---- refusals with their own texts ------------------------------------------

TEST(Refusals, NameWhatIsAtFaultWithItsOwnText)
{
    ScratchDir scratch;
    const std::string host = scratch / "host";
    ASSERT_EQ(kelnhost(scratch, {"root"}).exit_code, 0);
    ASSERT_EQ(symlink((scratch / "loop2").c_str(), (scratch / "loop1").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "loop1").c_str(), (scratch / "loop2").c_str()), 0);
    mkdir((scratch / "existing").c_str(), 0755);
    const std::string tag255(255, 't');
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"mkview", "--storage", scratch / "loop1/v.vws", "v"},
         "kelnhost: view storage " + scratch / "loop1/v.vws" + ": Too many levels of symbolic links\n"},
        {{"mkview", tag255},
         "kelnhost: view storage " + host + "/view-storage/" + tag255 + ".vws: File name too long\n"},
        {{"mkvob", "--storage", scratch / "existing", "ev"},
         "kelnhost: VOB storage " + scratch / "existing" + ": exists already\n"},
        {{"mkview", "--storage", host + "/viewroot/inside.vws", "v"},
         "kelnhost: view storage " + host + "/viewroot/inside.vws: inside a view root, which holds only view tags\n"},
        {{"rmview", "nosuch"}, "kelnhost: view tag nosuch: no such view\n"},
        {{"rmvob", "nosuch"}, "kelnhost: VOB /nosuch: no such VOB\n"},
    };
    for (const auto &c : cases) {
        RunResult result = kelnhost(scratch, c.args);
        EXPECT_EQ(result.exit_code, 1) << c.args[0];
        EXPECT_EQ(result.err, c.err);
    }
    // Nothing was left half made by any of them.
    EXPECT_EQ(kelnhost(scratch, {"lsview"}).out, "");
    EXPECT_EQ(kelnhost(scratch, {"lsvob"}).out, "");
    EXPECT_EQ(entries(host + "/viewroot"), std::set<std::string>{});
    EXPECT_EQ(entries(host + "/view-storage"), std::set<std::string>{});
    EXPECT_EQ(entries(scratch / "existing"), std::set<std::string>{});
}

// Names are compared with their exact case in every command.
TEST(Refusals, NamesCompareWithExactCase)
{
    ScratchDir scratch;
    EXPECT_EQ(kelnhost(scratch, {"mkvob", "Proj"}).exit_code, 0);
    EXPECT_EQ(kelnhost(scratch, {"mkvob", "proj"}).exit_code, 0);
    EXPECT_EQ(kelnhost(scratch, {"mkview", "Dev"}).exit_code, 0);
    EXPECT_EQ(kelnhost(scratch, {"mkview", "dev"}).exit_code, 0);
    EXPECT_EQ(kelnhost(scratch, {"umount", "PROJ"}).err, "kelnhost: VOB PROJ: no such VOB\n");
    EXPECT_EQ(kelnhost(scratch, {"rmview", "DEV"}).err, "kelnhost: view tag DEV: no such view\n");
    EXPECT_EQ(rows(kelnhost(scratch, {"lsvob"}).out).size(), 2u);
    EXPECT_EQ(entries(scratch / "host/viewroot/dev"), (std::set<std::string>{"Proj", "proj"}));
}

// ---- damaged registries -----------------------------------------------------

struct Damage {
    const char *title;
    const char *registry;
    std::string text;   // written after a good first line of the registry
    std::vector<std::string> args;
    int line;
};

const Damage damages[] = {
    {"vobs_cut_short", "vobs", "/cut\t/s", {"lsvob"}, 2},
    {"vobs_binary", "vobs", std::string("\x7f" "ELF\0\x01\x02\n", 8), {"mkvob", "cut"}, 2},
    {"vobs_extra_field", "vobs", "/x\t/s\th\t/p\t00000000-0000-0000-0000-000000000000\t00000000-0000-0000-0000-000000000000\t1\textra\n",
     {"mount", "proj"}, 2},
    {"tags_missing_field", "tags", "0\tt\t/s\t00000000-0000-0000-0000-000000000000\th\t/p\n", {"rmtag", "dev"}, 2},
    {"views_bad_state", "views", "/s\t00000000-0000-0000-0000-000000000000\th\t/s\tnone\t0\tsomething\n", {"lsview"}, 2},
    {"tunables_not_a_number", "tunables", "MNODEMAX\tmany\n", {"tunable", "MNODEMAX", "5"}, 2},
    // No session or build is made above: these rows are the whole registry.
    {"sessions_counter_not_a_number", "sessions", "next\tzz\n1\tdev\t0\topen\n", {"mksession", "dev"}, 1},
    {"sessions_counter_negative", "sessions", "next\t-5\n", {"mksession", "dev"}, 1},
    {"sessions_garbage", "sessions", "next\t3\n1\tdev\t0\tfree\ngarbage\n2\tdev\t0\topen\n", {"lssession"}, 3},
    {"sessions_extra_field", "sessions", "next\t2\n1\tdev\t0\topen\textra\n", {"rmsession", "1"}, 2},
    {"builds_counter_negative", "builds", "next\t-5\n", {"lsbuild"}, 1},
    {"builds_extra_field", "builds", "next\t2\n1\tTraceRun_Shell\tdev\t1.3\ttrue\t0\t0.0\t0.0\textra\n", {"lsbuild"}, 2},
    {"builds_bad_handle", "builds", "next\t2\n1\tTraceRun_Shell\tdev\t13\ttrue\t0\t0.0\t0.0\n", {"lsbuild"}, 2},
};

void PrintTo(const Damage &c, std::ostream *os) { *os << c.title; }

class DamagedRegistry : public testing::TestWithParam<Damage> {};

// A line that cannot be read is an error naming the file and the line; the
// registry is neither read as shorter nor written over.
TEST_P(DamagedRegistry, IsAnErrorNamingFileAndLine)
{
    ScratchDir scratch;
    const Damage &c = GetParam();
    ASSERT_EQ(kelnhost(scratch, {"mkvob", "proj"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"mkview", "dev"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"tunable", "MNODEMAX", "9"}).exit_code, 0);
    const std::string path = scratch / ("host/" + std::string(c.registry));
    const std::string damaged = read_file(path) + c.text;
    write_file(path, damaged);
    RunResult result = kelnhost(scratch, c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "kelnhost: " + path + " line " + std::to_string(c.line) + ": damaged, cannot be read\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(path), damaged);
}

INSTANTIATE_TEST_SUITE_P(, DamagedRegistry, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<Damage> &info) { return std::string(info.param.title); });

// ---- removing what was made -------------------------------------------------

TEST(Remove, ViewsAndVobsGoWithWhatTheyMade)
{
    ScratchDir scratch;
    const std::string host = scratch / "host";
    ASSERT_EQ(kelnhost(scratch, {"mkvob", "proj", "doc"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"mkview", "dev"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"mkview", "--storage", scratch / "own.vws", "--auto", "auto"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"mktag", "alias", scratch / "own.vws"}).exit_code, 0);
    write_file(host + "/viewroot/dev/proj/file", "view-private\n");

    RunResult vob = kelnhost(scratch, {"rmvob", "proj"});
    EXPECT_EQ(vob.exit_code, 0) << vob.err;
    EXPECT_EQ(entries(host + "/viewroot/dev"), std::set<std::string>{"doc"});
    EXPECT_EQ(entries(host + "/viewroot/alias"), std::set<std::string>{"doc"});
    EXPECT_EQ(entries(host + "/vob-storage"), std::set<std::string>{"doc.vbs"});

    RunResult view = kelnhost(scratch, {"rmview", "--storage", scratch / "own.vws"});
    EXPECT_EQ(view.exit_code, 0) << view.err;
    EXPECT_FALSE(path_exists(scratch / "own.vws"));
    EXPECT_EQ(entries(host + "/viewroot"), std::set<std::string>{"dev"});
    EXPECT_EQ(entries(host + "/autoviewroot"), std::set<std::string>{});
    ASSERT_EQ(kelnhost(scratch, {"rmview", "dev"}).exit_code, 0);
    EXPECT_EQ(entries(host + "/view-storage"), std::set<std::string>{});
    EXPECT_EQ(kelnhost(scratch, {"lsview"}).out, "");
    EXPECT_EQ(rows(kelnhost(scratch, {"lsvob"}).out).size(), 1u);
    // The names are free again.
    EXPECT_EQ(kelnhost(scratch, {"mkview", "dev"}).exit_code, 0);
    EXPECT_EQ(kelnhost(scratch, {"mkvob", "proj"}).exit_code, 0);
}

// A view storage that cannot go is said, its view stays to be removed, and
// the next command finishes the removal once it can. Permission bits do not
// stop root: run by root, kelnhost runs as nobody.
TEST(Remove, StorageThatCannotGoIsSaidAndFinishedLater)
{
    ScratchDir scratch;
    const bool root = geteuid() == 0;
    const std::string host = root ? scratch / "nobody/host" : scratch / "host";
    RunOptions options;
    options.env = {{"KELN_HOST", host}};
    std::string why;
    auto run = [&](const std::vector<std::string> &args) {
        RunResult result;
        if (!root)
            result = kelnhost(scratch, args, options);
        else if (std::string cannot = run_as_nobody(scratch, program_path("kelnhost"), args, options, result);
                 !cannot.empty())
            why = cannot;
        return result;
    };
    ASSERT_EQ(run({"mkview", "v"}).exit_code, 0) << why;
    if (!why.empty())
        GTEST_SKIP() << "running as root, whom permission bits do not stop, and " << why;
    const std::string stuck = host + "/view-storage/v.vws/tree/d";
    ASSERT_EQ(mkdir(stuck.c_str(), 0755), 0);
    write_file(stuck + "/f", "");
    struct stat tree;
    ASSERT_EQ(stat((host + "/view-storage/v.vws/tree").c_str(), &tree), 0);
    ASSERT_EQ(chown(stuck.c_str(), tree.st_uid, tree.st_gid), 0);
    ASSERT_EQ(chmod(stuck.c_str(), 0555), 0);

    RunResult refused = run({"rmview", "v"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "kelnhost: view storage " + host + "/view-storage/v.vws: cannot be removed: Permission denied\n");
    EXPECT_TRUE(path_exists(host + "/view-storage/v.vws/config")) << "the storage is no longer known as the view's";

    ASSERT_EQ(chmod(stuck.c_str(), 0755), 0);
    EXPECT_EQ(run({"lsview"}).exit_code, 0);
    EXPECT_EQ(entries(host + "/view-storage"), std::set<std::string>{});
}

// ---- races and crashes ------------------------------------------------------

pid_t start_kelnhost(const std::vector<std::string> &args)
{
    pid_t pid = fork_child();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv{const_cast<char *>("kelnhost")};
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program_path("kelnhost").c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Whether the view roots show exactly what lsview and lsvob list: a link
// for each tag to its view's tree, which holds a directory for each VOB.
void expect_roots_agree(const ScratchDir &scratch)
{
    const std::string host = scratch / "host";
    RunResult views = kelnhost(scratch, {"lsview"}), vobs = kelnhost(scratch, {"lsvob"});
    ASSERT_EQ(views.exit_code, 0) << views.err;
    ASSERT_EQ(vobs.exit_code, 0) << vobs.err;
    std::set<std::string> vob_dirs, shown[2];
    for (const auto &row : rows(vobs.out))
        if (row.size() == 5) {
            vob_dirs.insert(row[0].substr(1));
            EXPECT_TRUE(path_exists(row[4])) << row[4];
        }
    for (const auto &row : rows(views.out)) {
        ASSERT_EQ(row.size(), 5u);
        EXPECT_TRUE(path_exists(row[4] + "/config")) << row[4];
        EXPECT_EQ(entries(row[4] + "/tree"), vob_dirs) << row[4];
        if (row[0] == "-")
            continue;
        int kind = row[1] == "auto";
        shown[kind].insert(row[0]);
        char target[4096];
        ssize_t n = readlink((host + (kind ? "/autoviewroot/" : "/viewroot/") + row[0]).c_str(), target, sizeof target);
        EXPECT_EQ(n > 0 ? std::string(target, n) : "", row[4] + "/tree") << row[0];
    }
    EXPECT_EQ(entries(host + "/viewroot"), shown[0]);
    EXPECT_EQ(entries(host + "/autoviewroot"), shown[1]);
    for (const std::string &name : entries(host))
        EXPECT_EQ(name.find(".new"), std::string::npos) << name;
}

// Views and VOBs made at once: every view shows every VOB.
TEST(Races, ConcurrentMkviewAndMkvobLoseNoVobDirectory)
{
    ScratchDir scratch;
    setenv("KELN_HOST", (scratch / "host").c_str(), 1);
    const int each = 15;
    std::vector<pid_t> children;
    for (int i = 0; i < each; i++) {
        children.push_back(start_kelnhost({"mkview", "view" + std::to_string(i)}));
        children.push_back(start_kelnhost({"mkvob", "vob" + std::to_string(i)}));
    }
    for (pid_t pid : children) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    unsetenv("KELN_HOST");
    EXPECT_EQ(rows(kelnhost(scratch, {"lsview"}).out).size(), size_t(each));
    EXPECT_EQ(rows(kelnhost(scratch, {"lsvob"}).out).size(), size_t(each));
    expect_roots_agree(scratch);
}

// Hand-made remains of crashes at each step are finished or taken back by the
// next command, whichever it is.
TEST(Crashes, RemainsAreMendedByTheNextCommand)
{
    ScratchDir scratch;
    const std::string host = scratch / "host";
    ASSERT_EQ(kelnhost(scratch, {"mkvob", "proj"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"mkview", "dev"}).exit_code, 0);
    ASSERT_EQ(kelnhost(scratch, {"mkview", "gone"}).exit_code, 0);
    const std::string made = host + "/view-storage/half.vws";
    // A view registered but killed before its storage was whole, a view killed
    // half removed, a tag line without its link, a link without its line, a
    // VOB without its directory in a view, temporaries.
    std::string views = read_file(host + "/views");
    std::string gone_line = views.substr(views.find(host + "/view-storage/gone.vws"));
    views = views.substr(0, views.size() - gone_line.size());
    gone_line.replace(gone_line.rfind("ready"), 5, "removing");
    write_file(host + "/views", views + gone_line + made + "\t00000000-0000-0000-0000-0000000000aa\th\t" + made + "\tnone\t0\tmaking\n");
    mkdir(made.c_str(), 0755);
    unlink((host + "/viewroot/dev").c_str());
    ASSERT_EQ(symlink("/nowhere", (host + "/viewroot/stale").c_str()), 0);
    rmdir((host + "/view-storage/dev.vws/tree/proj").c_str());
    write_file(host + "/tags.new", "half written");
    write_file(host + "/vobs.new.12345", "half written");

    RunResult listed = kelnhost(scratch, {"lsvob"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_FALSE(path_exists(made));
    EXPECT_FALSE(path_exists(host + "/view-storage/gone.vws"));
    EXPECT_EQ(rows(kelnhost(scratch, {"lsview"}).out).size(), 1u);
    expect_roots_agree(scratch);
}

// Commands killed at random moments, a few hundred times: afterwards every
// command works and the view roots show what lsview and lsvob list.
TEST(Crashes, KilledCommandsLeaveAWorkingHost)
{
    ScratchDir scratch;
    const std::string host = scratch / "host";
    setenv("KELN_HOST", host.c_str(), 1);
    std::mt19937 random(20261212);
    auto pick = [&](const char *stem) { return stem + std::to_string(random() % 4); };
    const std::vector<std::function<std::vector<std::string>()>> verbs = {
        [&] { return std::vector<std::string>{"mkview", pick("v")}; },
        [&] { return std::vector<std::string>{"mkview", "--auto", pick("a")}; },
        [&] { return std::vector<std::string>{"rmview", pick("v")}; },
        [&] { return std::vector<std::string>{"rmview", "--auto", pick("a")}; },
        [&] { return std::vector<std::string>{"mkvob", pick("o"), pick("o")}; },
        [&] { return std::vector<std::string>{"rmvob", pick("o")}; },
        [&] { return std::vector<std::string>{"mktag", pick("t"), host + "/view-storage/" + pick("v") + ".vws"}; },
        [&] { return std::vector<std::string>{"rmtag", pick("t")}; },
        [&] { return std::vector<std::string>{"poolmap", pick("o"), "p", "r"}; },
        [&] { return std::vector<std::string>{"umount", pick("o")}; },
        [&] { return std::vector<std::string>{"mount", pick("o")}; },
        [&] { return std::vector<std::string>{"tunable", "MNODEMAX", std::to_string(random() % 1000)}; },
        [&] { return std::vector<std::string>{"mksession", pick("v")}; },
        [&] { return std::vector<std::string>{"rmsession", std::to_string(1 + random() % 4)}; },
        [&] { return std::vector<std::string>{"lsview"}; },
        [&] { return std::vector<std::string>{"lsvob"}; },
        [&] { return std::vector<std::string>{"lssession"}; },
        [&] { return std::vector<std::string>{"lsbuild"}; },
        [&] { return std::vector<std::string>{"lscred"}; },
        [&] { return std::vector<std::string>{"lsgrouporder"}; },
        [&] { return std::vector<std::string>{"lsprimary"}; },
        [&] { return std::vector<std::string>{"journal", "audit"}; },
        [&] { return std::vector<std::string>{"root", "--auto"}; },
    };
    // Until 300 commands have been killed, at most 1500 started.
    int killed = 0;
    for (int round = 0; round < 1500 && killed < 300; round++) {
        pid_t pid = start_kelnhost(verbs[random() % verbs.size()]());
        struct timespec pause = {0, long(random() % 3000) * 1000};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        killed += WIFSIGNALED(status);
    }
    unsetenv("KELN_HOST");
    EXPECT_EQ(killed, 300);
    for (const auto &verb : verbs) {
        std::vector<std::string> args = verb();
        RunResult result = kelnhost(scratch, args);
        EXPECT_TRUE(result.exit_code == 0 || (result.exit_code == 1 && result.err.find("damaged") == std::string::npos))
            << args[0] << ": " << result.err;
    }
    for (const std::vector<std::string> &args : {std::vector<std::string>{"mkvob", "new"}, {"mkview", "new"},
                                                 {"mktag", "newtag", host + "/view-storage/new.vws"},
                                                 {"rmtag", "newtag"}, {"rmvob", "new"}, {"rmview", "new"}}) {
        RunResult result = kelnhost(scratch, args);
        EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
    }
    expect_roots_agree(scratch);
}

} // namespace
