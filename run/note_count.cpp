/*
 * Follows the MIDI messages and OPL register writes sent to the boards and keeps which notes are
 * on and how often each channel or voice has started one. Both counters compare the new state with
 * the stored one, so a repeated key-on adds no start. BoardNotes::attach hooks them to a player,
 * and from then on the player's output drives them.
 */
#include "run/note_count.h"

#include "outputs/midi/midi_bytes.h"

#include <bit>

namespace player {

namespace {

namespace midi = outputs::midi;
namespace opl = outputs::opl;

} // namespace

void MidiNoteCount::on_midi_message(const outputs::MidiMessage& message) {
    const outputs::MidiKind kind = message.kind;
    const std::span<const uint8_t> bytes = message.bytes;
    if (kind == outputs::MidiKind::real_time) {
        if (bytes[0] == midi::SYSTEM_RESET) {
            end_all();
        }
        return;
    }
    // Two-byte channel messages, such as a program change, carry no note; past this test bytes[1]
    // and bytes[2] exist.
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
    // This is a bitset reference, not a copy: assigning to it changes keys_.
    auto bit = keys_[static_cast<size_t>(channel)][static_cast<size_t>(key)];
    // Leaving when nothing changes keeps sounding_ equal to the number of bits set in keys_.
    if (bit == on) return;
    bit = on;
    sounding_ += on ? 1 : -1;
    if (on) ++starts_[static_cast<size_t>(channel)];
}

void MidiNoteCount::end_all() {
    for (int channel = 0; channel < midi::CHANNELS; ++channel) end_channel(channel);
}

void MidiNoteCount::end_channel(int channel) {
    auto& keys = keys_[static_cast<size_t>(channel)];
    // Count before the reset, or sounding_ would keep the ended keys.
    sounding_ -= static_cast<int>(keys.count());
    keys.reset();
}

void OplNoteCount::on_opl_write(pc::Clock, uint8_t reg, uint8_t value) {
    if (const int channel = opl::key_on_channel(reg); channel >= 0) {
        const auto bit = static_cast<uint16_t>(1U << channel);
        keyed_channels_ = (value & opl::KEY_ON) ? keyed_channels_ | bit : keyed_channels_ & ~bit;
    } else if (reg == opl::REG_RHYTHM) {
        rhythm_ = value;
    } else {
        return;
    }
    uint16_t on = keyed_channels_;
    if (rhythm_mode()) {
        for (int k = 0; k < opl::RHYTHM_INSTRUMENTS; ++k) {
            if (rhythm_ & opl::RHYTHM_KEY_BITS[k])
                on |= static_cast<uint16_t>(1U << (opl::CHANNELS + k));
        }
    }
    // Only voices going from off to on: with voice 0 on before and voices 0 and 1 on now, started
    // holds voice 1 alone.
    const auto started = static_cast<uint16_t>(on & ~voices_on_);
    for (int voice = 0; voice < VOICES; ++voice) {
        if ((started >> voice) & 1U) ++starts_[static_cast<size_t>(voice)];
    }
    voices_on_ = on;
}

int OplNoteCount::sounding() const {
    if (!rhythm_mode()) return std::popcount(keyed_channels_);
    return std::popcount(
               static_cast<uint16_t>(keyed_channels_ & opl::MELODIC_CHANNELS_IN_RHYTHM_MODE)) +
           std::popcount(static_cast<uint8_t>(rhythm_ & opl::RHYTHM_KEYS));
}

void BoardNotes::attach(player::Player& player) {
    player.midi_messages().add(midi_);
    player.opl().add_sink(opl_);
}

} // namespace player
