#include "driver/adlib/voices.h"

#include "driver/adlib/adlib_data.h"
#include "driver/adlib/opl_access.h"
#include "driver/adlib/pitch.h"
#include "driver/sequencer/sequencer_data.h"

namespace {

// The snare drum and hi-hat sound at channel 7's frequency, the tom-tom and
// top cymbal at channel 8's; the tom-tom tunes channel 7 this far above itself.
constexpr uint8_t BASS_DRUM_VOICE = 6; // also its chip channel
constexpr uint8_t TOM_TOM_VOICE = 8;
constexpr uint8_t SNARE_HIHAT_CHANNEL = 7;
constexpr uint8_t TOM_CYMBAL_CHANNEL = 8;
constexpr uint8_t TOM_TO_SNARE_SEMITONES = 7;

uint8_t last_voice() {
    return ADL.PERCUSSION != 0 ? ADLIB_VOICES - 1 : MELODIC_VOICES - 1;
}

bool is_rhythm_voice(uint8_t voice) {
    return ADL.PERCUSSION != 0 && voice >= FIRST_RHYTHM_VOICE;
}

// The note plus the voice's transposition (modulo 256), less 12, 0 at least.
uint8_t pitch_of(uint8_t voice, uint8_t note) {
    // Choice: voices 9 and 10 have no transposition (their pitch is never written).
    const uint8_t transpose = voice < MELODIC_VOICES ? ADL.ADTRANSPOSES[voice] : 0;
    const int pitch = static_cast<uint8_t>(note + transpose) - 12;
    return static_cast<uint8_t>(pitch < 0 ? 0 : pitch);
}

} // namespace

void NOTEON(uint8_t voice, uint8_t note, uint8_t velocity) {
    if (voice > last_voice()) return;
    ADL.VOICEVOLUMES[voice] = velocity;
    ADL.VOICENOTES[voice] = note;
    const uint8_t pitch = pitch_of(voice, note);
    ADL.VOICESTATUS[voice] = SEQ.PLAYPTR;
    if (!is_rhythm_voice(voice)) {
        WRITEADLIBFREQ(voice, pitch, BEND_CENTRE, 1);
        return;
    }
    if (voice == BASS_DRUM_VOICE) WRITEADLIBFREQ(BASS_DRUM_VOICE, pitch, BEND_CENTRE, 0);
    if (voice == TOM_TOM_VOICE) {
        WRITEADLIBFREQ(SNARE_HIHAT_CHANNEL, static_cast<uint8_t>(pitch + TOM_TO_SNARE_SEMITONES),
                       BEND_CENTRE, 0);
        WRITEADLIBFREQ(TOM_CYMBAL_CHANNEL, pitch, BEND_CENTRE, 0);
    }
    ADL.PERCBITS |= PERCKEYONS[voice - FIRST_RHYTHM_VOICE];
    WRITEAMVIBPERC();
}

void NOTEOFF(uint8_t voice, uint8_t note, uint8_t velocity) {
    if (voice > last_voice()) return;
    ADL.VOICEVOLUMES[voice] = velocity;
    ADL.VOICENOTES[voice] = note;
    ADL.VOICESTATUS[voice] = 0;
    const uint8_t pitch = pitch_of(voice, note);
    if (!is_rhythm_voice(voice)) {
        WRITEADLIBFREQ(voice, pitch, BEND_CENTRE, 0);
        return;
    }
    ADL.PERCBITS = static_cast<uint8_t>(ADL.PERCBITS & ~PERCKEYONS[voice - FIRST_RHYTHM_VOICE]);
    WRITEAMVIBPERC();
}

void ALLNOTESOFF() {
    // Choice: each voice is keyed off at the note it holds, with velocity 0,
    // so the key-off keeps the frequency that was sounding.
    const uint8_t last = last_voice();
    for (uint8_t voice = 0; voice <= last; ++voice) NOTEOFF(voice, ADL.VOICENOTES[voice], 0);
}
