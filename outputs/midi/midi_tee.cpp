/*
 * Calls the listeners in turn, each returning before the next starts.
 */
#include "outputs/midi/midi_tee.h"

namespace outputs {

void MidiTee::on_midi_message(const MidiMessage& message) {
    for (MidiMessageHandler* listener : listeners_) listener->on_midi_message(message);
}

} // namespace outputs
