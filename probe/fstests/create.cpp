// The create, read/write and attribute tests.
#include "create.h"

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "nt.h"
#include "testdir.h"

// Write-only, create and truncate: a name that already exists is opened emptied, so each use
// starts from size 0.
static const int CREATE_TRUNC = NT_O_WRONLY | NT_O_CREAT | NT_O_TRUNC | NT_O_BINARY;
// CREATE_TRUNC plus O_EXCL: the open must fail with EEXIST when the name exists, whatever the
// truncate flag asks.
static const int CREATE_EXCL = NT_O_WRONLY | NT_O_CREAT | NT_O_EXCL | NT_O_TRUNC | NT_O_BINARY;

// These are writable arrays, not pointers to literals, because unique_name rewrites the trailing
// X's in place; each setup turns one of them into a name unused in the current directory.
static char creat_name[] = "kel_creatXXXXXX";
static char rdwr_name[] = "kel_rdwrXXXXXX";
static char negseek_name[] = "kel_nsXXXXXX";
static char chmod_name[] = "kel_chXXXXXX";
static char dup_name[] = "kel_dupXXXXXX";

// *** creat ***

void creat_setup()
{
    setup_fresh_testdir();
    unique_name(creat_name);
}

// Stats the name and checks permission bits, link count and size.
static void check_created(int stage, off_t size, nt_stat64 &st)
{
    // `stage` only numbers the messages, so a failure shows which of the five opens in creat_run
    // left the wrong mode, link count or size.
    const char *name = creat_name;
    if (unix_nt_stati64(name, &st) != 0)
        probe_fatal(errno, "stat%d '%s' failed", stage, name);
    // An exact 0666 is required; this holds because creat_run clears the umask before any open
    // asks for 0666.
    if ((st.st_mode & 0777) != 0666) {
        if (stage == 1)
            probe_fatal(0, "%s: mode1 0%o not 0%o", name, (unsigned)st.st_mode, 0666u);
        probe_fatal(0, "%s: mode%d %o not 0%o", name, stage, (unsigned)st.st_mode, 0666u);
    }
    if (st.st_nlink != 1)
        probe_fatal(0, "%s: nlink%d %d not 1", name, stage, (int)st.st_nlink);
    if (st.st_size != size) {
        if (size == 0)
            probe_fatal(0, "%s: size%d %d not 0", name, stage, (int)st.st_size);
        probe_fatal(0, "%s: size%d %d not %d", name, stage, (int)st.st_size, (int)size);
    }
}

