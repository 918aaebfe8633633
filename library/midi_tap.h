// The library's MIDI tap: every complete message that leaves the MPU-401, as
// the player's one receiver parses it (a listener of Player::midi_messages),
// to the host's kv_midi_callback with its virtual time in seconds. Runs
// inside the player's calls, on their thread, with the player's lock held.
#pragma once

#include "library/kestravon.h"
#include "outputs/midi/midi_receiver.h"
#include "platform/clock.h"

namespace library {

class MidiTap final : public outputs::MidiMessageHandler {
public:
    // None (a null callback): messages go nowhere.
    void set(kv_midi_callback callback, void* user) {
        callback_ = callback;
        user_ = user;
    }
    void on_midi_message(const outputs::MidiMessage& message) override {
        if (callback_ == nullptr) return;
        callback_(user_, message.bytes.data(), message.bytes.size(),
                  pc::seconds_from_clocks(message.clock));
    }

private:
    kv_midi_callback callback_ = nullptr;
    void* user_ = nullptr;
};

} // namespace library
