// Not a test of the programs: unit tests that fail on purpose, registered as expected to fail,
// so that the rig shows it counts a failed expectation, and a crash whatever status the process
// ends with, as a failure. A pass pattern loose enough to match "[  PASSED  ] 0 tests." would
// let the first pass.
#include <windows.h>

#include <gtest/gtest.h>

TEST(Fails, AnExpectation)
{
    EXPECT_EQ(1 + 1, 3);
}

// As a string copy from an unterminated buffer would: reads on past the top of the stack.
TEST(Crash, ReadsPastTheTopOfItsStack)
{
    volatile char here = 1;
    volatile const char *p = &here;
    int sum = 0;
    for (;;)
        sum += *p++;
    EXPECT_NE(sum, 0);
}

// Stops half-way with status 0, as a crash did under Wine: the status alone would call it a pass.
TEST(Crash, StopsHalfWayWithStatusZero)
{
    TerminateProcess(GetCurrentProcess(), 0);
    SUCCEED();
}
