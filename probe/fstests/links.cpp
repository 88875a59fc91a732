// The hard-link, symbolic-link and cross-directory tests.
#include "links.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nt.h"
#include "testdir.h"

// Writes `text` to the file `name`, made or emptied first.
static void write_text(const char *name, const std::string &text)
{
    int fd = unix_nt_open(name, NT_O_WRONLY | NT_O_CREAT | NT_O_TRUNC | NT_O_BINARY, 0666);
    if (fd < 0)
        probe_fatal(errno, "creat '%s' failed", name);
    ssize_t written = write(fd, text.data(), text.size());
    // Any count other than the full size is fatal, whether a short write or -1.
    if (written != (ssize_t)text.size())
        probe_fatal(transfer_status(written), "write '%s' failed", name);
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "close '%s' failed", name);
}

// True when the file `name` holds exactly `text`.
static bool reads_back(const char *name, const std::string &text)
{
    int fd = unix_nt_open(name, NT_O_RDONLY | NT_O_BINARY);
    if (fd < 0)
        probe_fatal(errno, "open '%s' failed", name);
    char buffer[256];
    // One read of at most 256 bytes, so texts must stay shorter than the buffer; a file then
    // holding more than its text reads as a longer count and fails the compare.
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0)
        probe_fatal(errno, "read '%s' failed", name);
    unix_nt_close(fd);
    // The lengths are compared first, so memcmp never looks past the bytes actually read.
    return (size_t)got == text.size() && memcmp(buffer, text.data(), text.size()) == 0;
}

// Fails unless `name` is gone.
static void expect_gone(const char *name, const char *after)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a dangling link left behind still counts as
    // present.
    if (lstat(name, &st) == 0)
        probe_fatal(0, "'%s' exists after %s", name, after);
}

// *** link ***

// Stats `name` into `st` and checks its link count.
static void expect_links(const char *name, nlink_t expected, const char *when, nt_stat64 &st)
{
    // The caller's `st` is filled even when the count matches, so it can go on to compare device
    // and inode numbers.
    if (unix_nt_stati64(name, &st) != 0)
        probe_fatal(errno, "stat '%s' %s failed", name, when);
    if (st.st_nlink != expected)
        probe_fatal(0, "'%s': %d links %s, not %d", name, (int)st.st_nlink, when, (int)expected);
}

// Per file: six stats, one lstat, two links, one rename, one unlink, and three calls each to write
// and to read back the text, which makes 17.
static const int LINK_CALLS_PER_FILE = 17;
// The mkdir, the refused link of the directory, and the rmdir.
static const int LINK_CALLS_PER_PASS = 3;

void link_run()
{
    // For example, a file_count of 10 gives 17 × 10 + 3 = 173 calls per iteration.
    settings.calls_per_iteration = LINK_CALLS_PER_FILE * settings.file_count + LINK_CALLS_PER_PASS;
    char name[32], link_name[32];
    nt_stat64 file_st, link_st;
    for (int32_t i = 0; i < settings.file_count; i++) {
        numbered_name(name, "fil", i);
        numbered_name(link_name, "lnk", i);
        // Each numbered file must already exist with one link when a pass begins; the round ends
        // by unlinking the extra name, so the next pass finds it the same way.
        expect_links(name, 1, "before link", file_st);
        if (link(name, link_name) != 0)
            probe_fatal(errno, "link '%s' to '%s' failed", link_name, name);
        expect_links(name, 2, "after link", file_st);
        expect_links(link_name, 2, "after link", link_st);
        // Equal device and inode numbers show that both names lead to one file, not to a copy.
        if (file_st.st_dev != link_st.st_dev || file_st.st_ino != link_st.st_ino)
            probe_fatal(0, "'%s' and its link '%s' are not one file", name, link_name);

        // The text carries the iteration number, so each pass writes something new; a read through
        // the first name that still saw an earlier pass's text would fail.
        std::string text = "pass " + std::to_string(settings.iteration) + " wrote " + link_name + "\n";
        write_text(link_name, text);
        if (!reads_back(name, text))
            probe_fatal(0, "'%s' does not read what was written through its link '%s'", name, link_name);

        if (link(name, link_name) == 0)
            probe_fatal(0, "link '%s' over the existing '%s' succeeded", name, link_name);
        // errno is read straight after the failed link, before any other call can change it.
        if (errno != EEXIST)
            probe_fatal(errno, "link '%s' over the existing '%s' failed, but not with EEXIST", name, link_name);

        // Renaming a name onto another name of the same file does nothing.
        if (unix_nt_rename(link_name, name) != 0)
            probe_fatal(errno, "rename '%s' onto its link '%s' failed", link_name, name);
        // Both names must survive with two links; the rename may not drop either of them.
        expect_links(name, 2, "after rename onto its link", file_st);
        expect_links(link_name, 2, "after rename onto its link", link_st);

        if (unix_nt_unlink(link_name) != 0)
            probe_fatal(errno, "unlink '%s' failed", link_name);
        // Back to one link, which is the state that the check before the link expects on the next
        // pass.
        expect_links(name, 1, "after unlink of its link", file_st);
        expect_gone(link_name, "unlink");
    }

    // A directory takes no hard link.
    const char *dir = "kel_lnkdir", *dir_link = "kel_lnkdir2";
    // The name is fixed, so a directory left behind by an interrupted run makes this mkdir fail.
    if (unix_nt_mkdir(dir, 0777) != 0)
        probe_fatal(errno, "mkdir '%s' failed", dir);
    // Only success is treated as wrong here; any error number counts as a refusal.
    if (link(dir, dir_link) == 0)
        probe_fatal(0, "link '%s' to the directory '%s' succeeded", dir_link, dir);
    if (unix_nt_rmdir(dir) != 0)
        probe_fatal(errno, "rmdir '%s' failed", dir);
}

