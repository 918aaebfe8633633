// Feeding a MIDI port as a live run does, and reading when its messages
// were due: for the port's tests and its benchmark.
#pragma once

#include "backends/midi_port.h"
#include "platform/clock.h"
#include "tests/support/midi_feed.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace rig {

struct TimedMessage {
    pc::Clock clock;            // virtual time of its last byte
    std::vector<uint8_t> bytes; // as the driver sends it
};

// The steady-clock point of virtual time `clock` for a port anchored at `anchor`.
inline std::chrono::steady_clock::time_point
at_virtual(std::chrono::steady_clock::time_point anchor, pc::Clock clock) {
    return anchor + std::chrono::microseconds(pc::units_from_clocks(clock, 1'000'000));
}

// Feeds `stream`'s bytes as the live pacer lets the emulation run: each message's
// bytes at most `ahead` before the wall clock reaches its virtual time.
inline void play(outputs::MidiPort& port, const std::vector<TimedMessage>& stream,
                 std::chrono::steady_clock::time_point anchor,
                 std::chrono::milliseconds ahead = std::chrono::milliseconds(20)) {
    MidiFeed feed(port); // parsed as the player parses the stream
    for (const TimedMessage& m : stream) {
        std::this_thread::sleep_until(at_virtual(anchor, m.clock) - ahead);
        feed.bytes(m.clock, m.bytes);
    }
}

inline double ms_between(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace rig
