// An external MIDI port: the messages of the MIDI stream that leaves the
// MPU-401 go to a port of the ALSA sequencer (through RtMidi) or of a JACK
// server (through a JACK client of our own, backends/jack.h), each message at
// its own virtual time plus one fixed latency. The port takes whole messages,
// as the player's one receiver parses the stream (a listener of its MidiTee).
//
// Wiring a live run (app/output_set.cpp's MidiPortOutput does this):
//
//     outputs::MidiPort::Options options;
//     options.port = port_argument;       // --midi-out PORT
//     options.api = api;                  // --midi-api; none: ALSA, then JACK
//     options.latency_ms = latency_ms;    // --midi-latency MS
//     options.report = [](const std::string& line) { /* one write to stderr */ };
//     outputs::MidiPort port(options);    // throws MidiPortError, MidiApiUnavailable,
//                                         // std::runtime_error
//     player.midi_messages().add(port);
//     ... at the first message, once the run's pace has started:
//         port.set_anchor(pace_start - latency + port.start_delay());
//     ... at each stop of the Roland: port.halt(now);
//     ... at the end: port.halt(end); port.finish(end);
//
// Time: virtual clock 0 stands at the anchor, a point of the host's steady
// clock (std::chrono::steady_clock), the same one the live pacer counts
// from. A message is due at
//     anchor + clock / pc::PIT_HZ seconds + latency
// where clock is the virtual time of its last byte. The pacer runs the
// emulation at most its own latency ahead of the steady clock, so messages
// wait in the queue for about the two latencies together; a message that
// comes after its due time (the emulation fell behind) leaves at once.
// On JACK the due time is counted in JACK frames from the anchor's frame:
// each message is written at its own frame of the cycle it is due in.
//
// Threads: construct, set_anchor, on_midi_message, halt, finish and the
// destructor on the emulation thread. On the ALSA sequencer the port has one
// thread of its own, the sender: it takes messages from a bounded queue
// (outputs/midi/midi_queue.h), waits on the steady clock until each is due
// and hands it to RtMidi; the report callback is called on the sender
// thread. On JACK the messages go through the queue to the JACK client's
// process callback; the report callback is called on the emulation thread.
//
// Full queue: QUEUE_BYTES of messages (thousands of channel messages, far
// more than two latencies of music hold); when it is full, on_midi_message blocks
// the emulation thread until the sender has taken a message. Nothing is dropped.
//
// Library noise: RtMidi, alsa-lib and libjack print to standard error on
// their own. While a port is listed, opened or closed those messages are
// silenced (alsa-lib's handler and std::cerr are the process's, so this is
// done before and after a run, not during it); what matters comes back in the
// exceptions and reports. The first use of a MIDI port sets
// JACK_NO_START_SERVER=1 in the process, so that no client of ours starts a
// JACK server, and silences libjack's messages for the process.
//
// Sender thread: it asks for a low real-time priority (SCHED_FIFO), which the
// system grants to root or within an rtprio limit, and runs as an ordinary
// thread otherwise.
//
// A port that goes away: a send that fails, the JACK server stopping or
// running no cycles for a second (a server stopped by a signal), or (on
// JACK) the destination going away is reported once, and the run goes on:
// later messages are dropped. On ALSA the sequencer drops the subscription
// of a destination that goes away without failing our sends, so that case
// goes unnoticed there.
#pragma once

#include "outputs/midi/midi_queue.h"
#include "outputs/midi/midi_receiver.h"
#include "platform/clock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace outputs {

class JackMidiOut;

// The MIDI systems a port is looked up in.
enum class MidiApi { alsa, jack };

// The order in which a PORT is looked for when no back end is named.
inline constexpr std::array<MidiApi, 2> MIDI_APIS = {MidiApi::alsa, MidiApi::jack};

// "alsa", "jack": the values of the command line's --midi-api.
std::string_view midi_api_name(MidiApi api);
// "ALSA sequencer", "JACK": for messages.
std::string_view midi_api_title(MidiApi api);
std::optional<MidiApi> midi_api_from_name(std::string_view name);

// A back end cannot start (no ALSA sequencer, no JACK server). what() is one
// line, e.g. "ALSA sequencer: not available (No such file or directory)".
class MidiApiUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A PORT argument that names no port, or more than one. what() is one line
// that lists the candidates; the command line reports it as a usage error.
class MidiPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The output ports of one back end: for ALSA by the names RtMidi gives them,
// "client:port client-number:port-number" (e.g. "Midi Through:Midi Through
// Port-0 14:0"); for JACK the full names of the MIDI input ports (e.g.
// "fluidsynth:midi_00"), in the server's order.
// A JACK server is waited for at most midi_libraries::JACK_ANSWER_TIMEOUT
// (a server stopped by a signal answers no client), and no longer once
// `stop_requested` (may be null) says a stop was asked.
// Throws MidiApiUnavailable (also for a server that does not answer),
// OpenInterrupted (a stop ended the wait).
std::vector<std::string> list_midi_ports(MidiApi api, bool (*stop_requested)() = nullptr);

// For --list-midi-ports: the ports of every back end that starts, one a line
// on `out`; for each back end that cannot start, its one line on `err`.
// False when no back end starts (exit status 1). Throws OpenInterrupted.
bool write_midi_port_list(std::ostream& out, std::ostream& err, bool (*stop_requested)() = nullptr);

