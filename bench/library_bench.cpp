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
//   LibraryRead/<file>     kv_open of a song that is a 1 GiB sparse file, a FIFO
//                          with no writer, a folder or /dev/zero, each in a
//                          child process of its own (targets: under 20 MB
//                          added to the peak memory, under 100 ms)
//   EmbedPeakMemory/<board> examples/embed (build/embed) playing the demo song
//                          for 3 s through SDL's disk driver: its peak resident
//                          memory, peak_rss_MB (target for the AdLib: below 40)
// Counters: ms_per_sound_second, the cost of one second of sound;
// peak_added_mb, what kv_open added to the child's peak memory; peak_rss_MB.
#include "app/options.h"
#include "app/run.h"
#include "kestravon.h"
#include "tests/support/temp_dir.h"

#include "child_process.h"
#include "quiet_stdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// What kv_open of `song` costs in a child of its own: the milliseconds and
// the kilobytes it adds to the child's peak memory, written to `out`.
struct ReadCost {
    double ms = -1;
    long peak_added_kb = -1;
};

ReadCost read_cost(const std::string& song) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(fds[0]);
        kv_settings s;
        kv_settings_init(&s);
        s.song_path = song.c_str();
        s.soundfont_path = "";
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = Clock::now();
        kv_player* player = kv_open(&s, nullptr, 0);
        ReadCost cost;
        cost.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        cost.peak_added_kb = after.ru_maxrss - before.ru_maxrss;
        kv_close(player);
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &cost, sizeof cost);
        ::_exit(0);
    }
    ::close(fds[1]);
    ReadCost cost;
    if (::read(fds[0], &cost, sizeof cost) != sizeof cost) cost = {};
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return cost;
}

void LibraryRead(benchmark::State& state) {
    rig::TempDir dir;
    std::string song;
    switch (state.range(0)) {
    case 0: { // a 1 GiB sparse file
        song = (dir.path() / "sparse.mid").string();
        std::ofstream(song).close();
        std::filesystem::resize_file(song, uint64_t{1} << 30);
        state.SetLabel("1 GiB sparse file");
        break;
    }
    case 1:
        song = (dir.path() / "fifo").string();
        ::mkfifo(song.c_str(), 0600);
        state.SetLabel("FIFO without a writer");
        break;
    case 2:
        song = dir.path().string();
        state.SetLabel("folder");
        break;
    default:
        song = "/dev/zero";
        state.SetLabel("/dev/zero");
        break;
    }
    long peak_kb = 0;
    for (auto _ : state) {
        const ReadCost cost = read_cost(song);
        if (cost.ms < 0) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(cost.ms / 1000.0);
        peak_kb = std::max(peak_kb, cost.peak_added_kb);
    }
    state.counters["peak_added_mb"] = static_cast<double>(peak_kb) / 1024.0;
}
BENCHMARK(LibraryRead)
    ->DenseRange(0, 3)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The example host as a user runs it: its input stays open for 3 s (the sleep
// before the pipe's end), then it stops. wait4 gives the peak of the shell's
// waited-for children, of which embed is by far the largest.
void EmbedPeakMemory(benchmark::State& state) {
    const bool adlib = state.range(0) == KV_ADLIB;
    double peak_mb = 0;
    for (auto _ : state) {
        const bench_support::ChildRun run = bench_support::run_quietly(
            {"sh", "-c",
             std::string("sleep 3 | SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null ") +
                 KESTRAVON_EMBED + (adlib ? " adlib " : " roland ") + DEMO_SONG});
        if (!run.succeeded) {
            state.SkipWithError("embed failed");
            return;
        }
        peak_mb = std::max(peak_mb, static_cast<double>(run.usage.ru_maxrss) / 1024.0); // KiB
    }
    state.counters["peak_rss_MB"] = peak_mb;
}
BENCHMARK(EmbedPeakMemory)
    ->Arg(KV_ADLIB)
    ->Arg(KV_ROLAND)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
