#include "backends/jack.h"
#include "outputs/name_text.h"

#include "backends/midi_libraries.h"
#include "outputs/output_file.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace outputs {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the producer waits for room at a time before it looks again
// whether the port still works.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);

} // namespace

struct JackMidiOut::Shared {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    MidiQueue queue{MidiPort::QUEUE_BYTES};
    std::vector<uint8_t> scratch = std::vector<uint8_t>(queue.max_message_bytes());
    jack_nframes_t rate = 0;
    jack_nframes_t latency = 0; // frames
    jack_nframes_t period = 0;  // frames a cycle
    std::atomic<jack_nframes_t> anchor{0};
    std::atomic<uint32_t> cycles{0};
    std::atomic<bool> server_gone{false};
    std::atomic<bool> destination_gone{false};
    std::atomic<bool> port_unregistered{false}; // some port went away: look whether ours
    std::atomic<uint64_t> waited{0};
    std::atomic<uint64_t> too_long{0};
    // The process thread's own: a run of cycles whose buffer filled, since
    // the first frame of its first cycle.
    bool filling = false;
    jack_nframes_t filling_since = 0;

    ~Shared() {
        if (client != nullptr) {
            midi_libraries::QuietLibraries quiet;
            jack_client_close(client);
        }
    }

    jack_nframes_t due(pc::Clock clock) const {
        return anchor.load(std::memory_order_acquire) +
               static_cast<jack_nframes_t>(pc::units_from_clocks(clock, rate)) + latency;
    }

    // JACK's process thread: no lock, no allocation, no wait.
    static int process(jack_nframes_t frames, void* self) {
        auto& s = *static_cast<Shared*>(self);
        void* buffer = jack_port_get_buffer(s.port, frames);
        jack_midi_clear_buffer(buffer);
        const jack_nframes_t start = jack_last_frame_time(s.client);
        bool wrote = false;
        bool full = false;
        jack_nframes_t next_free = 0; // events go in the order of their frames
        for (;;) {
            pc::Clock clock = 0;
            const size_t size = s.queue.front(clock, s.scratch);
            if (size == 0) break;
            const jack_nframes_t due = s.due(clock);
            const auto offset = static_cast<int32_t>(due - start);
            if (offset >= static_cast<int32_t>(frames)) break; // a later cycle's
            const jack_nframes_t frame =
                std::max(offset < 0 ? 0 : static_cast<jack_nframes_t>(offset), next_free);
            if (jack_midi_event_write(buffer, frame, s.scratch.data(), size) != 0) {
                if (!wrote) { // more than an empty buffer holds: it never fits
                    s.too_long.fetch_add(1, std::memory_order_relaxed);
                    s.queue.drop_front();
                    continue;
                }
                full = true; // this one and the rest wait for the next cycle
                break;
            }
            if (offset < 0 && s.filling && static_cast<int32_t>(due - s.filling_since) >= 0)
                s.waited.fetch_add(1, std::memory_order_relaxed);
            wrote = true;
            next_free = frame;
            s.queue.drop_front();
        }
        if (full && !s.filling) s.filling_since = start;
        s.filling = full;
        s.cycles.fetch_add(1, std::memory_order_release);
        return 0;
    }

    void connect(const std::string& destination, uint32_t latency_ms);

    static void on_shutdown(void* self) {
        static_cast<Shared*>(self)->server_gone.store(true, std::memory_order_release);
    }

    static void on_connect(jack_port_id_t a, jack_port_id_t b, int connect, void* self) {
        auto& s = *static_cast<Shared*>(self);
        if (connect) return;
        if (jack_port_by_id(s.client, a) == s.port || jack_port_by_id(s.client, b) == s.port)
            s.destination_gone.store(true, std::memory_order_release);
    }

    static void on_registration(jack_port_id_t, int registered, void* self) {
        if (!registered)
            static_cast<Shared*>(self)->port_unregistered.store(true, std::memory_order_release);
    }