void creat_run()
{
    const char *name = creat_name;
    nt_stat64 st;
    settings.calls_per_iteration = 19;
    // With a zero umask the 0666 passed to each open reaches st_mode unchanged, which
    // check_created demands exactly.
    umask(0);
    // The result is ignored: this clears a file left by an earlier run, and fails with nothing to
    // remove on a first run.
    unix_nt_unlink(name);

    int fd = unix_nt_open(name, CREATE_TRUNC, 0666);
    if (fd < 0)
        probe_fatal(errno, "creat1 '%s' failed", name);
    check_created(1, 0, st);
    // The bytes written are never checked; only the resulting size, 56, is checked at stages 2 and
    // 4.
    ssize_t written = write(fd, &st, 56);
    if (written != 56)
        probe_fatal(transfer_status(written), "write1 '%s' failed", name);
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "close1 '%s' failed", name);

    // An exclusive create of the existing file must fail with EEXIST; if it succeeds, or fails
    // with any other errno, the process ends.
    fd = unix_nt_open(name, CREATE_EXCL, 0666);
    if (fd >= 0)
        probe_fatal(0, "excl creat '%s' succeeded!", name);
    if (errno != EEXIST)
        probe_fatal(errno, "excl creat '%s' wrong errno", name);
    // The refused exclusive create must not have truncated the file, so its size is still the 56
    // bytes written before.
    check_created(2, 56, st);
    if (unix_nt_unlink(name) != 0)
        probe_fatal(errno, "unlink2 '%s' failed", name);

    // After the unlink the same exclusive create must now succeed and give an empty file.
    fd = unix_nt_open(name, CREATE_EXCL, 0666);
    if (fd < 0)
        probe_fatal(errno, "creat3 '%s' failed", name);
    check_created(3, 0, st);
    written = write(fd, &st, 56);
    if (written != 56)
        probe_fatal(transfer_status(written), "write3 '%s' failed", name);
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "close3 '%s' failed", name);

    // Create without truncate on an existing file keeps its 56 bytes (stage 4); the 256 bytes then
    // written from offset 0 overwrite them and extend the file.
    fd = unix_nt_open(name, NT_O_RDWR | NT_O_CREAT | NT_O_BINARY, 0666);
    if (fd < 0)
        probe_fatal(errno, "creat4 '%s' failed", name);
    check_created(4, 56, st);
    unsigned char bytes[256];
    for (int i = 0; i < 256; i++)
        bytes[i] = (unsigned char)i;
    written = write(fd, bytes, sizeof bytes);
    if (written != (ssize_t)sizeof bytes)
        probe_fatal(transfer_status(written), "write1 '%s' failed", name);
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "close4 '%s' failed", name);

    // Adding truncate empties the 256-byte file, so stage 5 expects size 0; the file is removed at
    // the end, so the next run starts without it.
    fd = unix_nt_open(name, NT_O_RDWR | NT_O_CREAT | NT_O_TRUNC | NT_O_BINARY, 0666);
    if (fd < 0)
        probe_fatal(errno, "creat5 '%s' failed", name);
    check_created(5, 0, st);
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "close5 '%s' failed", name);
    if (unix_nt_unlink(name) != 0)
        probe_fatal(errno, "unlink5 failed");
}

// *** rdwr ***

static const int RDWR_CHUNK = 8192;
// This is the source of every write and also the target of every read; a chunk that reads back
// wrong ends the process, so it holds the pattern again before the next run writes.
alignas(64) static uint16_t rdwr_pattern[RDWR_CHUNK / 2];
// Each 16-bit word holds its own index, so a good chunk of any length equals the start of this
// array.
alignas(64) static uint16_t rdwr_expected[RDWR_CHUNK / 2]; // what a good read gives, to compare at memory speed

void rdwr_setup()
{
    setup_existing_testdir_entered();
    for (int i = 0; i < RDWR_CHUNK / 2; i++)
        rdwr_pattern[i] = rdwr_expected[i] = (uint16_t)i; // little-endian on this host
    unique_name(rdwr_name);
}

