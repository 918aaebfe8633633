// How close to its due time each message leaves a MIDI port: the port alone,
// fed as a live run feeds it (each message 20 ms before its virtual time),
// sending to a receiving client of a JACK server of the benchmark's own
// (`jackd -d dummy` at 48 kHz, with 64, 256 and 1024 frames a period).
//
// Figures (counters), over 500 messages 3 to 40 ms apart, about 11 s a run:
//   frames_off_min, frames_off_median, frames_off_max
//                      the message's JACK frame at the receiver against its
//                      due frame, anchor + virtual time + latency in frames,
//                      the anchor's frame from JACK's own estimate of the
//                      steady clock (target: 0)
//   late_median, late_max  in ms, arrival (the receiver's cycle, on the
//                      steady clock) against the due time
//   lost               messages that never came
// Where jackd is missing, the benchmark says why.
#include "backends/midi_port.h"
#include "platform/clock.h"

#include "tests/support/jack_midi_receiver.h"
#include "tests/support/jack_server.h"
#include "tests/support/midi_port_feed.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t MESSAGES = 500;
constexpr auto LATENCY = 50ms;
constexpr auto AHEAD = 20ms; // how far a live run's emulation leads the wall clock

// Note Ons on channel 1, 3 to 40 ms apart, each one of its own (note and
// velocity), so that a message that is lost shows as missing.
std::vector<rig::TimedMessage> stream() {
    std::vector<rig::TimedMessage> out;
    pc::Clock clock = pc::clocks_from_ms(20);
    uint32_t seed = 2024;
    for (size_t i = 0; i < MESSAGES; ++i) {
        seed = seed * 1103515245 + 12345;
        clock += pc::clocks_from_ms(3 + (seed >> 16) % 38);
        out.push_back(
            {clock, {0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i / 128)}});
    }
    return out;
}

void PortFrames(benchmark::State& state) {
    rig::JackServer jack(static_cast<unsigned>(state.range(0)));
    if (!jack.skip_reason().empty()) {
        state.SkipWithError(jack.skip_reason().c_str());
        return;
    }
    const std::vector<rig::TimedMessage> messages = stream();
    std::map<std::vector<uint8_t>, size_t> index;
    for (size_t i = 0; i < messages.size(); ++i) index[messages[i].bytes] = i;
    std::vector<double> late;
    std::vector<double> frames_off;
    size_t lost = 0;
    for (auto _ : state) {
        rig::JackMidiReceiver receiver("recv");
        outputs::MidiPort::Options options;
        options.port = receiver.port_name();
        options.api = outputs::MidiApi::jack;
        options.latency_ms = static_cast<uint32_t>(LATENCY.count());
        const Clock::time_point anchor = Clock::now() + 100ms; // room to open the port
        const jack_nframes_t rate = receiver.rate_hz();
        const jack_nframes_t anchor_frame = receiver.frame_at(anchor);
        {
            outputs::MidiPort port(options, anchor);
            rig::play(port, messages, anchor, AHEAD);
            port.finish(messages.back().clock);
        }
        receiver.wait_for(messages.size(), 2s);
        const auto got = receiver.events();
        std::vector<bool> came(messages.size());
        for (const auto& e : got) {
            const auto at = index.find(e.bytes());
            if (at == index.end()) continue;
            const rig::TimedMessage& m = messages[at->second];
            came[at->second] = true;
            const auto due = rig::at_virtual(anchor, m.clock) + LATENCY;
            late.push_back(rig::ms_between(due, e.arrival));
            const auto due_frame =
                static_cast<jack_nframes_t>(anchor_frame + pc::units_from_clocks(m.clock, rate) +
                                            static_cast<uint64_t>(LATENCY.count()) * rate / 1000);
            frames_off.push_back(static_cast<int32_t>(e.frame - due_frame));
        }
        lost += static_cast<size_t>(std::count(came.begin(), came.end(), false));
    }
    std::sort(late.begin(), late.end());
    std::sort(frames_off.begin(), frames_off.end());
    const auto at = [](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
    };
    state.counters["frames_off_min"] = at(frames_off, 0);
    state.counters["frames_off_median"] = at(frames_off, 0.5);
    state.counters["frames_off_max"] = at(frames_off, 1);
    state.counters["late_median"] = at(late, 0.5);
    state.counters["late_max"] = at(late, 1);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(PortFrames)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
