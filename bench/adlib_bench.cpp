// Speed of the offline AdLib render: 60 s of the demo song, as the program
// renders it with --board adlib --offline --render.
//
// Figures (time per iteration; the first three render the 60 s once each):
//   ProgramRender/<core>  the whole program in-process (app::run): emulated
//                         PC, driver, chip core, resampler to 48000 Hz, WAV
//                         file in a temporary directory; x_realtime is
//                         virtual seconds rendered per second.
//   ChipCoreReplay        the bare default core producing the same native
//                         frames from the same register writes, each written
//                         at the native frame of its virtual clock (the
//                         writes are recorded with their clocks first); no
//                         resampler, no file.
//   RendererReplay/<output>  the same writes through the OPL renderer: the
//                         default core, the card's output stage ("card") or
//                         none ("raw"), the resampler to 48000 Hz, into a
//                         sink that keeps nothing; against ChipCoreReplay it
//                         shows what the stage and the resampler cost.
//   AdplayRender          Debian's adplay playing the run's VGM capture to a
//                         WAV file at 48000 Hz through its own Nuked core (a
//                         child process, so real time).
//   ProgramFixedCost      the program for a run of no length: its start and
//                         stop, whatever the run's length.
//   RenderRatios          the program with the default core against the bare
//                         core and against adplay, timed back to back in
//                         rounds of 10-second runs: the medians of program /
//                         core (target: 1.10 at most) and program / adplay
//                         (target: 1 at most, the program at least as fast).
// scripts/bench runs them and prints these figures.
#include "app/options.h"
#include "app/run.h"
#include "backends/soxr.h"
#include "backends/adplug.h"
#include "outputs/opl/opl_renderer.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"

#include "child_process.h"
#include "quiet_stdout.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t RUN_SECONDS = 60;
constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

app::Options adlib_run(std::string_view emulator, uint64_t seconds = RUN_SECONDS) {
    app::Options o;
    o.song_path = DEMO_SONG;
    o.board = 'a';
    o.length.seconds_ms = seconds * 1000;
    o.offline = true;
    o.sound.emulator = std::string(emulator);
    return o;
}

// Runs the program in-process; false (with the reason in `why`) if it failed.
bool run_program(const app::Options& options, std::string& why) {
    std::ostringstream err;
    int status = 0;
    {
        bench_support::QuietStdout quiet;
        status = app::run(options, err);
    }
    why = err.str();
    return status == 0;
}

struct RegisterWrite {
    uint64_t native_frame; // the first frame that has the write
    uint8_t reg;
    uint8_t value;
};

// The run's register writes with their clocks, from its port log (the
// register select on 0x388, the value on 0x389, stamped with the data
// write's clock as the chip model stamps it), and its VGM capture.
struct RecordedRun {
    rig::TempDir dir;
    std::vector<RegisterWrite> writes;
    uint64_t native_frames = 0; // up to the run's last port write
    std::string capture_path;
    std::string error;

    explicit RecordedRun(uint64_t seconds) {
        app::Options o = adlib_run(outputs::DEFAULT_OPL_CORE, seconds);
        o.outputs.port_log_path = (dir.path() / "ports.log").string();
        capture_path = (dir.path() / "run.vgm").string();
        o.outputs.capture_opl_path = capture_path;
        if (!run_program(o, error)) return;
        std::ifstream log(o.outputs.port_log_path);
        unsigned long long clock = 0;
        unsigned port = 0, value = 0, selected = 0;
        while (log >> std::dec >> clock >> std::hex >> port >> value) {
            if (port == 0x388) selected = value;
            if (port == 0x389)
                writes.push_back({pc::units_from_clocks(clock, outputs::OPL_NATIVE_RATE_HZ),
                                  static_cast<uint8_t>(selected), static_cast<uint8_t>(value)});
            native_frames = pc::units_from_clocks(clock, outputs::OPL_NATIVE_RATE_HZ);
        }
        if (writes.empty()) error = "no register write in the port log";
    }
};

