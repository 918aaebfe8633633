// One MIDI message stream to several listeners, as the audio tee does for
// sound: the player's receiver parses the MPU-401's bytes once
// (outputs::MidiReceiver) and the tee hands each whole message, with its
// clock, to every listener in the order they were added (the synthesiser,
// a MIDI port, a capture, a host's tap, the note count).
//
// Threads: the emulation thread; each listener is called inside the port
// write that completes the message, or inside the stream's end.
#pragma once

#include "outputs/midi/midi_receiver.h"

#include <vector>

namespace outputs {

class MidiTee final : public MidiMessageHandler {
public:
    // `listener` must outlive the tee's use of it; added before the machine runs.
    void add(MidiMessageHandler& listener) { listeners_.push_back(&listener); }
    bool empty() const { return listeners_.empty(); }

    void on_midi_message(const MidiMessage& message) override;

private:
    std::vector<MidiMessageHandler*> listeners_;
};

} // namespace outputs
