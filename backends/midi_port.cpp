#include "backends/midi_port.h"
#include "outputs/name_text.h"

#include "backends/jack.h"
#include "backends/midi_libraries.h"
#include "outputs/midi/midi_bytes.h"

#include <RtMidi.h>

#include <algorithm>
#include <pthread.h>
#include <sched.h>

namespace outputs {

namespace {

using midi_libraries::QuietLibraries;

// Longer system-exclusive messages are reported and left out: far more than
// a synthesiser's messages hold, and within what the queue and RtMidi take.
constexpr size_t MAX_MESSAGE_BYTES = 16000;

// Below JACK's own threads (its server runs at 10 by default, its clients'
// process threads just below), above every ordinary thread.
constexpr int SENDER_REALTIME_PRIORITY = 5;

} // namespace

// The ALSA sequencer's port: RtMidi's output, fed by a sender thread of our
// own that waits on the steady clock until each message is due, and what
// went wrong with it.
struct MidiPort::AlsaSender {
    std::unique_ptr<RtMidiOut> out;
    std::string error; // RtMidi's last error, set on the thread that called it
    MidiQueue queue{QUEUE_BYTES};
    std::thread thread;

    static void on_error(RtMidiError::Type, const std::string& text, void* self) {
        static_cast<AlsaSender*>(self)->error = text;
    }

    ~AlsaSender() {
        QuietLibraries quiet;
        out.reset();
    }
};

MidiPort::MidiPort(const Options& options, std::chrono::steady_clock::time_point anchor)
    : latency_ms_(options.latency_ms), report_(options.report),
      anchor_ticks_(anchor.time_since_epoch().count()) {
    const midi_libraries::ResolvedPort resolved =
        midi_libraries::resolve_port(options.port, options.api, options.stop_requested);
    api_ = resolved.api;
    port_name_ = resolved.name;
    if (api_ == MidiApi::jack) {
        jack_ = std::make_unique<JackMidiOut>(port_name_, latency_ms_, anchor, report_,
                                              options.stop_requested);
        return;
    }

    QuietLibraries quiet;
    alsa_ = std::make_unique<AlsaSender>();
    AlsaSender& a = *alsa_;
    a.out = midi_libraries::open_rtmidi(api_);
    a.out->setErrorCallback(&AlsaSender::on_error, &a);
    // RtMidi opens by index: find the port again, it may have moved.
    const std::vector<std::string> names = midi_libraries::port_names(*a.out);
    const auto at = std::find(names.begin(), names.end(), port_name_);
    if (at == names.end())
        throw std::runtime_error("MIDI port " + quoted_name(port_name_) +
                                 " went away before it was opened");
    a.out->openPort(static_cast<unsigned>(at - names.begin()), PORT_NAME);
    if (!a.out->isPortOpen())
        throw std::runtime_error("cannot open MIDI port " + quoted_name(port_name_) + ": " +
                                 (a.error.empty() ? "RtMidi gave no reason" : a.error));
    a.thread = std::thread([this] { send_loop(); });
}

MidiPort::~MidiPort() {
    if (finished_) return;
    halt(last_clock_);
    finish(last_clock_);
}

void MidiPort::set_anchor(std::chrono::steady_clock::time_point anchor) {
    anchor_ticks_.store(anchor.time_since_epoch().count(), std::memory_order_release);
    if (jack_) jack_->set_anchor(anchor);
}

std::chrono::microseconds MidiPort::start_delay() const {
    return jack_ ? jack_->start_delay() : std::chrono::microseconds(0);
}

std::optional<uint32_t> MidiPort::jack_anchor_frame() const {
    if (!jack_) return std::nullopt;
    return jack_->anchor_frame();
}

std::chrono::steady_clock::time_point MidiPort::due(pc::Clock clock) const {
    const std::chrono::steady_clock::time_point anchor{
        std::chrono::steady_clock::duration(anchor_ticks_.load(std::memory_order_acquire))};
    const auto since_anchor =
        std::chrono::nanoseconds(static_cast<int64_t>(pc::units_from_clocks(clock, 1'000'000'000)));
    return anchor + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        since_anchor + std::chrono::milliseconds(latency_ms_));
}

// Choice: on the ALSA sequencer each message goes out as the driver's bytes:
// a message that the driver sent in running status goes without its status
// byte, and alsa-lib's encoder, which keeps the running status from one call
// to the next, turns each message into a complete event (the sequencer
// carries events, not bytes, and encodes them again for a MIDI wire). On
// JACK each event is one complete message with its status byte, as JACK's
// API asks: clients that parse events one by one drop an event that begins
// with a data byte, so the running status is expanded there. The port log
// and the MIDI capture keep the driver's bytes either way. What no message
// takes (data bytes after a system message, an F7 without F0, a message cut
// short) is not sent: it changes nothing in a receiver but its running
// status, which the bytes that follow then set again.
void MidiPort::on_midi_message(const MidiMessage& message) {
    if (finished_) return;
    halted_ = false;
    last_clock_ = message.clock;
    std::span<const uint8_t> bytes = message.bytes;
    if (message.kind == MidiKind::channel) {
        if (!message.running_status) {
            running_status_void_ = false;
        } else {
            if (running_status_void_) return; // its status was set before the halt
            if (!jack_) bytes = bytes.subspan(1);
        }
    }
    queue(message.clock, bytes);
}

void MidiPort::queue(pc::Clock clock, std::span<const uint8_t> bytes) {
    if (bytes.size() > MAX_MESSAGE_BYTES) {
        if (report_)
            report_("MIDI port " + quoted_name(port_name_) + ": a system-exclusive message of " +
                    std::to_string(bytes.size()) + " bytes is too long to send; left out");
        return;
    }
    if (jack_)
        jack_->send(clock, bytes);
    else
        alsa_->queue.push(clock, bytes);
}

void MidiPort::halt(pc::Clock now) {
    if (halted_ || finished_) return;
    running_status_void_ = true;
    halted_ = true;
    const pc::Clock clock = std::max(now, last_clock_);
    for (int channel = 0; channel < midi::CHANNELS; ++channel) {
        const uint8_t status = midi::channel_status(midi::CONTROL_CHANGE, channel);
        for (uint8_t controller : midi::PORT_HALT_CONTROLLERS) {
            const std::array<uint8_t, 3> message{status, controller, 0};
            queue(clock, message);
        }
    }
}

void MidiPort::finish(pc::Clock end) {
    if (finished_) return;
    finished_ = true;
    halted_ = true;
    end = std::max(end, last_clock_);
    if (jack_) {
        jack_->finish(end);
        jack_.reset();
        return;
    }
    if (!alsa_) return;
    alsa_->queue.close();
    if (alsa_->thread.joinable()) alsa_->thread.join();
    if (!alsa_gone_) std::this_thread::sleep_until(due(end));
    alsa_.reset();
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
    AlsaSender& a = *alsa_;
    MidiQueue::Message message;
    message.bytes.reserve(MAX_MESSAGE_BYTES);
    while (a.queue.pop(message)) {
        if (alsa_gone_) continue; // the run goes on: the queue is still emptied
        std::this_thread::sleep_until(due(message.clock));
        a.out->sendMessage(message.bytes.data(), message.bytes.size());
        if (!a.error.empty()) {
            alsa_gone_ = true;
            if (report_)
                report_("MIDI port " + quoted_name(port_name_) + ": " + a.error +
                        "; the run goes on without it");
        }
    }
}

} // namespace outputs
