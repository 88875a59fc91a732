// The load tests. A run makes only its listed calls; it formats and prints
// only when a call fails. Counted failures add up over all passes and fail
// the test in its report.
#include "load.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "nt.h"
#include "testdir.h"

// Each name is a template kept in a writable array; its setup passes it to unique_name, and run
// and report use whatever that leaves in it, so setup has to come before either.
static char creat_rm_name[] = "crXXXXXX";
static char xcreat_name[] = "kel_xcrXXXXXX";
static char rename_name0[] = "kel_renXXXXXX";
static char rename_name1[] = "kel_ren1XXXXXX";
static char mkdir_name[] = "kel_mkdirloadXXXXXX";

// The failure counters of the load tests.
static struct {
    // The counters start at zero and are never reset. Each report sums only its own test's fields,
    // so one test's failures never reach another test's verdict.
    int create_failures, unlink_failures;
    int xcreat_errors, xcreat2_errors, unlink_errors;
    int mkdir_failures, rmdir_failures;
} load_failures;

// Prints a counter line only when the count is non-zero, so a clean run shows nothing past the
// elapsed-time line; `format` must take exactly one %d.
static void print_counter(int count, const char *format)
{
    if (count != 0)
        printf(format, count);
}

// Any non-zero sum is reported through probe_fatal with the sum. For example, one create failure
// plus two unlink failures gives 3.
static void fail_on_total(int total)
{
    if (total != 0)
        probe_fatal(0, "%d total errors", total);
}

void creat_rm_load_setup()
{
    setup_existing_testdir_entered();
    unique_name(creat_rm_name);
}

void creat_rm_load_run()
{
    // The call count is set on every pass. The report multiplies it by settings.iteration to get
    // the number of calls behind the timing line.
    settings.calls_per_iteration = 5;
    int fd = unix_nt_open(creat_rm_name, NT_O_RDWR | NT_O_CREAT | NT_O_BINARY, 0666);
    if (fd < 0) {
        int error = errno;
        load_failures.create_failures++;
        probe_error(error, "create '%s' failed", creat_rm_name);
        // EEXIST means the name was left over from an earlier pass, so the run goes on to unlink
        // it and the next pass starts clean. Any other error skips the unlink because no file was
        // made.
        if (error != EEXIST)
            return;
    } else if (unix_nt_close(fd) != 0) {
        // A failed close is counted as a create failure and skips the unlink.
        load_failures.create_failures++;
        probe_error(errno, "close '%s'failed", creat_rm_name);
        return;
    }
    if (unix_nt_unlink(creat_rm_name) != 0) {
        load_failures.unlink_failures++;
        probe_error(errno, "unlink '%s' failed", creat_rm_name);
    }
}

void creat_rm_load_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        printf("\t%d create/link/remove '%s'", settings.iteration, creat_rm_name);
        // The 64-bit cast keeps calls times passes from overflowing int. For example, 5 calls over
        // 500 million passes is 2.5 billion.
        probe_print_elapsed((int64_t)settings.calls_per_iteration * settings.iteration, elapsed);
        print_counter(load_failures.create_failures, "\t%d create failed\n");
        print_counter(load_failures.unlink_failures, "\t%d unlink 2 failed\n");
    }
    fail_on_total(load_failures.create_failures + load_failures.unlink_failures);
}

void xcreat_load_setup()
{
    setup_existing_testdir_entered();
    unique_name(xcreat_name);
}

