// The driver's command line and main loop.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probe.h"

// One record shared by every probe. probe_main resets it and sets the defaults before parsing.
ProbeSettings settings;

// The letters followed by a colon are the ones whose case reads a value with probe_next_arg.
static const char OPTION_STRING[] = "hntsLic:b:d:f:l:r:";

[[noreturn]] void probe_usage()
{
    static const char *const lines[] = {
        "\nUsage:  kelnprobe [-h] test [-ts] [-c cnt]\n",
        "\nOptions:\n",
        "\t-h\tHelp\n",
        "\t-t\tPrint timing\n",
        "\t-s\tRun test silently\n",
        "\t-c cnt\tRun tests cnt times\n",
        "\t-d cnt\tNumber of dirs to create\n",
        "\t-f cnt\tNumber of files to create\n",
        "\t-l cnt\tNumber of dir levels to create\n",
        "\t-b size\tSize of file to write\n",
        "\t-L\tDon't follow symlinks\n",
        "\t-n\tShow list of test names\n",
        "\t-i\tLookups are case insensitive\n",
        "\t-r vrt\tDYVWROOT=0 AUVWROOT=1\n",
    };
    for (const char *line : lines)
        fputs(line, stdout);
    // Exits with status 1. Being noreturn, it lets the switch cases that call it end without a
    // break.
    pfm_exit(1);
}

[[noreturn]] void probe_list_tests()
{
    printf("\nAvailable Tests are:\n");
    // Starts at 2 to skip -h and -n. Names under 8 characters get two tabs to line up: "null" gets
    // two, "stattree" one.
    for (int i = 2; i < TEST_COUNT; i++) {
        const ProbeTest &test = test_catalogue[i];
        printf(strlen(test.name) < 8 ? "\t%s\t\t%s\n" : "\t%s\t%s\n", test.name, test.description);
    }
    printf("\n");
    pfm_exit(1);
}

void probe_find_test(const char *name)
{
    for (int i = 0; i < TEST_COUNT; i++) {
        const ProbeTest &test = test_catalogue[i];
        if (strcmp(test.name, name) == 0) {
            settings.test_index = i;
            return;
        }
        // On a miss, the 'l'-prefixed form is tried on the same entry before moving on. It also
        // turns on LOOKUP_NOFOLLOW, as -L would.
        if ((test.flags & TEST_OPT_NOFOLLOW) && name[0] == 'l' && strcmp(test.name, name + 1) == 0) {
            settings.test_index = i;
            settings.lookup_flags |= LOOKUP_NOFOLLOW;
            return;
        }
    }
    // No entry matched in either form.
    probe_fatal(0, "unable to get subcommand");
}

char *probe_next_name() { return cl_getname(settings.args); }

char *probe_next_arg() { return cl_getarg(settings.args); }

// Refuses an option the chosen test does not accept.
static void require_flag(uint32_t flag, char letter)
{
    // Relies on probe_find_test having set test_index, which probe_main does before option
    // parsing.
    const ProbeTest &test = test_catalogue[settings.test_index];
    if ((test.flags & flag) == 0)
        probe_fatal(0, "-%c not allowed for %s", letter, test.name);
}

// A decimal number as the runtime's atoi reads it (leading blanks, an
// optional sign, digits), taken 64 bits wide so that a value too large for
// 32 bits is seen instead of wrapping. `rest` is left at what follows the
// digits (null when there are none), which callers refuse unless it is a
// unit they know: "10k" is not silently taken for 10.
static int64_t read_number(const char *text, const char **rest)
{
    while (isspace((unsigned char)*text))
        text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        text++;
    const char *digits = text;
    int64_t value = 0;
    for (; isdigit((unsigned char)*text); text++)
        if (value <= INT64_C(0xFFFFFFFFFF))
            value = value * 10 + (*text - '0');
    *rest = text == digits ? nullptr : text;
    return negative ? -value : value;
}

// The value of a numeric option: digits only, between `minimum` and
// `maximum`; `letter` names the option in the refusal.
static int32_t option_value(char letter, int64_t minimum, int64_t maximum = INT32_MAX)
{
    const char *text = probe_next_arg();
    const char *rest = nullptr;
    int64_t value = text ? read_number(text, &rest) : 0;
    // Refuses a missing argument, trailing text such as "10k", and values out of range: "-c 0"
    // fails the minimum of 1.
    if (rest == nullptr || *rest != '\0' || value < minimum || value > maximum)
        probe_fatal(0, "-%c: invalid argument", letter);
    return (int32_t)value;
}

