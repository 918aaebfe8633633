#include "outputs/midi/midi_port.h"

#include "outputs/midi/midi_bytes.h"
#include "outputs/midi/midi_libraries.h"

#include <RtMidi.h>
#include <jack/jack.h>

#include <algorithm>
#include <pthread.h>
#include <sched.h>

namespace outputs {

namespace {

using midi_libraries::JackClient;
using midi_libraries::QuietLibraries;

// RtMidi's JACK back end drops, without a word, a message longer than its own
// ring holds (16384 bytes with a 4-byte length); longer ones are reported.
constexpr size_t MAX_MESSAGE_BYTES = 16000;

// Below JACK's own threads (its server runs at 10 by default, its clients'
// process threads just below), above every ordinary thread.
constexpr int SENDER_REALTIME_PRIORITY = 5;

} // namespace

// The RtMidi port, what went wrong with it, and for JACK a client of our own
// that watches the server and the destination port: RtMidi's JACK back end
// never fails a send (it queues for its process callback), and once the
// server has gone it would wait for ever on a full ring.
struct MidiPort::Connection {
    std::unique_ptr<RtMidiOut> out;
    std::string destination;
    JackClient watch;                     // JACK only
    std::atomic<bool> server_gone{false}; // set on libjack's thread
    std::atomic<uint32_t> cycles{0};      // the watch's process cycles, counted on JACK's thread
    std::string error;                    // RtMidi's last error, set on the thread that called it

    static void on_error(RtMidiError::Type, const std::string& text, void* self) {
        static_cast<Connection*>(self)->error = text;
    }
    static void on_shutdown(void* self) {
        static_cast<Connection*>(self)->server_gone.store(true, std::memory_order_release);
    }
    static int on_process(jack_nframes_t, void* self) {
        static_cast<Connection*>(self)->cycles.fetch_add(1, std::memory_order_release);
        return 0;
    }

