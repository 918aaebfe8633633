#include "driver/adlib/adlib.h"
#include "driver/adlib/adlib_data.h"
#include "driver/adlib/events.h"
#include "driver/memory.h"
#include "driver/pcdriv.h"
#include "opl_recorder.h"
#include "driver/sequencer/sequencer_data.h"

#include <algorithm>
#include <initializer_list>

namespace adlib_test {
namespace {

constexpr uint16_t EVENT_AT = 0x0100;

class Events : public AdlibTest {
protected:
    Events() {
        SEQ.PLAYSEG = drv::SONG_SEG;
        SEQ.STARTPTR = 22;
        SEQ.PLAYLENGTH = 0xFFFF;
    }
    // One event at EVENT_AT, followed by a delta time of 0x60; CONTEVENTS
    // handles it and must return that delta time.
    void play(std::initializer_list<uint8_t> event) {
        uint16_t at = EVENT_AT;
        for (uint8_t b : event) PCDRIV.MIDIPLAYBUFFER1[at++] = b;
        PCDRIV.MIDIPLAYBUFFER1[at++] = 0x60;
        SEQ.PLAYPTR = EVENT_AT;
        EXPECT_EQ(CONTEVENTS(), 0x60);
        EXPECT_EQ(SEQ.PLAYPTR, at) << "the next event follows the data bytes and the delta time";
    }
    void channel_list(uint8_t channel_index, uint8_t count, std::initializer_list<uint8_t> list) {
        ADL.CHANNVOICES[channel_index] = count;
        std::copy(list.begin(), list.end(), ADL.CHANVOICES + channel_index * VOICE_LIST_SIZE);
    }
};

// Note 69, transposition 0: pitch 57 on chip channel v.
Writes key_off(int v) {
    return {{static_cast<uint8_t>(0xA0 + v), 0x44}, {static_cast<uint8_t>(0xB0 + v), 0x12}};
}
Writes key_on(int v) {
    return {{static_cast<uint8_t>(0xA0 + v), 0x44}, {static_cast<uint8_t>(0xB0 + v), 0x32}};
}
Writes restruck(int v) {
    return concat({key_off(v), key_on(v)});
}

struct AllocationCase {
    const char* what;
    uint8_t count;
    std::initializer_list<uint8_t> list;
    std::array<uint16_t, 3> status; // VOICESTATUS of voices 0 to 2
    int voice;                      // -1: no sound
};

TEST_F(Events, NoteOnTakesAFreeVoiceElseTheEarliestStarted) {
    const AllocationCase cases[] = {
        {"all free: the first", 2, {0, 1}, {0, 0, 0}, 0},
        {"the first free in list order", 3, {0, 1, 2}, {0x300, 0, 0}, 1},
        {"all busy: the smallest position", 2, {0, 1}, {0x300, 0x200, 0}, 1},
        {"equal positions: the first in the list", 2, {0, 1}, {0x200, 0x200, 0}, 0},
        {"list order, not voice order", 2, {1, 0}, {0x200, 0x200, 0}, 1},
        {"count 1: the listed voice even when busy", 1, {2, 0}, {0, 0, 0x150}, 2},
        {"count 0: no sound", 0, {0, 1}, {0, 0, 0}, -1},
        {"count above a list's length: no sound", 9, {0, 1}, {0, 0, 0}, -1},
    };
    for (const AllocationCase& c : cases) {
        reset_driver_data();
        SEQ.PLAYSEG = drv::SONG_SEG;
        SEQ.STARTPTR = 22;
        SEQ.PLAYLENGTH = 0xFFFF;
        channel_list(1, c.count, c.list);
        std::copy(c.status.begin(), c.status.end(), ADL.VOICESTATUS);
        opl_.take();
        play({0x91, 69, 100}); // Note On, MIDI channel 2
        EXPECT_EQ(opl_.take(), c.voice < 0 ? Writes{} : restruck(c.voice)) << c.what;
        if (c.voice >= 0) {
            EXPECT_EQ(ADL.VOICESTATUS[c.voice], EVENT_AT) << c.what;
        }
    }
}

struct ReleaseCase {
    const char* what;
    uint8_t count;
    std::initializer_list<uint8_t> list;
    std::array<uint8_t, 3> notes;   // VOICENOTES of voices 0 to 2
    std::array<uint16_t, 3> status; // VOICESTATUS of voices 0 to 2
    int voice;
};

TEST_F(Events, NoteOffReleasesTheFirstListedVoiceHoldingTheNoteElseTheLast) {
    const ReleaseCase cases[] = {
        {"the voice holding the note", 3, {0, 1, 2}, {60, 69, 64}, {0x200, 0x210, 0x220}, 1},
        {"none holds it: the last examined", 3, {0, 1, 2}, {60, 62, 64}, {0x200, 0x210, 0x220}, 2},
        {"a free voice that last held it comes first", 2, {0, 1}, {69, 69, 0}, {0, 0x210, 0}, 0},
        {"count 1: whatever the voice plays", 1, {1, 0}, {0, 60, 0}, {0, 0x210, 0}, 1},
        {"count 0: no sound", 0, {0, 1}, {69, 69, 0}, {0x200, 0x210, 0}, -1},
    };
    for (const ReleaseCase& c : cases) {
        reset_driver_data();
        SEQ.PLAYSEG = drv::SONG_SEG;
        SEQ.STARTPTR = 22;
        SEQ.PLAYLENGTH = 0xFFFF;
        channel_list(1, c.count, c.list);
        std::copy(c.notes.begin(), c.notes.end(), ADL.VOICENOTES);
        std::copy(c.status.begin(), c.status.end(), ADL.VOICESTATUS);
        opl_.take();
        play({0x81, 69, 64}); // Note Off, MIDI channel 2
        EXPECT_EQ(opl_.take(), c.voice < 0 ? Writes{} : key_off(c.voice)) << c.what;
        if (c.voice >= 0) {
            EXPECT_EQ(ADL.VOICESTATUS[c.voice], 0) << c.what;
        }
    }
}

TEST_F(Events, NoteOnWithVelocityZeroStartsANote) {
    channel_list(1, 2, {0, 1});
    play({0x91, 69, 0});
    EXPECT_EQ(opl_.take(), restruck(0));
    EXPECT_EQ(ADL.VOICESTATUS[0], EVENT_AT);
}

TEST_F(Events, RunningStatusPlaysTheDataBytesWithTheLastStatus) {
    channel_list(1, 2, {0, 1});
    SEQ.MIDISTATUS = 0x91;
    play({69, 100});
    EXPECT_EQ(opl_.take(), restruck(0));
}

TEST_F(Events, AVoiceListedForTwoChannelsIsShared) {
    channel_list(1, 1, {0}); // as song 0: channels 2 and 3 both on voice 0
    channel_list(2, 1, {0});
    play({0x91, 60, 100});
    play({0x92, 69, 100}); // channel 3 cuts channel 2's note
    EXPECT_EQ(ADL.VOICENOTES[0], 69);
    opl_.take();
    play({0x81, 60, 0}); // channel 2's Note Off ends channel 3's note
    EXPECT_EQ(opl_.take(), (Writes{{0xA0, 0xB2}, {0xB0, 0x0E}})) << "keyed off at note 60";
    EXPECT_EQ(ADL.VOICESTATUS[0], 0);
}

TEST_F(Events, OtherChannelMessagesAreReadPastWithoutSound) {
    channel_list(1, 2, {0, 1});
    const std::initializer_list<uint8_t> messages[] = {
        {0xA1, 69, 40}, // polyphonic key pressure
        {0xB1, 7, 100}, // control change
        {0xC1, 5},      // program change
        {0xD1, 30},     // channel pressure
        {0xE1, 0, 0x40} // pitch bend
    };
    for (const auto& m : messages) {
        play(m);
        EXPECT_TRUE(opl_.take().empty()) << "status " << int{*m.begin()};
    }
}

TEST_F(Events, ChannelsBeyondTheTablesMakeNoSound) {
    // Channels 5 to 8 have a count but no list; 9 to 16 have neither.
    for (uint8_t k = 0; k < 8; ++k) ADL.CHANNVOICES[k] = 1;
    for (uint8_t channel = 4; channel < 16; ++channel) {
        play({static_cast<uint8_t>(0x90 | channel), 69, 100});
        play({static_cast<uint8_t>(0x80 | channel), 69, 100});
        EXPECT_TRUE(opl_.take().empty()) << "MIDI channel " << channel + 1;
    }
}

struct DrumCase {
    uint8_t note;
    Writes writes;
};

TEST_F(Events, RhythmModeStrikesTheDrumMapsVoicesOnChannelTen) {
    ADL.PERCUSSION = 1;
    const DrumCase cases[] = {
        {36, {{0xBD, 0x20}, {0xA6, 0xB2}, {0xB6, 0x06}, {0xBD, 0x30}}}, // bass drum, pitch 24
        {38, {{0xBD, 0x20}, {0xBD, 0x28}}},                             // snare drum
        {42, {{0xBD, 0x20}, {0xBD, 0x21}}},                             // hi-hat
        {49, {{0xBD, 0x20}, {0xBD, 0x22}}},                             // top cymbal
        {52, {{0xA0, 0x65}, {0xB0, 0x0B}, {0xA0, 0x65}, {0xB0, 0x2B}}}, // melodic voice 0, pitch 40
        {34, {}},                                                       // outside the map
        {57, {}},
    };
    for (const DrumCase& c : cases) {
        ADL.PERCBITS = 0;
        play({0x99, c.note, 100});
        EXPECT_EQ(opl_.take(), c.writes) << "note " << int{c.note};
    }
}

TEST_F(Events, RhythmModeIgnoresNoteOffsOnChannelTen) {
    ADL.PERCUSSION = 1;
    play({0x99, 38, 100});
    opl_.take();
    play({0x89, 38, 0});
    EXPECT_TRUE(opl_.take().empty());
    EXPECT_EQ(ADL.PERCBITS, 0x08) << "the snare drum stays keyed";
}

TEST_F(Events, AfterTheRestartANoteOnTakesTheVoiceOfTheNewerNoteFirst) {
    // A note's age is its position: a note started after the restart has a
    // smaller position than one still sounding from the pass before.
    channel_list(1, 2, {0, 1});
    const uint8_t track[] = {0x00, 0x91, 60, 100, 0x00, 0x91, 62, 100, 0x00, 0xFF, 0x2F, 0x00};
    std::copy(std::begin(track), std::end(track), PCDRIV.MIDIPLAYBUFFER1 + 22);
    SEQ.PLAYPTR = 23;

    CONTEVENTS(); // note 60 at position 23 on voice 0
    CONTEVENTS(); // note 62 at position 27 on voice 1
    CONTEVENTS(); // End of Track: back to the first event
    EXPECT_EQ(SEQ.PLAYPTR, 23);
    CONTEVENTS(); // note 60 again: both busy, voice 0 (23) before voice 1 (27)
    EXPECT_EQ(ADL.VOICESTATUS[0], 23);
    opl_.take();
    CONTEVENTS(); // note 62: voice 0 (23) is "older" than voice 1 (27, from the first pass)
    EXPECT_EQ(opl_.take(), (Writes{{0xA0, 0x06}, {0xB0, 0x0F}, {0xA0, 0x06}, {0xB0, 0x2F}}));
    EXPECT_EQ(ADL.VOICESTATUS[0], 27);
    EXPECT_EQ(ADL.VOICESTATUS[1], 27);
    EXPECT_EQ(ADL.VOICENOTES[1], 62) << "the first pass's note sounds on";
}

} // namespace
} // namespace adlib_test
