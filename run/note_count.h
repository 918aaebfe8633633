// How many notes sound, as the boards' inputs tell it: for the status line.
//
// Neither counter reads anything back from a board; each follows what the
// driver sends, on the emulation thread, inside the port write (so both are
// cheap: a few bit operations a byte or a write, nothing allocated).
#pragma once

#include "outputs/midi/midi_bytes.h"
#include "outputs/midi/midi_receiver.h"
#include "platform/mpu401.h"
#include "platform/opl2.h"

#include <array>
#include <bitset>
#include <cstdint>

namespace app {

// Notes sounding on the MIDI stream that leaves the MPU-401: Note Ons less
// Note Offs, kept per key. A Note On (velocity above 0) starts its key on
// its channel, a Note Off or a Note On of velocity 0 ends it; a key struck
// again while it sounds counts once, as a receiver plays it once; All Notes
// Off and All Sound Off end every key of their channel, System Reset every
// key. Choice: a key held by the sustain pedal after its Note Off counts as
// ended: the stream alone does not say how long it rings.
class MidiNoteCount final : public pc::MidiOut, private outputs::MidiMessageHandler {
public:
    void on_midi_byte(pc::Clock now, uint8_t byte) override { receiver_.receive(now, byte); }
    // Keys sounding now, 0 to 16 * 128.
    int sounding() const { return sounding_; }

private:
    void on_midi_message(pc::Clock clock, outputs::MidiKind kind,
                         std::span<const uint8_t> bytes) override;
    void set(int channel, int key, bool on);
    void end_channel(int channel);

    outputs::MidiReceiver receiver_{*this};
    std::array<std::bitset<128>, outputs::midi::CHANNELS> keys_{};
    int sounding_ = 0;
};

// Notes keyed on the OPL2, from the key-on bits the driver writes: bit 5 of
// registers 0xB0..0xB8 for the nine channels, and in rhythm mode (bit 5 of
// 0xBD) the five rhythm keys, bits 0..4 of 0xBD, in place of channels 6..8.
// A key-on bit stays set while the note's envelope decays, so a note counts
// until its Note Off, as it does on the MIDI stream.
class OplNoteCount final : public pc::OplWriteSink {
public:
    void on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) override;
    // Notes keyed now, 0 to 11.
    int sounding() const;

private:
    uint16_t keyed_channels_ = 0; // bit n: channel n keyed
    uint8_t rhythm_ = 0;          // register 0xBD as last written
};

} // namespace app
