// The tree and lookup tests.
#include "tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nt.h"
#include "statrec.h"
#include "testdir.h"

// Counts of the stat walk, summed over all runs.
static int32_t tree_stats, tree_dirs, tree_files, tree_depth;

// getwd_dot_stat is taken once in setup and getwd_name_stat on every run; only the last run's
// record reaches the report.
static nt_stat64 getwd_dot_stat, getwd_name_stat;
static char getwd_name[1024];

// Holds the record from the last stat_run for the report to print.
static nt_stat64 stat_record;

// The bare loop: no file-system call at all.
void null_run()
{
    // One call per pass gives the bare loop a rate line that can be compared with the real tests.
    settings.calls_per_iteration = 1;
}

void mktree_run()
{
    tree_build(settings.levels, settings.dir_count, settings.file_count);
}

void mktree_report(ElapsedTime &elapsed)
{
    if (settings.silent)
        return;
    printf("\tcreated %d dirs, %d files, on %d levels", dirs_made, files_made, settings.levels);
    // The rate is worked out over directories plus files made, summed at 64 bits.
    probe_print_elapsed((int64_t)dirs_made + files_made, elapsed);
}

// Stats `name` and, when it is a directory, every entry below it. Each
// subdirectory counts two stats, one as an entry of its parent and one as
// the start of its own walk, for which the record just taken stands. A link
// below the root is stat'ed as itself and never walked through.
extern "C" int32_t stattree(int32_t level, const char *parent, const char *name)
{
    // Used only to name the path in failure messages.
    std::string shown = display_path(parent, name);
    nt_stat64 st;
    if (unix_nt_stati64(name, &st) != 0)
        probe_fatal(errno, "stat '%s' failed", message_path(shown).c_str());
    tree_stats++;
    // A non-directory counts one stat and ends the walk.
    if (!is_directory(st))
        return 0;
    if (level > tree_depth)
        tree_depth = level;
    TreeWalk walk(shown, true);
    if (!walk.open_root(name))
        probe_fatal(errno, "opendir '%s' failed", message_path(shown).c_str());
    for (;;) {
        struct dirent64 *entry = walk.next();
        if (entry == nullptr) {
            // A finished directory below the root returns to its parent; at depth 0 the root
            // itself is done and the walk stops.
            if (walk.depth() == 0)
                break;
            walk.ascend();
            continue;
        }
        const char *entry_name = entry->d_name;
        // The test-directory marker is skipped, so it is neither stat'ed nor counted.
        if (strcmp(entry_name, TESTDIR_MARKER) == 0)
            continue;
        // The entry is stat'ed by its short name relative to the open directory, without following
        // links, so a link to a directory counts as a file.
        if (fstatat(walk.fd(), entry_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            probe_fatal(errno, "stat '%s failed'", walk.path(entry_name).c_str());
        tree_stats++;
        if (!is_directory(st)) {
            tree_files++;
            continue;
        }
        tree_dirs++;
        tree_stats++;
        if (!walk.descend(entry_name))
            probe_fatal(errno, "opendir '%s' failed", walk.path(entry_name).c_str());
        // The deepest level is the caller's level plus the walk's depth just after descending.
        if (level + walk.depth() > tree_depth)
            tree_depth = level + walk.depth();
    }
    return 0;
}

void stattree_run()
{
    // Each pass walks the whole target again, so the counts grow with the number of passes.
    stattree(0, nullptr, settings.target);
}

void stattree_report(ElapsedTime &elapsed)
{
    if (settings.silent)
        return;
    printf("\t%d stats; %d dirs, %d files on %d levels", tree_stats, tree_dirs, tree_files, tree_depth);
    // Every stat, including the doubled stat per directory, counts as one call for the rate.
    probe_print_elapsed(tree_stats, elapsed);
}

void rmtree_run()
{
    settings.calls_per_iteration = 1;
    tree_remove(nullptr, settings.target);
}

void rmtree_report(ElapsedTime &elapsed)
{
    nt_stat64 st;
    // A successful stat means the target survived the removal, which is fatal.
    if (unix_nt_stati64(settings.target, &st) == 0)
        probe_fatal(0, "'%s' still exists after rmtree!", settings.target);
    if (settings.silent)
        return;
    printf("\t%d dirs, %d files removed", dirs_removed, files_removed);
    probe_print_elapsed((int64_t)dirs_removed + files_removed, elapsed);
}

void getwd_setup()
{
    // With no target given, KELTESTDIR is used, or the current directory when that is unset.
    if (settings.target == nullptr) {
        const char *from_env = getenv("KELTESTDIR");
        settings.target = from_env ? from_env : ".";
    }
    if (chdir(settings.target) != 0)
        probe_fatal(errno, "chdir %s failed", settings.target);
    // The record of "." is taken once after the chdir, then compared with the stat of whatever
    // path getcwd returns.
    if (unix_nt_stati64(".", &getwd_dot_stat) != 0)
        probe_fatal(errno, "stat '.' failed");
    probe_announce();
}

void getwd_run()
{
    settings.calls_per_iteration = 2;
    // Each pass counts two calls: getcwd, then a stat of the name it returns.
    if (getcwd(getwd_name, sizeof getwd_name) == nullptr)
        probe_fatal(errno, "getwd in '%s' failed", settings.target);
    if (unix_nt_stati64(getwd_name, &getwd_name_stat) != 0)
        probe_fatal(errno, "stat of %s failed", getwd_name);
}

void getwd_report(ElapsedTime &elapsed)
{
    // The three time flags are passed so stat_compare does not require the time fields to match.
    if (stat_compare(&getwd_dot_stat, &getwd_name_stat, CMP_CTIME | CMP_MTIME | CMP_ATIME) != 0)
        probe_fatal(0, "stat '%s' does not match stat '.'", getwd_name);
    if (!is_directory(getwd_name_stat))
        probe_fatal(0, "Suspect dir mode (%o), expected dir", (unsigned)getwd_name_stat.st_mode);
    probe_report_calls(elapsed);
}

void stat_setup()
{
    // This test has no default path, so a missing target is fatal.
    if (settings.target == nullptr)
        probe_fatal(0, "pathname required");
    probe_announce();
}

void stat_run()
{
    settings.calls_per_iteration = 1;
    int result = unix_nt_stati64(settings.target, &stat_record);
    if (result < 0)
        probe_fatal(errno, "stat '%s' failed (%d)", settings.target, result);
}

void stat_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        printf("\tStat info:\n");
        print_stat("\t\t", &stat_record);
    }
    probe_report_calls(elapsed);
}

