// The directory-read and rename tests.
#include "dirread.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nt.h"
#include "statrec.h"
#include "testdir.h"

// *** readdir ***

static unsigned char *seen_bitmap;
// `entries_read` adds up over every run for the report; `readdir_errors` is raised only by
// READDIR_ERROR.
static int32_t entries_read, readdir_errors;

// One bit per numbered file, taken in the width of sizes.
static size_t bitmap_size() { return ((size_t)settings.file_count + 7) / 8; }

// For example, 42 gives "fil00042".
static void file_name(char (&name)[32], int32_t number) { numbered_name(name, "fil", number); }

void readdir_setup()
{
    // One byte per eight files, rounded up: 1000 files take 125 bytes and 1001 take 126.
    seen_bitmap = (unsigned char *)malloc(bitmap_size() + 1);
    if (seen_bitmap == nullptr)
        probe_fatal(0, "malloc of bitmap for %d files failed", settings.file_count);
    // Each run removes the file whose number is settings.iteration, so the repeat count may not
    // exceed the file count.
    if (settings.repeat_count > settings.file_count)
        probe_fatal(0, "-c %d must be <= -f %d", settings.repeat_count, settings.file_count);
    setup_testdir_with_files();
}

// A counted finding: the error line, and one more for the report.
#define READDIR_ERROR(...)               \
    do {                                 \
        probe_error(0, __VA_ARGS__);     \
        readdir_errors++;                \
    } while (0)

// Bit n % 8 of byte n / 8; for example, n = 13 is bit 5 of byte 1.
static bool seen(int32_t n) { return (seen_bitmap[n / 8] >> (n % 8)) & 1; }

static void check_count(const char *name, int count)
{
    if (count == 0)
        READDIR_ERROR("'%s' not read", name);
    else if (count > 1)
        READDIR_ERROR("'%s' read %d times", name, count);
}

void readdir_run()
{
    int32_t pass = settings.iteration;
    DIR *stream = opendir(".");
    if (stream == nullptr)
        probe_fatal(errno, "opendir(\".\") in '%s' failed", settings.target);
    // Each run starts with no file seen.
    memset(seen_bitmap, 0, bitmap_size());

    int dots = 0, dotdots = 0, markers = 0;
    char name[32];
    while (struct dirent *entry = readdir(stream)) {
        const char *entry_name = entry->d_name;
        entries_read++;
        if (strcmp(entry_name, ".") == 0) {
            dots++;
            continue;
        }
        if (strcmp(entry_name, "..") == 0) {
            dotdots++;
            continue;
        }
        if (strcmp(entry_name, TESTDIR_MARKER) == 0) {
            markers++;
            continue;
        }
        // A name too short to carry a number is not taken for file 0.
        if (strlen(entry_name) <= 4) {
            READDIR_ERROR("bad dirent name length '%s'", entry_name);
            continue;
        }
        // atoi skips the first three characters without checking them; for example, "fil00042"
        // gives 42.
        int32_t n = atoi(entry_name + 3);
        if (n < 0 || n >= settings.file_count) {
            READDIR_ERROR("file name out of range '%s'", entry_name);
            continue;
        }
        if (seen(n))
            READDIR_ERROR("duplicate name '%s' read", entry_name);
        seen_bitmap[n / 8] |= (unsigned char)(1u << (n % 8));
        // The file numbered by this pass is removed while the stream is still open, after it has
        // been read, so every later pass must not see it.
        if (n == pass) {
            file_name(name, pass);
            if (unix_nt_unlink(name) != 0)
                probe_fatal(errno, "unlink '%s' failed, pass %d", name, pass);
        }
    }
    if (dots == 0)
        READDIR_ERROR("'.' not read");
    else if (dots > 1)
        READDIR_ERROR("'.' read %d times", dots);
    if (dotdots == 0)
        READDIR_ERROR("'..' not read");
    else if (dotdots > 1)
        READDIR_ERROR("'..' read %d times", dotdots);
    check_count(TESTDIR_MARKER, markers);
    // A name is made only for a file that is reported.
    for (int32_t i = 0; i < settings.file_count; i++) {
        // Files below the pass number were removed in earlier passes and must be absent; the rest,
        // this pass's own file included, must have been read. For example, in pass 3, fil00000 to
        // fil00002 must be missing and fil00003 present.
        if ((i < pass) == seen(i)) {
            file_name(name, i);
            if (i < pass)
                READDIR_ERROR("unexpectedly found '%s' pass %d", name, pass);
            else
                READDIR_ERROR("'%s' not read pass %d", name, pass);
        }
    }
    closedir(stream);
}