    // JACK's engine takes a new connection into the graph it runs at the
    // start of a later cycle, and the events a port writes before that reach
    // no one. Once the second cycle after the connection has run, it is in
    // the graph: waiting for it keeps a song's first messages (often the
    // set-up of the synthesiser) from being lost. A server that runs no cycle
    // within STALL_TIMEOUT is left to the sends' own checks.
    void wait_for_cycles(uint32_t count) const {
        const uint32_t from = cycles.load(std::memory_order_acquire);
        const auto until = SteadyClock::now() + STALL_TIMEOUT;
        const auto look = std::chrono::microseconds(std::max<uint64_t>(
            100, uint64_t{period} * 1'000'000 / std::max<jack_nframes_t>(rate, 1) / 4));
        while (cycles.load(std::memory_order_acquire) - from < count &&
               !server_gone.load(std::memory_order_acquire) && SteadyClock::now() < until)
            std::this_thread::sleep_for(look);
    }
};

// Our client, its port and its connection, up to the point where the
// connection is in the graph. On the thread of midi_libraries::ask_jack.
void JackMidiOut::Shared::connect(const std::string& destination, uint32_t latency_ms) {
    client = midi_libraries::open_jack_client(MidiPort::CLIENT_NAME).release();
    port = jack_port_register(client, MidiPort::PORT_NAME, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput,
                              0);
    if (port == nullptr) throw std::runtime_error("cannot register a MIDI port on JACK");
    rate = jack_get_sample_rate(client);
    latency = static_cast<jack_nframes_t>(uint64_t{latency_ms} * rate / 1000);
    period = jack_get_buffer_size(client);
    jack_set_process_callback(client, &Shared::process, this);
    jack_on_shutdown(client, &Shared::on_shutdown, this);
    jack_set_port_connect_callback(client, &Shared::on_connect, this);
    jack_set_port_registration_callback(client, &Shared::on_registration, this);
    if (jack_activate(client) != 0)
        throw std::runtime_error("cannot activate our client on JACK for MIDI port " +
                                 quoted_name(destination));
    const int rc = jack_connect(client, jack_port_name(port), destination.c_str());
    if (rc != 0 && rc != EEXIST)
        throw std::runtime_error("cannot connect to MIDI port " + quoted_name(destination) +
                                 " on JACK");
    wait_for_cycles(2);
}

JackMidiOut::JackMidiOut(const std::string& destination, uint32_t latency_ms,
                         std::chrono::steady_clock::time_point anchor, MidiPort::Report report,
                         bool (*stop_requested)())
    : destination_(destination), report_(std::move(report)), shared_(std::make_unique<Shared>()) {
    midi_libraries::QuietLibraries quiet;
    Shared* s = shared_.get();
    try {
        midi_libraries::ask_jack(
            [s, destination, latency_ms] { s->connect(destination, latency_ms); }, stop_requested);
    } catch (const midi_libraries::JackNoAnswer&) {
        // The server may answer the asking thread later, which then goes on
        // with what the callbacks see: that is left for the life of the
        // process, and the client with it.
        static_cast<void>(shared_.release());
        throw;
    } catch (const OpenInterrupted&) {
        static_cast<void>(shared_.release());
        throw;
    }
    set_anchor(anchor); // JACK's estimate of its frame time, now that cycles run
}

JackMidiOut::~JackMidiOut() {
    finish(last_clock_);
}

void JackMidiOut::set_anchor(std::chrono::steady_clock::time_point anchor) {
    Shared& s = *shared_;
    // JACK's clock is the steady clock in microseconds; the anchor is taken
    // as an offset from now, so that no assumption ties the two epochs.
    const auto from_now =
        std::chrono::duration_cast<std::chrono::microseconds>(anchor - SteadyClock::now()).count();
    const auto at = static_cast<jack_time_t>(static_cast<int64_t>(jack_get_time()) + from_now);
    s.anchor.store(jack_time_to_frames(s.client, at), std::memory_order_release);
}

jack_nframes_t JackMidiOut::anchor_frame() const {
    return shared_->anchor.load(std::memory_order_acquire);
}