const RecordedRun& recorded() {
    static const RecordedRun run(RUN_SECONDS);
    return run;
}

void ProgramRender(benchmark::State& state) {
    const std::string_view core = outputs::OPL_CORE_NAMES[static_cast<size_t>(state.range(0))];
    state.SetLabel(std::string(core));
    rig::TempDir dir;
    app::Options o = adlib_run(core);
    o.outputs.render_path = (dir.path() / "render.wav").string();
    std::string why;
    for (auto _ : state) {
        if (!run_program(o, why)) {
            state.SkipWithError(("the run failed: " + why).c_str());
            return;
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(RUN_SECONDS), benchmark::Counter::kIsIterationInvariantRate);
}
// What a run costs whatever its length: app::run for no time at all (the
// PC, the driver's start and stop, the renderer and the file).
void ProgramFixedCost(benchmark::State& state) {
    rig::TempDir dir;
    app::Options o = adlib_run(outputs::DEFAULT_OPL_CORE, 0);
    o.outputs.render_path = (dir.path() / "render.wav").string();
    std::string why;
    for (auto _ : state) {
        if (!run_program(o, why)) {
            state.SkipWithError(("the run failed: " + why).c_str());
            return;
        }
    }
}
BENCHMARK(ProgramFixedCost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProgramRender)
    ->DenseRange(0, static_cast<int64_t>(outputs::OPL_CORE_NAMES.size()) - 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The bare core over the recorded writes; returns a checksum of the frames.
int64_t replay_on_core(const RecordedRun& run) {
    std::array<int16_t, 256> chunk{}; // the renderer's native chunk
    int64_t checksum = 0;
    auto core = outputs::make_opl_core(outputs::DEFAULT_OPL_CORE);
    uint64_t frame = 0;
    auto generate_to = [&](uint64_t end) {
        while (frame < end) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(end - frame, chunk.size()));
            core->generate(chunk.data(), n);
            checksum += chunk[0];
            frame += n;
        }
    };
    for (const RegisterWrite& w : run.writes) {
        generate_to(w.native_frame);
        core->write(w.reg, w.value);
    }
    generate_to(run.native_frames);
    return checksum;
}

// Takes the renderer's frames and keeps a checksum of them.
class ChecksumSink : public outputs::AudioSink {
public:
    uint32_t rate_hz() const override { return outputs::DEFAULT_OUTPUT_RATE_HZ; }
    void write(const float* interleaved, size_t frames) override {
        if (frames > 0) checksum += static_cast<double>(interleaved[0]);
    }
    void finish() override {}
    double checksum = 0;
};

// The recorded writes through the renderer; returns a checksum of its output.
double replay_on_renderer(const RecordedRun& run, outputs::OplOutput output) {
    ChecksumSink sink;
    outputs::OplRenderer renderer(outputs::make_opl_core(outputs::DEFAULT_OPL_CORE),
                                  outputs::make_soxr_resampler, sink, output);
    for (const RegisterWrite& w : run.writes)
        renderer.on_opl_write(pc::clocks_from_units(w.native_frame, outputs::OPL_NATIVE_RATE_HZ),
                              w.reg, w.value);
    renderer.finish(pc::clocks_from_units(run.native_frames, outputs::OPL_NATIVE_RATE_HZ));
    return sink.checksum;
}

bool adplay_installed() {
    return std::system("command -v adplay > /dev/null 2>&1") == 0;
}

// adplay renders the run's capture to a WAV file at 48000 Hz; false if it failed.
bool run_adplay(const RecordedRun& run) {
    std::vector<std::string> args = {"adplay",
                                     "-O",
                                     "disk",
                                     "-d",
                                     (run.dir.path() / "adplay.wav").string(),
                                     "-e",
                                     "nuked",
                                     "-f",
                                     "48000",
                                     "--stereo",
                                     "--16bit",
                                     "-o",
                                     run.capture_path};
    return bench_support::run_quietly(std::move(args)).succeeded;
}

