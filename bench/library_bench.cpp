// What the library's pulled render costs against the program's offline
// render of the same run: 10 s of the demo song on each board.
//
//   LibraryRender/<board>  the kv_render calls, in blocks of 256 frames (as an
//                          audio callback pulls), after kv_open and the commands
//   LibraryOpen            kv_open (the soundfont is loaded there) and kv_close
//   ProgramRender/<board>  the whole program in-process (app::run): --board B
//                          --offline --seconds 10 --render to a WAV file, its
//                          start and stop included
//   RenderRatio/<board>    both, back to back in each iteration: the median of
//                          library / program (target: 1 at most)
// Counters: ms_per_sound_second, the cost of one second of sound.
#include "app/options.h"
#include "app/run.h"
#include "kestravon.h"
#include "tests/support/temp_dir.h"

#include "quiet_stdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t SECONDS = 10;
constexpr uint32_t RATE_HZ = 48000;
constexpr size_t BLOCK_FRAMES = 256;
constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

using Clock = std::chrono::steady_clock;

// Seconds the library's kv_render calls take for the run (kv_open, which
// loads the soundfont, and kv_close not counted: see LibraryOpen); negative
// when it failed.
double library_run(int board, std::string& why) {
    kv_settings s;
    kv_settings_init(&s);
    s.song_path = DEMO_SONG;
    s.rate_hz = RATE_HZ;
    char error[256];
    kv_player* player = kv_open(&s, error, sizeof error);
    if (player == nullptr) {
        why = error;
        return -1;
    }
    kv_load_files(player, board);
    kv_do_music(player, 1);
    std::vector<float> block(2 * BLOCK_FRAMES);
    const auto start = Clock::now();
    for (uint64_t done = 0; done < SECONDS * RATE_HZ; done += BLOCK_FRAMES) {
        kv_render(player, block.data(), BLOCK_FRAMES);
        benchmark::DoNotOptimize(block.data());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kv_close(player);
    return seconds;
}

// Seconds kv_open and kv_close take with the default settings.
double library_open(std::string& why) {
    const auto start = Clock::now();
    kv_settings s;
    kv_settings_init(&s);
    s.song_path = DEMO_SONG;
    char error[256];
    kv_player* player = kv_open(&s, error, sizeof error);
    if (player == nullptr) why = error;
    kv_close(player);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return player == nullptr ? -1 : seconds;
}

void LibraryOpen(benchmark::State& state) {
    for (auto _ : state) {
        std::string why;
        const double t = library_open(why);
        if (t < 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(t);
    }
}
BENCHMARK(LibraryOpen)->UseManualTime()->Unit(benchmark::kMillisecond);

double program_run(int board, std::string& why) {
    rig::TempDir dir;
    app::Options o;
    o.song_path = DEMO_SONG;
    o.board = board == KV_ADLIB ? 'a' : 'r';
    o.length.seconds_ms = SECONDS * 1000;
    o.offline = true;
    o.sound.rate_hz = RATE_HZ;
    o.outputs.render_path = (dir.path() / "run.wav").string();
    std::ostringstream err;
    const auto start = Clock::now();
    int status = 0;
    {
        bench_support::QuietStdout quiet;
        status = app::run(o, err);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    why = err.str();
    return status == 0 ? seconds : -1;
}

void report(benchmark::State& state, double total_seconds, uint64_t runs) {
    state.counters["ms_per_sound_second"] =
        1000.0 * total_seconds / static_cast<double>(runs * SECONDS);
}

// Times `run` (one of the two above) on the board of the argument.
void timed_runs(benchmark::State& state, double (*run)(int, std::string&)) {
    const int board = static_cast<int>(state.range(0));
    double total = 0;
    uint64_t runs = 0;
    for (auto _ : state) {
        std::string why;
        const double t = run(board, why);
        if (t < 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(t);
        total += t;
        ++runs;
    }
    report(state, total, runs);
}

void LibraryRender(benchmark::State& state) {
    timed_runs(state, library_run);
}

void ProgramRender(benchmark::State& state) {
    timed_runs(state, program_run);
}

void RenderRatio(benchmark::State& state) {
    const int board = static_cast<int>(state.range(0));
    std::vector<double> ratios;
    for (auto _ : state) {
        std::string why;
        const double program = program_run(board, why);
        const double library = library_run(board, why);
        if (program < 0 || library < 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        ratios.push_back(library / program);
        state.SetIterationTime(program + library);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["library_over_program"] = ratios[ratios.size() / 2];
}

// Argument: the board, KV_ROLAND (0) or KV_ADLIB (1).
BENCHMARK(LibraryRender)
    ->Arg(KV_ADLIB)
    ->Arg(KV_ROLAND)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(ProgramRender)
    ->Arg(KV_ADLIB)
    ->Arg(KV_ROLAND)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(RenderRatio)
    ->Arg(KV_ADLIB)
    ->Arg(KV_ROLAND)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

} // namespace

BENCHMARK_MAIN();
