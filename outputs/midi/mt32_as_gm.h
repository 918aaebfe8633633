// The Roland's MIDI stream as the embedded synthesiser hears it under the
// mt32 map (outputs/midi/mt32_map.h), as whole messages for a
// MidiMessageHandler: for a MIDI capture (outputs::SmfCapture) that any
// General MIDI player voices as the program does.
//
// The stream is parsed as a receiver parses it (outputs::MidiReceiver); each
// message goes on, at the virtual time of its last byte, with its status
// byte: channel messages mapped by mt32::map_to_gm (those it drops are left
// out), system-exclusive messages except those addressed to the MT-32 family,
// real-time and system common messages as they are. Before the first
// message (at its time) and after each message that resets a General MIDI
// synthesiser's channels come the parts' set-up (mt32::gm_part_setup()):
// their power-on instruments and their bend range.
//
// Threads: the emulation thread, as every MidiOut; `out` is called from
// on_midi_byte() and finish().
#pragma once

#include "outputs/midi/midi_receiver.h"
#include "platform/mpu401.h"

namespace outputs {

class Mt32AsGm final : public pc::MidiOut, private MidiMessageHandler {
public:
    // `out` must outlive this.
    explicit Mt32AsGm(MidiMessageHandler& out) : out_(out) {}

    void on_midi_byte(pc::Clock now, uint8_t byte) override { receiver_.receive(now, byte); }
    // A system-exclusive message still open goes on closed with F7.
    void finish() { receiver_.finish(); }

private:
    void on_midi_message(pc::Clock clock, MidiKind kind, std::span<const uint8_t> bytes) override;
    void set_up_parts(pc::Clock clock);

    MidiMessageHandler& out_;
    MidiReceiver receiver_{*this};
    bool set_up_ = false;
};

} // namespace outputs