void rdwr_run()
{
    const char *name = rdwr_name;
    int32_t size = settings.file_size;
    nt_stat64 st;
    int fd = unix_nt_open(name, CREATE_TRUNC, 0666);
    if (fd < 0)
        probe_fatal(errno, "creat '%s' failed", name);
    if (unix_nt_fstati64(fd, &st) != 0)
        probe_fatal(errno, "stat '%s' failed", name);
    if (st.st_size != 0)
        probe_fatal(0, "'%s' non-zero size (%d)", name, (int)st.st_size);
    // The file is written in chunks of at most 8192 bytes, each starting again at word 0; for
    // example, size 20000 gives 8192, 8192 and 3616.
    for (int32_t left = size; left > 0; left -= RDWR_CHUNK) {
        int count = left < RDWR_CHUNK ? left : RDWR_CHUNK;
        ssize_t written = write(fd, rdwr_pattern, (size_t)count);
        if (written != count)
            probe_fatal(transfer_status(written), "'%s' write %d failed (%d writ)", name, count, (int)written);
    }
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "'%s' close failed", name);
    if (unix_nt_stati64(name, &st) != 0)
        probe_fatal(errno, "stat '%s' after write failed", name);
    // The size is checked through the name after close, not through the descriptor.
    if (st.st_size != size)
        probe_fatal(0, "'%s' bad size; %d bytes; should be %d bytes", name, (int)st.st_size, size);

    fd = unix_nt_open(name, NT_O_RDONLY | NT_O_BINARY);
    if (fd < 0)
        probe_fatal(errno, "open '%s' failed", name);
    for (int32_t left = size; left > 0; left -= RDWR_CHUNK) {
        int count = left < RDWR_CHUNK ? left : RDWR_CHUNK;
        ssize_t got = read(fd, rdwr_pattern, (size_t)count);
        if (got != count)
            probe_fatal(transfer_status(got), "'%s' read of %d failed (%d read)", name, count, (int)got);
        // Only whole words are compared (count / 2 * 2 bytes); for an odd count such as 3617, 3616
        // bytes are checked.
        if (memcmp(rdwr_pattern, rdwr_expected, (size_t)(count / 2) * 2) == 0)
            continue;
        // The word-by-word search runs only after memcmp has found a difference, to name the first
        // bad word.
        for (int j = 0; j < count / 2; j++) {
            if (rdwr_pattern[j] == (uint16_t)j)
                continue;
            // The bytes of the bad word and the bytes beside it, all inside the buffer.
            const signed char *bytes = (const signed char *)rdwr_pattern;
            // The printed bytes are the one before the bad word and the word's two bytes; for
            // example, j = 10 prints bytes 19, 20 and 21, and j = 0 starts at byte 0.
            int at = 2 * j > 0 ? 2 * j - 1 : 0;
            if (at + 2 >= RDWR_CHUNK)
                at = RDWR_CHUNK - 3;
            fprintf(stderr, "%x %x %x\n", (unsigned)bytes[at], (unsigned)bytes[at + 1], (unsigned)bytes[at + 2]);
            probe_fatal(0, "'%s' byte %d, bad data", name, 2 * j);
        }
    }
    unix_nt_close(fd);
}

void rdwr_report(ElapsedTime &elapsed)
{
    if (settings.silent)
        return;
    printf("\twrote/read/verified %d Kbytes %d times", settings.file_size / 1024, settings.iteration);
    // Each byte is counted twice, once written and once read; for example, a 1 MiB file over 10
    // iterations reports 20971520 bytes.
    probe_print_elapsed(2 * (int64_t)settings.file_size * settings.iteration, elapsed);
}

// *** setattr ***

void setattr_run()
{
    // Four calls per file: two chmods and two stats.
    settings.calls_per_iteration = 4 * settings.file_count;
    char name[32];
    nt_stat64 st;
    for (int32_t i = 0; i < settings.file_count; i++) {
        // The files are the numbered ones, prefix "fil" and five digits; for example, 7 gives
        // fil00007.
        numbered_name(name, "fil", i);
        if (unix_nt_chmod(name, 0444) != 0)
            probe_fatal(errno, "chmod %o of %s failed", 0444u, name);
        if (unix_nt_stati64(name, &st) != 0)
            probe_fatal(errno, "stat %s failed", name);
        if ((st.st_mode & 0777) != 0444)
            probe_fatal(0, "%s has mode %o after chmod %o", name, (unsigned)st.st_mode, 0444u);
        // Restoring 0666 leaves each file as it was found, so the next iteration repeats the same
        // checks.
        if (unix_nt_chmod(name, 0666) != 0)
            probe_fatal(errno, "chmod read/write of %s failed", name);
        if (unix_nt_stati64(name, &st) != 0)
            probe_fatal(errno, "stat %s failed", name);
        if ((st.st_mode & 0777) != 0666)
            probe_fatal(0, "%s has mode %o after chmod read/write", name, (unsigned)st.st_mode);
    }
}

// *** neg-seek ***

static const char negseek_text[] = "This is a negseek file";
static int negseek_length;
// These count across all runs and are printed only in negseek_report.
static int32_t seek_failures, read_failures;

