/* The floor of each file-system test that bench/fsbench.sh measures: the
 * same work as the kelnprobe test, done by a minimal C program with the
 * fewest system calls (directories are read through their descriptors with
 * getdents64, without a directory stream). Not part of the product.
 *
 *   fsfloor mktree LEVELS DIRS FILES DIR   a fresh marked DIR holding the tree
 *   fsfloor stattree DIR                   stat every entry below DIR
 *   fsfloor rmtree DIR                     remove DIR and everything below it
 *   fsfloor getwd COUNT DIR                COUNT times: getcwd, stat of the name
 *   fsfloor rdwr BYTES COUNT DIR           COUNT times: write BYTES, read and compare
 *   fsfloor readdir FILES COUNT DIR        fresh DIR of FILES files; pass p reads
 *                                          it, checks every name, unlinks file p
 *   fsfloor setattr FILES COUNT DIR        fresh DIR of FILES files; chmod and stat
 *   fsfloor time PROGRAM ARGS...           runs the program (output to /dev/null)
 *                                          and prints its wall time and its CPU
 *                                          time (user and system) in nanoseconds
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Passed to posix_spawn in run_time, so the timed program gets this process's environment. */
extern char **environ;

/* Prints what failed with the errno text from perror and ends the process with status 1, so a
   caller never sees a failed step return. */
static void fail(const char *what)
{
    perror(what);
    exit(1);
}

/* Creates the file, or opens it if it exists, and closes it at once; without O_TRUNC the file is
   empty only when it is newly made. */
static void make_file(const char *name, int mode)
{
    int fd = open(name, O_RDWR | O_CREAT, mode);
    if (fd < 0 || close(fd) != 0)
        fail(name);
}

/* Builds the tree in the current directory by recursion, entering each new directory and coming
   back: every level holds DIRS directories and FILES files, and only directories above the last
   level are filled. Example: LEVELS 2, DIRS 3, FILES 4 gives 3 directories and 4 files at the top,
   and each of those directories holds 3 empty directories and 4 files, so 12 directories and 16
   files in all. LEVELS 0 makes nothing. */
static void build(int levels, int dirs, int files)
{
    char name[32];
    if (levels == 0)
        return;
    for (int i = 0; i < dirs; i++) {
        /* Five-digit zero-padded numbers; the readdir test parses the fil names back from their
           fourth character. */
        snprintf(name, sizeof name, "dir%05d", i);
        if (mkdir(name, 0777) != 0)
            fail(name);
        /* Only a directory with another level still to come below it is entered; on the last level
           the directories stay empty. */
        if (levels > 1) {
            if (chdir(name) != 0)
                fail(name);
            build(levels - 1, dirs, files);
            /* Returning to the parent before the next sibling keeps every relative name resolving
               in the right directory. */
            if (chdir("..") != 0)
                fail("..");
        }
    }
    for (int j = 0; j < files; j++) {
        snprintf(name, sizeof name, "fil%05d", j);
        make_file(name, 0666);
    }
}

/* Opens a directory relative to parent. O_NOFOLLOW and O_DIRECTORY make a symbolic link or a
   non-directory fail here, which ends the run instead of descending through it. */
static int open_below(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(name);
    return fd;
}

/* True only for the names "." and ".."; names such as "..." or ".x" are ordinary entries. */
static int is_dot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* A directory read through its descriptor: the entries of one getdents64
 * call at a time, "." and ".." left out. */
struct reader {
    int fd;
    /* next is the offset of the next unread record in buffer, and used is the byte count that the
       last getdents64 call returned; both start at 0, so the first next_entry call reads. */
    long next, used;
    /* One getdents64 call fills at most this many bytes of variable-length records. */
    char buffer[32768];
};

/* Hands out the next entry other than dot and dot-dot, calling getdents64 again once every record
   from the last call is consumed; returns NULL at the end of the directory. The pointer lies in
   dir's buffer and holds only until the next call refills it. */
static struct dirent64 *next_entry(struct reader *dir)
{
    for (;;) {
        if (dir->next >= dir->used) {
            dir->used = getdents64(dir->fd, dir->buffer, sizeof dir->buffer);
            dir->next = 0;
            if (dir->used < 0)
                fail("getdents64");
            if (dir->used == 0)
                return NULL;
        }
        struct dirent64 *entry = (struct dirent64 *)(dir->buffer + dir->next);
        /* Records vary in length, so each record's d_reclen gives the offset of the record after
           it. */
        dir->next += entry->d_reclen;
        if (!is_dot(entry->d_name))
            return entry;
    }
}

/* Takes the d_type that getdents64 gave when the file system supplies one, and otherwise asks
   fstatat without following a link, so a symbolic link to a directory does not count as a
   directory here. */
static int is_directory_entry(int dir, const struct dirent64 *entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat st;
    if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail(entry->d_name);
    return S_ISDIR(st.st_mode);
}

/* Empties the directory name below parent depth first: each subdirectory is emptied before
   unlinkat with AT_REMOVEDIR removes it, since only an empty directory can be removed. The
   directory name itself is left for the caller. The reader is on the heap, so each level of
   recursion does not put a 32 KiB buffer on the stack. */
