// The Roland's stream as a General MIDI receiver gets it under the mt32 map.
#include "outputs/midi/mt32_as_gm.h"

#include "outputs/midi/midi_receiver.h"
#include "outputs/midi/mt32_map.h"
#include "tests/support/midi_feed.h"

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
    void on_midi_message(const outputs::MidiMessage& m) override {
        got.push_back({m.clock, {m.bytes.begin(), m.bytes.end()}});
    }
};

// The parts' set-up as a General MIDI receiver gets it, on MIDI channels 2..9
// (one line a part): the part's power-on instrument as a GM program, then
// Pitch Bend Sensitivity (RPN 101/100 = 0/0) of 12 semitones through Data
// Entry 6 and 38, then the null RPN (127/127).
// clang-format off
const std::vector<Bytes> PART_SETUP = {
    {0xC1, 36}, {0xB1, 101, 0}, {0xB1, 100, 0}, {0xB1, 6, 12}, {0xB1, 38, 0}, {0xB1, 101, 127}, {0xB1, 100, 127},
    {0xC2, 48}, {0xB2, 101, 0}, {0xB2, 100, 0}, {0xB2, 6, 12}, {0xB2, 38, 0}, {0xB2, 101, 127}, {0xB2, 100, 127},
    {0xC3, 61}, {0xB3, 101, 0}, {0xB3, 100, 0}, {0xB3, 6, 12}, {0xB3, 38, 0}, {0xB3, 101, 127}, {0xB3, 100, 127},
    {0xC4, 64}, {0xB4, 101, 0}, {0xB4, 100, 0}, {0xB4, 6, 12}, {0xB4, 38, 0}, {0xB4, 101, 127}, {0xB4, 100, 127},
    {0xC5, 96}, {0xB5, 101, 0}, {0xB5, 100, 0}, {0xB5, 6, 12}, {0xB5, 38, 0}, {0xB5, 101, 127}, {0xB5, 100, 127},
    {0xC6, 4}, {0xB6, 101, 0}, {0xB6, 100, 0}, {0xB6, 6, 12}, {0xB6, 38, 0}, {0xB6, 101, 127}, {0xB6, 100, 127},
    {0xC7, 76}, {0xB7, 101, 0}, {0xB7, 100, 0}, {0xB7, 6, 12}, {0xB7, 38, 0}, {0xB7, 101, 127}, {0xB7, 100, 127},
    {0xC8, 55}, {0xB8, 101, 0}, {0xB8, 100, 0}, {0xB8, 6, 12}, {0xB8, 38, 0}, {0xB8, 101, 127}, {0xB8, 100, 127},
};
// clang-format on

std::vector<Got> setup_at(pc::Clock clock) {
    std::vector<Got> out;
    for (const Bytes& m : PART_SETUP) out.push_back({clock, m});
    return out;
}

TEST(Mt32AsGm, ProgramsAreMappedSilentChannelsDroppedAndThePartsSetUpFirst) {
    Recorder rec;
    outputs::Mt32AsGm map(rec);
    rig::MidiFeed stream(map);
    const auto feed = [&](pc::Clock clock, const Bytes& bytes) { stream.bytes(clock, bytes); };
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
    stream.end();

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