void xcreat_load_run()
{
    settings.calls_per_iteration = 4;
    // The first exclusive create must make the file. Its failure is counted, but the run goes on,
    // so the second create and the unlink still happen.
    int fd = unix_nt_open(xcreat_name, NT_O_RDONLY | NT_O_CREAT | NT_O_EXCL, 0777);
    if (fd < 0) {
        load_failures.xcreat_errors++;
        probe_error(errno, "excl open '%s' failed", xcreat_name);
    } else if (unix_nt_close(fd) != 0) {
        probe_fatal(errno, "close '%s' failed", xcreat_name);
    }
    // The file now exists, so a second exclusive create of the same name has to fail. Success
    // counts as an xcreat2 error, and the stray descriptor is closed.
    int fd2 = unix_nt_open(xcreat_name, NT_O_RDONLY | NT_O_CREAT | NT_O_EXCL, 0777);
    if (fd2 >= 0) {
        load_failures.xcreat2_errors++;
        probe_error(0, "excl open 2 '%s' succeeded?!", xcreat_name);
        if (unix_nt_close(fd2) != 0)
            probe_fatal(errno, "close fd2 '%s' failed", xcreat_name);
    }
    // Removing the file lets the next pass's first exclusive create succeed again.
    if (unix_nt_unlink(xcreat_name) != 0) {
        load_failures.unlink_errors++;
        probe_error(errno, "unlink '%s' failed", xcreat_name);
    }
}

void xcreat_load_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        printf("\t%d xcreat/xcreat(fails)/unlink '%s'", settings.iteration, xcreat_name);
        probe_print_elapsed((int64_t)settings.calls_per_iteration * settings.iteration, elapsed);
        print_counter(load_failures.xcreat_errors, "\t%d xcreat errors\n");
        print_counter(load_failures.xcreat2_errors, "\t%d xcreat2 errors\n");
        print_counter(load_failures.unlink_errors, "\t%d unlink errors\n");
    }
    fail_on_total(load_failures.xcreat_errors + load_failures.xcreat2_errors + load_failures.unlink_errors);
}

void rename_load_setup()
{
    setup_existing_testdir_entered();
    unique_name(rename_name0);
    unique_name(rename_name1);
    // Setup creates the first name so that each pass starts with it present. A pass renames it
    // away and back, leaving the same state for the next one.
    int fd = unix_nt_open(rename_name0, NT_O_RDONLY | NT_O_CREAT, 0666);
    if (fd < 0)
        probe_fatal(errno, "create '%s' failed", rename_name0);
    unix_nt_close(fd);
}

void rename_load_run()
{
    settings.calls_per_iteration = 2;
    // Rename errors are fatal rather than counted, and the message carries the pass number.
    if (unix_nt_rename(rename_name0, rename_name1) != 0)
        probe_fatal(errno, "rename '%s' to '%s' failed; loop= %d", rename_name0, rename_name1, settings.iteration);
    if (unix_nt_rename(rename_name1, rename_name0) != 0)
        probe_fatal(errno, "rename '%s' to '%s' failed; loop= %d", rename_name1, rename_name0, settings.iteration);
}

void rename_load_report(ElapsedTime &elapsed)
{
    // After the last pass only rename_name0 exists, so one of these two unlinks fails; neither
    // result is checked.
    unix_nt_unlink(rename_name0);
    unix_nt_unlink(rename_name1);
    probe_report_calls(elapsed);
}

void mkdir_load_setup()
{
    setup_existing_testdir_entered();
    unique_name(mkdir_name);
}

void mkdir_load_run()
{
    settings.calls_per_iteration = 2;
    // As in the create test, EEXIST means a leftover directory, which the rmdir below removes; any
    // other mkdir error skips the rmdir.
    if (unix_nt_mkdir(mkdir_name, 0777) != 0) {
        int error = errno;
        load_failures.mkdir_failures++;
        probe_error(error, "mkdir '%s' failed", mkdir_name);
        if (error != EEXIST)
            return;
    }
    if (unix_nt_rmdir(mkdir_name) != 0) {
        load_failures.rmdir_failures++;
        probe_error(errno, "rmdir '%s' failed", mkdir_name);
    }
}

void mkdir_load_report(ElapsedTime &elapsed)
{
    if (!settings.silent) {
        printf("\t%d mkdir/rmdir '%s'", settings.iteration, mkdir_name);
        probe_print_elapsed((int64_t)settings.calls_per_iteration * settings.iteration, elapsed);
        print_counter(load_failures.mkdir_failures, "\t%d mkdir failed\n");
        print_counter(load_failures.rmdir_failures, "\t%d rmdir failed\n");
    }
    fail_on_total(load_failures.mkdir_failures + load_failures.rmdir_failures);
}
