// A register program that makes channel 0 of an OPL2 play a plain sine:
// the modulator never attacks (so it adds no modulation), the carrier plays
// waveform 0 at full level and sustains until key-off, then releases fast.
// With it, what every core's tests do with it: write it, and take samples.
#pragma once

#include "outputs/opl/opl_core.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace opl_tone {

struct RegisterWrite {
    uint8_t reg;
    uint8_t value;
};

// Hardware: frequency = F-number * 49716 / 2^(20 - block); 0x244 in block 4
// is 580 * 49716 / 65536 = 440.0 Hz.
inline constexpr double FREQUENCY_HZ = 440.0;
inline constexpr uint8_t KEY_ON_B0 = 0x20 | (4 << 2) | 0x02; // key-on, block 4, F-number bits 9-8
inline constexpr uint8_t KEY_OFF_B0 = KEY_ON_B0 & ~0x20;

// Everything but the key-on.
inline constexpr std::array<RegisterWrite, 11> SETUP = {{
    {0x01, 0x20}, // waveform select enabled
    {0x20, 0x21}, // modulator: sustaining envelope, multiple 1
    {0x23, 0x21}, // carrier: sustaining envelope, multiple 1
    {0x40, 0x3F}, // modulator: total level 63 (quietest)
    {0x43, 0x00}, // carrier: total level 0 (loudest)
    {0x60, 0x00}, // modulator: attack 0, decay 0 (never starts)
    {0x63, 0xF0}, // carrier: fastest attack, no decay
    {0x80, 0x0F}, // modulator: sustain at full level, fastest release
    {0x83, 0x0F}, // carrier: sustain at full level, fastest release
    {0xC0, 0x00}, // channel 0: FM, no feedback
    {0xA0, 0x44}, // F-number bits 7-0
}};

inline constexpr RegisterWrite KEY_ON = {0xB0, KEY_ON_B0};
inline constexpr RegisterWrite KEY_OFF = {0xB0, KEY_OFF_B0};

inline void write(outputs::OplCore& core, const RegisterWrite& w) {
    core.write(w.reg, w.value);
}

// The tone set up and keyed on.
inline void play(outputs::OplCore& core) {
    for (const RegisterWrite& w : SETUP) write(core, w);
    write(core, KEY_ON);
}

// The tone keyed on with the carrier's waveform the half sine and the
// waveform select enable left clear, the chip's gate that makes it a sine.
inline void play_half_sine_gated(outputs::OplCore& core) {
    core.write(0xE3, 0x01); // carrier of channel 0: half sine
    for (const RegisterWrite& w : SETUP)
        if (w.reg != 0x01) write(core, w);
    write(core, KEY_ON);
}

// The core's next `frames` samples.
inline std::vector<int16_t> generate(outputs::OplCore& core, size_t frames) {
    std::vector<int16_t> out(frames);
    core.generate(out.data(), out.size());
    return out;
}

} // namespace opl_tone
