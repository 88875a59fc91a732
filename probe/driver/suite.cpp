// How the suite runner runs each file-system test of the catalogue.
#include "suite.h"

// An empty, marked test directory.
static const char EMPTY_TESTDIR[] = "-l 1 -d 0 -f 0";

// Each entry gives the test name, the mktree options run first (null means no tree), the operands,
// and SUITE_* bits. EMPTY_TESTDIR makes one level with no directories or files, so only the marked
// directory exists. rename2 instead gets one subdirectory, which its operands name dir00000,
// matching the five-digit numbering of made directories. mktree has no preparation, and stattree
// and rmtree take the default tree.
const SuiteTest suite_tests[] = {
    {"mktree", nullptr, "", 0},
    {"stattree", "", "", SUITE_REPEAT},
    {"rmtree", "", "", 0}, // a second pass finds nothing to remove
    {"getwd", EMPTY_TESTDIR, "kelnprobedir", SUITE_REPEAT},
    {"setattr", nullptr, "", SUITE_REPEAT},
    {"rdwr", EMPTY_TESTDIR, "", SUITE_REPEAT},
    {"readdir", nullptr, "", SUITE_REPEAT | SUITE_FILES_PER_PASS},
    {"seekdir", nullptr, "", SUITE_REPEAT},
    {"link", nullptr, "", SUITE_REPEAT},
    {"symlink", nullptr, "", SUITE_REPEAT},
    {"creat", nullptr, "", SUITE_REPEAT},
    {"statfs", EMPTY_TESTDIR, "", SUITE_REPEAT},
    {"stat", EMPTY_TESTDIR, "kelnprobedir", SUITE_REPEAT},
    {"open-unlink", nullptr, "", SUITE_REPEAT},
    {"open-rename", nullptr, "", SUITE_REPEAT},
    {"open-chmod", nullptr, "", SUITE_REPEAT},
    {"neg-seek", nullptr, "", SUITE_REPEAT},
    {"rexist", nullptr, "", SUITE_REPEAT},
    {"creat-rm-load", EMPTY_TESTDIR, "", SUITE_REPEAT},
    {"xcreat-load", EMPTY_TESTDIR, "", SUITE_REPEAT},
    {"rename-load", EMPTY_TESTDIR, "", SUITE_REPEAT},
    {"mkdir-load", EMPTY_TESTDIR, "", SUITE_REPEAT},
    {"xdev", EMPTY_TESTDIR, "kelnprobedir", SUITE_REPEAT | SUITE_OTHER_DIR},
    {"access", EMPTY_TESTDIR, "", SUITE_REPEAT},
    {"rename2", "-l 1 -d 1 -f 0", "kelnprobedir dir00000", SUITE_REPEAT},
    {"mmap", nullptr, "", SUITE_REPEAT},
    {"mmapwrite", nullptr, "", SUITE_REPEAT},
    {"rwhilem_priv", nullptr, "", SUITE_REPEAT},
    {"rwhilem_shar", nullptr, "", SUITE_REPEAT},
    {"mmaprewrite", nullptr, "", SUITE_REPEAT},
    {"fddup", EMPTY_TESTDIR, "kelnprobedir", SUITE_REPEAT},
};

// The count comes from the array's size, so adding an entry needs no other change.
const int SUITE_TEST_COUNT = sizeof suite_tests / sizeof suite_tests[0];
