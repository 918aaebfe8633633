// The MIDI port's JACK client: our own client with one MIDI output port,
// connected to the destination, that writes each message at its own frame of
// the JACK cycle in which it is due.
//
// Time: a message is due at JACK frame
//     anchor_frame + pc::units_from_clocks(clock, rate) + latency frames
// (modulo 2^32, as JACK counts frames), where anchor_frame is the JACK frame
// of the steady-clock anchor (virtual clock 0), taken from JACK's own
// estimate when the anchor is set, and clock is the message's virtual time.
// The process callback writes each message due in its cycle at its offset
// in the cycle (jack_last_frame_time() is the cycle's first frame); a
// message due in an earlier cycle (the emulation fell behind) goes at the
// cycle's first free frame. No thread of ours decides when a message leaves:
// the messages are queued ahead and JACK's cycles take them.
//
// Threads: construct, set_anchor, send, finish and the destructor on one
// thread (the emulation thread); the process callback on JACK's process
// thread; the server's and the ports' notifications on libjack's own thread.
// The report callback is called on the emulation thread, in send and finish.
//
// Full queue: send() blocks while the queue (MidiQueue, QUEUE_BYTES) is full,
// until the callback has taken a message. Nothing is dropped while the port
// works. A full JACK buffer: a message that does not fit the cycle's MIDI
// buffer waits, with every one after it, for the next cycle, in order; such
// messages are counted and finish() reports the count when it is not 0.
//
// A port that goes away: the server stopping (libjack's shutdown), the
// destination going away (our connection to it broken), or a server that
// runs no cycle for STALL_TIMEOUT while a message waits (a server stopped by
// a signal) is reported once, and the run goes on: later messages are
// dropped, finish() does not wait for them.
#pragma once

#include "backends/midi_port.h"
#include "outputs/midi/midi_queue.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace outputs {

class JackMidiOut {
public:
    static constexpr auto STALL_TIMEOUT = std::chrono::seconds(1);

    // Opens our client (MidiPort::CLIENT_NAME) and its port
    // (MidiPort::PORT_NAME), connects it to `destination` (a full JACK port
    // name) and waits until the connection is in the server's graph; the
    // server is waited for at most midi_libraries::JACK_ANSWER_TIMEOUT, and
    // no longer once `stop_requested` (may be null) says a stop was asked.
    // Throws MidiApiUnavailable (no server, or one that does not answer),
    // std::runtime_error (the port cannot be registered or connected),
    // OpenInterrupted (a stop ended the wait).
    JackMidiOut(const std::string& destination, uint32_t latency_ms,
                std::chrono::steady_clock::time_point anchor, MidiPort::Report report,
                bool (*stop_requested)() = nullptr);
    // finish() at the last message's clock unless finished.
    ~JackMidiOut();
    JackMidiOut(const JackMidiOut&) = delete;
    JackMidiOut& operator=(const JackMidiOut&) = delete;

    // Moves virtual clock 0 to `anchor`: before the first message, or later
    // to move the schedule on, the messages not yet written with it.
    void set_anchor(std::chrono::steady_clock::time_point anchor);

    // Queues one complete message (status byte first) due at virtual time
    // `clock` (never earlier than the last message's). Blocks while the
    // queue is full; after the port went away, drops it.
    void send(pc::Clock clock, std::span<const uint8_t> bytes);

    // Waits until every queued message has been written and the cycle that
    // holds the last one has run, and until `end` is due; then closes the
    // client. Reports the count of messages that waited for a later cycle
    // when it is not 0. A second finish() does nothing.
    void finish(pc::Clock end);

    // The JACK frame of virtual clock 0, modulo 2^32.
    jack_nframes_t anchor_frame() const;

    // How much later than now a message queued now may be due and still
    // be written at its frame: the cycle that holds that frame must not
    // have started yet, and the next one starts within a period. One period
    // and START_MARGIN (for the time the first messages take to be made,
    // and for the error of JACK's estimate of its frame time).
    std::chrono::microseconds start_delay() const;
    static constexpr auto START_MARGIN = std::chrono::milliseconds(2);

private:
    struct Shared; // what the callbacks see; outlives a client that cannot be closed

    bool usable();
    void went_away(const std::string& why);
    template <typename Done> bool wait_while_cycles_run(Done done);

    std::string destination_;
    MidiPort::Report report_;
    std::unique_ptr<Shared> shared_;
    pc::Clock last_clock_ = 0;
    bool gone_ = false;
    bool stalled_ = false; // the server ran no cycles: the client is not closed
    bool finished_ = false;
};

} // namespace outputs
