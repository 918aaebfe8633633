// The live pacers: where their clock starts and how far ahead they let the
// emulation run. Only orderings and lower bounds are checked: they hold
// however loaded the machine is.
#include "app/pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;

pc::Clock clocks_between(Steady::time_point from, Steady::time_point to) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
    return pc::clocks_from_units(static_cast<uint64_t>(us), 1'000'000);
}

TEST(SteadyPacer, ItsClockStartsAtTheFirstIdleCallNotAtItsConstruction) {
    app::SteadyPacer pacer(pc::clocks_from_ms(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // a soundfont loading, say
    const Steady::time_point before = Steady::now();
    const pc::Clock allowed = pacer.idle(0, pc::NEVER, -1);
    const Steady::time_point after = Steady::now();
    EXPECT_GE(pacer.start(), before);
    EXPECT_LE(pacer.start(), after);
    // The emulation may run the latency ahead of the clock at once, and not
    // further than the clock allows.
    EXPECT_GE(allowed, pc::clocks_from_ms(50));
    EXPECT_LE(allowed, pc::clocks_from_ms(50) + clocks_between(pacer.start(), Steady::now()) + 1);
}

TEST(SteadyPacer, ItsStartAskedBeforeAnyIdleCallIsFixedThenAndStays) {
    app::SteadyPacer pacer;
    const Steady::time_point before = Steady::now();
    const Steady::time_point start = pacer.start();
    EXPECT_GE(start, before);
    EXPECT_LE(start, Steady::now());
    pacer.idle(0, 1, -1);
    EXPECT_EQ(pacer.start(), start);
    const pc::Clock clock = pacer.output_clock();
    EXPECT_LE(clock, clocks_between(start, Steady::now()));
}

} // namespace
