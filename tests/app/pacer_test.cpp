// The live pacers: where their clock starts, how far ahead they let the
// emulation run, one wake-up per slack of output, input that ends a wait,
// and a latency that makes room for what the sound chain holds back. Only
// orderings and lower bounds are checked where the steady clock is used:
// they hold however loaded the machine is.
#include "app/pacer.h"

#include "backends/sdl2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

constexpr pc::Clock MS = pc::PIT_HZ / 1000;

// An output clock that moves on by `step` each time it is read, as if that
// much time passed between two looks.
class SteppedOutput final : public app::ClockPacer {
public:
    SteppedOutput(pc::Clock latency, pc::Clock slack, pc::Clock step)
        : ClockPacer(latency, slack), step_(step) {}
    pc::Clock output_clock() override {
        const pc::Clock now = clock_;
        clock_ += step_;
        ++reads;
        return now;
    }
    int reads = 0;

private:
    pc::Clock step_;
    pc::Clock clock_ = 0;
};

TEST(ClockPacer, RunsFreelyUpToTheLatencyAheadOfTheOutput) {
    SteppedOutput pacer(50 * MS, 10 * MS, 0);
    EXPECT_EQ(pacer.idle(0, 20 * MS, -1), 20 * MS);
    EXPECT_EQ(pacer.idle(20 * MS, 50 * MS, -1), 50 * MS);
    // Short of the bound, an event beyond it: up to the bound, no wait.
    EXPECT_EQ(pacer.idle(45 * MS, 60 * MS, -1), 50 * MS);
    EXPECT_EQ(pacer.reads, 3);
}

TEST(ClockPacer, AtTheBoundWaitsUntilTheOutputHasMovedOnByTheSlack) {
    // The output moves on 4 ms between two looks: the pacer looks until it
    // has moved 10 ms, then lets the machine run to its next event.
    SteppedOutput pacer(50 * MS, 10 * MS, 4 * MS);
    const pc::Clock to = pacer.idle(50 * MS, 52 * MS, -1);
    EXPECT_EQ(to, 52 * MS);
    EXPECT_EQ(pacer.reads, 4); // 0, 4, 8, 12 ms
    // Never beyond the latency ahead of where the output was last seen.
    SteppedOutput far(50 * MS, 10 * MS, 4 * MS);
    EXPECT_EQ(far.idle(50 * MS, pc::NEVER, -1), 62 * MS);
}

TEST(ClockPacer, JustShortOfTheBoundWaitsAsAtIt) {
    // A foreground whose idle calls each take a little time (a slow build
    // polling for a key) comes back a few clocks short of the bound each
    // time: that is the bound, and the pacer waits there, as above.
    SteppedOutput pacer(50 * MS, 10 * MS, 4 * MS);
    EXPECT_EQ(pacer.idle(50 * MS - 10, pc::NEVER, -1), 62 * MS);
    EXPECT_EQ(pacer.reads, 4); // 0, 4, 8, 12 ms
}

TEST(ClockPacer, EndsAWaitWhenInputArrives) {
    SteppedOutput pacer(50 * MS, 10 * MS, 0); // an output that stands still
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "r", 1), 1);
    EXPECT_EQ(pacer.idle(50 * MS, 60 * MS, fds[0]), 50 * MS); // back at once, where it was
    ::close(fds[0]);
    ::close(fds[1]);
}

// With a MIDI port whose schedule starts later (outputs::MidiPort::
// start_delay()), the card's sound starts as much later: at the run's start
// the device is given that much silence, and its clock counts from the end
// of it, as a port's virtual clock 0 does.
TEST(DevicePacer, ADelayedStartPlaysThatMuchSilenceFirstWhichItsClockDoesNotCount) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    outputs::AudioDevice device(48000);
    app::DevicePacer pacer(device);
    pacer.delay_start(std::chrono::milliseconds(20));
    EXPECT_EQ(device.written_frames(), 0u); // not before the run starts
    pacer.idle(0, pc::NEVER, -1);
    EXPECT_EQ(device.written_frames(), 960u);
    const auto played_at_least = [&](uint64_t frames) {
        for (int i = 0; i < 500 && device.played_frames() < frames; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return device.played_frames() >= frames;
    };
    ASSERT_TRUE(played_at_least(960));
    EXPECT_EQ(pacer.output_clock(), 0u);
    const std::vector<float> audio(2 * 480, 0.25F);
    device.write(audio.data(), 480);
    ASSERT_TRUE(played_at_least(960 + 480));
    EXPECT_EQ(pacer.output_clock(), pc::clocks_from_units(480, 48000));
    pacer.idle(0, pc::NEVER, -1);
    EXPECT_EQ(device.written_frames(), 960u + 480u); // the silence comes once
}

struct HoldCase {
    uint32_t rate_hz;
    uint64_t hold_frames;
    bool raised;
};

class DeviceLatency : public ::testing::TestWithParam<HoldCase> {};

TEST_P(DeviceLatency, LeavesAPeriodInTheDevicesQueueBeyondWhatTheChainHoldsBack) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    const HoldCase c = GetParam();
    outputs::AudioDevice device(c.rate_hz);
    app::DevicePacer pacer(device);
    pacer.hold_back(c.hold_frames);
    const pc::Clock period = pc::clocks_from_units(device.period_frames(), c.rate_hz);
    const pc::Clock hold = pc::clocks_from_units(c.hold_frames, c.rate_hz);
    EXPECT_GE(pacer.slack_clocks(), period);
    EXPECT_GE(pacer.latency_clocks(), hold + pacer.slack_clocks());
    if (c.raised)
        EXPECT_GT(pacer.latency_clocks(), app::DevicePacer::DEFAULT_LATENCY_CLOCKS);
    else
        EXPECT_EQ(pacer.latency_clocks(), app::DevicePacer::DEFAULT_LATENCY_CLOCKS);
}

// The holds are the player's bounds at these rates (player::Player::max_lead_frames).
INSTANTIATE_TEST_SUITE_P(Pacer, DeviceLatency,
                         ::testing::Values(HoldCase{48000, 1412, true},
                                           HoldCase{96000, 2560, false},
                                           HoldCase{44100, 1408, true}, HoldCase{11025, 1375, true},
                                           HoldCase{8000, 1372, true}),
                         [](const auto& p) {
                             return "At" + std::to_string(p.param.rate_hz) + "Hz";
                         });

} // namespace