void readdir_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        printf("\t%d entries read/verified", entries_read);
        probe_print_elapsed(entries_read, elapsed);
    }
    // Findings are only counted during the runs; the test fails here, after the report line is
    // printed.
    if (readdir_errors != 0)
        probe_fatal(0, "test failed with %d errors", readdir_errors);
}

// *** seekdir ***

// Without -f, enough entries that reading them all takes several reads of
// the directory.
static const int32_t SEEKDIR_DEFAULT_FILES = 4000;

void seekdir_setup()
{
    if (!settings.file_count_given)
        settings.file_count = SEEKDIR_DEFAULT_FILES;
    setup_testdir_with_files();
}

// Checks that the names read are those of the test directory, each once:
// ".", "..", the marker and the numbered files.
static void check_each_once(const std::vector<std::string> &names, const char *when)
{
    // One flag per numbered file; any file not flagged after the loop is reported as not read.
    std::vector<bool> seen_file(settings.file_count);
    int dots = 0, dotdots = 0, markers = 0;
    char name[32];
    for (const std::string &entry : names) {
        const char *entry_name = entry.c_str();
        if (entry == ".") {
            dots++;
        } else if (entry == "..") {
            dotdots++;
        } else if (entry == TESTDIR_MARKER) {
            markers++;
        } else {
            // A name without the "fil" prefix gets -1 and is rejected.
            int32_t n = strncmp(entry_name, "fil", 3) == 0 ? atoi(entry_name + 3) : -1;
            if (n >= 0 && n < settings.file_count)
                numbered_name(name, "fil", n);
            // Comparing the whole name against the rebuilt one rejects "fil42" or "fil00042x",
            // because 42 is rebuilt as "fil00042".
            if (n < 0 || n >= settings.file_count || entry != name)
                probe_fatal(0, "unexpected entry '%s' read%s", entry_name, when);
            if (seen_file[n])
                probe_fatal(0, "'%s' read twice%s", entry_name, when);
            seen_file[n] = true;
        }
    }
    if (dots != 1 || dotdots != 1 || markers != 1) {
        // Only the first of the three counts that is not 1 is reported, with its own count.
        const char *which = dots != 1 ? "." : dotdots != 1 ? ".." : TESTDIR_MARKER;
        probe_fatal(0, "'%s' read %d times%s", which, dots != 1 ? dots : dotdots != 1 ? dotdots : markers, when);
    }
    for (int32_t i = 0; i < settings.file_count; i++) {
        if (!seen_file[i]) {
            numbered_name(name, "fil", i);
            probe_fatal(0, "'%s' not read%s", name, when);
        }
    }
}

static DIR *open_test_dir()
{
    DIR *stream = opendir(".");
    if (stream == nullptr)
        probe_fatal(errno, "opendir(\".\") in '%s' failed", settings.target);
    return stream;
}

