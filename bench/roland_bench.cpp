// Speed and memory of the Roland's offline path: the demo song played by the
// console program through the driver on the emulated PC, as fast as the host
// computes.
//
// Figures (counters):
//   RolandOfflineRun     virtual_s_per_s: virtual seconds per CPU second of a
//                        600-second run (target: 1000 or more, on one core);
//                        peak_rss_MB: this process's peak resident memory.
//   TickWithoutEvent     time per iteration: host cost of one timer tick that
//                        processes no event.
//   ProgramPeakMemory    the kestravon program for the same run: peak_rss_MB
//                        (target: under 20) and virtual_s_per_cpu_s.
//   CaptureMidiHour/<ticks> the program's offline run of one hour of a song
//                        of long system-exclusive messages, <ticks> song
//                        ticks apart, with --capture-midi: peak_rss_MB
//                        (target: under 50) and capture_MB; for 8 ticks also
//                        mido_messages, what python3-mido reads of the
//                        capture (the run is an error when it cannot). mido
//                        holds a whole file in memory, some 20 times its
//                        size, so the densest capture (1 tick) is not read.
#include "app/keyboard.h"
#include "app/pacer.h"
#include "driver/console.h"
#include "driver/driver_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/timer.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/mpu401.h"

#include "child_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t RUN_SECONDS = 600;
constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
constexpr uint16_t BENCH_TEMPO_BPM = 160;

class NullConsole : public pc::ConsoleSink {
public:
    void write(std::string_view) override {}
};

class MidiByteCount : public pc::MidiOut {
public:
    void on_midi_byte(pc::Clock, uint8_t) override { ++bytes; }
    uint64_t bytes = 0;
};

double peak_rss_mb(const rusage& usage) {
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // Linux: ru_maxrss in KiB
}

double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct RunResult {
    pc::Clock clocks = 0;
    uint64_t midi_bytes = 0;
};

// The console program on the Roland, offline: "r" answers the board question
// and "1" stops the music `seconds` after it has started.
RunResult roland_run(uint64_t seconds) {
    pc::Machine machine;
    pc::Mpu401 mpu;
    machine.attach(pc::Mpu401::DATA_PORT, pc::Mpu401::STATUS_PORT, mpu);
    MidiByteCount midi;
    mpu.add_midi_out(midi);
    NullConsole console;
    machine.set_console(&console);
    machine.dos().map("vorlek.mid", DEMO_SONG);
    app::ScriptedKeys keys;
    keys.at(0, static_cast<uint16_t>(KEY_ROLAND));
    keys.after_first_key_test(pc::clocks_from_ms(seconds * 1000), KEY_TO_DOS);
    machine.set_keyboard(&keys);
    app::OfflinePacer pacer;
    machine.set_pacer(&pacer);

    reset_driver_data();
    pc::Binding bind(machine);
    try {
        START();
    } catch (const pc::MachineHalt&) {
    }
    return {machine.now(), midi.bytes};
}