// *** symlink ***

static const int SYMLINK_CALLS_PER_FILE = 15;
// Per file: three calls each to write and to read back, symlink, lstat and readlink, three stats,
// the lstat of expect_gone and two unlinks make 15; per pass, each of the dangling, long and
// looping cases makes five.
static const int SYMLINK_CALLS_PER_PASS = 15;

// Checks the symbolic link `name` to `target`: lstat shows the link itself,
// with the length of its target; readlink gives the target exactly.
static void check_link_itself(const char *name, const std::string &target)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        probe_fatal(errno, "lstat '%s' failed", name);
    if (!S_ISLNK(st.st_mode))
        probe_fatal(0, "lstat '%s' shows mode 0%o, not a symbolic link", name, (unsigned)st.st_mode);
    // The size that lstat shows for a symbolic link is the length of its target text, with no
    // terminator counted.
    if ((size_t)st.st_size != target.size())
        probe_fatal(0, "lstat '%s' shows size %lld, not the %zu characters of its target", name,
                    (long long)st.st_size, target.size());
    char text[PATH_BUFFER_SIZE + 1];
    // readlink adds no terminating null, so the length it returns is what the compare and the %.*s
    // print rely on.
    ssize_t length = readlink(name, text, sizeof text);
    if (length < 0)
        probe_fatal(errno, "readlink '%s' failed", name);
    if ((size_t)length != target.size() || memcmp(text, target.data(), target.size()) != 0)
        probe_fatal(0, "readlink '%s' gives '%.*s', not '%s'", name, (int)length, text, target.c_str());
}

static void make_symlink(const std::string &target, const char *name)
{
    if (symlink(target.c_str(), name) != 0)
        probe_fatal(errno, "symlink '%s' to '%s' failed", name, target.c_str());
}

// A link whose target cannot be reached: stat through it fails with `error`.
static void check_unreachable(const char *name, int error, const char *what)
{
    nt_stat64 st;
    // stat follows the link, so it must fail here, and fail with exactly the expected error
    // number.
    if (unix_nt_stati64(name, &st) == 0)
        probe_fatal(0, "stat through '%s', a link to %s, succeeded", name, what);
    if (errno != error)
        probe_fatal(errno, "stat through '%s', a link to %s, failed, but not with %s", name, what,
                    strerrorname_np(error));
}

// A target text of 1023 characters, in names of at most 200, leading nowhere.
static std::string long_target()
{
    std::string target = "kel_nowhere";
    // Each round adds 201 characters. From the 11 of "kel_nowhere", five rounds reach 1016 and the
    // sixth reaches 1217; the cut then keeps 1023, ending in seven 'f's. The first name is
    // missing, so lookup fails with ENOENT.
    for (char letter = 'a'; target.size() < PATH_BUFFER_SIZE - 1; letter++)
        target += "/" + std::string(200, letter);
    return target.substr(0, PATH_BUFFER_SIZE - 1);
}

