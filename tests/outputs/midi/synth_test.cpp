// Which messages of the stream reach a synthesiser, under each map.
#include "outputs/midi/synth.h"

#include "outputs/midi/mt32_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using outputs::MidiKind;
using outputs::SynthMap;
using Bytes = std::vector<uint8_t>;

// Runs a table of messages through heard_by_synth under both maps and compares the bytes that come
// out, or their absence. The helper lends each call a fresh three-byte array and copies the result
// into a vector before returning, so no comparison depends on that local array. An empty optional
// means dropped, which differs from an empty vector.
std::optional<Bytes> heard(SynthMap map, MidiKind kind, const Bytes& bytes) {
    std::array<uint8_t, 3> mapped{};
    const auto got = outputs::heard_by_synth(map, kind, bytes, mapped);
    if (!got) return std::nullopt;
    return Bytes(got->begin(), got->end());
}

TEST(HeardBySynth, EachKindUnderEachMap) {
    // At 11 and 6 bytes, both sysex messages exceed the three-byte array, yet are expected back
    // whole wherever they are heard.
    const Bytes mt32_sysex = {0xF0, 0x41, 0x10, 0x16, 0x12, 0x10, 0x00, 0x16, 0x05, 0x55, 0xF7};
    const Bytes gm_on = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    const uint8_t gm_program = outputs::mt32::gm_program(20);
    // If program 20 mapped to itself, the program change row would expect the same bytes under
    // both maps and could not show that mapping took place.
    ASSERT_NE(gm_program, 20) << "the map changes this program";
    struct Case {
        const char* what;
        MidiKind kind;
        Bytes bytes;
        std::optional<Bytes> mt32; // under SynthMap::mt32; nothing: dropped
        std::optional<Bytes> gm;   // under SynthMap::gm
    };
    // The status byte's low nibble is the channel minus one: 0x90 is channel 1, 0x91 channel 2.
    // Bank select uses 0xB1, so its drop under mt32 cannot be put down to channel 1.
    const Case cases[] = {
        {"song position", MidiKind::system_common, {0xF2, 0x10, 0x00}, std::nullopt, std::nullopt},
        {"timing clock", MidiKind::real_time, {0xF8}, std::nullopt, std::nullopt},
        {"system reset", MidiKind::real_time, {0xFF}, Bytes{0xFF}, Bytes{0xFF}},
        {"note on a part",
         MidiKind::channel,
         {0x91, 60, 100},
         Bytes{0x91, 60, 100},
         Bytes{0x91, 60, 100}},
        {"note on channel 1",
         MidiKind::channel,
         {0x90, 60, 100},
         std::nullopt,
         Bytes{0x90, 60, 100}},
        {"program change", MidiKind::channel, {0xC1, 20}, Bytes{0xC1, gm_program}, Bytes{0xC1, 20}},
        {"bank select", MidiKind::channel, {0xB1, 0, 5}, std::nullopt, Bytes{0xB1, 0, 5}},
        {"the LAPC-I's own", MidiKind::sysex, mt32_sysex, std::nullopt, mt32_sysex},
        {"General MIDI on", MidiKind::sysex, gm_on, gm_on, gm_on},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(heard(SynthMap::mt32, c.kind, c.bytes), c.mt32) << c.what;
        EXPECT_EQ(heard(SynthMap::gm, c.kind, c.bytes), c.gm) << c.what;
    }
}

} // namespace