// Which of `names` a PORT argument `wanted` names, as indices into `names`,
// by the first rule that gives any:
// 1. a name equal to `wanted`;
// 2. `wanted` of the form client:port in decimal (as aplaymidi and
//    fluidsynth take an ALSA address): a name that ends with " client:port";
// 3. names that contain `wanted`, case ignored (ASCII).
// One index: that port. None or several: the caller says so.
std::vector<size_t> midi_port_candidates(std::string_view wanted,
                                         std::span<const std::string> names);

class MidiPort final : public MidiMessageHandler {
public:
    static constexpr uint32_t DEFAULT_LATENCY_MS = 50;
    static constexpr size_t QUEUE_BYTES = size_t{1} << 16;
    // Our client's name on the ALSA sequencer or the JACK server, and our port's.
    static constexpr const char* CLIENT_NAME = "kestravon";
    static constexpr const char* PORT_NAME = "MIDI out";

    // One line, e.g. "MIDI port 'fluidsynth:midi_00' went away; the run goes on without it".
    using Report = std::function<void(const std::string& line)>;

    struct Options {
        std::string port;           // PORT: see midi_port_candidates()
        std::optional<MidiApi> api; // none: ALSA first, then JACK (MIDI_APIS)
        uint32_t latency_ms = DEFAULT_LATENCY_MS;
        Report report; // may be empty: problems are then not told
        // Ends the wait for a JACK server that does not answer (may be null).
        bool (*stop_requested)() = nullptr;
    };

    // Finds the port and connects to it; virtual clock 0 stands at `anchor`.
    // Throws MidiPortError when options.port names no port or several (the
    // message lists them, and says which back ends could not start);
    // MidiApiUnavailable when the named back end cannot start;
    // std::runtime_error when the port cannot be opened (or a JACK server
    // does not answer); OpenInterrupted when options.stop_requested ended
    // the wait for a JACK server.
    explicit MidiPort(const Options& options, std::chrono::steady_clock::time_point anchor =
                                                  std::chrono::steady_clock::now());
    // halt() at the last message's clock unless none came since the last
    // halt, then finish(): a run that ends by an error leaves no note hanging.
    ~MidiPort() override;
    MidiPort(const MidiPort&) = delete;
    MidiPort& operator=(const MidiPort&) = delete;

    // Moves virtual clock 0 to `anchor`: before the first message, or later
    // to move the schedule on (after the process stood stopped), the
    // messages not yet sent with it.
    void set_anchor(std::chrono::steady_clock::time_point anchor);

    MidiApi api() const { return api_; }
    // The port's name as listed (see list_midi_ports()).
    const std::string& port_name() const { return port_name_; }
    uint32_t latency_ms() const { return latency_ms_; }

    // One whole message of the stream (never earlier than the last one's),
    // queued with the virtual time of its last byte. Ignored after finish().
    // May block while the queue is full.
    void on_midi_message(const MidiMessage& message) override;

    // After everything queued so far, at `now`: All Sound Off (120), All
    // Notes Off (123) and Reset All Controllers (121) on each of the 16
    // channels, each with its status byte. Messages after the halt are sent
    // again (the music may start anew after a stop), but not one in running
    // status until a channel message has come with its own status byte: the
    // halt's messages have changed the receiver's running status. A message
    // the stream had begun before the halt is the receiver's, and is sent
    // when it completes. A halt with no message since the last one does
    // nothing.
    void halt(pc::Clock now);

    // Waits until every queued message has been sent (the last one leaves at
    // its due time) and until `end` is due, then closes the port. On JACK,
    // reports how many messages waited for a later cycle when any did. A
    // second finish() does nothing.
    void finish(pc::Clock end);

    // How much later than the run's start the port's schedule must begin
    // for the messages made as the run starts to leave on time: on JACK one
    // period and 2 ms (the cycle that runs when they are made has started
    // already); nothing on the ALSA sequencer, whose sender waits for
    // each message on the steady clock.
    std::chrono::microseconds start_delay() const;

    // On JACK, the JACK frame of virtual clock 0 (modulo 2^32): a message is
    // due at that frame plus its virtual time plus the latency in frames.
    // None on the ALSA sequencer.
    std::optional<uint32_t> jack_anchor_frame() const;

private:
    struct AlsaSender; // RtMidi's port and our sender thread

    void queue(pc::Clock clock, std::span<const uint8_t> bytes);
    void send_loop();
    std::chrono::steady_clock::time_point due(pc::Clock clock) const;

    MidiApi api_;
    std::string port_name_;
    uint32_t latency_ms_;
    Report report_;
    std::atomic<std::chrono::steady_clock::rep> anchor_ticks_;
    std::unique_ptr<JackMidiOut> jack_;  // on JACK
    std::unique_ptr<AlsaSender> alsa_;   // on the ALSA sequencer
    std::atomic<bool> alsa_gone_{false}; // a send failed (sender thread)
    // Since the last halt no channel message has come with its status byte.
    bool running_status_void_ = false;
    pc::Clock last_clock_ = 0;
    bool halted_ = false; // no message has come since the last halt
    bool finished_ = false;
};

} // namespace outputs
