// What a live run costs, against Debian's players playing the same music
// live: the program on SDL's dummy driver (real-time pace, no sound card)
// next to adplay (the run's VGM capture, SDL 1.2's dummy driver) and
// fluidsynth (the run's MIDI capture, SDL2's dummy driver), each a child
// process started at the same moment as the program.
//
// Figures (counters; the time of an iteration is the wall time it took):
//   LiveCpu/adlib, LiveCpu/roland
//       One method for both sides: each player plays PLAY_S seconds of the
//       same music alone, pinned to one core (taskset), and its cost is its
//       CPU time (user + system, every thread, from wait4 at its end) over
//       the wall time from its start to its end. The two sides take turns,
//       ROUNDS times, in the order program, peer, peer, program, ... so a
//       drift of the machine's load falls on both alike.
//       cpu_pct, peer_cpu_pct: the median of each side's rounds, as a share
//       of one core; over_peer: their ratio (target 1.0 at most).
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
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bench_support::Spawned;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
constexpr const char* SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr int PLAY_S = 20; // the music each side plays, and the captures' length
constexpr int ROUNDS = 3;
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
    std::vector<std::string> args = live_run(board, PLAY_S);
    args.insert(args.end(),
                {"--offline", "--tail", "0", adlib ? "--capture-opl" : "--capture-midi", path});
    if (!bench_support::run_quietly(args).succeeded) return std::nullopt;
    return path;
}

std::vector<std::string> peer(const char* board, const std::string& capture_path) {
    if (std::string(board) == "adlib")
        return {"adplay", "-O",       "sdl",     "-e", "nuked",     "-f",
                "48000",  "--stereo", "--16bit", "-o", capture_path};
    return {"fluidsynth", "-q", "-n", "-i", "-a", "sdl2", "-r", "48000", SOUNDFONT, capture_path};
}

// The last core this process may run on: every side is pinned to it.
std::string one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int core = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set)) core = i;
    return std::to_string(core);
}

// One side's run, pinned to `core`: its CPU time over its wall time, or
// nothing when it did not end well.
std::optional<double> cpu_over_wall(std::vector<std::string> args, const std::string& core) {
    args.insert(args.begin(), {"taskset", "-c", core});
    const auto start = std::chrono::steady_clock::now();
    Spawned player(args, LIVE_ENV);
    const rusage usage = player.wait();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!player.succeeded() || wall <= 0) return std::nullopt;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return (seconds(usage.ru_utime) + seconds(usage.ru_stime)) / wall;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void LiveCpu(benchmark::State& state, const char* board) {
    const char* peer_name = std::string(board) == "adlib" ? "adplay" : "fluidsynth";
    if (!installed(peer_name) || !installed("taskset")) {
        state.SkipWithError(
            (std::string(peer_name) + " or taskset is not installed (scripts/setup)").c_str());
        return;
    }
    rig::TempDir dir;
    const auto music = capture(dir, board);
    if (!music) {
        state.SkipWithError("the offline run for the capture failed");
        return;
    }
    std::vector<std::string> program = live_run(board, PLAY_S);
    program.insert(program.end(), {"--tail", "0"});
    const std::string core = one_core();
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            const bool program_first = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool is_program = (turn == 0) == program_first;
                const auto share = cpu_over_wall(is_program ? program : peer(board, *music), core);
                if (!share) {
                    state.SkipWithError(is_program ? "the program's live run failed"
                                                   : "the peer's run failed");
                    return;
                }
                (is_program ? ours : theirs).push_back(*share);
            }
        }
    }
    const double cpu = median(ours), peer_cpu = median(theirs);
    state.counters["cpu_pct"] = 100 * cpu;
    state.counters["peer_cpu_pct"] = 100 * peer_cpu;
    state.counters["over_peer"] = peer_cpu > 0 ? cpu / peer_cpu : 0;
    state.SetLabel(std::string("against ") + peer_name + ", pinned to core " + core);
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