static void remove_below(int parent, const char *name)
{
    struct reader *dir = malloc(sizeof *dir);
    dir->fd = open_below(parent, name);
    dir->next = dir->used = 0;
    struct dirent64 *entry;
    while ((entry = next_entry(dir)) != NULL) {
        int directory = is_directory_entry(dir->fd, entry);
        if (directory)
            remove_below(dir->fd, entry->d_name);
        if (unlinkat(dir->fd, entry->d_name, directory ? AT_REMOVEDIR : 0) != 0)
            fail(entry->d_name);
    }
    close(dir->fd);
    free(dir);
}

static void remove_tree(const char *path)
{
    struct stat st;
    /* When lstat fails, as it does for a path that does not exist, nothing is removed and the run
       goes on. */
    if (lstat(path, &st) != 0)
        return;
    remove_below(AT_FDCWD, path);
    if (rmdir(path) != 0)
        fail(path);
}

/* Counts the entries that stat_below has statted. */
static long stats;

/* Stats every entry below name without following links and descends into each directory it finds,
   skipping the marker ismtest.dir that mktree and fresh_dir place at the top. */
static void stat_below(int parent, const char *name)
{
    struct reader *dir = malloc(sizeof *dir);
    dir->fd = open_below(parent, name);
    dir->next = dir->used = 0;
    struct dirent64 *entry;
    struct stat st;
    while ((entry = next_entry(dir)) != NULL) {
        if (strcmp(entry->d_name, "ismtest.dir") == 0)
            continue;
        if (fstatat(dir->fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail(entry->d_name);
        stats++;
        if (S_ISDIR(st.st_mode))
            stat_below(dir->fd, entry->d_name);
    }
    close(dir->fd);
    free(dir);
}

/* A fresh marked directory holding `files` numbered files; the current
 * directory becomes it. */
static void fresh_dir(const char *path, int files)
{
    /* Any earlier tree at path is removed first, so every run starts from the same FILES files. */
    remove_tree(path);
    if (mkdir(path, 0777) != 0 || chdir(path) != 0)
        fail(path);
    /* The marker goes in before the numbered files; build with no directories then makes fil00000
       up to the file numbered FILES-1. */
    make_file("ismtest.dir", 0777);
    build(1, 0, files);
}

/* Spawns argv[0] as given, with no PATH search, and sends its standard output and error to
   /dev/null. Wall time comes from the monotonic clock read around the spawn and the wait, and the
   child's CPU time from wait4's resource usage. A child that does not exit with 0 ends this
   process with status 1. */
static void run_time(char **argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, NULL, argv, environ) != 0)
        fail(argv[0]);
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        fail("wait4");
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "fsfloor: %s failed\n", argv[0]);
        exit(1);
    }
    /* Adds user and system time, each kept as seconds and microseconds: 1 s 500000 us of user time
       and 0 s 250000 us of system time give 1e9 + 750000 * 1000 = 1750000000 ns. */
    long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000L +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000L;
    /* A negative nanosecond difference is made up by the extra second: from 1.9 s to 2.1 s gives
       1e9 - 800000000 = 200000000 ns. */
    printf("%ld %ld\n", (end.tv_sec - start.tv_sec) * 1000000000L + (end.tv_nsec - start.tv_nsec), cpu);
}