std::chrono::microseconds JackMidiOut::start_delay() const {
    const Shared& s = *shared_;
    return std::chrono::microseconds(uint64_t{s.period} * 1'000'000 /
                                     std::max<jack_nframes_t>(s.rate, 1)) +
           START_MARGIN;
}

void JackMidiOut::went_away(const std::string& why) {
    gone_ = true;
    if (report_)
        report_("MIDI port " + quoted_name(destination_) + ": " + why +
                "; the run goes on without it");
}

bool JackMidiOut::usable() {
    if (gone_) return false;
    Shared& s = *shared_;
    if (s.server_gone.load(std::memory_order_acquire)) {
        went_away("the JACK server has stopped");
    } else if (s.destination_gone.load(std::memory_order_acquire)) {
        went_away("the port went away");
    } else if (s.port_unregistered.exchange(false)) {
        if (jack_port_by_name(s.client, destination_.c_str()) == nullptr)
            went_away("the port went away");
    }
    return !gone_;
}

// Waits while `done` is false, in slices; gives up when the port went away
// or the server has run no cycle for STALL_TIMEOUT (then reported).
template <typename Done> bool JackMidiOut::wait_while_cycles_run(Done done) {
    Shared& s = *shared_;
    uint32_t cycles = s.cycles.load(std::memory_order_acquire);
    auto since = SteadyClock::now();
    while (!done()) {
        if (!usable()) return false;
        const uint32_t now_cycles = s.cycles.load(std::memory_order_acquire);
        if (now_cycles != cycles) {
            cycles = now_cycles;
            since = SteadyClock::now();
        } else if (SteadyClock::now() - since >= STALL_TIMEOUT) {
            stalled_ = true;
            went_away("the JACK server runs no cycles");
            return false;
        }
    }
    return true;
}

void JackMidiOut::send(pc::Clock clock, std::span<const uint8_t> bytes) {
    if (finished_) return;
    last_clock_ = std::max(last_clock_, clock);
    if (!usable()) return;
    wait_while_cycles_run([&] { return shared_->queue.push_for(clock, bytes, WAIT_SLICE); });
}

void JackMidiOut::finish(pc::Clock end) {
    if (finished_) return;
    finished_ = true;
    Shared& s = *shared_;
    end = std::max(end, last_clock_);
    if (usable() && wait_while_cycles_run([&] { return s.queue.wait_until_empty(WAIT_SLICE); })) {
        // The cycle in which the end is due, and the one after it, run: the
        // receiver has then had every event.
        const jack_nframes_t end_frame = s.due(end);
        const auto left = static_cast<int32_t>(end_frame - jack_frame_time(s.client));
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(
                int64_t{left} * 1'000'000 / std::max<jack_nframes_t>(s.rate, 1)));
        const uint32_t from = s.cycles.load(std::memory_order_acquire);
        wait_while_cycles_run([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return s.cycles.load(std::memory_order_acquire) - from >= 2;
        });
    }
    if (report_) {
        if (const uint64_t n = s.waited.load(); n != 0)
            report_("MIDI port " + quoted_name(destination_) + ": " + std::to_string(n) +
                    (n == 1 ? " message" : " messages") +
                    " waited for a later JACK cycle (a cycle's MIDI buffer was full)");
        if (const uint64_t n = s.too_long.load(); n != 0)
            report_("MIDI port " + quoted_name(destination_) + ": " + std::to_string(n) +
                    (n == 1 ? " message was" : " messages were") +
                    " longer than a JACK cycle's MIDI buffer holds; left out");
    }
    if (stalled_) {
        // Choice: a server that runs no cycles (stopped by a signal) would
        // hold jack_client_close() for as long as it is stopped, and the
        // run with it. The client and what its callbacks see are left open
        // for the rest of the process instead: a server that goes on later
        // finds them intact.
        static_cast<void>(shared_.release());
        return;
    }
    shared_.reset();
}

} // namespace outputs
