// What a live run costs, against Debian's players playing the same music
// live: the program on SDL's dummy driver (real-time pace, no sound card)
// next to adplay (the run's VGM capture, SDL 1.2's dummy driver) and
// fluidsynth (the run's MIDI capture, SDL2's dummy driver), each a child
// process started at the same moment as the program.
//
// Figures (counters; the time of an iteration is the wall time it took):
//   LiveCpu/adlib, LiveCpu/roland
//       cpu_pct, peer_cpu_pct: share of one core (utime + stime from
//       /proc/<pid>/stat, all threads) between STEADY_FROM_S and
//       STEADY_FROM_S + STEADY_S of the run, steady state;
//       over_peer: their ratio (target 1.3 at most);
//       sched_cpu_pct: the program's share from /proc/<pid>/task/*/schedstat,
//       to the nanosecond, as a check of the tick-based figure.
//   LivePeakMemory/adlib, LivePeakMemory/roland
//       peak_rss_MB: the program's peak resident memory over a live run of
//       MEMORY_RUN_S (target for the AdLib: under 30).
//   FirstPortWrite/adlib, FirstPortWrite/roland
//       From the start of the child (fork) to the console's message printed
//       before the driver's first port write (the board's message) and to
//       the one printed after it ("1 for DOS/2 to RESELECT", after DO_MUSIC),
//       on standard output: the first port write lies between the two.
//       before_ms, after_ms: medians of FIRST_WRITE_RUNS runs; after_max_ms
//       their largest (target for after_ms: 30 at most).
// scripts/bench runs them and prints these figures.
#include "tests/support/temp_dir.h"

#include "child_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bench_support::Spawned;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
constexpr const char* SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr int STEADY_FROM_S = 5;
constexpr int STEADY_S = 20;
constexpr int RUN_S = STEADY_FROM_S + STEADY_S + 5; // the captures' and the runs' length
constexpr int MEMORY_RUN_S = 10;
constexpr int FIRST_WRITE_RUNS = 11;

// Every child plays to SDL's dummy driver: the pace of a sound card, no card.
const std::vector<std::pair<std::string, std::string>> LIVE_ENV = {{"SDL_AUDIODRIVER", "dummy"}};

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> live_run(const char* board, int seconds) {
    return {KESTRAVON_BINARY,       "--song", DEMO_SONG, "--board", board, "--seconds",
            std::to_string(seconds)};
}

// The offline run's capture of the music, for the peer to play.
std::optional<std::string> capture(const rig::TempDir& dir, const char* board) {
    const bool adlib = std::string(board) == "adlib";
    const std::string path = (dir.path() / (adlib ? "run.vgm" : "run.mid")).string();
    std::vector<std::string> args = live_run(board, RUN_S);
    args.insert(args.end(), {"--offline", adlib ? "--capture-opl" : "--capture-midi", path});
    if (!bench_support::run_quietly(args).succeeded) return std::nullopt;
    return path;
}

std::vector<std::string> peer(const char* board, const std::string& capture_path) {
    if (std::string(board) == "adlib")
        return {"adplay", "-O",       "sdl",     "-e", "nuked",     "-f",
                "48000",  "--stereo", "--16bit", "-o", capture_path};
    return {"fluidsynth", "-q", "-n", "-i", "-a", "sdl2", "-r", "48000", SOUNDFONT, capture_path};
}

void LiveCpu(benchmark::State& state, const char* board) {
    const char* peer_name = std::string(board) == "adlib" ? "adplay" : "fluidsynth";
    if (!installed(peer_name)) {
        state.SkipWithError((std::string(peer_name) + " is not installed (scripts/setup)").c_str());
        return;
    }
    rig::TempDir dir;
    const auto music = capture(dir, board);
    if (!music) {
        state.SkipWithError("the offline run for the capture failed");
        return;
    }
    double cpu = 0, peer_cpu = 0, sched_cpu = 0;
    for (auto _ : state) {
        Spawned program(live_run(board, RUN_S), LIVE_ENV);
        Spawned other(peer(board, *music), LIVE_ENV);
        std::this_thread::sleep_for(std::chrono::seconds(STEADY_FROM_S));
        const auto a = program.cpu(), b = other.cpu();
        std::this_thread::sleep_for(std::chrono::seconds(STEADY_S));
        const auto a2 = program.cpu(), b2 = other.cpu();
        if (!program.running() || !other.running()) {
            state.SkipWithError("a player ended before the steady state was measured");
            return;
        }
        cpu = (a2.stat_s - a.stat_s) / STEADY_S;
        sched_cpu = (a2.sched_s - a.sched_s) / STEADY_S;
        peer_cpu = (b2.stat_s - b.stat_s) / STEADY_S;
    }
    state.counters["cpu_pct"] = 100 * cpu;
    state.counters["sched_cpu_pct"] = 100 * sched_cpu;
    state.counters["peer_cpu_pct"] = 100 * peer_cpu;
    state.counters["over_peer"] = peer_cpu > 0 ? cpu / peer_cpu : 0;
    state.SetLabel(std::string("against ") + peer_name);
}
BENCHMARK_CAPTURE(LiveCpu, adlib, "adlib")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(LiveCpu, roland, "roland")->Iterations(1)->Unit(benchmark::kSecond);

void LivePeakMemory(benchmark::State& state, const char* board) {
    double peak_mb = 0;
    for (auto _ : state) {
        Spawned program(live_run(board, MEMORY_RUN_S), LIVE_ENV);
        const rusage usage = program.wait();
        if (!program.succeeded()) {
            state.SkipWithError("the live run did not end with status 0");
            return;
        }
        peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0; // Linux: KiB
    }
    state.counters["peak_rss_MB"] = peak_mb;
}
BENCHMARK_CAPTURE(LivePeakMemory, adlib, "adlib")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(LivePeakMemory, roland, "roland")->Iterations(1)->Unit(benchmark::kSecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void FirstPortWrite(benchmark::State& state, const char* board) {
    const std::string before = std::string(board) == "adlib" ? "PLAYING  ADLIB" : "PLAYING ROLAND";
    const std::string after = "1 for DOS/2 to RESELECT";
    std::vector<double> before_ms, after_ms;
    for (auto _ : state) {
        for (int i = 0; i < FIRST_WRITE_RUNS; ++i) {
            Spawned program(live_run(board, 1), LIVE_ENV, /*capture_stdout=*/true);
            const auto seen = program.read_until({before, after}, 5s);
            program.stop();
            if (seen.size() != 2) {
                state.SkipWithError("the console's messages did not come");
                return;
            }
            before_ms.push_back(seen[0]);
            after_ms.push_back(seen[1]);
        }
    }
    state.counters["before_ms"] = median(before_ms);
    state.counters["after_ms"] = median(after_ms);
    state.counters["after_max_ms"] = *std::max_element(after_ms.begin(), after_ms.end());
}
BENCHMARK_CAPTURE(FirstPortWrite, adlib, "adlib")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstPortWrite, roland, "roland")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