void seekdir_run()
{
    int32_t files = settings.file_count;
    settings.calls_per_iteration = 8 * files + 21;

    // Every entry with the cookie telldir gives just before it is read.
    DIR *stream = open_test_dir();
    std::vector<long> cookies;
    std::vector<std::string> names;
    for (;;) {
        // telldir is taken before readdir, so each cookie marks the entry read just after it.
        long cookie = telldir(stream);
        struct dirent *entry = readdir(stream);
        if (entry == nullptr)
            break;
        cookies.push_back(cookie);
        names.push_back(entry->d_name);
    }
    check_each_once(names, "");

    // Back to each cookie, in an order shuffled anew every pass.
    std::vector<size_t> order(names.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // This is a xorshift generator driving a Fisher–Yates shuffle, seeded with the iteration, so
    // each pass gets a different order that is the same whenever that pass repeats.
    uint32_t random = 2463534242u + (uint32_t)settings.iteration;
    for (size_t i = order.size(); i > 1; i--) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        std::swap(order[i - 1], order[random % i]);
    }
    for (size_t i : order) {
        // Seeking to a stored cookie must make the next readdir return exactly the entry that
        // cookie was taken before.
        seekdir(stream, cookies[i]);
        struct dirent *entry = readdir(stream);
        if (entry == nullptr)
            probe_fatal(0, "seekdir to the cookie of '%s' gave the end of the directory", names[i].c_str());
        if (names[i] != entry->d_name)
            probe_fatal(0, "seekdir to the cookie of '%s' gave '%s'", names[i].c_str(), entry->d_name);
    }
    closedir(stream);

    // A read that removes each file as it meets it sees every entry once.
    const char *removing = " while entries were removed";
    stream = open_test_dir();
    std::unordered_set<std::string> read_so_far;
    names.clear();
    // A name inserted a second time shows that removing entries during the read made readdir
    // return it twice.
    while (struct dirent *entry = readdir(stream)) {
        if (!read_so_far.insert(entry->d_name).second)
            probe_fatal(0, "'%s' read twice%s", entry->d_name, removing);
        names.push_back(entry->d_name);
        // Only the numbered files are removed; ".", ".." and the marker stay, as check_each_once
        // expects.
        if (strncmp(entry->d_name, "fil", 3) == 0 && unix_nt_unlink(entry->d_name) != 0)
            probe_fatal(errno, "unlink '%s' failed, pass %d", entry->d_name, settings.iteration);
    }
    closedir(stream);
    check_each_once(names, removing);
    // This puts the removed files back (one level, no directories, `files` files), so the next run
    // finds the same set.
    tree_build(1, 0, files);
}

// *** rexist ***

