// Options in the POSIX manner: the letters of the words before the first
// operand, never reordered.
#include "nt.h"

#include <stdio.h>
#include <string.h>

char *optarg;
int optind = 1, opterr = 1, optopt;

// Where the next letter of a group such as -df is: its word and position (0: none).
static int group_word, group_at;

static void next_word()
{
    optind++;
    group_at = 0;
}

extern "C" int getopt(int argc, char *const argv[], const char *optstring) noexcept
{
    optarg = nullptr;
    if (optind <= 0) {   // 0 starts a new parse
        optind = 1;
        group_at = 0;
    }
    if (group_word != optind)
        group_at = 0;
    if (group_at == 0) {
        const char *word = optind < argc ? argv[optind] : nullptr;
        if (word == nullptr || word[0] != '-' || word[1] == '\0')
            return -1;
        if (strcmp(word, "--") == 0) {
            optind++;
            return -1;
        }
        group_word = optind;
        group_at = 1;
    }
    char *word = argv[optind];
    int letter = (unsigned char)word[group_at++];
    bool last = word[group_at] == '\0';
    const char *known = letter == ':' ? nullptr : strchr(optstring, letter);
    bool quiet = optstring[0] == ':' || opterr == 0;
    const char *program = argc > 0 && argv[0] ? argv[0] : "";
    if (known == nullptr) {
        optopt = letter;
        if (!quiet)
            fprintf(stderr, "%s: illegal option -- %c\n", program, letter);
        if (last)
            next_word();
        return '?';
    }
    if (known[1] != ':') {
        if (last)
            next_word();
        return letter;
    }
    int value_at = group_at;
    next_word();
    if (!last) {
        optarg = word + value_at;
        return letter;
    }
    if (optind >= argc) {
        optopt = letter;
        if (!quiet)
            fprintf(stderr, "%s: option requires an argument -- %c\n", program, letter);
        return optstring[0] == ':' ? ':' : '?';
    }
    optarg = argv[optind++];
    return letter;
}
