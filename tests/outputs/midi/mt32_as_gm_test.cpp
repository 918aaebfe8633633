// The Roland's stream as a General MIDI receiver gets it under the mt32 map.
#include "outputs/midi/mt32_as_gm.h"

#include "outputs/midi/midi_receiver.h"
#include "outputs/midi/mt32_map.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Got {
    pc::Clock clock;
    Bytes bytes;
    bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
    *os << g.clock << ":";
    for (uint8_t b : g.bytes) *os << " " << std::hex << int(b) << std::dec;
}

// The whole messages the map sends.
struct Recorder : outputs::MidiMessageHandler {
    std::vector<Got> got;
    void on_midi_message(pc::Clock clock, outputs::MidiKind,
                         std::span<const uint8_t> bytes) override {
        got.push_back({clock, {bytes.begin(), bytes.end()}});
    }
};

std::vector<Got> setup_at(pc::Clock clock) {
    std::vector<Got> out;
    for (const auto& m : outputs::mt32::gm_part_setup())
        out.push_back({clock, Bytes(m.begin(), m.begin() + ((m[0] & 0xF0) == 0xC0 ? 2 : 3))});
    return out;
}

TEST(Mt32AsGm, ProgramsAreMappedSilentChannelsDroppedAndThePartsSetUpFirst) {
    Recorder rec;
    outputs::Mt32AsGm map(rec);
    const auto feed = [&](pc::Clock clock, const Bytes& bytes) {
        for (uint8_t b : bytes) map.on_midi_byte(clock, b);
    };
    feed(5, {0x90, 60, 100});                       // channel 1: nothing listens
    feed(10, {0xC1, 0x00});                         // part 1 (channel 2): MT-32 AcouPiano1
    feed(20, {0x91, 60, 100, 62, 100});             // running status: both with their status
    feed(30, {0xF0, 0x41, 0x10, 0x16, 0x12, 0xF7}); // to the MT-32 family: left out
    feed(40, {0x99, 44, 90});                       // rhythm key 44 is GM's 46
    feed(50, {0x99, 52, 90});                       // rhythm key 52 has no sound: left out
    feed(60, {0xC9, 5});                            // the rhythm part's program: left out
    feed(70, {0xBA, 7, 100});                       // channel 11: nothing listens
    feed(80, {0xB1, 0, 1});                         // Bank Select: left out
    feed(90, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}); // General MIDI System On: set up again
    feed(100, {0xC2, 48});                          // part 2: Str Sect 1
    map.finish();

    std::vector<Got> want = setup_at(10);
    want.push_back({10, {0xC1, outputs::mt32::gm_program(0)}});
    want.push_back({20, {0x91, 60, 100}});
    want.push_back({20, {0x91, 62, 100}});
    want.push_back({40, {0x99, 46, 90}});
    want.push_back({90, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}});
    for (const Got& g : setup_at(90)) want.push_back(g);
    want.push_back({100, {0xC2, outputs::mt32::gm_program(48)}});
    EXPECT_EQ(rec.got, want);
    // The set-up: each part's power-on instrument, then a bend range of 12.
    const auto setup = outputs::mt32::gm_part_setup();
    EXPECT_EQ(setup[0][0], 0xC1);
    EXPECT_EQ(setup[0][1], outputs::mt32::gm_program(outputs::mt32::power_on_program(1)));
    EXPECT_EQ(setup[3][0], 0xB1);
    EXPECT_EQ(setup[3][1], 6);
    EXPECT_EQ(setup[3][2], 12);
}

} // namespace
