// The one time base of the system: PIT input clocks since the machine started.
// Every other unit (samples, milliseconds, MIDI ticks) is derived from it here.
#pragma once

#include <cstdint>
#include <limits>

namespace pc {

using Clock = uint64_t;

inline constexpr uint32_t PIT_HZ = 1193182; // 8253/8254 input clock
inline constexpr Clock NEVER = std::numeric_limits<Clock>::max();

// Seconds (as a decimal count of milliseconds) to PIT clocks, rounded to nearest.
constexpr Clock clocks_from_ms(uint64_t ms) {
    return (ms * PIT_HZ + 500) / 1000;
}

// PIT clocks to a count of units of a rate_hz clock (samples, MIDI ticks),
// rounded to nearest. Exact integer arithmetic: no drift over long runs.
// Exact for any rate up to a few GHz: whole seconds apart from the remainder.
constexpr uint64_t units_from_clocks(Clock clocks, uint64_t rate_hz) {
    return clocks / PIT_HZ * rate_hz + (clocks % PIT_HZ * rate_hz + PIT_HZ / 2) / PIT_HZ;
}

// A count of units of a rate_hz clock to PIT clocks, rounded to nearest.
constexpr Clock clocks_from_units(uint64_t units, uint64_t rate_hz) {
    return units / rate_hz * PIT_HZ + (units % rate_hz * PIT_HZ + rate_hz / 2) / rate_hz;
}

// PIT clocks to seconds as a double: the whole seconds and the rest apart,
// each exact in a double, so that the only rounding is that of the rest's
// division and of the sum.
constexpr double seconds_from_clocks(Clock clocks) {
    const Clock whole_seconds = clocks / PIT_HZ; // meant: the division's whole part
    return static_cast<double>(whole_seconds) + static_cast<double>(clocks % PIT_HZ) / PIT_HZ;
}

} // namespace pc
