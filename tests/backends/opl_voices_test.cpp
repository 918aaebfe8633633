// The AdLib's voices apart: a core that sounds one voice (VoiceMaskCore)
// gives that voice's samples as the whole chip has them, so the cores of
// the fourteen voices sum to the whole chip to the last bit, the rhythm
// instruments that share operators and phases included, on every core.
#include "backends/adplug.h"
#include "outputs/opl/opl_voices.h"

#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using outputs::OPL_VOICES;
using outputs::OplVoiceSet;

// A register write, or a pause of `frames` native frames.
struct Step {
    uint8_t reg = 0;
    uint8_t value = 0;
    size_t frames = 0;
};

// Hardware: the operator offsets of channels 1 to 9 (modulator; the carrier is 3 on).
constexpr uint8_t MODULATOR[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12};

// Every register to 0, as the driver's start and stop write them.
void clear_all(std::vector<Step>& s) {
    for (int reg = 0x01; reg <= 0xF5; ++reg) s.push_back({static_cast<uint8_t>(reg), 0, 0});
}

// A patch on both operators of `channel` (0..8), with its waveforms and connection.
void patch(std::vector<Step>& s, int channel, uint8_t waveform, uint8_t connection) {
    for (const uint8_t op : {MODULATOR[channel], static_cast<uint8_t>(MODULATOR[channel] + 3)}) {
        s.push_back({static_cast<uint8_t>(0x20 + op), 0x21, 0});
        s.push_back({static_cast<uint8_t>(0x40 + op), 0x2C, 0});
        s.push_back({static_cast<uint8_t>(0x60 + op), 0xF3, 0});
        s.push_back({static_cast<uint8_t>(0x80 + op), 0x35, 0});
        s.push_back({static_cast<uint8_t>(0xE0 + op), waveform, 0});
    }
    s.push_back({static_cast<uint8_t>(0xC0 + channel), connection, 0});
}

void note(std::vector<Step>& s, int channel, uint16_t fnum, uint8_t block, bool key_on) {
    s.push_back({static_cast<uint8_t>(0xA0 + channel), static_cast<uint8_t>(fnum & 0xFF), 0});
    s.push_back({static_cast<uint8_t>(0xB0 + channel),
                 static_cast<uint8_t>((key_on ? 0x20 : 0) | block << 2 | fnum >> 8), 0});
}

// Melodic notes on all nine channels, then rhythm mode with every
// instrument struck in turn and together, then the stop's clearing.
std::vector<Step> script() {
    std::vector<Step> s;
    clear_all(s);
    s.push_back({0x01, 0x20, 0}); // waveform select on
    for (int ch = 0; ch < 9; ++ch)
        patch(s, ch, static_cast<uint8_t>(ch % 4), static_cast<uint8_t>((ch % 3) << 1 | ch % 2));
    for (int ch = 0; ch < 9; ++ch) {
        note(s, ch, static_cast<uint16_t>(0x16B + 37 * ch), static_cast<uint8_t>(3 + ch % 3), true);
        s.push_back({0, 0, 700});
    }
    s.push_back({0, 0, 3000});
    for (int ch = 0; ch < 9; ch += 2) note(s, ch, 0x200, 4, false);
    s.push_back({0, 0, 2000});
    // Every note released quickly, before the mode changes under channels 7 to 9.
    for (int ch = 0; ch < 9; ++ch) {
        for (const uint8_t op : {MODULATOR[ch], static_cast<uint8_t>(MODULATOR[ch] + 3)})
            s.push_back({static_cast<uint8_t>(0x80 + op), 0x0F, 0});
        note(s, ch, 0x200, 4, false);
    }
    s.push_back({0, 0, 4000});
    // Rhythm mode: channels 7 to 9 become the five instruments.
    note(s, 6, 0x156, 2, false);
    note(s, 7, 0x1C8, 4, false);
    note(s, 8, 0x2A1, 5, false);
    const uint8_t instruments[] = {0x10, 0x08, 0x04, 0x02, 0x01, 0x1F, 0x0A, 0x15};
    for (const uint8_t bits : instruments) {
        s.push_back({0xBD, 0x20, 0});
        s.push_back({0, 0, 300});
        s.push_back({0xBD, static_cast<uint8_t>(0x20 | bits), 0});
        s.push_back({0, 0, 2500});
    }
    s.push_back({0xBD, 0x20, 0}); // every instrument released, then back to melodic
    s.push_back({0, 0, 4000});
    s.push_back({0xBD, 0x00, 0});
    s.push_back({0, 0, 500});
    clear_all(s);
    s.push_back({0, 0, 3000});
    return s;
}

