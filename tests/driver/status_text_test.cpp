// The status texts: the C library's own texts for its error numbers, the
// whole table of the object services' statuses, and a number for the rest.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <map>
#include <string>

#include "probe.h"

namespace {

// The expected text of each status the table names; numbers between 1001 and 1087 missing from it,
// such as 1006, 1021 and 1026, get the numbered form.
const std::map<int, std::string> service_texts = {
    {1001, "TBS error"},
    {1002, "TBS not found"},
    {1003, "TBS not an obj"},
    {1004, "TBS timeout"},
    {1005, "TBS dbid not found"},
    {1007, "TBS xrev compat"},
    {1008, "TBS view error"},
    {1009, "TBS vob error"},
    {1010, "TBS db error"},
    {1011, "TBS kel error"},
    {1012, "TBS no config spec set"},
    {1013, "TBS stale dir"},
    {1014, "TBS no ver"},
    {1015, "TBS view cleartext error"},
    {1016, "TBS unk vob"},
    {1017, "TBS wrong vob"},
    {1018, "TBS wrong view"},
    {1019, "TBS vob needs recovery"},
    {1020, "TBS db area locked"},
    {1022, "TBS view needs recovery"},
    {1023, "TBS view needs reformat"},
    {1024, "TBS vob needs reformat"},
    {1025, "TBS config spec error"},
    {1029, "TBS not a rgy server"},
    {1031, "TBS db timeout"},
    {1051, "TBS Unix: Not owner"},
    {1052, "TBS Unix: No such file or directory"},
    {1055, "TBS Unix: I/O error"},
    {1056, "TBS Unix: No such device or address"},
    {1062, "TBS Unix: Not enough memory"},
    {1063, "TBS Unix: Permission denied"},
    {1067, "TBS Unix: File exists"},
    {1068, "TBS Unix: Cross-device link"},
    {1069, "TBS Unix: No such device"},
    {1070, "TBS Unix: Not a directory"},
    {1071, "TBS Unix: Is a directory"},
    {1072, "TBS Unix: Invalid argument"},
    {1077, "TBS Unix: File too large"},
    {1078, "TBS Unix: No space left on device"},
    {1080, "TBS Unix: Read-only file system"},
    {1081, "TBS Unix: Too many links"},
    {1083, "TBS Unix: Too many levels of symbolic links"},
    {1084, "TBS Unix: File name too long"},
    {1085, "TBS Unix: Directory not empty"},
    {1086, "TBS Unix: Disk quota exceeded"},
    {1087, "TBS Unix: Stale VIEW file handle"},
};

TEST(StatusTexts, EveryServiceStatusAndTheGapsBetween)
{
    // 46 entries: a key written twice would be kept once by the map and fail this count before the
    // sweep.
    ASSERT_EQ(service_texts.size(), 46u);
    // The sweep reaches past both ends, 1000 and 1088 to 1090, so the numbered fallback is checked
    // outside the table as well as in every gap.
    for (int status = 1000; status <= 1090; status++) {
        auto found = service_texts.find(status);
        std::string text = found != service_texts.end() ? found->second : "error code " + std::to_string(status);
        EXPECT_EQ(probe_status_text(status), text);
    }
}

TEST(StatusTexts, EdgesOfTheCLibraryRange)
{
    // EHWPOISON is the highest error number the C library names.
    EXPECT_EQ(std::string(probe_status_text(1)), strerror(1));
    EXPECT_EQ(std::string(probe_status_text(EHWPOISON)), strerror(EHWPOISON));
    // One past that number leaves the C library's range and takes the numbered form.
    EXPECT_EQ(std::string(probe_status_text(EHWPOISON + 1)), "error code " + std::to_string(EHWPOISON + 1));
    EXPECT_STREQ(probe_status_text(0), "error code 0");
    // The extremes of int print in full, INT_MIN with its sign.
    EXPECT_STREQ(probe_status_text(INT_MIN), "error code -2147483648");
    EXPECT_STREQ(probe_status_text(INT_MAX), "error code 2147483647");
}

} // namespace
