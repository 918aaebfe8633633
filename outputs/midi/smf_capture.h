// The MIDI capture: the messages of the MIDI stream that leaves the MPU-401,
// written as a Standard MIDI File as the run goes.
//
// Parsing: the capture takes whole messages (a MidiMessageHandler on the
// player's MidiTee, or behind Mt32AsGm), as the player's one
// outputs::MidiReceiver parses the stream (running status, system-exclusive
// messages, real-time bytes anywhere, cut messages dropped).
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
//
// Streaming: each message is written to the output's temporary as it comes
// (through OutputFile's buffer), and the track's length, which comes before
// it in the file, is written at the end: memory stays bounded however long
// the run. An output written in place (a pipe, /dev/stdout) cannot be written
// at an offset; its file is put together in a spool, a dot-named temporary
// file in the folder for temporary files ($TMPDIR, else /tmp) that is removed
// once copied to the output at the end.
//
// Long runs: a track holds at most 4 GiB - 1 bytes (its length has 32 bits).
// Choice: a capture that reaches that ends its track and goes on in another,
// and the file becomes format 1, whose tracks all start at time 0: each
// further track's first delta time counts from 0. mido and FluidSynth's player
// read such a file as one stream.
#pragma once

#include "outputs/midi/midi_receiver.h"
#include "outputs/output_file.h"
#include "platform/clock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace outputs {

class SmfCapture : public MidiMessageHandler {
public:
    static constexpr uint16_t TICKS_PER_QUARTER = 5000;
    static constexpr uint32_t MICROSECONDS_PER_QUARTER = 500000; // 120 beats per minute
    static constexpr uint64_t TICKS_PER_SECOND = 10000;
    // The most bytes a track chunk's length can give.
    static constexpr uint64_t MAX_TRACK_BYTES = UINT32_MAX;

    // Opens the output file `path` now (outputs::OutputFile, with `rules`),
    // so that a name that cannot take a file is found before the run; the
    // name gets the capture when finish() completes it. Throws
    // std::runtime_error, naming the path and the reason. `max_track_bytes`
    // (at most MAX_TRACK_BYTES) is where a track ends and the next begins.
    explicit SmfCapture(const std::string& path, OutputRules rules = {},
                        uint64_t max_track_bytes = MAX_TRACK_BYTES);
    // Without finish(), the capture is discarded: the name keeps what it held.
    ~SmfCapture() override;
    SmfCapture(const SmfCapture&) = delete;
    SmfCapture& operator=(const SmfCapture&) = delete;

    // One whole message, as a MidiReceiver reports it, written as it comes.
    // Emulation thread only; clocks never go back. A write that fails is
    // remembered (error_number()). Ignored after finish().
    void on_midi_message(const MidiMessage& message) override;

    // errno of the first write that failed, 0 while none has: the run can
    // stop at once instead of at finish().
    int error_number() const;
    // "cannot write MIDI capture '<path>': <reason>" for error_number().
    std::string write_error() const;

    // Completes the file and closes it: End of Track at the last message or
    // at `end_clock` if that is later, and the lengths. (A system-exclusive
    // message still open at the stream's end is the receiver's to close,
    // before this: Player::end_midi_stream.) Throws std::runtime_error
    // ("cannot write MIDI capture '<path>': <reason>") when the file cannot
    // be written; the name then keeps what it held. Messages after finish()
    // are ignored; a second finish() does nothing.
    void finish(pc::Clock end_clock = 0);
    // Drops the capture: the name keeps what it held. Never throws.
    void discard();

private:
    // Writes one event at `tick`: its delta time, then `payload` (with
    // `sysex_length` before it for an F0 event), in a new track if it does
    // not fit into this one before its End of Track.
    void put_event(uint64_t tick, std::span<const uint8_t> payload, bool sysex);
    void encode_event(uint64_t tick, std::span<const uint8_t> payload, bool sysex);
    void start_track();
    // End of Track at `end_tick`, and the track's length in its head.
    void end_track(uint64_t end_tick);
    void emit(const std::vector<uint8_t>& bytes);

    OutputFile file_;
    std::unique_ptr<OutputFile> spool_; // for an output written in place
    OutputFile* out_;                   // where the file is put together
    uint64_t max_track_bytes_;
    uint64_t written_ = 0;     // bytes in out_
    uint64_t track_start_ = 0; // offset of this track's "MTrk"
    uint64_t track_bytes_ = 0; // bytes of this track after its length
    uint64_t last_tick_ = 0;   // of this track's last event
    uint16_t tracks_ = 0;
    bool track_has_events_ = false;
    std::vector<uint8_t> event_; // the event being written
};

} // namespace outputs
