#include "outputs/midi/mt32_map.h"

#include "outputs/midi/midi_bytes.h"

#include <array>

namespace outputs::mt32 {

namespace {

// The MT-32's 128 preset instruments (the owner's manual's preset timbre list,
// numbered 1..128 there) and the General MIDI program (numbered 1..128 in the
// General MIDI list; stored 0..127) nearest each in sound.
constexpr std::array<uint8_t, 128> GM_PROGRAM = {
    0,   // 1 AcouPiano1 -> GM 1 Acoustic Grand Piano
    1,   // 2 AcouPiano2 -> GM 2 Bright Acoustic Piano
    0,   // 3 AcouPiano3 -> GM 1 Acoustic Grand Piano
    4,   // 4 ElecPiano1 -> GM 5 Electric Piano 1
    4,   // 5 ElecPiano2 -> GM 5 Electric Piano 1
    5,   // 6 ElecPiano3 -> GM 6 Electric Piano 2
    5,   // 7 ElecPiano4 -> GM 6 Electric Piano 2
    3,   // 8 Honkytonk -> GM 4 Honky-tonk Piano
    16,  // 9 Elec Org 1 -> GM 17 Drawbar Organ
    17,  // 10 Elec Org 2 -> GM 18 Percussive Organ
    18,  // 11 Elec Org 3 -> GM 19 Rock Organ
    16,  // 12 Elec Org 4 -> GM 17 Drawbar Organ
    19,  // 13 Pipe Org 1 -> GM 20 Church Organ
    19,  // 14 Pipe Org 2 -> GM 20 Church Organ
    20,  // 15 Pipe Org 3 -> GM 21 Reed Organ
    21,  // 16 Accordion -> GM 22 Accordion
    6,   // 17 Harpsi 1 -> GM 7 Harpsichord
    6,   // 18 Harpsi 2 -> GM 7 Harpsichord
    6,   // 19 Harpsi 3 -> GM 7 Harpsichord
    7,   // 20 Clavi 1 -> GM 8 Clavi
    7,   // 21 Clavi 2 -> GM 8 Clavi
    7,   // 22 Clavi 3 -> GM 8 Clavi
    8,   // 23 Celesta 1 -> GM 9 Celesta
    8,   // 24 Celesta 2 -> GM 9 Celesta
    62,  // 25 Syn Brass 1 -> GM 63 SynthBrass 1
    62,  // 26 Syn Brass 2 -> GM 63 SynthBrass 1
    63,  // 27 Syn Brass 3 -> GM 64 SynthBrass 2
    63,  // 28 Syn Brass 4 -> GM 64 SynthBrass 2
    38,  // 29 Syn Bass 1 -> GM 39 Synth Bass 1
    38,  // 30 Syn Bass 2 -> GM 39 Synth Bass 1
    39,  // 31 Syn Bass 3 -> GM 40 Synth Bass 2
    39,  // 32 Syn Bass 4 -> GM 40 Synth Bass 2
    88,  // 33 Fantasy -> GM 89 Pad 1 (new age)
    95,  // 34 Harmo Pan -> GM 96 Pad 8 (sweep)
    52,  // 35 Chorale -> GM 53 Choir Aahs
    98,  // 36 Glasses -> GM 99 FX 3 (crystal)
    97,  // 37 Soundtrack -> GM 98 FX 2 (soundtrack)
    99,  // 38 Atmosphere -> GM 100 FX 4 (atmosphere)
    14,  // 39 Warm Bell -> GM 15 Tubular Bells
    54,  // 40 Funny Vox -> GM 55 Synth Voice
    102, // 41 Echo Bell -> GM 103 FX 7 (echoes)
    96,  // 42 Ice Rain -> GM 97 FX 1 (rain)
    68,  // 43 Oboe 2001 -> GM 69 Oboe
    75,  // 44 Echo Pan -> GM 76 Pan Flute
    81,  // 45 Doctor Solo -> GM 82 Lead 2 (sawtooth)
    100, // 46 Schooldaze -> GM 101 FX 5 (brightness)
    53,  // 47 Bellsinger -> GM 54 Voice Oohs
    80,  // 48 Square Wave -> GM 81 Lead 1 (square)
    48,  // 49 Str Sect 1 -> GM 49 String Ensemble 1
    48,  // 50 Str Sect 2 -> GM 49 String Ensemble 1
    49,  // 51 Str Sect 3 -> GM 50 String Ensemble 2
    45,  // 52 Pizzicato -> GM 46 Pizzicato Strings
    40,  // 53 Violin 1 -> GM 41 Violin
    40,  // 54 Violin 2 -> GM 41 Violin
    42,  // 55 Cello 1 -> GM 43 Cello
    42,  // 56 Cello 2 -> GM 43 Cello
    43,  // 57 Contrabass -> GM 44 Contrabass
    46,  // 58 Harp 1 -> GM 47 Orchestral Harp
    46,  // 59 Harp 2 -> GM 47 Orchestral Harp
    24,  // 60 Guitar 1 -> GM 25 Acoustic Guitar (nylon)
    25,  // 61 Guitar 2 -> GM 26 Acoustic Guitar (steel)
    26,  // 62 Elec Gtr 1 -> GM 27 Electric Guitar (jazz)
    27,  // 63 Elec Gtr 2 -> GM 28 Electric Guitar (clean)
    104, // 64 Sitar -> GM 105 Sitar
    32,  // 65 Acou Bass 1 -> GM 33 Acoustic Bass
    32,  // 66 Acou Bass 2 -> GM 33 Acoustic Bass
    33,  // 67 Elec Bass 1 -> GM 34 Electric Bass (finger)
    34,  // 68 Elec Bass 2 -> GM 35 Electric Bass (pick)
    36,  // 69 Slap Bass 1 -> GM 37 Slap Bass 1
    37,  // 70 Slap Bass 2 -> GM 38 Slap Bass 2
    35,  // 71 Fretless 1 -> GM 36 Fretless Bass
    35,  // 72 Fretless 2 -> GM 36 Fretless Bass
    73,  // 73 Flute 1 -> GM 74 Flute
    73,  // 74 Flute 2 -> GM 74 Flute
    72,  // 75 Piccolo 1 -> GM 73 Piccolo
    72,  // 76 Piccolo 2 -> GM 73 Piccolo
    74,  // 77 Recorder -> GM 75 Recorder
    75,  // 78 Pan Pipes -> GM 76 Pan Flute
    64,  // 79 Sax 1 -> GM 65 Soprano Sax
    65,  // 80 Sax 2 -> GM 66 Alto Sax
    66,  // 81 Sax 3 -> GM 67 Tenor Sax
    67,  // 82 Sax 4 -> GM 68 Baritone Sax
    71,  // 83 Clarinet 1 -> GM 72 Clarinet
    71,  // 84 Clarinet 2 -> GM 72 Clarinet
    68,  // 85 Oboe -> GM 69 Oboe
    69,  // 86 Engl Horn -> GM 70 English Horn
    70,  // 87 Bassoon -> GM 71 Bassoon
    22,  // 88 Harmonica -> GM 23 Harmonica
    56,  // 89 Trumpet 1 -> GM 57 Trumpet
    56,  // 90 Trumpet 2 -> GM 57 Trumpet
    57,  // 91 Trombone 1 -> GM 58 Trombone
    57,  // 92 Trombone 2 -> GM 58 Trombone
    60,  // 93 Fr Horn 1 -> GM 61 French Horn
    60,  // 94 Fr Horn 2 -> GM 61 French Horn
    58,  // 95 Tuba -> GM 59 Tuba
    61,  // 96 Brs Sect 1 -> GM 62 Brass Section
    61,  // 97 Brs Sect 2 -> GM 62 Brass Section
    11,  // 98 Vibe 1 -> GM 12 Vibraphone
    11,  // 99 Vibe 2 -> GM 12 Vibraphone
    12,  // 100 Syn Mallet -> GM 13 Marimba
    112, // 101 Windbell -> GM 113 Tinkle Bell
    9,   // 102 Glock -> GM 10 Glockenspiel
    14,  // 103 Tube Bell -> GM 15 Tubular Bells
    13,  // 104 Xylophone -> GM 14 Xylophone
    12,  // 105 Marimba -> GM 13 Marimba
    107, // 106 Koto -> GM 108 Koto
    20,  // 107 Sho -> GM 21 Reed Organ (a mouth organ's held reeds)
    77,  // 108 Shakuhachi -> GM 78 Shakuhachi
    78,  // 109 Whistle 1 -> GM 79 Whistle
    78,  // 110 Whistle 2 -> GM 79 Whistle
    76,  // 111 Bottleblow -> GM 77 Blown Bottle
    75,  // 112 Breathpipe -> GM 76 Pan Flute
    47,  // 113 Timpani -> GM 48 Timpani
    117, // 114 Melodic Tom -> GM 118 Melodic Tom
    118, // 115 Deep Snare -> GM 119 Synth Drum
    118, // 116 Elec Perc 1 -> GM 119 Synth Drum
    118, // 117 Elec Perc 2 -> GM 119 Synth Drum
    116, // 118 Taiko -> GM 117 Taiko Drum
    115, // 119 Taiko Rim -> GM 116 Woodblock
    119, // 120 Cymbal -> GM 120 Reverse Cymbal (the list's only cymbal)
    115, // 121 Castanets -> GM 116 Woodblock
    112, // 122 Triangle -> GM 113 Tinkle Bell
    55,  // 123 Orche Hit -> GM 56 Orchestra Hit
    124, // 124 Telephone -> GM 125 Telephone Ring
    123, // 125 Bird Tweet -> GM 124 Bird Tweet
    87,  // 126 One Note Jam -> GM 88 Lead 8 (bass + lead)
    98,  // 127 Water Bell -> GM 99 FX 3 (crystal)
    108, // 128 Jungle Tune -> GM 109 Kalimba
};

// The patches of parts 1 to 8 (MIDI channels 2 to 9) at power-on, as the
// LAPC-I's manual lists them, as MT-32 programs (0..127).
constexpr std::array<uint8_t, 8> POWER_ON_PROGRAM = {
    68,  // part 1: 69 Slap Bass 1
    48,  // part 2: 49 Str Sect 1
    95,  // part 3: 96 Brs Sect 1
    78,  // part 4: 79 Sax 1
    41,  // part 5: 42 Ice Rain
    3,   // part 6: 4 ElecPiano1
    110, // part 7: 111 Bottleblow
    122, // part 8: 123 Orche Hit
};

constexpr uint8_t NONE = 0xFF;
constexpr uint8_t FIRST_RHYTHM_KEY = 35;

// The rhythm part's keys 35 to 75 (the MT-32's rhythm setup at power-on)
// and the General MIDI kit's key for each. The General MIDI kit grew out of
// this one, so most keys keep their number. Keys outside the table have no
// General MIDI counterpart (the LAPC-I's sound effects, or no sound at all).
constexpr std::array<uint8_t, 41> GM_RHYTHM_KEY = {
    35,   // 35 Acou BD -> GM 35 Acoustic Bass Drum
    36,   // 36 Acou BD -> GM 36 Bass Drum 1
    37,   // 37 Rim Shot -> GM 37 Side Stick
    38,   // 38 Acou SD -> GM 38 Acoustic Snare
    39,   // 39 Hand Clap -> GM 39 Hand Clap
    40,   // 40 Elec SD -> GM 40 Electric Snare
    41,   // 41 Acou Low Tom -> GM 41 Low Floor Tom
    42,   // 42 Closed HiHat -> GM 42 Closed Hi-Hat
    43,   // 43 Acou Low Tom -> GM 43 High Floor Tom
    46,   // 44 Open HiHat 2 -> GM 46 Open Hi-Hat (GM's 44 is a pedal hi-hat)
    45,   // 45 Acou Mid Tom -> GM 45 Low Tom
    46,   // 46 Open HiHat 1 -> GM 46 Open Hi-Hat
    47,   // 47 Acou Mid Tom -> GM 47 Low-Mid Tom
    48,   // 48 Acou Hi Tom -> GM 48 Hi-Mid Tom
    49,   // 49 Crash Cymbal -> GM 49 Crash Cymbal 1
    50,   // 50 Acou Hi Tom -> GM 50 High Tom
    51,   // 51 Ride Cymbal -> GM 51 Ride Cymbal 1
    NONE, // 52 no sound (GM: Chinese Cymbal)
    NONE, // 53 no sound (GM: Ride Bell)
    54,   // 54 Tambourine -> GM 54 Tambourine
    NONE, // 55 no sound (GM: Splash Cymbal)
    56,   // 56 Cowbell -> GM 56 Cowbell
    NONE, // 57 no sound (GM: Crash Cymbal 2)
    NONE, // 58 no sound (GM: Vibraslap)
    NONE, // 59 no sound (GM: Ride Cymbal 2)
    60,   // 60 High Bongo -> GM 60 Hi Bongo
    61,   // 61 Low Bongo -> GM 61 Low Bongo
    62,   // 62 Mt High Conga -> GM 62 Mute Hi Conga
    63,   // 63 High Conga -> GM 63 Open Hi Conga
    64,   // 64 Low Conga -> GM 64 Low Conga
    65,   // 65 High Timbale -> GM 65 High Timbale
    66,   // 66 Low Timbale -> GM 66 Low Timbale
    67,   // 67 High Agogo -> GM 67 High Agogo
    68,   // 68 Low Agogo -> GM 68 Low Agogo
    69,   // 69 Cabasa -> GM 69 Cabasa
    70,   // 70 Maracas -> GM 70 Maracas
    71,   // 71 Smba Whis S -> GM 71 Short Whistle
    72,   // 72 Smba Whis L -> GM 72 Long Whistle
    58,   // 73 Quijada -> GM 58 Vibraslap (the quijada's modern form)
    NONE, // 74 no sound (GM: Long Guiro)
    75,   // 75 Claves -> GM 75 Claves
};

constexpr uint8_t ROLAND = 0x41;
constexpr uint8_t MT32_MODEL = 0x16;

// Controllers of the bend range's RPN (not among the statuses and
// controllers of outputs/midi/midi_bytes.h, which the driver's stream uses).
constexpr uint8_t DATA_ENTRY = 6;
constexpr uint8_t DATA_ENTRY_LSB = 38;
constexpr uint8_t RPN_LSB = 100;
constexpr uint8_t RPN_MSB = 101;
constexpr uint8_t RPN_NULL = 127;
// Universal non-real-time messages, General MIDI sub-ID: F0 7E dd 09 nn F7.
constexpr uint8_t UNIVERSAL_NON_REAL_TIME = 0x7E;
constexpr uint8_t GENERAL_MIDI = 0x09;
constexpr uint8_t GM_SYSTEM_ON = 0x01;
constexpr uint8_t GM2_SYSTEM_ON = 0x03;

} // namespace

uint8_t gm_program(uint8_t program) {
    return GM_PROGRAM[program & 0x7F];
}

uint8_t power_on_program(int channel) {
    return POWER_ON_PROGRAM[static_cast<size_t>(channel - FIRST_PART_CHANNEL)];
}

std::optional<uint8_t> gm_rhythm_key(uint8_t key) {
    if (key < FIRST_RHYTHM_KEY || key >= FIRST_RHYTHM_KEY + GM_RHYTHM_KEY.size())
        return std::nullopt;
    const uint8_t gm = GM_RHYTHM_KEY[key - FIRST_RHYTHM_KEY];
    if (gm == NONE) return std::nullopt;
    return gm;
}

bool map_to_gm(std::array<uint8_t, 3>& message) {
    const int channel = message[0] & midi::CHANNEL_MASK;
    if (!listens_on(channel)) return false;
    switch (message[0] & midi::STATUS_MASK) {
    case midi::NOTE_OFF:
    case midi::NOTE_ON:
    case midi::KEY_PRESSURE:
        if (channel == RHYTHM_CHANNEL) {
            const auto key = gm_rhythm_key(message[1]);
            if (!key) return false;
            message[1] = *key;
        }
        return true;
    case midi::CONTROL_CHANGE:
        return message[1] != midi::BANK_SELECT && message[1] != midi::BANK_SELECT_LSB;
    case midi::PROGRAM_CHANGE:
        if (channel == RHYTHM_CHANNEL) return false;
        message[1] = gm_program(message[1]);
        return true;
    default:
        return true;
    }
}

bool resets_gm_channels(std::span<const uint8_t> sysex) {
    return sysex.size() >= 6 && sysex[1] == UNIVERSAL_NON_REAL_TIME && sysex[3] == GENERAL_MIDI &&
           (sysex[4] == GM_SYSTEM_ON || sysex[4] == GM2_SYSTEM_ON);
}

std::array<std::array<uint8_t, 3>, PART_SETUP_MESSAGES> gm_part_setup() {
    std::array<std::array<uint8_t, 3>, PART_SETUP_MESSAGES> out{};
    size_t at = 0;
    for (int channel = FIRST_PART_CHANNEL; channel <= LAST_PART_CHANNEL; ++channel) {
        const uint8_t cc = midi::channel_status(midi::CONTROL_CHANGE, channel);
        out[at++] = {midi::channel_status(midi::PROGRAM_CHANGE, channel),
                     gm_program(power_on_program(channel)), 0};
        out[at++] = {cc, RPN_MSB, 0};
        out[at++] = {cc, RPN_LSB, 0};
        out[at++] = {cc, DATA_ENTRY, BEND_RANGE_SEMITONES};
        out[at++] = {cc, DATA_ENTRY_LSB, 0};
        out[at++] = {cc, RPN_MSB, RPN_NULL};
        out[at++] = {cc, RPN_LSB, RPN_NULL};
    }
    return out;
}

bool is_own_sysex(std::span<const uint8_t> message) {
    // F0, manufacturer, device, model, ...
    return message.size() >= 4 && message[1] == ROLAND && message[3] == MT32_MODEL;
}

} // namespace outputs::mt32
