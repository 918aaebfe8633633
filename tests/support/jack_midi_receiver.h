// A JACK MIDI client of the tests' own: one input port that records every
// event it gets, with the steady-clock time of the process cycle in which it
// came and its JACK frame (the cycle's first frame plus the event's offset in
// it). Recording happens on JACK's process thread into storage allocated at
// construction; events() may be read on any thread once the wanted count has
// come (wait_for()).
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rig {

class JackMidiReceiver {
public:
    struct Event {
        std::array<uint8_t, 32> data{}; // the first bytes
        size_t size = 0;                // all of them
        std::chrono::steady_clock::time_point arrival;
        jack_nframes_t frame = 0; // JACK's frame time, modulo 2^32
        std::vector<uint8_t> bytes() const {
            return {data.begin(), data.begin() + static_cast<long>(std::min(size, data.size()))};
        }
    };

    static constexpr size_t CAPACITY = 8192;

    // Opens the client `client_name` on the default server (JACK_DEFAULT_SERVER)
    // with an input port "in", and activates it. Throws std::runtime_error.
    explicit JackMidiReceiver(const std::string& client_name) : events_(CAPACITY) {
        jack_status_t status{};
        client_ = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
        if (!client_) throw std::runtime_error("cannot open JACK client " + client_name);
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!port_) throw std::runtime_error("cannot register JACK port");
        jack_set_process_callback(client_, &JackMidiReceiver::process, this);
        if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate JACK client");
        port_name_ = jack_port_name(port_);
    }
    ~JackMidiReceiver() { close(); }
    JackMidiReceiver(const JackMidiReceiver&) = delete;
    JackMidiReceiver& operator=(const JackMidiReceiver&) = delete;

    // The input port's full name, e.g. "recv:in".
    const std::string& port_name() const { return port_name_; }

    // Closes the client: its port goes away.
    void close() {
        if (client_) jack_client_close(client_);
        client_ = nullptr;
    }

    jack_nframes_t rate_hz() const { return jack_get_sample_rate(client_); }
    jack_nframes_t period_frames() const { return jack_get_buffer_size(client_); }

    // The JACK frame of the steady-clock point `at`, from JACK's own estimate
    // of the current cycle (its clock is the steady clock's, in microseconds).
    jack_nframes_t frame_at(std::chrono::steady_clock::time_point at) const {
        const auto from_now = std::chrono::duration_cast<std::chrono::microseconds>(
                                  at - std::chrono::steady_clock::now())
                                  .count();
        return jack_time_to_frames(
            client_, static_cast<jack_time_t>(static_cast<int64_t>(jack_get_time()) + from_now));
    }

    size_t count() const { return count_.load(std::memory_order_acquire); }

    // Waits until `wanted` events have come or `timeout` has passed.
    bool wait_for(size_t wanted, std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (count() < wanted) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::vector<Event> events() const {
        return {events_.begin(), events_.begin() + static_cast<long>(count())};
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto& r = *static_cast<JackMidiReceiver*>(self);
        const auto now = std::chrono::steady_clock::now();
        const jack_nframes_t cycle_start = jack_last_frame_time(r.client_);
        void* buffer = jack_port_get_buffer(r.port_, frames);
        const uint32_t n = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t in;
            if (jack_midi_event_get(&in, buffer, i) != 0) continue;
            const size_t at = r.count_.load(std::memory_order_relaxed);
            if (at == r.events_.size()) return 0;
            Event& e = r.events_[at];
            e.size = in.size;
            std::copy_n(in.buffer, std::min(in.size, e.data.size()), e.data.begin());
            e.arrival = now;
            e.frame = cycle_start + in.time;
            r.count_.store(at + 1, std::memory_order_release);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::string port_name_;
    std::vector<Event> events_;
    std::atomic<size_t> count_{0};
};

} // namespace rig