void ChipCoreReplay(benchmark::State& state) {
    const RecordedRun& run = recorded();
    if (!run.error.empty()) {
        state.SkipWithError(("recording the run failed: " + run.error).c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(replay_on_core(run));
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(run.native_frames) / outputs::OPL_NATIVE_RATE_HZ,
                           benchmark::Counter::kIsIterationInvariantRate);
    state.counters["writes"] = static_cast<double>(run.writes.size());
}
BENCHMARK(ChipCoreReplay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void RendererReplay(benchmark::State& state) {
    const RecordedRun& run = recorded();
    if (!run.error.empty()) {
        state.SkipWithError(("recording the run failed: " + run.error).c_str());
        return;
    }
    const auto output = static_cast<outputs::OplOutput>(state.range(0));
    state.SetLabel(std::string(outputs::OPL_OUTPUT_NAMES[static_cast<size_t>(state.range(0))]));
    for (auto _ : state) benchmark::DoNotOptimize(replay_on_renderer(run, output));
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(run.native_frames) / outputs::OPL_NATIVE_RATE_HZ,
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(RendererReplay)
    ->Arg(static_cast<int64_t>(outputs::OplOutput::card))
    ->Arg(static_cast<int64_t>(outputs::OplOutput::raw))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void AdplayRender(benchmark::State& state) {
    const RecordedRun& run = recorded();
    if (!run.error.empty()) {
        state.SkipWithError(("recording the run failed: " + run.error).c_str());
        return;
    }
    if (!adplay_installed()) {
        state.SkipWithError("adplay is not installed (scripts/setup installs it)");
        return;
    }
    for (auto _ : state) {
        if (!run_adplay(run)) {
            state.SkipWithError("adplay did not end with status 0");
            return;
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(RUN_SECONDS), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(AdplayRender)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The ratios, measured in rounds: each round times the program (default
// core), the bare core and adplay on a RATIO_RUN_SECONDS run, back to back
// in an order that rotates, so that whatever else loads the host weighs on
// all three alike. Counters: the medians over the rounds of program / bare
// core and program / adplay. Choice: rounds of 10 s, not 60: the host's
// speed changes from one second to the next, and a round this short seldom
// spans a change; the program's fixed cost (ProgramFixedCost) then weighs
// about 1 % more than over 60 s, so the figure errs against the program.
constexpr uint64_t RATIO_RUN_SECONDS = 10;

void RenderRatios(benchmark::State& state) {
    static const RecordedRun run(RATIO_RUN_SECONDS);
    if (!run.error.empty()) {
        state.SkipWithError(("recording the run failed: " + run.error).c_str());
        return;
    }
    const bool with_adplay = adplay_installed();
    rig::TempDir dir;
    app::Options o = adlib_run(outputs::DEFAULT_OPL_CORE, RATIO_RUN_SECONDS);
    o.outputs.render_path = (dir.path() / "render.wav").string();
    std::vector<double> over_core, over_adplay;
    int round = 0;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        std::array<double, 3> seconds{}; // program, core, adplay
        bool ok = true;
        std::string why;
        for (int k = 0; k < 3; ++k) {
            const int which = (k + round) % 3;
            const auto begin = Clock::now();
            if (which == 0) ok = ok && run_program(o, why);
            if (which == 1) benchmark::DoNotOptimize(replay_on_core(run));
            if (which == 2 && with_adplay) ok = ok && run_adplay(run);
            seconds[static_cast<size_t>(which)] =
                std::chrono::duration<double>(Clock::now() - begin).count();
        }
        if (!ok) {
            state.SkipWithError(("a render failed: " + why).c_str());
            return;
        }
        state.SetIterationTime(seconds[0] + seconds[1] + seconds[2]);
        over_core.push_back(seconds[0] / seconds[1]);
        if (with_adplay) over_adplay.push_back(seconds[0] / seconds[2]);
        ++round;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["program_over_core"] = median(over_core);
    if (with_adplay) state.counters["program_over_adplay"] = median(over_adplay);
}
BENCHMARK(RenderRatios)->Iterations(41)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
