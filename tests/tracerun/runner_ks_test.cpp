// The kernel services that the audited command runner relies on: cleanup
// frames and raises, bounded copies, numbers, messages chosen by number.
#include <gtest/gtest.h>

#include <string>

#include "ks.h"

namespace {

pfm_frame outer_frame, inner_frame;
volatile int reached = 0; // changed after setjmp, read after a raise

void raise_from_deep(int status) { pfm_raise(status); }

// An inner frame that passes a raise on: the outer frame gets it next.
int inner(int status)
{
    int raised = setjmp(inner_frame.env);
    if (pfm_cleanup_start(&inner_frame, 0) != 0) {
        reached = reached | 2;
        pfm_raise(raised);
    }
    reached = reached | 1;
    raise_from_deep(status);
    return 0;
}

TEST(CleanupFrame, RaiseUnwindsToTheInnermostFrameWhichPassesItOn)
{
    reached = 0;
    int raised = setjmp(outer_frame.env);
    if (pfm_cleanup_start(&outer_frame, 0) != 0) {
        EXPECT_EQ(raised, 1072);
        EXPECT_EQ(reached, 3);
        return; // the raise popped this frame
    }
    inner(1072);
    ADD_FAILURE() << "pfm_raise returned";
}

TEST(CleanupFrame, ReleasedFrameIsNotReachedAgain)
{
    static pfm_frame frame;
    volatile int times = 0;
    int raised = setjmp(frame.env);
    if (pfm_cleanup_start(&frame, 0) != 0) {
        EXPECT_EQ(raised, 5);
        times = times + 1;
        ASSERT_EQ(times, 1);
        return;
    }
    pfm_cleanup_rls(&frame);
    // With no frame left, a raise ends the process with exit 1 and a line.
    EXPECT_EXIT(pfm_raise(5), ::testing::ExitedWithCode(1), "Unhandled raise of status 5");
    int again = setjmp(frame.env);
    if (pfm_cleanup_start(&frame, 0) == 0)
        pfm_raise(5);
    EXPECT_EQ(again, 5);
}

TEST(StringUtilities, BoundedCopyTellsWhenItCut)
{
    char buffer[4];
    EXPECT_EQ(strutl_cpy_buf(buffer, "abc", sizeof buffer), 0);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(strutl_cpy_buf(buffer, "abcd", sizeof buffer), 1);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(strutl_stricoll("-VerAll", "-verall"), 0);
    EXPECT_NE(strutl_stricoll("-Ver", "-Version"), 0);
}

TEST(StringUtilities, UnsignedNumbers)
{
    struct {
        const char *text;
        int result;
        uint32_t value;
    } cases[] = {{"12", 0, 12},       {"0x1f", 0, 31},         {"010", 0, 8},          {" 7", 0, 7},
                 {"4294967295", 0, UINT32_MAX}, {"4294967296", 1, UINT32_MAX}, {"12x", 1, 12}, {"", 1, 0},
                 {"-1", 1, 0},        {"x", 1, 0}};
    for (const auto &c : cases) {
        uint32_t value = 99;
        EXPECT_EQ(strutl_strtoul(c.text, 0, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(Messages, SharedTableMessageIsChosenByItsNumber)
{
    static const char *const texts[] = {"first %d\n", "second %s\n"};
    static const uint16_t ids[] = {42, 7};
    static const msg_table table = {"cat", "lib", 1, 2, texts, ids};
    testing::internal::CaptureStdout();
    imsg_print_shared(IMSG_PLAIN, "tracerun", &table, 7, "x");
    imsg_print_shared(IMSG_PLAIN, "tracerun", &table, 42, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "second x\nfirst 3\n");
    testing::internal::CaptureStderr();
    imsg_print_shared(IMSG_ERROR, "tracerun", &table, 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("message 1 of lib is not in its table"), std::string::npos);
}

} // namespace