void symlink_run()
{
    settings.calls_per_iteration = SYMLINK_CALLS_PER_FILE * settings.file_count + SYMLINK_CALLS_PER_PASS;
    char name[32], link_name[32];
    // Each numbered file is made or emptied by write_text here and unlinked at the end of its
    // round.
    for (int32_t i = 0; i < settings.file_count; i++) {
        numbered_name(name, "fil", i);
        numbered_name(link_name, "sym", i);
        std::string text = "pass " + std::to_string(settings.iteration) + " wrote " + name + "\n";
        write_text(name, text);
        make_symlink(name, link_name);
        check_link_itself(link_name, name);
        nt_stat64 through, target;
        if (unix_nt_stati64(link_name, &through) != 0)
            probe_fatal(errno, "stat through '%s' failed", link_name);
        if (unix_nt_stati64(name, &target) != 0)
            probe_fatal(errno, "stat '%s' failed", name);
        // The stat through the link must land on the very inode of the target.
        if (through.st_dev != target.st_dev || through.st_ino != target.st_ino)
            probe_fatal(0, "stat through '%s' does not lead to '%s'", link_name, name);
        if (!reads_back(link_name, text))
            probe_fatal(0, "'%s' does not read what was written to '%s'", link_name, name);
        if (unix_nt_unlink(link_name) != 0)
            probe_fatal(errno, "unlink '%s' failed", link_name);
        // Removing the link must leave its target in place.
        if (unix_nt_stati64(name, &target) != 0)
            probe_fatal(errno, "stat '%s' after unlink of its link '%s' failed", name, link_name);
        expect_gone(link_name, "unlink");
        if (unix_nt_unlink(name) != 0)
            probe_fatal(errno, "unlink '%s' failed", name);
    }

    const char *dangling = "kel_dangling";
    // The target is relative and need not exist; symlink stores it as text.
    make_symlink("kel_nosuch", dangling);
    check_link_itself(dangling, "kel_nosuch");
    check_unreachable(dangling, ENOENT, "a missing target");
    if (unix_nt_unlink(dangling) != 0)
        probe_fatal(errno, "unlink '%s' failed", dangling);

    const char *long_link = "kel_long";
    std::string target = long_target();
    make_symlink(target, long_link);
    check_link_itself(long_link, target);
    check_unreachable(long_link, ENOENT, "a long missing target");
    if (unix_nt_unlink(long_link) != 0)
        probe_fatal(errno, "unlink '%s' failed", long_link);

    const char *loop_a = "kel_loop_a", *loop_b = "kel_loop_b";
    // The first link may point at loop_b before loop_b exists, which is what lets the two links
    // point at each other.
    make_symlink(loop_b, loop_a);
    make_symlink(loop_a, loop_b);
    // Following a→b→a… never ends, so stat must give up with ELOOP; checking one end is enough.
    check_unreachable(loop_a, ELOOP, "itself through another link");
    if (unix_nt_unlink(loop_a) != 0 || unix_nt_unlink(loop_b) != 0)
        probe_fatal(errno, "unlink '%s' failed", loop_a);
}

// *** xdev ***

// Two directories of the test directory; the second directory of the
// command line and the name a file would take there.
static char xdev_dir_a[] = "kel_xdevaXXXXXX", xdev_dir_b[] = "kel_xdevbXXXXXX";
// A path in the second directory that uses xdev_dir_a's unique name as a file name; it is set only
// when the cross half runs.
static std::string other_name;
// Empty means the cross half runs; setup fills it with a reason otherwise.
static std::string cross_not_run; // why the cross-file-system half is not run

// Per file: three calls each to write and to read back twice over, one stat, rename, link, two
// unlinks, the lstat of expect_gone and two identity stats.
static const int XDEV_CALLS_PER_FILE = 17;
static const int XDEV_CROSS_CALLS_PER_FILE = 6;

void xdev_setup()
{
    setup_existing_testdir();
    // The second directory is named from where the command was given.
    const char *other_dir = probe_next_name();
    std::string other_path;
    nt_stat64 here, other;
    // Both paths are stat'ed before the chdir below, while names relative to the starting
    // directory still resolve.
    if (unix_nt_stati64(settings.target, &here) != 0)
        probe_fatal(errno, "stat of test dir '%s' failed", settings.target);
    if (other_dir == nullptr) {
        cross_not_run = "no second directory named (xdev [testdir [otherdir]])";
    } else if (unix_nt_stati64(other_dir, &other) != 0) {
        probe_fatal(errno, "stat of second dir '%s' failed", other_dir);
    } else if (!is_directory(other)) {
        probe_fatal(ENOTDIR, "second dir '%s'", other_dir);
    } else if (other.st_dev == here.st_dev) {
        cross_not_run = std::string("'") + other_dir + "' is on the file system of '" + settings.target + "'";
    } else {
        // realpath makes the second directory absolute before the chdir, so other_name stays valid
        // afterwards; with a null buffer it allocates, and the result is freed just below.
        char *resolved = realpath(other_dir, nullptr);
        if (resolved == nullptr)
            probe_fatal(errno, "stat of second dir '%s' failed", other_dir);
        other_path = resolved;
        free(resolved);
    }
    if (chdir(settings.target) != 0)
        probe_fatal(errno, "chdir '%s' failed", settings.target);
    unique_name(xdev_dir_a);
    unique_name(xdev_dir_b);
    // For example, a second directory resolving to "/mnt/b" gives "/mnt/b/" followed by
    // xdev_dir_a's unique name.
    if (cross_not_run.empty())
        other_name = other_path + "/" + xdev_dir_a;
    if (unix_nt_mkdir(xdev_dir_a, 0777) != 0)
        probe_fatal(errno, "mkdir '%s' failed", xdev_dir_a);
    if (unix_nt_mkdir(xdev_dir_b, 0777) != 0)
        probe_fatal(errno, "mkdir '%s' failed", xdev_dir_b);
}

