#include "driver/adlib/events.h"

#include "driver/adlib/adlib.h"
#include "driver/adlib/adlib_data.h"
#include "driver/adlib/voices.h"
#include "driver/memory.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/song_reader.h"

namespace {

constexpr uint8_t STATUS_NOTE_OFF = 0x80;
constexpr uint8_t STATUS_NOTE_ON = 0x90;

// The count of voices of the current channel, 0 where it plays none.
// Choice: channels without a list (5 to 16) and counts above the length of a
// list play no voice, so nothing is read beyond the tables.
uint8_t channel_voice_count() {
    if (SEQ.MIDICHANNEL >= MIDI_CHANNELS_LISTED) return 0;
    const uint8_t count = ADL.CHANNVOICES[SEQ.MIDICHANNEL];
    return count <= VOICE_LIST_SIZE ? count : 0;
}

const uint8_t* channel_voice_list() {
    return ADL.CHANVOICES + SEQ.MIDICHANNEL * VOICE_LIST_SIZE;
}

bool rhythm_drum_channel() {
    return ADL.PERCUSSION != 0 && SEQ.MIDICHANNEL == DRUM_CHANNEL;
}

void play_note_off(uint8_t note, uint8_t velocity) {
    // Quirk: in rhythm mode a Note Off never releases a rhythm instrument.
    if (rhythm_drum_channel()) return;
    const uint8_t voice = note_off_voice(note);
    if (voice != NO_VOICE) NOTEOFF(voice, note, velocity);
}

void play_note_on(uint8_t note, uint8_t velocity) {
    uint8_t voice;
    if (rhythm_drum_channel()) {
        // Choice: notes outside the drum map strike nothing.
        const int index = note - DRUM_NOTE_FIRST;
        if (index < 0 || index >= DRUM_NOTES) return;
        voice = DRUMSOUNDS[index];
    } else {
        voice = note_on_voice();
        if (voice == NO_VOICE) return;
    }
    // Quirk: the velocity is not looked at; velocity 0 starts a note too.
    NOTEOFF(voice, note, velocity);
    NOTEON(voice, note, velocity);
}

void adlib_channel_data(uint16_t data_offset) {
    const uint8_t kind = SEQ.MIDISTATUS & 0xF0;
    if (kind != STATUS_NOTE_OFF && kind != STATUS_NOTE_ON) return; // read past, no sound
    const uint8_t note = drv::read_byte(SEQ.PLAYSEG, data_offset);
    const uint8_t velocity = drv::read_byte(SEQ.PLAYSEG, static_cast<uint16_t>(data_offset + 1));
    if (kind == STATUS_NOTE_OFF) {
        play_note_off(note, velocity);
    } else {
        play_note_on(note, velocity);
    }
}

constexpr EventBoard ADLIB_BOARD = {nullptr, adlib_channel_data};

} // namespace

uint8_t note_on_voice() {
    const uint8_t count = channel_voice_count();
    if (count == 0) return NO_VOICE;
    const uint8_t* list = channel_voice_list();
    if (count == 1) return list[0];
    uint16_t best = 0xFFFF;
    uint8_t choice = 0;
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t voice = list[i];
        if (voice >= ADLIB_VOICES) continue; // Choice: no such voice, never chosen
        const uint16_t started = ADL.VOICESTATUS[voice];
        if (started == 0) return voice;
        if (started < best) {
            best = started;
            choice = voice;
        }
    }
    return choice;
}

uint8_t note_off_voice(uint8_t note) {
    const uint8_t count = channel_voice_count();
    if (count == 0) return NO_VOICE;
    const uint8_t* list = channel_voice_list();
    if (count == 1) return list[0];
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t voice = list[i];
        if (voice < ADLIB_VOICES && ADL.VOICENOTES[voice] == note) return voice;
    }
    return list[count - 1];
}

uint16_t CONTEVENTS() {
    return song_event_step(ADLIB_BOARD);
}
