// How virtual time keeps pace with the host in the foreground's idle calls.
#pragma once

#include "outputs/audio_device.h"
#include "platform/machine.h"

#include <chrono>

namespace app {

// As fast as the host can: idle time jumps straight to the next event.
class OfflinePacer : public pc::Pacer {
public:
    pc::Clock idle(pc::Clock now, pc::Clock next, int wake_fd) override;
};

// Virtual time runs at most `latency` ahead of an output clock; the emulation
// thread blocks (poll on wake_fd, no spinning) while it is that far ahead.
class ClockPacer : public pc::Pacer {
public:
    // Where the output stands now, in PIT clocks since the run started.
    virtual pc::Clock output_clock() = 0;

    explicit ClockPacer(pc::Clock latency_clocks) : latency_clocks_(latency_clocks) {}
    pc::Clock idle(pc::Clock now, pc::Clock next, int wake_fd) override;

private:
    pc::Clock latency_clocks_;
};

// The host's steady clock as the output clock: for live runs without a
// sound card, whose captures then still come at the music's pace.
class SteadyPacer : public ClockPacer {
public:
    // 20 ms: keys feel immediate, and captures stay close to the wall clock.
    static constexpr pc::Clock DEFAULT_LATENCY_CLOCKS = pc::PIT_HZ / 50;

    explicit SteadyPacer(pc::Clock latency_clocks = DEFAULT_LATENCY_CLOCKS);
    pc::Clock output_clock() override;

private:
    std::chrono::steady_clock::time_point start_;
};

// The sound card's consumed frames as the output clock: live sound.
class DevicePacer : public ClockPacer {
public:
    // 50 ms: a few device periods of audio queued, so the card never runs dry
    // while a key still feels immediate.
    static constexpr pc::Clock DEFAULT_LATENCY_CLOCKS = pc::PIT_HZ / 20;

    explicit DevicePacer(const outputs::AudioDevice& device,
                         pc::Clock latency_clocks = DEFAULT_LATENCY_CLOCKS)
        : ClockPacer(latency_clocks), device_(device) {}
    pc::Clock output_clock() override {
        return pc::clocks_from_units(device_.played_frames(), device_.rate_hz());
    }

private:
    const outputs::AudioDevice& device_;
};

} // namespace app