static void expect_same_file(const char *name, const nt_stat64 &before, const char *from)
{
    nt_stat64 st;
    if (unix_nt_stati64(name, &st) != 0)
        probe_fatal(errno, "stat '%s' failed", name);
    // The same device and inode show that the file moved rather than being copied.
    if (st.st_dev != before.st_dev || st.st_ino != before.st_ino)
        probe_fatal(0, "'%s' is not the file that was '%s'", name, from);
}

// A rename or link of `from` to the other file system must fail with EXDEV
// and leave `from` as it was. The rename never replaces anything there.
static void expect_cross_refused(bool rename, const char *from, const std::string &text)
{
    const char *to = other_name.c_str();
    const char *call = rename ? "rename" : "link";
    // With RENAME_NOREPLACE the rename never replaces a file at `to`, and link never replaces one
    // either.
    int result = rename ? renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) : link(from, to);
    if (result == 0) {
        // Should the call succeed, what arrived on the other file system is removed before the
        // failure is reported.
        unix_nt_unlink(to);
        probe_fatal(0, "%s '%s' to '%s' across file systems succeeded", call, from, to);
    }
    if (errno != EXDEV)
        probe_fatal(errno, "%s '%s' to '%s' across file systems failed, but not with EXDEV", call, from, to);
    // The refused call must leave the source's contents untouched.
    if (!reads_back(from, text))
        probe_fatal(0, "'%s' changed by the refused %s to '%s'", from, call, to);
}

void xdev_run()
{
    bool cross = cross_not_run.empty();
    // For example, four files give (17 + 6) × 4 = 92 calls with the cross half, or 68 without it.
    settings.calls_per_iteration = (XDEV_CALLS_PER_FILE + (cross ? XDEV_CROSS_CALLS_PER_FILE : 0)) * settings.file_count;
    char name[32], in_a[PATH_BUFFER_SIZE], in_b[PATH_BUFFER_SIZE];
    nt_stat64 st;
    for (int32_t i = 0; i < settings.file_count; i++) {
        numbered_name(name, "fil", i);
        format_path(in_a, "%s/%s", xdev_dir_a, name);
        format_path(in_b, "%s/%s", xdev_dir_b, name);
        std::string text = "pass " + std::to_string(settings.iteration) + " wrote " + in_a + "\n";
        write_text(in_a, text);
        // The identity is taken before the rename, so every later check compares against the
        // original inode.
        if (unix_nt_stati64(in_a, &st) != 0)
            probe_fatal(errno, "stat '%s' failed", in_a);

        // Within one file system a rename and a link move the file and its data.
        if (unix_nt_rename(in_a, in_b) != 0)
            probe_fatal(errno, "rename '%s' to '%s' failed", in_a, in_b);
        expect_gone(in_a, "rename");
        expect_same_file(in_b, st, in_a);
        if (!reads_back(in_b, text))
            probe_fatal(0, "'%s' lost its data in the rename from '%s'", in_b, in_a);
        if (link(in_b, in_a) != 0)
            probe_fatal(errno, "link '%s' to '%s' failed", in_a, in_b);
        expect_same_file(in_a, st, in_b);
        if (unix_nt_unlink(in_b) != 0)
            probe_fatal(errno, "unlink '%s' failed", in_b);
        // The data must survive through the new name after the name it was linked from is gone.
        if (!reads_back(in_a, text))
            probe_fatal(0, "'%s' lost its data in the link from '%s'", in_a, in_b);

        // At this point the file exists only as in_a, which is what both refused calls try to
        // move.
        if (cross) {
            expect_cross_refused(true, in_a, text);
            expect_cross_refused(false, in_a, text);
        }
        if (unix_nt_unlink(in_a) != 0)
            probe_fatal(errno, "unlink '%s' failed", in_a);
    }
}

void xdev_report(ElapsedTime &elapsed)
{
    // rmdir needs empty directories, which holds because every round unlinks its file.
    if (unix_nt_rmdir(xdev_dir_a) != 0)
        probe_fatal(errno, "rmdir '%s' failed", xdev_dir_a);
    if (unix_nt_rmdir(xdev_dir_b) != 0)
        probe_fatal(errno, "rmdir '%s' failed", xdev_dir_b);
    probe_report_calls(elapsed);
    // Not run is not passed: said as a test that is not available is.
    if (!cross_not_run.empty()) {
        probe_error(0, "cross-file-system half not run: %s", cross_not_run.c_str());
        // exit ends the process here, after the calls are reported and both directories are
        // removed.
        exit(0);
    }
}