int main(int argc, char **argv)
{
    /* A test is chosen by its name together with an exact argument count; anything else falls
       through to the usage line and status 2. */
    const char *test = argc > 1 ? argv[1] : "";
    if (strcmp(test, "time") == 0 && argc > 2) {
        run_time(argv + 2);
    } else if (strcmp(test, "mktree") == 0 && argc == 6) {
        /* mkdir fails when DIR already exists, so mktree builds only into a fresh directory. */
        if (mkdir(argv[5], 0777) != 0 || chdir(argv[5]) != 0)
            fail(argv[5]);
        make_file("ismtest.dir", 0777);
        build(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    } else if (strcmp(test, "stattree") == 0 && argc == 3) {
        struct stat st;
        /* A missing DIR fails here, with its name, before the walk opens it. */
        if (stat(argv[2], &st) != 0)
            fail(argv[2]);
        stat_below(AT_FDCWD, argv[2]);
    } else if (strcmp(test, "rmtree") == 0 && argc == 3) {
        remove_tree(argv[2]);
    } else if (strcmp(test, "getwd") == 0 && argc == 4) {
        struct stat dot, named;
        char name[1024];
        /* The inode of the directory entered is kept so that, after the loop, the name from getcwd
           can be checked to lead back to it. */
        if (chdir(argv[3]) != 0 || stat(".", &dot) != 0)
            fail(argv[3]);
        for (long i = atol(argv[2]); i > 0; i--)
            if (getcwd(name, sizeof name) == NULL || stat(name, &named) != 0)
                fail("getwd");
        /* Only the stat from the last pass is compared. */
        if (dot.st_ino != named.st_ino)
            fail("getwd: another directory");
    } else if (strcmp(test, "rdwr") == 0 && argc == 5) {
        /* pattern holds the 4096 two-byte values 0..4095, which is 8192 bytes, the size of each
           write and read below. */
        static unsigned short pattern[4096], back[4096];
        long bytes = atol(argv[2]);
        for (int i = 0; i < 4096; i++)
            pattern[i] = (unsigned short)i;
        if (chdir(argv[4]) != 0)
            fail(argv[4]);
        for (long pass = atol(argv[3]); pass > 0; pass--) {
            int fd = open("rdwrfloor", O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0)
                fail("rdwr create");
            /* Each chunk is written from the start of pattern, at most 8192 bytes, with a shorter
               last chunk: BYTES 20000 gives 8192, 8192 and 3616. */
            for (long left = bytes; left > 0; left -= 8192) {
                size_t chunk = left < 8192 ? (size_t)left : 8192;
                if (write(fd, pattern, chunk) != (ssize_t)chunk)
                    fail("rdwr write");
            }
            if (close(fd) != 0 || (fd = open("rdwrfloor", O_RDONLY)) < 0)
                fail("rdwr reopen");
            for (long left = bytes; left > 0; left -= 8192) {
                size_t chunk = left < 8192 ? (size_t)left : 8192;
                /* Each chunk must come back whole and must match the start of pattern. The compare
                   covers the chunk rounded down to an even length, so a last chunk of 3617 bytes
                   compares 3616. */
                if (read(fd, back, chunk) != (ssize_t)chunk || memcmp(back, pattern, chunk & ~(size_t)1) != 0)
                    fail("rdwr read");
            }
            close(fd);
        }
        unlink("rdwrfloor");
    } else if (strcmp(test, "readdir") == 0 && argc == 5) {
        int files = atoi(argv[2]), passes = atoi(argv[3]);
        /* Leaves the process inside the new directory, so every pass reads ".". */
        fresh_dir(argv[4], files);
        /* One bit for each file number: FILES 20 needs 20 / 8 + 1 = 3 bytes. */
        unsigned char *seen = malloc((size_t)files / 8 + 1);
        char name[32];
        for (int pass = 0; pass < passes; pass++) {
            DIR *dir = opendir(".");
            if (dir == NULL)
                fail("opendir");
            memset(seen, 0, (size_t)files / 8 + 1);
            int dots = 0, markers = 0, errors = 0;
            struct dirent *entry;
            while ((entry = readdir(dir)) != NULL) {
                const char *entry_name = entry->d_name;
                if (is_dot(entry_name)) {
                    dots++;
                    continue;
                }
                if (strcmp(entry_name, "ismtest.dir") == 0) {
                    markers++;
                    continue;
                }
                /* The number after the three-letter prefix: fil00042 gives 42. */
                int n = atoi(entry_name + 3);
                /* A name of four characters or fewer, a number outside 0..FILES-1, or a number
                   already seen in this pass counts as an error; otherwise the file's bit is set. */
                if (strlen(entry_name) <= 4 || n < 0 || n >= files || (seen[n / 8] >> (n % 8) & 1))
                    errors++;
                else
                    seen[n / 8] |= (unsigned char)(1u << (n % 8));
                /* Pass p unlinks the file numbered p after reading it, while the directory is
                   still open, so later passes must not see that file again. */
                if (n == pass) {
                    snprintf(name, sizeof name, "fil%05d", pass);
                    if (unlink(name) != 0)
                        fail(name);
                }
            }
            /* After pass p the files below p are gone and must be unseen, and all the others must
               be seen: with FILES 5 at pass 2, bits 2, 3 and 4 must be set and bits 0 and 1 clear. */
            for (int i = 0; i < files; i++)
                if ((i < pass) == (seen[i / 8] >> (i % 8) & 1))
                    errors++;
            closedir(dir);
            /* A pass must find exactly the two dot entries, one marker and no bad names. */
            if (dots != 2 || markers != 1 || errors != 0)
                fail("readdir: wrong entries");
        }
    } else if (strcmp(test, "setattr") == 0 && argc == 5) {
        int files = atoi(argv[2]);
        long passes = atol(argv[3]);
        fresh_dir(argv[4], files);
        char name[32];
        struct stat st;
        /* Each pass makes every file read-only and then read-write again, and after each chmod
           checks that stat reports exactly the new permission bits. */
        for (long pass = 0; pass < passes; pass++) {
            for (int i = 0; i < files; i++) {
                snprintf(name, sizeof name, "fil%05d", i);
                if (chmod(name, 0444) != 0 || stat(name, &st) != 0 || (st.st_mode & 0777) != 0444 ||
                    chmod(name, 0666) != 0 || stat(name, &st) != 0 || (st.st_mode & 0777) != 0666)
                    fail(name);
            }
        }
    } else {
        fprintf(stderr, "usage: fsfloor mktree|stattree|rmtree|getwd|rdwr|readdir|setattr|time ...\n");
        return 2;
    }
    return 0;
}
