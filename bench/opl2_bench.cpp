// Our own OPL2 core ("kestravon") against libadplug's Nuked ("nuked") on the
// same register writes at the same native frames, the bare cores alone.
//
// Figures (time per iteration, one iteration a 60 s stretch of music),
// CoreReplay/core:C/workload:W labelled "<core>/<workload>":
//   song   the demo song's writes, as the player makes them on the AdLib
//          (song 1, 60 s), each at its frame; the cores generate in the
//          renderer's pieces
//   busy   all nine channels keyed on, a new note every 10 ms, the rhythm
//          section on half of the time: every operator sounding
// x_realtime is seconds of music per second. The ratio kestravon / nuked is
// the figure (target: 0.5 at most); callgrind's counts of one iteration
// (--benchmark_filter='CoreReplay/core:0/workload:0', valgrind --tool=callgrind)
// are repeatable where times are not. scripts/bench runs it.
#include "backends/adplug.h"
#include "outputs/opl/opl_core.h"
#include "platform/clock.h"
#include "player/player.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t RATE_HZ = outputs::OPL_NATIVE_RATE_HZ;
constexpr uint64_t RUN_SECONDS = 60;
constexpr uint64_t RUN_FRAMES = RUN_SECONDS * RATE_HZ;
constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

struct RegisterWrite {
    uint64_t frame; // the first frame that has the write
    uint8_t reg;
    uint8_t value;
};

// A core that keeps the writes it is given with the frame they come before.
class RecordingCore final : public outputs::OplCore {
public:
    explicit RecordingCore(std::vector<RegisterWrite>& writes) : writes_(writes) {}
    void reset() override {}
    void write(uint8_t reg, uint8_t value) override { writes_.push_back({frames_, reg, value}); }
    void generate(int16_t* out, size_t frames) override {
        std::fill(out, out + frames, int16_t{0});
        frames_ += frames;
    }

private:
    std::vector<RegisterWrite>& writes_;
    uint64_t frames_ = 0;
};

struct NoSink final : outputs::AudioSink {
    uint32_t rate_hz() const override { return RATE_HZ; }
    void write(const float*, size_t) override {}
    void finish() override {}
};

// The player's writes for the demo song on the AdLib, at the native rate.
std::vector<RegisterWrite> song_writes() {
    std::vector<RegisterWrite> writes;
    player::PlayerSettings s;
    s.song = std::filesystem::path(DEMO_SONG);
    s.rate_hz = RATE_HZ;
    s.opl_output = outputs::OplOutput::raw;
    s.roland_sound = false;
    s.parts.opl_cores = [&writes](std::string_view) -> std::unique_ptr<outputs::OplCore> {
        return std::make_unique<RecordingCore>(writes);
    };
    NoSink sink;
    player::Player p(s);
    p.audio_out().add(sink);
    if (p.load_files(player::Board::adlib) != player::Status::ok) return {};
    if (p.do_music(1) != player::Status::ok) return {};
    p.run_until(RUN_SECONDS * pc::PIT_HZ);
    p.finish();
    return writes;
}

// Every operator sounding: a plain patch on all nine channels, a new note on
// one of them every 10 ms, the rhythm section switched every 5 s.
std::vector<RegisterWrite> busy_writes() {
    std::vector<RegisterWrite> writes;
    std::mt19937 rng(1);
    const auto at = [&writes](uint64_t frame, uint8_t reg, uint8_t value) {
        writes.push_back({frame, reg, value});
    };
    at(0, 0x01, 0x20);
    static constexpr std::array<uint8_t, 9> OFFSET = {0, 1, 2, 8, 9, 10, 16, 17, 18};
    for (size_t ch = 0; ch < OFFSET.size(); ++ch) {
        for (uint8_t op = 0; op < 2; ++op) {
            const auto o = static_cast<uint8_t>(OFFSET[ch] + 3 * op);
            at(0, static_cast<uint8_t>(0x20 + o), 0x21);
            at(0, static_cast<uint8_t>(0x40 + o), op != 0 ? 0x00 : 0x18);
            at(0, static_cast<uint8_t>(0x60 + o), 0xF4);
            at(0, static_cast<uint8_t>(0x80 + o), 0x57);
            at(0, static_cast<uint8_t>(0xE0 + o), op);
        }
        at(0, static_cast<uint8_t>(0xC0 + ch), 0x0A);
    }
    constexpr uint64_t NOTE_FRAMES = RATE_HZ / 100;
    constexpr uint64_t RHYTHM_FRAMES = 5 * RATE_HZ;
    for (uint64_t f = 0; f < RUN_FRAMES; f += NOTE_FRAMES) {
        const auto ch = static_cast<uint8_t>(rng() % 9);
        at(f, static_cast<uint8_t>(0xB0 + ch), 0x10);
        at(f, static_cast<uint8_t>(0xA0 + ch), static_cast<uint8_t>(rng()));
        at(f, static_cast<uint8_t>(0xB0 + ch), static_cast<uint8_t>(0x30 | (rng() & 3)));
        if (f % RHYTHM_FRAMES == 0) at(f, 0xBD, (f / RHYTHM_FRAMES) % 2 != 0 ? 0xFF : 0xC0);
    }
    return writes;
}

// The writes on a fresh core, generated in the renderer's pieces of at most
// 256 frames; a checksum of the frames.
// Not inlined, so that callgrind can count it alone (--toggle-collect).
[[gnu::noinline]] int64_t replay(std::string_view core_name,
                                 const std::vector<RegisterWrite>& writes) {
    auto core = outputs::make_opl_core(core_name);
    std::array<int16_t, 256> chunk{};
    int64_t checksum = 0;
    uint64_t frame = 0;
    const auto generate_to = [&](uint64_t end) {
        while (frame < end) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(end - frame, chunk.size()));
            core->generate(chunk.data(), n);
            for (size_t i = 0; i < n; ++i) checksum += chunk[i];
            frame += n;
        }
    };
    for (const RegisterWrite& w : writes) {
        generate_to(w.frame);
        core->write(w.reg, w.value);
    }
    generate_to(RUN_FRAMES);
    return checksum;
}

constexpr std::array<std::string_view, 2> CORES = {"kestravon", "nuked"};
constexpr std::array<std::string_view, 2> WORKLOADS = {"song", "busy"};

void CoreReplay(benchmark::State& state) {
    const std::string_view core = CORES[static_cast<size_t>(state.range(0))];
    const std::string_view workload = WORKLOADS[static_cast<size_t>(state.range(1))];
    static const std::vector<RegisterWrite> song = song_writes();
    static const std::vector<RegisterWrite> busy = busy_writes();
    const std::vector<RegisterWrite>& writes = workload == "song" ? song : busy;
    if (writes.empty()) {
        state.SkipWithError("the player made no writes");
        return;
    }
    state.SetLabel(std::string(core) + "/" + std::string(workload));
    for (auto _ : state) benchmark::DoNotOptimize(replay(core, writes));
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(RUN_SECONDS), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["writes"] = static_cast<double>(writes.size());
}
BENCHMARK(CoreReplay)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"core", "workload"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
