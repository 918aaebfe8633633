// How close to its due time each message leaves a MIDI port: the port alone,
// fed as a live run feeds it (each message 20 ms before its virtual time),
// sending to a receiving client of a JACK server of the benchmark's own
// (`jackd -d dummy`, cycles of 64 frames at 48 kHz, 1.3 ms).
//
// Figures (counters, in ms unless named otherwise), over 500 messages 3 to
// 40 ms apart, about 11 s:
//   late_median, late_p99, late_max  arrival against anchor + virtual time +
//                                    latency (target: every one within 2)
//   within_2ms_share                 share of the messages within 2 ms
//   early_min                        the earliest arrival (never below 0)
// A JACK cycle is the floor of the spread: RtMidi writes a message at the
// start of the next one. Where jackd is missing, the benchmark says why.
#include "outputs/midi/midi_port.h"
#include "platform/clock.h"

#include "tests/support/jack_midi_receiver.h"
#include "tests/support/jack_server.h"
#include "tests/support/midi_port_feed.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t MESSAGES = 500;
constexpr auto LATENCY = 50ms;
constexpr auto AHEAD = 20ms; // how far a live run's emulation leads the wall clock

// Note Ons and Note Offs on channel 1, 3 to 40 ms apart.
std::vector<rig::TimedMessage> stream() {
    std::vector<rig::TimedMessage> out;
    pc::Clock clock = pc::clocks_from_ms(20);
    uint32_t seed = 2024;
    for (size_t i = 0; i < MESSAGES; ++i) {
        seed = seed * 1103515245 + 12345;
        clock += pc::clocks_from_ms(3 + (seed >> 16) % 38);
        const auto note = static_cast<uint8_t>(40 + i % 24);
        out.push_back({clock, {0x90, note, static_cast<uint8_t>(i % 2 ? 0 : 0x64)}});
    }
    return out;
}

void PortLateness(benchmark::State& state) {
    rig::JackServer jack;
    if (!jack.skip_reason().empty()) {
        state.SkipWithError(jack.skip_reason().c_str());
        return;
    }
    const std::vector<rig::TimedMessage> messages = stream();
    std::vector<double> late;
    for (auto _ : state) {
        rig::JackMidiReceiver receiver("recv");
        outputs::MidiPort::Options options;
        options.port = receiver.port_name();
        options.api = outputs::MidiApi::jack;
        options.latency_ms = static_cast<uint32_t>(LATENCY.count());
        const Clock::time_point anchor = Clock::now() + 100ms; // room to open the port
        {
            outputs::MidiPort port(options, anchor);
            rig::play(port, messages, anchor, AHEAD);
            port.finish(messages.back().clock);
        }
        if (!receiver.wait_for(messages.size(), 10s)) {
            state.SkipWithError("not every message came");
            return;
        }
        const auto got = receiver.events();
        for (size_t i = 0; i < messages.size(); ++i) {
            const auto due = rig::at_virtual(anchor, messages[i].clock) + LATENCY;
            late.push_back(rig::ms_between(due, got[i].arrival));
        }
    }
    std::sort(late.begin(), late.end());
    const auto at = [&](double p) {
        return late[static_cast<size_t>(p * static_cast<double>(late.size() - 1))];
    };
    state.counters["late_median"] = at(0.5);
    state.counters["late_p99"] = at(0.99);
    state.counters["late_max"] = late.back();
    state.counters["early_min"] = late.front();
    state.counters["within_2ms_share"] =
        static_cast<double>(
            std::count_if(late.begin(), late.end(), [](double ms) { return ms <= 2.0; })) /
        static_cast<double>(late.size());
}
BENCHMARK(PortLateness)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