void negseek_setup()
{
    setup_fresh_testdir();
    unique_name(negseek_name);
    negseek_length = (int)strlen(negseek_text);
}

void negseek_run()
{
    const char *name = negseek_name;
    settings.calls_per_iteration = 35;
    // No truncate flag is needed: the file is unlinked at the end of each run, so every run
    // creates it anew.
    int fd = unix_nt_open(name, NT_O_RDWR | NT_O_CREAT | NT_O_BINARY, 0666);
    if (fd < 0)
        probe_fatal(errno, "create '%s' in '%s' failed", name, settings.target);
    int written = (int)write(fd, negseek_text, (size_t)negseek_length);
    if (written < 0)
        probe_fatal(errno, "write '%s' in '%s' failed", name, settings.target);
    if (written != negseek_length)
        probe_fatal(0, "write %d bytes to '%s' (expected %d)", written, name, negseek_length);
    // transfer_status gives errno only when lseek returned -1; any other nonzero offset is
    // reported with status 0.
    off_t start = lseek(fd, 0, SEEK_SET);
    if (start != 0)
        probe_fatal(transfer_status(start), "lseek '%s' to 0 after write failed", name);
    // The offsets are 0, -1024, ..., -15360, sixteen seeks. Only the seek to 0 is expected to land
    // where asked.
    for (int64_t offset = 0; offset > -16384; offset -= 1024) {
        // A seek that misses its offset is counted as an expected failure when errno is EINVAL or
        // EFBIG; any other errno is fatal.
        int64_t result = lseek(fd, (off_t)offset, SEEK_SET);
        if (result != offset) {
            seek_failures++;
            if (errno != EINVAL && errno != EFBIG)
                probe_fatal(errno, "lseek '%s' to %" PRId64 " failed (got %" PRId64 ")", name, offset, result);
        }
        char buffer[1024];
        // After a refused seek the position should still be 0, from the reset below, so a
        // successful read must return the whole text.
        int got = (int)read(fd, buffer, sizeof buffer);
        if (got < 0) {
            read_failures++;
            if (errno != EINVAL)
                probe_fatal(errno, "read '%s' failed", name);
        } else {
            if (got != negseek_length)
                probe_fatal(0, "read %d bytes from '%s' (expect %d)", got, name, negseek_length);
            if (memcmp(buffer, negseek_text, (size_t)negseek_length) != 0)
                probe_fatal(0, "read '%.*s' from '%s' (expect '%s')", negseek_length, buffer, name, negseek_text);
        }
        // The reset puts the position back at 0, so a refused seek in the next step still leaves
        // the file readable from its start.
        if (lseek(fd, 0, SEEK_SET) < 0)
            probe_fatal(errno, "lseek '%s' to 0 after read failed", name);
    }
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "close '%s' failed", name);
    if (unix_nt_unlink(name) != 0)
        probe_fatal(errno, "unlink '%s' failed", name);
}

void negseek_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        printf("\t%d expected seek failures\n", seek_failures);
        printf("\t%d expected read failures\n", read_failures);
    }
    probe_report_calls(elapsed);
}

// *** open-chmod ***

static const char open_chmod_text[] = "This is a test open-chmod file";
static int open_chmod_length;

void open_chmod_setup()
{
    setup_fresh_testdir();
    unique_name(chmod_name);
    open_chmod_length = (int)strlen(open_chmod_text);
}

