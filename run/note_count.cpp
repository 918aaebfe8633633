#include "run/note_count.h"

#include "outputs/midi/midi_bytes.h"

#include <bit>

namespace app {

namespace {

namespace midi = outputs::midi;

// OPL2 registers (hardware):
//   0xB0..0xB8  bit 5 key-on, bits 4..2 block, bits 1..0 F-number high
//   0xBD        bit 7 AM depth, bit 6 vibrato depth, bit 5 rhythm mode,
//               bits 4..0 bass drum, snare drum, tom-tom, top cymbal, hi-hat
constexpr uint8_t REG_KEY_ON_FIRST = 0xB0;
constexpr uint8_t REG_KEY_ON_LAST = 0xB8;
constexpr uint8_t KEY_ON = 0x20;
constexpr uint8_t REG_RHYTHM = 0xBD;
constexpr uint8_t RHYTHM_MODE = 0x20;
constexpr uint8_t RHYTHM_KEYS = 0x1F;
// In rhythm mode channels 6..8 play the rhythm instruments.
constexpr uint16_t MELODIC_CHANNELS_IN_RHYTHM_MODE = 0x3F;

} // namespace

void MidiNoteCount::on_midi_message(pc::Clock, outputs::MidiKind kind,
                                    std::span<const uint8_t> bytes) {
    if (kind == outputs::MidiKind::real_time) {
        if (bytes[0] == midi::SYSTEM_RESET) {
            for (int channel = 0; channel < midi::CHANNELS; ++channel) end_channel(channel);
        }
        return;
    }
    if (kind != outputs::MidiKind::channel || bytes.size() < 3) return;
    const int channel = bytes[0] & midi::CHANNEL_MASK;
    switch (bytes[0] & midi::STATUS_MASK) {
    case midi::NOTE_ON:
        set(channel, bytes[1], bytes[2] != 0);
        break;
    case midi::NOTE_OFF:
        set(channel, bytes[1], false);
        break;
    case midi::CONTROL_CHANGE:
        if (bytes[1] == midi::ALL_NOTES_OFF || bytes[1] == midi::ALL_SOUND_OFF)
            end_channel(channel);
        break;
    default:
        break;
    }
}

void MidiNoteCount::set(int channel, int key, bool on) {
    auto bit = keys_[static_cast<size_t>(channel)][static_cast<size_t>(key)];
    if (bit == on) return;
    bit = on;
    sounding_ += on ? 1 : -1;
}

void MidiNoteCount::end_channel(int channel) {
    auto& keys = keys_[static_cast<size_t>(channel)];
    sounding_ -= static_cast<int>(keys.count());
    keys.reset();
}

void OplNoteCount::on_opl_write(pc::Clock, uint8_t reg, uint8_t value) {
    if (reg >= REG_KEY_ON_FIRST && reg <= REG_KEY_ON_LAST) {
        const auto bit = static_cast<uint16_t>(1U << (reg - REG_KEY_ON_FIRST));
        keyed_channels_ = (value & KEY_ON) ? keyed_channels_ | bit : keyed_channels_ & ~bit;
    } else if (reg == REG_RHYTHM) {
        rhythm_ = value;
    }
}

int OplNoteCount::sounding() const {
    if (!(rhythm_ & RHYTHM_MODE)) return std::popcount(keyed_channels_);
    return std::popcount(static_cast<uint16_t>(keyed_channels_ & MELODIC_CHANNELS_IN_RHYTHM_MODE)) +
           std::popcount(static_cast<uint8_t>(rhythm_ & RHYTHM_KEYS));
}

} // namespace app
