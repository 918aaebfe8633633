// The Roland's MIDI stream as the embedded synthesiser hears it under the
// mt32 map (outputs/midi/mt32_map.h), as whole messages for a
// MidiMessageHandler: for a MIDI capture (outputs::SmfCapture) that any
// General MIDI player voices as the program does.
//
// It takes the stream's whole messages (a listener of the player's MidiTee,
// parsed once by its outputs::MidiReceiver); each goes on, at the virtual
// time of its last byte, with its status byte: channel messages mapped by mt32::map_to_gm (those it
// drops are left out), system-exclusive messages except those addressed to the MT-32 family,
// real-time and system common messages as they are. Before the first
// message (at its time) and after each message that resets a General MIDI
// synthesiser's channels come the parts' set-up (mt32::gm_part_setup()):
// their power-on instruments and their bend range.
//
// Threads: the emulation thread; `out` is called from on_midi_message().
#pragma once

#include "outputs/midi/midi_receiver.h"

namespace outputs {

class Mt32AsGm final : public MidiMessageHandler {
public:
    // `out` must outlive this.
    explicit Mt32AsGm(MidiMessageHandler& out) : out_(out) {}

    void on_midi_message(const MidiMessage& message) override;

private:
    void set_up_parts(pc::Clock clock);

    MidiMessageHandler& out_;
    bool set_up_ = false;
};

} // namespace outputs