static void pause_milliseconds(int milliseconds)
{
    // Milliseconds are split into seconds and nanoseconds; for example, 1500 gives {1, 500000000}.
    struct timespec wait = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    // After a signal, nanosleep leaves the unslept time in `wait`, so the loop sleeps only the
    // rest.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

static void print_both(const nt_stat64 &should, const nt_stat64 &is)
{
    printf("\tStat record should be:\n");
    print_stat("\t\t", &should);
    printf("\tStat record is:\n");
    print_stat("\t\t", &is);
}

void rexist_run()
{
    const int MASK = CMP_ATIME | CMP_MTIME;
    pause_milliseconds(2000);
    // Ten calls per file: an open, a close, two renames and six stats.
    settings.calls_per_iteration = 10 * settings.file_count;
    // The new name is "NEW" plus the old name, so it needs more room than the 32 bytes of the old
    // one.
    char old_name[32], new_name[40];
    nt_stat64 n, o, a, b;
    for (int32_t i = 0; i < settings.file_count; i++) {
        file_name(old_name, i);
        snprintf(new_name, sizeof new_name, "NEW%s", old_name);
        // The new name is created empty first, so the rename below replaces an existing file.
        int fd = unix_nt_open(new_name, NT_O_RDWR | NT_O_CREAT | NT_O_BINARY, 0666);
        if (fd < 0)
            probe_fatal(errno, "creat %s filed", new_name);
        if (unix_nt_close(fd) != 0)
            probe_fatal(errno, "close %s failed", new_name);
        if (unix_nt_stati64(new_name, &n) != 0)
            probe_fatal(errno, "stat '%s' failed after create", new_name);
        if (unix_nt_stati64(old_name, &o) != 0)
            probe_fatal(errno, "stat '%s' failed before rename", old_name);
        // The two records must differ, or the check after the rename could not tell which file the
        // new name now holds.
        if (stat_compare(&o, &n, MASK) == 0)
            probe_fatal(0, "stat '%s' and '%s' are identical", old_name, new_name);
        if (unix_nt_rename(old_name, new_name) != 0)
            probe_fatal(errno, "rename '%s' to '%s' failed", old_name, new_name);
        if (unix_nt_stati64(old_name, &b) == 0)
            probe_fatal(0, "'%s' exists after rename", old_name);
        if (unix_nt_stati64(new_name, &a) != 0)
            probe_fatal(errno, "stat '%s' after rename failed", new_name);
        // After the rename the new name must carry the old file's record; matching the replaced
        // file's record instead is a separate failure.
        if (stat_compare(&a, &o, MASK) != 0) {
            print_both(o, a);
            if (stat_compare(&a, &n, MASK) != 0)
                probe_fatal(0, "stat record mismatch after rename '%s' to '%s'", old_name, new_name);
            probe_fatal(0, "stat record matches '%s' not '%s' after rename", new_name, old_name);
        }
        // Renaming back restores the old name unchanged and removes the new one, leaving the
        // directory as the loop found it.
        if (unix_nt_rename(new_name, old_name) != 0)
            probe_fatal(errno, "rename '%s' to '%s' failed", new_name, old_name);
        if (unix_nt_stati64(new_name, &b) == 0)
            probe_fatal(0, "'%s' exists after 2nd rename", new_name);
        if (unix_nt_stati64(old_name, &b) != 0)
            probe_fatal(errno, "stat '%s' after unlink failed", old_name);
        if (stat_compare(&b, &o, MASK) != 0) {
            print_both(o, b);
            probe_fatal(0, "'%s' stat changed after 2nd rename", old_name);
        }
    }
}

// *** rename2 ***

static char rename2_name[] = "kel_ren2XXXXXX";
static char in_path[PATH_BUFFER_SIZE], up_path[PATH_BUFFER_SIZE];
static const char *subdir_name;

void rename2_setup()
{
    if (settings.target == nullptr)
        probe_fatal(0, "Pathname required");
    if (chdir(settings.target) != 0)
        probe_fatal(errno, "chdir '%s' failed", settings.target);
    // The subdirectory name is the next operand after the target.
    subdir_name = probe_next_name();
    if (subdir_name == nullptr)
        probe_fatal(0, "dir leafname required as 2'nd arg");
    nt_stat64 st;
    if (unix_nt_stati64(subdir_name, &st) != 0)
        probe_fatal(errno, "can't stat '%s/%s'", settings.target, subdir_name);
    if (strchr(subdir_name, '/') != nullptr)
        probe_fatal(0, "dir leafname must not have '/' in it");
    // The file moves into the subdirectory and back up through ".." of it:
    // anything but a real subdirectory would take it out of the test directory.
    if (strcmp(subdir_name, ".") == 0 || strcmp(subdir_name, "..") == 0 || lstat(subdir_name, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        probe_fatal(0, "dir leafname '%s' must name a subdirectory of '%s', not a link", subdir_name,
                    settings.target);
    unique_name(rename2_name);
    int fd = unix_nt_open(rename2_name, NT_O_RDONLY | NT_O_CREAT, 0666);
    if (fd < 0)
        probe_fatal(errno, "create '%s/%s' failed", settings.target, rename2_name);
    unix_nt_close(fd);
    // Both paths are built once: one from the target into the subdirectory, and one from inside
    // the subdirectory back up to the target.
    format_path(in_path, "%s/%s", subdir_name, rename2_name);
    format_path(up_path, "../%s", rename2_name);
}

void rename2_run()
{
    const char *f = rename2_name;
    nt_stat64 st;
    settings.calls_per_iteration = 2;
    // The file moves into the subdirectory, and its name in the target must be gone.
    if (unix_nt_rename(f, in_path) != 0)
        probe_fatal(errno, "rename '%s' to '%s' failed", f, in_path);
    if (unix_nt_stati64(f, &st) == 0)
        probe_fatal(0, "'%s' exists after rename", f);
    if (unix_nt_stati64(in_path, &st) != 0)
        probe_fatal(errno, "stat '%s' after rename failed", in_path);
    // Inside the subdirectory the file has its bare name, and up_path moves it back through "..".
    if (chdir(subdir_name) != 0)
        probe_fatal(errno, "chdir '%s' failed", subdir_name);
    if (unix_nt_rename(f, up_path) != 0)
        probe_fatal(errno, "rename '%s' to '%s' failed", f, up_path);
    if (unix_nt_stati64(f, &st) == 0)
        probe_fatal(0, "'%s' exists after rename", in_path);
    if (unix_nt_stati64(up_path, &st) != 0)
        probe_fatal(errno, "stat '%s' after rename failed", up_path);
    // Returning to the target leaves the file and the current directory where the run began, so
    // every run repeats the same two renames.
    if (chdir("..") != 0)
        probe_fatal(errno, "chdir '%s' failed", subdir_name);
}

void rename2_report(ElapsedTime &elapsed)
{
    // The file is removed only after every run, in the report.
    unix_nt_unlink(rename2_name);
    probe_report_calls(elapsed);
}
