// The notes and voices that sound, as the boards' inputs tell it: the one
// model behind the status line's count and the web page's picture of the
// voices.
//
// Neither counter reads anything back from a board; each follows what the
// driver sends, on the emulation thread, inside the port write (so both are
// cheap: a few bit operations a message or a write, nothing allocated).
#pragma once

#include "outputs/midi/midi_bytes.h"
#include "outputs/midi/midi_receiver.h"
#include "outputs/opl/opl_registers.h"
#include "platform/opl2.h"
#include "player/player.h"

#include <array>
#include <bitset>
#include <cstdint>

namespace player {

// Notes sounding on the MIDI stream that leaves the MPU-401: Note Ons less
// Note Offs, kept per key. A Note On (velocity above 0) starts its key on
// its channel, a Note Off or a Note On of velocity 0 ends it; a key struck
// again while it sounds counts once, as a receiver plays it once; All Notes
// Off and All Sound Off end every key of their channel, System Reset every
// key. Choice: a key held by the sustain pedal after its Note Off counts as
// ended: the stream alone does not say how long it rings. Each channel
// also counts its notes' starts, so a key struck again after its end shows.
// It takes the stream's whole messages: a listener of the player's MidiTee.
class MidiNoteCount final : public outputs::MidiMessageHandler {
public:
    void on_midi_message(const outputs::MidiMessage& message) override;
    // Keys sounding now, 0 to 16 * 128.
    int sounding() const { return sounding_; }
    // Keys sounding now on `channel` (0..15), 0 to 128.
    int sounding(int channel) const {
        return static_cast<int>(keys_[static_cast<size_t>(channel)].count());
    }
    // The notes started on `channel` (0..15) so far.
    uint32_t starts(int channel) const { return starts_[static_cast<size_t>(channel)]; }
    // Ends every key, as a host's halt of all 16 channels after the
    // Roland's stop does (not the driver's: it is in no stream).
    void end_all();

private:
    void set(int channel, int key, bool on);
    void end_channel(int channel);

    std::array<std::bitset<128>, outputs::midi::CHANNELS> keys_{};
    std::array<uint32_t, outputs::midi::CHANNELS> starts_{};
    int sounding_ = 0;
};

// Notes keyed on the OPL2, from the key-on bits the driver writes: bit 5 of
// registers 0xB0..0xB8 for the nine channels, and in rhythm mode (bit 5 of
// 0xBD) the five rhythm keys, bits 0..4 of 0xBD, in place of channels 6..8.
// A key-on bit stays set while the note's envelope decays, so a note counts
// until its Note Off, as it does on the MIDI stream.
//
// Its voices, for a picture of them: 0..8 the channels' key-on bits as
// written (channels 6..8 too in rhythm mode, where they do not count), 9..13
// the rhythm keys in RHYTHM_KEY_BITS' order while rhythm mode is on. Each
// voice counts its starts, as a MIDI channel does.
class OplNoteCount final : public pc::OplWriteSink {
public:
    static constexpr int VOICES = outputs::opl::CHANNELS + outputs::opl::RHYTHM_INSTRUMENTS;

    void on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) override;
    // Notes keyed now, 0 to 11.
    int sounding() const;
    // Whether voice `voice` (0..13) is keyed now.
    bool voice_on(int voice) const { return (voices_on_ >> voice) & 1U; }
    // The starts of voice `voice` (0..13) so far.
    uint32_t starts(int voice) const { return starts_[static_cast<size_t>(voice)]; }
    // Whether rhythm mode is on.
    bool rhythm_mode() const { return (rhythm_ & outputs::opl::RHYTHM_MODE) != 0; }

private:
    uint16_t keyed_channels_ = 0; // bit n: channel n keyed
    uint8_t rhythm_ = 0;          // register 0xBD as last written
    uint16_t voices_on_ = 0;      // bit n: voice n keyed
    std::array<uint32_t, VOICES> starts_{};
};

// Both boards' notes, hooked to one player: what a host shows of them.
class BoardNotes {
public:
    // Once, before the machine runs; `player` must outlive the hooks' use.
    void attach(player::Player& player);
    // The notes sounding on `board`.
    int sounding(player::Board board) const {
        return board == player::Board::roland ? midi_.sounding() : opl_.sounding();
    }
    const MidiNoteCount& midi() const { return midi_; }
    MidiNoteCount& midi() { return midi_; }
    const OplNoteCount& opl() const { return opl_; }

private:
    MidiNoteCount midi_;
    OplNoteCount opl_;
};

} // namespace player
