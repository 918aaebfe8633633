// Our own OPL2 core alone, as the portable core has it (no host library):
// silence at power-on, a sine at the exponent table's full level, the
// waveform gate, and a reset that is a power-on. Its samples against
// libadplug's Nuked are opl2_differential_test.cpp's.
#include "outputs/opl/opl2_core.h"

#include "opl_tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using outputs::OPL_NATIVE_RATE_HZ;

using opl_tone::generate;

TEST(Opl2Core, IsSilentFromPowerOnUntilAKeyOn) {
    const auto core = outputs::make_opl2_core();
    const auto quiet = generate(*core, OPL_NATIVE_RATE_HZ);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](int16_t s) { return s == 0; }));
}

TEST(Opl2Core, ASineAtFullLevelSpansTheExponentTableAndFallsSilentAfterKeyOff) {
    const auto core = outputs::make_opl2_core();
    opl_tone::play(*core);
    const auto tone = generate(*core, OPL_NATIVE_RATE_HZ / 2);
    // Hardware: full level is the exponent ROM's last entry with its implied
    // top bit, (0x3FA | 0x400) * 2 = 4084; the negative half is its
    // complement.
    EXPECT_EQ(*std::max_element(tone.begin(), tone.end()), 4084);
    EXPECT_EQ(*std::min_element(tone.begin(), tone.end()), -4085);
    // 440 Hz: 220 periods in half a second, each with one rising zero crossing.
    size_t rising = 0;
    for (size_t i = 1; i < tone.size(); ++i) rising += tone[i - 1] < 0 && tone[i] >= 0;
    EXPECT_NEAR(static_cast<double>(rising), opl_tone::FREQUENCY_HZ / 2, 2);

    core->write(opl_tone::KEY_OFF.reg, opl_tone::KEY_OFF.value);
    const auto released = generate(*core, OPL_NATIVE_RATE_HZ / 10);
    // Off, an operator still has a sign: a sine's negative half is -1.
    EXPECT_TRUE(std::all_of(released.end() - 1000, released.end(),
                            [](int16_t s) { return s == 0 || s == -1; }));
}

TEST(Opl2Core, PlaysOnlySinesUntilWaveformSelectIsEnabled) {
    const auto core = outputs::make_opl2_core();
    opl_tone::play_half_sine_gated(*core);
    const auto gated = generate(*core, 2000);
    EXPECT_EQ(*std::min_element(gated.begin(), gated.end()), -4085) << "a sine while WSE is clear";

    core->write(0x01, 0x20);
    const auto enabled = generate(*core, 2000);
    EXPECT_GE(*std::min_element(enabled.begin(), enabled.end()), -1) << "half sine";

    core->write(0x01, 0x00);
    const auto cleared = generate(*core, 2000);
    EXPECT_EQ(*std::min_element(cleared.begin(), cleared.end()), -4085) << "sine again";
}

TEST(Opl2Core, AResetCoreMakesAPowerOnCoresSamples) {
    // Everything that runs on by itself (envelope clock, LFOs, noise) must
    // start over: the rhythm section's hi-hat and snare hear the noise.
    const auto program = [](outputs::OplCore& core) {
        opl_tone::play(core);
        for (const uint8_t reg : {0x31, 0x34, 0x32, 0x35})
            core.write(reg, 0xE1); // tremolo, vibrato, sustain on the rhythm operators
        for (const uint8_t reg : {0x51, 0x54, 0x52, 0x55}) core.write(reg, 0x00);
        for (const uint8_t reg : {0x71, 0x74, 0x72, 0x75}) core.write(reg, 0xF0);
        core.write(0xA7, 0x80);
        core.write(0xB7, 0x09);
        core.write(0xBD, 0xE9); // deep tremolo and vibrato, rhythm: snare and hi-hat
        return generate(core, OPL_NATIVE_RATE_HZ);
    };
    const auto fresh = outputs::make_opl2_core();
    const auto expected = program(*fresh);

    const auto used = outputs::make_opl2_core();
    program(*used);
    used->write(0x08, 0x40);
    generate(*used, 12345);
    used->reset();
    EXPECT_EQ(program(*used), expected);
}

} // namespace