    // JACK's engine takes a new connection (or client) into the graph it
    // runs at the start of a later cycle, several cycles later while other
    // changes are being written, and the events a port writes before that
    // reach no one. The watch joins the graph after the connection was made, so
    // once its second cycle has begun, the connection is in the graph:
    // waiting for it keeps a song's first messages (often the set-up of the
    // synthesiser) from being lost. A server that runs no cycle within a
    // second is left to the sends' own checks.
    void wait_until_connected() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (cycles.load(std::memory_order_acquire) < 2 &&
               !server_gone.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    // Why the port cannot take messages any more; empty while it can.
    std::string problem() const {
        if (!error.empty()) return error;
        if (!watch) return {};
        if (server_gone.load(std::memory_order_acquire)) return "the JACK server has stopped";
        if (!jack_port_by_name(watch.get(), destination.c_str())) return "the port went away";
        return {};
    }

    ~Connection() {
        QuietLibraries quiet;
        if (out) {
            // RtMidi closes its JACK port only after its process callback
            // has passed on what it held (waiting at most a second), so the
            // last messages are not lost.
            out->closePort();
            // Quirk of RtMidi 5.0's JACK back end: its destructor frees the
            // ring its process callback reads before it closes the client,
            // and a callback still running then reads freed memory. Once the
            // port is closed every new callback returns at once; waiting two
            // JACK periods lets the one that may be running end.
            if (watch && !server_gone.load(std::memory_order_acquire)) {
                const double period_s =
                    static_cast<double>(jack_get_buffer_size(watch.get())) /
                    std::max<jack_nframes_t>(1, jack_get_sample_rate(watch.get()));
                std::this_thread::sleep_for(std::chrono::duration<double>(2 * period_s) +
                                            std::chrono::milliseconds(1));
            }
        }
        out.reset();
        watch.reset();
    }
};

MidiPort::MidiPort(const Options& options, std::chrono::steady_clock::time_point anchor)
    : latency_ms_(options.latency_ms), report_(options.report),
      anchor_ticks_(anchor.time_since_epoch().count()), queue_(QUEUE_BYTES), receiver_(*this) {
    const midi_libraries::ResolvedPort resolved =
        midi_libraries::resolve_port(options.port, options.api);
    api_ = resolved.api;
    port_name_ = resolved.name;

    QuietLibraries quiet;
    connection_ = std::make_unique<Connection>();
    Connection& c = *connection_;
    c.destination = port_name_;
    c.out = midi_libraries::open_rtmidi(api_);
    c.out->setErrorCallback(&Connection::on_error, &c);
    // RtMidi opens by index: find the port again, it may have moved.
    const std::vector<std::string> names = midi_libraries::port_names(*c.out);
    const auto at = std::find(names.begin(), names.end(), port_name_);
    if (at == names.end())
        throw std::runtime_error("MIDI port '" + port_name_ + "' went away before it was opened");
    c.out->openPort(static_cast<unsigned>(at - names.begin()), PORT_NAME);
    if (!c.out->isPortOpen())
        throw std::runtime_error("cannot open MIDI port '" + port_name_ +
                                 "': " + (c.error.empty() ? "RtMidi gave no reason" : c.error));
    if (api_ == MidiApi::jack) {
        c.watch = midi_libraries::open_jack_client("kestravon-watch");
        jack_on_shutdown(c.watch.get(), &Connection::on_shutdown, &c);
        jack_set_process_callback(c.watch.get(), &Connection::on_process, &c);
        if (jack_activate(c.watch.get()) != 0)
            throw std::runtime_error("cannot watch MIDI port '" + port_name_ + "' on JACK");
        c.wait_until_connected();
    }
    sender_ = std::thread([this] { send_loop(); });
}

MidiPort::~MidiPort() {
    if (finished_) return;
    halt(last_clock_);
    finish(last_clock_);
}

void MidiPort::set_anchor(std::chrono::steady_clock::time_point anchor) {
    anchor_ticks_.store(anchor.time_since_epoch().count(), std::memory_order_release);
}

std::chrono::steady_clock::time_point MidiPort::due(pc::Clock clock) const {
    const std::chrono::steady_clock::time_point anchor{
        std::chrono::steady_clock::duration(anchor_ticks_.load(std::memory_order_acquire))};
    const auto since_anchor =
        std::chrono::nanoseconds(static_cast<int64_t>(pc::units_from_clocks(clock, 1'000'000'000)));
    return anchor + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        since_anchor + std::chrono::milliseconds(latency_ms_));
}

void MidiPort::on_midi_byte(pc::Clock now, uint8_t byte) {
    if (finished_) return;
    halted_ = false;
    last_clock_ = now;
    if (midi::is_channel_status(byte)) status_on_wire_ = true;
    receiver_.receive(now, byte);
}

// Choice: each message goes out as the driver's bytes: a message that the
// driver sent in running status goes without its status byte, as it would on
// the wire, since an instrument behind the port must see what the driver
// sent. RtMidi passes the bytes on as they are: to a JACK port as one event
// (JACK's own rule asks for events with their status; a client that reads
// MIDI as a byte stream, as a MIDI wire or a synthesiser's parser does, gets
// the driver's stream), and to the ALSA sequencer through alsa-lib's
// encoder, which keeps the running status from one call to the next and
// turns each message into a complete event (the sequencer carries events,
// not bytes, and encodes them again for a MIDI wire). What no message takes
// (data bytes after a system message, an F7 without F0, a message cut short)
// is not sent: it changes nothing in a receiver but its running status,
// which the bytes that follow then set again.
void MidiPort::on_midi_message(pc::Clock clock, MidiKind kind, std::span<const uint8_t> bytes) {
    if (kind == MidiKind::channel) {
        if (!status_on_wire_) bytes = bytes.subspan(1);
        status_on_wire_ = false;
    }
    queue(clock, bytes);
}

void MidiPort::queue(pc::Clock clock, std::span<const uint8_t> bytes) {
    if (bytes.size() > MAX_MESSAGE_BYTES) {
        if (report_)
            report_("MIDI port '" + port_name_ + "': a system-exclusive message of " +
                    std::to_string(bytes.size()) + " bytes is too long to send; left out");
        return;
    }
    queue_.push(clock, bytes);
}

void MidiPort::halt(pc::Clock now) {
    if (halted_ || finished_) return;
    receiver_.finish();
    status_on_wire_ = false;
    halted_ = true;
    const pc::Clock clock = std::max(now, last_clock_);
    for (int channel = 0; channel < midi::CHANNELS; ++channel) {
        const uint8_t status = midi::channel_status(midi::CONTROL_CHANGE, channel);
        for (uint8_t controller :
             {midi::ALL_SOUND_OFF, midi::ALL_NOTES_OFF, midi::RESET_ALL_CONTROLLERS}) {
            const std::array<uint8_t, 3> message{status, controller, 0};
            queue(clock, message);
        }
    }
}

void MidiPort::finish(pc::Clock end) {
    if (finished_) return;
    finished_ = true;
    halted_ = true;
    queue_.close();
    if (sender_.joinable()) sender_.join();
    if (connection_ && connection_->problem().empty())
        std::this_thread::sleep_until(due(std::max(end, last_clock_)));
    connection_.reset();
}

void MidiPort::send_loop() {
    // Choice: the sender runs at a low real-time priority where the system
    // grants one (root, or an rtprio limit as JACK's setup gives audio
    // users): then a busy machine delays a message by microseconds, not by
    // a scheduler slice of several milliseconds. It only sleeps and hands a
    // few bytes on, so it takes nothing from anyone. Elsewhere it runs as
    // an ordinary thread.
    sched_param priority{};
    priority.sched_priority = SENDER_REALTIME_PRIORITY;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    Connection& c = *connection_;
    bool gone = false;
    MidiQueue::Message message;
    message.bytes.reserve(MAX_MESSAGE_BYTES);
    while (queue_.pop(message)) {
        if (gone) continue; // the run goes on: the queue is still emptied
        std::this_thread::sleep_until(due(message.clock));
        std::string problem = c.problem();
        if (problem.empty()) {
            c.out->sendMessage(message.bytes.data(), message.bytes.size());
            problem = c.problem();
        }
        if (!problem.empty()) {
            gone = true;
            if (report_)
                report_("MIDI port '" + port_name_ + "': " + problem +
                        "; the run goes on without it");
        }
    }
}

} // namespace outputs