std::vector<int16_t> render(std::unique_ptr<outputs::OplCore> core, const std::vector<Step>& s) {
    std::vector<int16_t> out;
    for (const Step& step : s) {
        if (step.frames == 0) {
            core->write(step.reg, step.value);
            continue;
        }
        const size_t at = out.size();
        out.resize(at + step.frames);
        core->generate(out.data() + at, step.frames);
    }
    return out;
}

// The cores that sound the voices apart (outputs::opl_core_separates_voices),
// and how far the sum of their voices' cores may stray from the whole chip,
// in 16-bit steps: not at all.
struct SumCase {
    std::string_view core;
    int bound;
};
constexpr SumCase SUMS[] = {{"kestravon", 0}, {"nuked", 0}, {"dosbox", 0}};

class VoicesApart : public ::testing::TestWithParam<SumCase> {};

TEST_P(VoicesApart, TheCoresOfTheFourteenVoicesSumToTheWholeChip) {
    const std::vector<Step> s = script();
    const std::string_view name = GetParam().core;
    // One core at a time (the ken core runs once per process).
    const std::vector<int16_t> whole = render(outputs::make_opl_core(name), s);
    std::vector<int32_t> sum(whole.size(), 0);
    size_t sounding = 0;
    for (size_t voice = 0; voice < OPL_VOICES; ++voice) {
        OplVoiceSet heard;
        heard.set(voice);
        const std::vector<int16_t> alone = render(
            std::make_unique<outputs::VoiceMaskCore>(outputs::make_opl_core(name), heard), s);
        int peak = 0;
        for (size_t i = 0; i < alone.size(); ++i) {
            sum[i] += alone[i];
            peak = std::max(peak, std::abs(int{alone[i]}));
        }
        sounding += peak > GetParam().bound + 16 ? 1 : 0;
    }
    EXPECT_GE(sounding, 12U) << "the script sounds too few voices";
    int most = 0;
    size_t at = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        ASSERT_LT(std::abs(int{whole[i]}), 32767) << "the script clips at frame " << i;
        if (std::abs(sum[i] - whole[i]) > most) {
            most = std::abs(sum[i] - whole[i]);
            at = i;
        }
    }
    RecordProperty("largest_difference", most);
    EXPECT_LE(most, GetParam().bound) << "at frame " << at << " of " << whole.size();
}

TEST_P(VoicesApart, ACoreWithEveryVoiceSilencedStaysWithinTheBound) {
    const std::vector<int16_t> none =
        render(std::make_unique<outputs::VoiceMaskCore>(outputs::make_opl_core(GetParam().core),
                                                        OplVoiceSet()),
               script());
    int most = 0;
    for (const int16_t sample : none) most = std::max(most, std::abs(int{sample}));
    EXPECT_LE(most * 13, GetParam().bound);
}

std::string core_name(const ::testing::TestParamInfo<SumCase>& info) {
    return std::string(info.param.core);
}

INSTANTIATE_TEST_SUITE_P(EveryCore, VoicesApart, ::testing::ValuesIn(SUMS), core_name);

// MAME's and Ken's cores do not: an operator silenced so still sounds in
// them (MAME's rhythm instruments, Ken's held last sample), so the program
// refuses voices apart on them.
TEST(OplVoices, OnlyTheCoresShownHereSoundTheVoicesApart) {
    for (const std::string_view core : outputs::OPL_CORE_NAMES) {
        const bool shown = std::any_of(std::begin(SUMS), std::end(SUMS),
                                       [core](const SumCase& c) { return c.core == core; });
        EXPECT_EQ(outputs::opl_core_separates_voices(core), shown) << core;
    }
}

TEST(OplVoices, NamesEachVoiceAndTheSlotsItSounds) {
    EXPECT_EQ(outputs::opl_voice_named("1"), 0U);
    EXPECT_EQ(outputs::opl_voice_named("hi-hat"), static_cast<size_t>(outputs::OplVoice::hi_hat));
    EXPECT_EQ(outputs::opl_voice_named("10"), std::nullopt);
    // Slot 13 (channel 8's modulator) is melodic voice 8, or the hi-hat in rhythm mode.
    EXPECT_EQ(outputs::opl_voice_of_slot(13, false), 7U);
    EXPECT_EQ(outputs::opl_voice_of_slot(13, true), static_cast<size_t>(outputs::OplVoice::hi_hat));
    EXPECT_EQ(outputs::opl_voice_of_slot(15, true),
              static_cast<size_t>(outputs::OplVoice::bass_drum));
    EXPECT_EQ(outputs::opl_voice_of_slot(4, true), 1U);
}

} // namespace
