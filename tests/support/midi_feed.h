// Bytes of a MIDI stream into a listener of whole messages, parsed as the
// player parses the MPU-401's stream: by one outputs::MidiReceiver.
#pragma once

#include "outputs/midi/midi_receiver.h"
#include "platform/clock.h"
#include "platform/mpu401.h"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace rig {

class MidiFeed {
public:
    // `listener` must outlive the feed.
    explicit MidiFeed(outputs::MidiMessageHandler& listener) : receiver_(listener) {}

    void byte(pc::Clock now, uint8_t value) { receiver_.receive(now, value); }
    // Every byte at `now`.
    void bytes(pc::Clock now, std::span<const uint8_t> values) {
        for (uint8_t b : values) receiver_.receive(now, b);
    }
    void bytes(pc::Clock now, std::initializer_list<uint8_t> values) {
        for (uint8_t b : values) receiver_.receive(now, b);
    }
    // The stream's end: a system-exclusive message still open goes on closed.
    void end() { receiver_.finish(); }

private:
    outputs::MidiReceiver receiver_;
};

// The same as a byte tap of an MPU-401 (for a rig without the player).
class MidiParse final : public pc::MidiOut {
public:
    explicit MidiParse(outputs::MidiMessageHandler& listener) : feed_(listener) {}
    void on_midi_byte(pc::Clock now, uint8_t byte) override { feed_.byte(now, byte); }
    void end() { feed_.end(); }

private:
    MidiFeed feed_;
};

} // namespace rig