void RolandOfflineRun(benchmark::State& state) {
    double virtual_seconds = 0;
    RunResult last;
    for (auto _ : state) {
        last = roland_run(RUN_SECONDS);
        virtual_seconds += static_cast<double>(last.clocks) / pc::PIT_HZ;
    }
    if (last.midi_bytes == 0) {
        state.SkipWithError("no MIDI byte went out: is songs/vorlek.mid there?");
        return;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["virtual_s_per_s"] =
        benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
    state.counters["run_virtual_s"] = static_cast<double>(last.clocks) / pc::PIT_HZ;
    state.counters["midi_bytes"] = static_cast<double>(last.midi_bytes);
    state.counters["peak_rss_MB"] = peak_rss_mb(usage);
}
BENCHMARK(RolandOfflineRun)->Unit(benchmark::kMillisecond);

// The timer's short path: the handler installed at the song's tick rate, the
// countdown kept far from zero, so every tick only passes on its end of
// interrupt (or chains to the BIOS handler, one tick in about 14) and counts down.
void TickWithoutEvent(benchmark::State& state) {
    pc::Machine machine;
    pc::Mpu401 mpu;
    machine.attach(pc::Mpu401::DATA_PORT, pc::Mpu401::STATUS_PORT, mpu);
    reset_driver_data();
    pc::Binding bind(machine);
    INSTALLTIMER();
    SETTIMERTEMPO(BENCH_TEMPO_BPM);
    const pc::Clock start = machine.pit().next_expiry();
    machine.run_until(start); // the first tick at the new rate
    uint64_t ticks = 0;
    for (auto _ : state) {
        if (ADTIMER.EVENTDELAY < 2) ADTIMER.EVENTDELAY = 0xFFFF; // never reaches an event
        machine.run_until(machine.pit().next_expiry());
        ++ticks;
    }
    const bool one_tick_each =
        machine.pit().next_expiry() == start + (ticks + 1) * ADTIMER.TIMERDIV;
    REMOVETIMER();
    if (!one_tick_each) {
        state.SkipWithError("an iteration did not serve exactly one tick");
        return;
    }
    state.counters["ticks"] =
        benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(TickWithoutEvent);

// The kestravon program itself, for the same run: its own peak resident
// memory and CPU time, as the kernel accounts them for the child.
void ProgramPeakMemory(benchmark::State& state) {
    const std::string seconds = std::to_string(RUN_SECONDS);
    std::vector<std::string> args = {KESTRAVON_BINARY, "--song",    DEMO_SONG,   "--board",
                                     "roland",         "--offline", "--seconds", seconds};
    double peak_mb = 0;
    double cpu_s = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const bench_support::ChildRun child = bench_support::run_quietly(args);
        const rusage& usage = child.usage;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (!child.succeeded) {
            state.SkipWithError("kestravon did not end with status 0");
            return;
        }
        peak_mb = std::max(peak_mb, peak_rss_mb(usage));
        cpu_s += cpu_seconds(usage);
    }
    state.counters["peak_rss_MB"] = peak_mb;
    state.counters["virtual_s_per_cpu_s"] =
        static_cast<double>(RUN_SECONDS) * static_cast<double>(state.iterations()) / cpu_s;
}
BENCHMARK(ProgramPeakMemory)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A song of system-exclusive messages only: ten of 300 bytes, `ticks` song
// ticks apart (1: as close as the MPU-401 sends them), repeated by the
// driver for as long as the run lasts.
std::vector<uint8_t> sysex_song(uint8_t ticks) {
    std::vector<uint8_t> track;
    for (int i = 0; i < 10; ++i) {
        track.insert(track.end(), {ticks, 0xF0, 0x82, 0x2C}); // 300 bytes after F0
        for (int k = 0; k < 299; ++k) track.push_back(static_cast<uint8_t>((i + k) & 0x7F));
        track.push_back(0xF7);
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> image = {'M', 'T', 'h', 'd', 0,  0,   0,   6,   0,
                                  0,   0,   1,   0,   96, 'M', 'T', 'r', 'k'};
    for (int shift = 24; shift >= 0; shift -= 8)
        image.push_back(static_cast<uint8_t>(track.size() >> shift));
    image.insert(image.end(), track.begin(), track.end());
    return image;
}

void CaptureMidiHour(benchmark::State& state) {
    char folder[] = "/tmp/kestravon-capture-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no folder");
        return;
    }
    const std::string song = std::string(folder) + "/sysex.mid";
    const std::string capture = std::string(folder) + "/capture.mid";
    {
        const std::vector<uint8_t> image = sysex_song(static_cast<uint8_t>(state.range(0)));
        std::ofstream(song, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
    const std::vector<std::string> args = {KESTRAVON_BINARY, "--song",    song,        "--board",
                                           "roland",         "--offline", "--seconds", "3600",
                                           "--capture-midi", capture};
    double peak_mb = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const bench_support::ChildRun child = bench_support::run_quietly(args);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (!child.succeeded) {
            state.SkipWithError("kestravon did not end with status 0");
            break;
        }
        peak_mb = std::max(peak_mb, peak_rss_mb(child.usage));
    }
    state.counters["peak_rss_MB"] = peak_mb;
    struct stat st {};
    state.counters["capture_MB"] =
        ::stat(capture.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0;
    if (state.range(0) < 8) {
        std::filesystem::remove_all(folder);
        return;
    }
    // What a common reader makes of it: the count of its messages.
    const std::string command =
        "/usr/bin/python3 -c 'import sys, mido; print(sum(1 for t in "
        "mido.MidiFile(sys.argv[1]).tracks for m in t if not m.is_meta))' " +
        capture + " 2>/dev/null";
    double messages = 0;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf", &messages) != 1) messages = 0;
        ::pclose(pipe);
    }
    state.counters["mido_messages"] = messages;
    if (messages == 0) state.SkipWithError("mido cannot read the capture");
    std::filesystem::remove_all(folder);
}
BENCHMARK(CaptureMidiHour)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
