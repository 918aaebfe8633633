// The settings' limits and the refusals the program and the page give for a
// value outside them, word for word.
#include "run/limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One option as the user would type it, its value as text and the whole answer expected; the test
// hands the first two to player::refusal and compares what comes back with the third.
struct Case {
    const char* option;
    const char* value;
    const char* refusal; // empty: taken
};

class Refusal : public testing::TestWithParam<Case> {};

TEST_P(Refusal, InTheProgramsWords) {
    const Case& c = GetParam();
    // The full sentence is compared, so a change to a range, an example or the quoting of the
    // value needs the same change in the rows below.
    EXPECT_EQ(player::refusal(c.option, c.value), c.refusal);
}

// The rows stand on either side of the limits: 1000 passes are taken and 1001 refused, a tail of
// 60 is taken and 60.001 refused. The tail of 0.0001 lies within 0 to 60 and is refused for its
// fourth decimal. A "nan" must be refused although it compares false with both ends of a range.
// The last row's refusal names the option alone, not its value.
INSTANTIATE_TEST_SUITE_P(
    Settings, Refusal,
    testing::Values(
        Case{"--gain", "500",
             "--gain takes decibels from -60 to +20, such as -6 or 1.5, not '500'"},
        Case{"--gain", "-60", ""}, Case{"--gain", "+20", ""}, Case{"--gain", "-6.5", ""},
        Case{"--gain", "20.01",
             "--gain takes decibels from -60 to +20, such as -6 or 1.5, not '20.01'"},
        Case{"--gain", "nan",
             "--gain takes decibels from -60 to +20, such as -6 or 1.5, not 'nan'"},
        Case{"--passes", "0", "--passes takes a whole number from 1 to 1000, not '0'"},
        Case{"--passes", "1000", ""},
        Case{"--passes", "1001", "--passes takes a whole number from 1 to 1000, not '1001'"},
        Case{"--passes", "2.5", "--passes takes a whole number from 1 to 1000, not '2.5'"},
        Case{"--fade", "600", ""},
        Case{"--fade", "700",
             "--fade takes seconds from 0 to 600 with up to three decimals, such as 2 or 0.25, "
             "not '700'"},
        Case{"--tail", "60", ""},
        Case{"--tail", "60.001",
             "--tail takes seconds from 0 to 60 with up to three decimals, such as 2 or 0.25, "
             "not '60.001'"},
        Case{"--tail", "0.0001",
             "--tail takes seconds from 0 to 60 with up to three decimals, such as 2 or 0.25, "
             "not '0.0001'"},
        Case{"--seconds", "10000000", ""},
        Case{"--seconds", "10000001",
             "--seconds takes seconds from 0 to 10000000 with up to three decimals, such as 2 "
             "or 0.25, not '10000001'"},
        Case{"--volume", "1", "unknown option --volume"}));

} // namespace