void open_chmod_run()
{
    const char *name = chmod_name;
    nt_stat64 st;
    settings.calls_per_iteration = 9;
    // No umask is set here, so only the owner's read or write bits are checked after create, not
    // the exact mode.
    int fd = unix_nt_open(name, NT_O_RDWR | NT_O_CREAT | NT_O_TRUNC | NT_O_BINARY, 0777);
    if (fd < 0)
        probe_fatal(errno, "creat '%s' failed", name);
    if (unix_nt_stati64(name, &st) != 0)
        probe_fatal(errno, "stat '%s' failed", name);
    if ((st.st_mode & 0600) == 0)
        probe_fatal(0, "after create '%s' bad rights %o", name, (unsigned)st.st_mode);
    // The file is made read-only while the descriptor opened for read and write is still open.
    if (unix_nt_chmod(name, 0444) != 0)
        probe_fatal(errno, "chmod '%s' failed", name);
    if (unix_nt_stati64(name, &st) != 0)
        probe_fatal(errno, "stat '%s' after chmod failed", name);
    if ((st.st_mode & 0777) != 0444)
        probe_fatal(0, "chmod '%s' to %o got mode %o", name, 0444u, (unsigned)st.st_mode);
    // The write goes through the descriptor opened before the chmod; access is checked at open, so
    // the write must still succeed.
    int written = (int)write(fd, open_chmod_text, (size_t)open_chmod_length);
    if (written < 0)
        probe_fatal(errno, "write to chmod-ed file '%s' failed", name);
    if (written != open_chmod_length)
        probe_fatal(0, "wrote %d bytes to '%s' (expected %d)", written, name, open_chmod_length);
    int64_t position = lseek(fd, 0, SEEK_SET);
    if (position != 0)
        probe_fatal(transfer_status(position), "lseek '%s' failed, returned %" PRId64, name, position);
    char buffer[1024];
    int got = (int)read(fd, buffer, sizeof buffer);
    if (got < 0)
        probe_fatal(errno, "read from chmod-ed file '%s' failed", name);
    if (got != open_chmod_length)
        probe_fatal(0, "read %d from '%s' (expected %d)", got, name, open_chmod_length);
    if (memcmp(buffer, open_chmod_text, (size_t)open_chmod_length) != 0)
        probe_fatal(0, "read of file '%s' is '%.*s' (expected '%s')", name, open_chmod_length, buffer,
                    open_chmod_text);
    // The name is removed while the descriptor is still open; the close after it must still
    // succeed.
    if (unix_nt_unlink(name) != 0)
        probe_fatal(errno, "unlink of '%s' failed", name);
    if (unix_nt_close(fd) != 0)
        probe_fatal(errno, "close '%s' failed", name);
}

// *** fddup ***

void fddup_setup()
{
    if (settings.target == nullptr)
        probe_fatal(0, "Pathname required");
    if (chdir(settings.target) != 0)
        probe_fatal(errno, "chdir '%s' failed", settings.target);
    unique_name(dup_name);
    // The file is created once in setup and closed at once, so each run only opens the existing
    // name.
    int fd = unix_nt_open(dup_name, NT_O_RDONLY | NT_O_CREAT, 0666);
    if (fd < 0)
        probe_fatal(errno, "create '%s/%s' failed", settings.target, dup_name);
    unix_nt_close(fd);
}

void fddup_run()
{
    // These are two separate opens of the same file, each then duplicated three times, giving
    // eight descriptors that are all closed before the run returns.
    int a = unix_nt_open(dup_name, NT_O_WRONLY);
    if (a == -1)
        probe_fatal(errno, "open '%s/%s' failed", settings.target, dup_name);
    int b = unix_nt_open(dup_name, NT_O_WRONLY);
    if (b == -1)
        probe_fatal(errno, "open '%s/%s' failed", settings.target, dup_name);
    int a1 = dup(a), a2 = dup(a), a3 = dup(a);
    int b1 = dup(b), b2 = dup(b), b3 = dup(b);
    for (int fd : {a, b, a1, b1, a2, b2, a3, b3})
        unix_nt_close(fd);
}

void fddup_report(ElapsedTime &elapsed)
{
    // The file is removed only in the report, after every run has used it.
    unix_nt_unlink(dup_name);
    probe_report_calls(elapsed);
}
