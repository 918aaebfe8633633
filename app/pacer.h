// How virtual time keeps pace with the host in the foreground's idle calls.
#pragma once

#include "backends/sdl2.h"
#include "platform/machine.h"
#include "run/run_keys.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace app {

using player::OfflinePacer;

// Virtual time runs at most `latency` ahead of an output clock; the emulation
// thread blocks (poll on wake_fd, no spinning) while it is that far ahead.
// Once it has blocked, it sleeps until the output has moved on by `slack`
// (or input arrives), then runs up to the latency again: the lead stays
// between latency - slack and latency, and the thread wakes once per slack
// of output, not once per tick.
// Emulation thread only.
class ClockPacer : public pc::Pacer {
public:
    // 10 ms: far below any latency worth running with, and no more than a
    // hundred wake-ups a second. The device pacer's is its period (about
    // 21 ms).
    static constexpr pc::Clock DEFAULT_SLACK_CLOCKS = pc::PIT_HZ / 100;

    // Where the output stands now, in PIT clocks since the run started.
    virtual pc::Clock output_clock() = 0;

    // `slack_clocks` is taken as at most `latency_clocks`.
    explicit ClockPacer(pc::Clock latency_clocks, pc::Clock slack_clocks = DEFAULT_SLACK_CLOCKS)
        : latency_clocks_(latency_clocks), slack_clocks_(std::min(slack_clocks, latency_clocks)) {}
    pc::Clock idle(pc::Clock now, pc::Clock next, int wake_fd) override;

    // The point of the host's steady clock at which the output clock stood
    // at 0: the run's first idle call (asked before it: now, which is then
    // the start). A MIDI port counts its messages' due times from here.
    std::chrono::steady_clock::time_point start();

    pc::Clock latency_clocks() const { return latency_clocks_; }
    pc::Clock slack_clocks() const { return slack_clocks_; }

    // The time the process stood stopped by Ctrl-Z since start()
    // (app::stopped_time()): the steady clock's output leaves it out, and a
    // MIDI port's anchor moves on by it. A sound card's clock stands by itself
    // meanwhile (its thread stands too).
    std::chrono::nanoseconds stopped_since_start() const;

protected:
    // At start(), once.
    virtual void on_start() {}
    // Before the run: the latency is raised to `clocks` if it is below.
    void raise_latency(pc::Clock clocks) { latency_clocks_ = std::max(latency_clocks_, clocks); }
    // A descriptor that becomes readable when the output clock has moved
    // on (the sound card's), or -1: the clock is then looked at after the
    // time it should take. output_woke() empties it.
    virtual int output_wake_fd() const { return -1; }
    virtual void output_woke() {}

private:
    pc::Clock latency_clocks_;
    pc::Clock slack_clocks_;
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::chrono::nanoseconds stopped_at_start_{0};
};

// The host's steady clock since start() as the output clock: for live runs
// without a sound card, whose captures and MIDI port then still come at the
// music's pace.
class SteadyPacer : public ClockPacer {
public:
    // 20 ms: keys feel immediate, and captures stay close to the wall clock.
    static constexpr pc::Clock DEFAULT_LATENCY_CLOCKS = pc::PIT_HZ / 50;

    explicit SteadyPacer(pc::Clock latency_clocks = DEFAULT_LATENCY_CLOCKS)
        : ClockPacer(latency_clocks) {}
    pc::Clock output_clock() override;
};

// The sound card's consumed frames as the output clock: live sound.
// Choice: the card's clock starts at start(), the run's first idle call. The
// device has consumed nothing before (its clock stands while its queue is
// empty), and that call lets the emulation run the latency ahead at once, so
// the run's first audio reaches the queue within it and the card plays
// frame k at start() + k / rate from then on, to within one device period
// (about 21 ms: SDL takes its queue a period at a time). Fixed once: a MIDI
// port anchored here keeps its own even pace when the card runs dry and its
// clock stands, rather than following every stall.
class DevicePacer : public ClockPacer {
public:
    // 50 ms: a few device periods of audio queued, so the card never runs dry
    // while a key still feels immediate.
    static constexpr pc::Clock DEFAULT_LATENCY_CLOCKS = pc::PIT_HZ / 20;

    // The slack is at least the device's period: its clock moves in periods.
    explicit DevicePacer(outputs::AudioDevice& device,
                         pc::Clock latency_clocks = DEFAULT_LATENCY_CLOCKS)
        : ClockPacer(latency_clocks,
                     std::max(DEFAULT_SLACK_CLOCKS,
                              pc::clocks_from_units(device.period_frames(), device.rate_hz()))),
          device_(device) {}
    pc::Clock output_clock() override {
        const uint64_t played = device_.played_frames();
        return pc::clocks_from_units(played - std::min(played, lead_in_frames_), device_.rate_hz());
    }

    // Before the run: the card's sound starts `delay` after start(), as a
    // MIDI port's schedule does that needs that long (outputs::MidiPort::
    // start_delay()): the device plays that much silence first, and its
    // clock counts from the end of it.
    void delay_start(std::chrono::microseconds delay) {
        lead_in_frames_ = static_cast<uint64_t>(delay.count()) * device_.rate_hz() / 1'000'000;
    }
    // Follows what the sound chain holds back, then paces as ClockPacer does,
    // woken by the device each time it has taken a period.
    pc::Clock idle(pc::Clock now, pc::Clock next, int wake_fd) override {
        watch_hold(now);
        return ClockPacer::idle(now, next, wake_fd);
    }

    // The sound chain holds back up to `hold_frames` frames at the device's
    // rate (the resampler's look-ahead) before they reach the device. The
    // device's clock moves in periods, and the thread wakes once the clock
    // has moved on by the slack: the latency is raised, if need be, so that
    // the queue still holds a period when the device takes one at the
    // lowest point. Else a device whose queue runs dry stops its clock, and
    // the run with it. Called before the run with the player's bound, and
    // again by idle() with what the chain is seen to hold, should that ever
    // be more. With a latency of 50 ms the lead is 51 ms at 48000 Hz, 55 ms
    // at 44100 Hz, 86 ms at 22050 Hz, about 0.2 s at 8000 Hz.
    void hold_back(uint64_t hold_frames) {
        const pc::Clock period = std::max<pc::Clock>(
            1, pc::clocks_from_units(device_.period_frames(), device_.rate_hz()));
        const pc::Clock periods_in_slack = (slack_clocks() + period - 1) / period;
        raise_latency(pc::clocks_from_units(hold_frames, device_.rate_hz()) +
                      periods_in_slack * period);
    }

protected:
    int output_wake_fd() const override { return device_.wake_fd(); }
    void output_woke() override { device_.clear_wake(); }
    void on_start() override {
        const std::vector<float> silence(2 * lead_in_frames_, 0.0F);
        if (lead_in_frames_ != 0) device_.write(silence.data(), lead_in_frames_);
    }

private:
    // The frames the machine has made up to `now` that have not reached the
    // device yet; the latency grows with the most seen.
    void watch_hold(pc::Clock now) {
        const uint64_t made = pc::units_from_clocks(now, device_.rate_hz());
        const uint64_t all = device_.written_frames();
        const uint64_t written = all - std::min(all, lead_in_frames_);
        if (made <= written || made - written <= held_most_) return;
        held_most_ = made - written;
        hold_back(held_most_);
    }

    outputs::AudioDevice& device_;
    uint64_t held_most_ = 0;
    uint64_t lead_in_frames_ = 0; // silence before the run's first frame
};

} // namespace app
