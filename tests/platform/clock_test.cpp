// The time base's conversions: PIT clocks to seconds as a double.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using pc::Clock;
using pc::PIT_HZ;

static_assert(pc::seconds_from_clocks(0) == 0.0);
static_assert(pc::seconds_from_clocks(PIT_HZ) == 1.0);

TEST(SecondsFromClocks, WholeSecondsAndTheRest) {
    struct Case {
        Clock clocks;
        double seconds;
    };
    const Case cases[] = {
        {0, 0.0},
        {1, 1.0 / PIT_HZ},
        {596591, 596591.0 / PIT_HZ}, // half a second: PIT_HZ is even
        {3ull * PIT_HZ + 596591, 3.0 + 596591.0 / PIT_HZ},
        {86400ull * PIT_HZ + PIT_HZ - 1, 86400.0 + static_cast<double>(PIT_HZ - 1) / PIT_HZ},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pc::seconds_from_clocks(c.clocks), c.seconds) << c.clocks << " clocks";
}

// A whole number of seconds is exact over the whole range of the clock, far
// past where a count of clocks stops being exact in a double (2^53 clocks,
// about 239 years).
TEST(SecondsFromClocks, WholeSecondsExactOverTheRange) {
    for (const uint64_t whole :
         {uint64_t{1}, uint64_t{3600}, uint64_t{1'000'000'000}, uint64_t{pc::NEVER / PIT_HZ}}) {
        EXPECT_EQ(pc::seconds_from_clocks(whole * PIT_HZ), static_cast<double>(whole)) << whole;
    }
}

// Across a second's boundary the seconds only grow, and the last clock of a
// second stays below the next whole second.
TEST(SecondsFromClocks, GrowsAcrossASecond) {
    const Clock boundary = 86400ull * PIT_HZ;
    EXPECT_LT(pc::seconds_from_clocks(boundary - 1), 86400.0);
    EXPECT_LT(pc::seconds_from_clocks(boundary - 2), pc::seconds_from_clocks(boundary - 1));
    EXPECT_LT(pc::seconds_from_clocks(boundary), pc::seconds_from_clocks(boundary + 1));
}

} // namespace
