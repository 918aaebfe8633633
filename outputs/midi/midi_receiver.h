// A MIDI receiver's parsing of a byte stream into complete messages.
//
// Byte by byte, as a receiver does:
// - a channel status byte (80..EF) starts a message and becomes the running
//   status; data bytes that come without a status byte start a new message
//   with the running status;
// - F0 .. F7 is one system-exclusive message. Any other status byte except a
//   real-time one ends it as F7 would (Choice: it is reported closed with F7);
// - system common messages (F1..F7) clear the running status: data bytes
//   that come after them and that no message takes are ignored, as are data
//   bytes before any status byte;
// - real-time bytes (F8..FF) may come anywhere, inside a message too, and
//   leave the message in progress as it was;
// - a channel or system common message cut short by a status byte is
//   dropped, as a receiver drops it.
//
// Each message is reported at the virtual time of its last byte, when a
// receiver acts on it: the byte that completes it, for a system-exclusive
// message the F7 (or the status byte that ends it).
//
// One stream, one parse: the player holds one receiver per MPU-401 and hands
// its messages to every listener through a MidiTee (outputs/midi/midi_tee.h).
//
// Threads: emulation thread only; the handler is called from receive() and
// finish(), on that thread. A system-exclusive message is collected in a
// buffer that grows only past SYSEX_RESERVE_BYTES.
#pragma once

#include "platform/clock.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace outputs {

enum class MidiKind {
    channel,       // status 80..EF and its one or two data bytes
    system_common, // F1..F6 and its data bytes (F7 alone is never reported)
    sysex,         // F0, the data bytes, F7
    real_time,     // one byte F8..FF
};

// One whole message of the stream, as a receiver reports it.
struct MidiMessage {
    // The virtual time of its last byte.
    pc::Clock clock = 0;
    MidiKind kind = MidiKind::channel;
    // The whole message, status byte first (a running status included).
    std::span<const uint8_t> bytes;
    // A channel message whose status byte the stream left out: it took the
    // running status of an earlier one.
    bool running_status = false;
};

class MidiMessageHandler {
public:
    virtual ~MidiMessageHandler() = default;
    // `message` and its bytes are valid only during the call.
    virtual void on_midi_message(const MidiMessage& message) = 0;
};

class MidiReceiver {
public:
    static constexpr size_t SYSEX_RESERVE_BYTES = 512;

    // `handler` must outlive the receiver.
    explicit MidiReceiver(MidiMessageHandler& handler);

    // One byte of the stream at `now` (never earlier than the last byte's).
    void receive(pc::Clock now, uint8_t byte);

    // The stream has ended: a system-exclusive message still open is reported
    // closed with F7 at the clock of its last byte; a channel or system
    // common message still waiting for data bytes is dropped. The receiver
    // is then as after construction.
    void finish();

private:
    void status_byte(pc::Clock now, uint8_t byte);
    void data_byte(pc::Clock now, uint8_t byte);
    void close_sysex(pc::Clock now);
    void report(pc::Clock now, MidiKind kind);

    MidiMessageHandler& handler_;
    uint8_t running_status_ = 0;       // 0: none
    std::array<uint8_t, 3> message_{}; // channel or system common message in progress
    size_t message_size_ = 0;          // bytes in message_; 0: none in progress
    size_t data_missing_ = 0;          // data bytes message_ still waits for
    bool running_ = false;             // message_ took the running status
    bool in_sysex_ = false;
    std::vector<uint8_t> sysex_; // F0 and the bytes after it
    pc::Clock sysex_last_clock_ = 0;
};

// Data bytes that follow a status byte 80..F6 (F7 and above take none).
size_t midi_data_bytes_of(uint8_t status);

} // namespace outputs
