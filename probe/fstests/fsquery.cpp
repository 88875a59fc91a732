// The statfs and access tests: what the file system tells of itself and of
// who may use its files.
#include "fsquery.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "nt.h"
#include "testdir.h"

// *** statfs ***

static struct statvfs first_figures; // of the first run, printed by the report

// Nothing is made or emptied: the test directory is only named.
void statfs_setup()
{
    if (settings.target == nullptr) {
        const char *from_env = getenv("KELTESTDIR");
        settings.target = from_env ? from_env : "kelnprobedir";
    }
    probe_announce();
}

void statfs_run()
{
    const char *target = settings.target;
    settings.calls_per_iteration = 2;
    struct statvfs fs;
    if (statvfs(target, &fs) != 0)
        probe_fatal(errno, "statfs '%s' failed", target);
    if (settings.iteration == 0)
        first_figures = fs;
    auto figure = [](fsblkcnt_t value) { return (unsigned long long)value; };
    if (fs.f_bsize == 0 || fs.f_frsize == 0)
        probe_fatal(0, "'%s': block size %lu, fragment size %lu", target, fs.f_bsize, fs.f_frsize);
    if (fs.f_bfree > fs.f_blocks)
        probe_fatal(0, "'%s': %llu blocks free of %llu in all", target, figure(fs.f_bfree), figure(fs.f_blocks));
    if (fs.f_bavail > fs.f_bfree)
        probe_fatal(0, "'%s': %llu blocks available but only %llu free", target, figure(fs.f_bavail),
                    figure(fs.f_bfree));
    if (fs.f_ffree > fs.f_files)
        probe_fatal(0, "'%s': %llu files free of %llu in all", target, figure(fs.f_ffree), figure(fs.f_files));
    if (fs.f_favail > fs.f_ffree)
        probe_fatal(0, "'%s': %llu files available but only %llu free", target, figure(fs.f_favail),
                    figure(fs.f_ffree));
    if (fs.f_namemax == 0)
        probe_fatal(0, "'%s': name length 0", target);
    // Names as long as the file system states (255 where it states more)
    // are looked up, not refused as too long.
    size_t length = fs.f_namemax < 255 ? fs.f_namemax : 255;
    char path[PATH_BUFFER_SIZE];
    format_path(path, "%s/%s", target, std::string(length, 'k').c_str());
    struct stat st;
    if (lstat(path, &st) != 0 && errno == ENAMETOOLONG)
        probe_fatal(errno, "'%s': a name of %zu characters, within its stated %lu, refused", target, length,
                    fs.f_namemax);
}

void statfs_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        const struct statvfs &fs = first_figures;
        printf("\tblock size %lu, fragment size %lu, name length %lu\n", fs.f_bsize, fs.f_frsize, fs.f_namemax);
        printf("\tblocks %llu, free %llu, available %llu\n", (unsigned long long)fs.f_blocks,
               (unsigned long long)fs.f_bfree, (unsigned long long)fs.f_bavail);
        printf("\tfiles %llu, free %llu, available %llu\n", (unsigned long long)fs.f_files,
               (unsigned long long)fs.f_ffree, (unsigned long long)fs.f_favail);
    }
    probe_report_calls(elapsed);
}

// *** access ***

static char access_name[] = "kel_accXXXXXX", access_link[] = "kel_acclXXXXXX";

// The modes the files are given: each class's bits alone, the owner's
// together, and the bits of the other classes without the owner's.
static const unsigned access_modes[] = {0000, 0400, 0200, 0100, 0700, 0070, 0007, 0555, 0111};

struct AccessCheck {
    int mode;
    const char *name;
};
static const AccessCheck access_checks[] = {{F_OK, "F_OK"}, {R_OK, "R_OK"}, {W_OK, "W_OK"}, {X_OK, "X_OK"}};

static const int ACCESS_CALLS_PER_MODE = 3 + 4 + 1;
static const int ACCESS_CALLS_PER_PASS = 3 + 1 + 4 + 2 + 4;

static bool no_execution; // the test directory is on a file system mounted noexec

void access_setup()
{
    setup_existing_testdir_entered();
    struct statvfs fs;
    no_execution = statvfs(".", &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0;
    unique_name(access_name);
    unique_name(access_link);
}

// What access gives for `check` on a file of the caller's own with mode
// `mode`: 0 when granted, else the error number. The real user id decides;
// root is granted reading and writing whatever the mode, and execution when
// some execute bit is set. No one executes a file mounted noexec.
static int expected_access(int check, unsigned mode)
{
    bool root = getuid() == 0;
    bool granted = check == F_OK || (check == R_OK && (root || (mode & 0400))) ||
                   (check == W_OK && (root || (mode & 0200))) ||
                   (check == X_OK && !no_execution && (root ? (mode & 0111) != 0 : (mode & 0100) != 0));
    return granted ? 0 : EACCES;
}

static const char *access_result(int error) { return error == 0 ? "granted" : strerrorname_np(error); }

// Checks F_OK, R_OK, W_OK and X_OK on `name`, described by `what`, against
// what a file of mode `mode` gives (`missing`: no file at all).
static void check_access(const char *name, const char *what, unsigned mode, bool missing)
{
    for (const AccessCheck &check : access_checks) {
        int expected = missing ? ENOENT : expected_access(check.mode, mode);
        int got = access(name, check.mode) == 0 ? 0 : errno;
        if (got != expected)
            probe_fatal(0, "access %s of '%s' (%s): %s, expected %s", check.name, name, what, access_result(got),
                        access_result(expected));
    }
}

static void make_file_of_mode(const char *name, unsigned mode)
{
    int fd = unix_nt_open(name, NT_O_RDWR | NT_O_CREAT | NT_O_BINARY, 0600);
    if (fd < 0)
        probe_fatal(errno, "creat '%s' failed", name);
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "close '%s' failed", name);
    if (unix_nt_chmod(name, (int)mode) != 0)
        probe_fatal(errno, "chmod '%s' failed", name);
}

void access_run()
{
    const char *name = access_name;
    settings.calls_per_iteration =
        ACCESS_CALLS_PER_MODE * (int)(sizeof access_modes / sizeof access_modes[0]) + ACCESS_CALLS_PER_PASS;
    char what[64];
    for (unsigned mode : access_modes) {
        make_file_of_mode(name, mode);
        snprintf(what, sizeof what, "mode 0%03o", mode);
        check_access(name, what, mode, false);
        if (unix_nt_unlink(name) != 0)
            probe_fatal(errno, "unlink '%s' failed", name);
    }
    // Through a link, the file it leads to decides.
    make_file_of_mode(name, 0400);
    if (symlink(name, access_link) != 0)
        probe_fatal(errno, "symlink '%s' to '%s' failed", access_link, name);
    check_access(access_link, "link to mode 0400", 0400, false);
    if (unix_nt_unlink(access_link) != 0 || unix_nt_unlink(name) != 0)
        probe_fatal(errno, "unlink '%s' failed", name);
    check_access(name, "missing", 0, true);
}
