// The MIDI capture: the MIDI byte stream that leaves the MPU-401, parsed as a
// MIDI receiver parses it, written at finish() as a Standard MIDI File.
//
// Parsing: outputs::MidiReceiver, as a receiver parses the stream (running
// status, system-exclusive messages, real-time bytes anywhere, cut messages
// dropped).
//
// The file: format 0, one track, TICKS_PER_QUARTER ticks per quarter note and
// a Set Tempo of MICROSECONDS_PER_QUARTER, so one tick is exactly 0.1 ms.
// Each message stands at the virtual time of its last byte, when a receiver
// acts on it: tick = pc::units_from_clocks(clock, TICKS_PER_SECOND) counted
// from clock 0, so rounding never accumulates. Every message is written with
// its own status byte (the file uses no running status); a system-exclusive
// message as an F0 event. Choice: only channel messages and system-exclusive
// messages go into the file. Real-time bytes and system common messages have
// no event of their own in a file, and the escape events that could carry
// them are refused by common readers (mido, for one); the port log keeps
// every byte.
#pragma once

#include "outputs/midi/midi_receiver.h"
#include "outputs/output_file.h"
#include "platform/mpu401.h"

#include <cstdint>
#include <string>
#include <vector>

namespace outputs {

class SmfCapture : public pc::MidiOut, private MidiMessageHandler {
public:
    static constexpr uint16_t TICKS_PER_QUARTER = 5000;
    static constexpr uint32_t MICROSECONDS_PER_QUARTER = 500000; // 120 beats per minute
    static constexpr uint64_t TICKS_PER_SECOND = 10000;

    // Opens the output file `path` now (outputs::OutputFile), so that a name
    // that cannot take a file is found before the run; the name gets the
    // capture when finish() completes it. Throws std::runtime_error, naming
    // the path and the reason.
    explicit SmfCapture(const std::string& path);
    // Without finish(), the capture is discarded: the name keeps what it held.
    ~SmfCapture() override = default;
    SmfCapture(const SmfCapture&) = delete;
    SmfCapture& operator=(const SmfCapture&) = delete;

    // Emulation thread only; `now` never goes back. The messages are held in
    // memory (a few bytes each) until finish().
    void on_midi_byte(pc::Clock now, uint8_t byte) override;

    // Writes the file and closes it: the messages so far, a system-exclusive
    // message still open closed with F7, then End of Track at the last
    // message or at `end_clock` if that is later. A channel message still
    // waiting for data bytes is dropped. Throws std::runtime_error ("cannot
    // write MIDI capture '<path>': <reason>") when the file cannot be
    // written; the name then keeps what it held. Bytes after finish() are
    // ignored; a second finish() does nothing.
    void finish(pc::Clock end_clock = 0);
    // Drops the capture: the name keeps what it held. Never throws.
    void discard();

private:
    void on_midi_message(pc::Clock clock, MidiKind kind, std::span<const uint8_t> bytes) override;
    void delta_to(pc::Clock now);
    void put_length(uint64_t value);

    OutputFile file_;
    std::vector<uint8_t> track_; // events from the Set Tempo on
    uint64_t last_tick_ = 0;
    MidiReceiver receiver_{*this};
};

} // namespace outputs
