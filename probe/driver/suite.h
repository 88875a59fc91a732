// How the suite runner runs each file-system test of the catalogue in a
// fresh directory of its own: the tree it has kelnprobe make first, and what
// it passes. The test directory is kelnprobe's default, "kelnprobedir".
#pragma once

#include <stdint.h>

enum : uint32_t {
    SUITE_REPEAT = 0x1,         // takes the suite's count as -c
    SUITE_FILES_PER_PASS = 0x2, // takes -f at least that count (a pass removes a file)
    SUITE_OTHER_DIR = 0x4,      // takes last a directory on another file system, when the suite has one
};

struct SuiteTest {
    const char *name;     // as the catalogue names it
    const char *prepare;  // options of a mktree made first ("" for its defaults), or null for none
    const char *operands; // blank-separated operands after the options; "" for none
    uint32_t uses;        // SUITE_* bits
};

// Every file-system test of the catalogue, in its order; not the control
// probes, the help entries, nor the null loop, which makes no file-system call.
extern const SuiteTest suite_tests[];
extern const int SUITE_TEST_COUNT;