// A size in bytes: the number, times 1024 when k or K follows it, times
// 1048576 when m or M does; it must be above 0 and fit 32 bits.
static int32_t size_value()
{
    const char *text = probe_next_arg();
    const char *unit = nullptr;
    int64_t size = text ? read_number(text, &unit) : 0;
    // Any unit longer than one character zeroes the size so that it is refused below.
    if (unit == nullptr || (unit[0] != '\0' && unit[1] != '\0'))
        size = 0;
    else if (unit[0] == 'k' || unit[0] == 'K')
        size *= 1024;
    else if (unit[0] == 'm' || unit[0] == 'M')
        size *= 1048576;
    else if (unit[0] != '\0')
        size = 0;
    // Catches negatives, zero, and products too large: "2048m" is 2147483648, which exceeds
    // INT32_MAX.
    if (size <= 0 || size > INT32_MAX)
        probe_fatal(0, "-b: invalid argument");
    return (int32_t)size;
}

void probe_parse_options()
{
    for (;;) {
        int option = cl_getopt(settings.args, OPTION_STRING);
        switch (option) {
        // Options end here. The next name becomes the target, which may be null when none is
        // given.
        case 0:
            settings.target = probe_next_name();
            return;
        case 'h':
            probe_usage();
        case 'n':
            probe_list_tests();
        case 't':
            settings.timing = true;
            break;
        case 's':
            settings.silent = true;
            break;
        case 'L':
            require_flag(TEST_OPT_NOFOLLOW, 'L');
            settings.lookup_flags |= LOOKUP_NOFOLLOW;
            break;
        case 'i':
            // Clears the case-sensitive bit that probe_main sets by default.
            settings.lookup_flags &= ~LOOKUP_CASE_SENSITIVE;
            break;
        case 'c':
            require_flag(TEST_OPT_COUNT, 'c');
            settings.repeat_count = option_value('c', 1);
            break;
        case 'd':
            require_flag(TEST_OPT_DIRS, 'd');
            settings.dir_count = option_value('d', 0);
            break;
        case 'f':
            require_flag(TEST_OPT_FILES, 'f');
            settings.file_count = option_value('f', 0);
            // Records that -f was given, even when its value is 0.
            settings.file_count_given = true;
            break;
        case 'l':
            require_flag(TEST_OPT_LEVELS, 'l');
            settings.levels = option_value('l', 1);
            break;
        case 'b':
            require_flag(TEST_OPT_SIZE, 'b');
            settings.file_size = size_value();
            break;
        case 'r':
            // Only 0 or 1 is accepted.
            settings.view_root_kind = option_value('r', 0, 1);
            break;
        case '?':
            // Reports the parser's own error and then prints usage, which exits.
            probe_error(cl_errno(settings.args), "%s", cl_estr(settings.args));
            probe_usage();
        default:
            probe_fatal(0, "unexpected cl_getopt return");
        }
    }
}

int probe_main(int argc, char **argv)
{
    ks_system_init();

    settings = ProbeSettings{};
    settings.test_index = -1;
    settings.dir_count = 2;
    settings.file_count = 5;
    settings.levels = 5;
    settings.file_size = 1048576;
    settings.repeat_count = 1;
    settings.lookup_flags = LOOKUP_CASE_SENSITIVE;

    int status = 0;
    settings.args = cl_parse_argv(argc, argv, &status);
    if (status != 0)
        probe_fatal(status, "unable to parse argv");

    // The test name comes before the options, as in "kelnprobe getview -c 3 path", because option
    // checks need the chosen test.
    const char *name = probe_next_arg();
    if (name == nullptr)
        probe_usage();
    probe_find_test(name);
    probe_parse_options();

    const ProbeTest &test = test_catalogue[settings.test_index];
    if (test.setup)
        test.setup();

    // The timer covers only the run loop, not setup or the report.
    probe_timer_start();
    // The loop counter lives in settings, so a run can read which iteration it is in.
    for (settings.iteration = 0; settings.iteration < settings.repeat_count; settings.iteration++)
        test.run();
    ElapsedTime elapsed{};
    probe_timer_stop(elapsed);

    if (test.report)
        test.report(elapsed);
    if (!settings.silent)
        printf("\t%s ok.\n", test.name);
    return 0;
}
