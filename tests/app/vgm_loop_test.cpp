// The VGM capture of a run with --passes loops as the driver does. Debian's
// players cannot show it: adplay (AdPlug 2.3.3) plays a VGM to its end mark
// once and stops, loop or none, and libgme plays no OPL2. So the loop is
// followed here by the tests' own VGM reader, and what it plays goes
// through the program's chip core.
#include "program.h"

#include "outputs/opl/opl_core.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/opl_replay.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
constexpr uint32_t RATE_HZ = outputs::OPL_NATIVE_RATE_HZ; // no resampling

struct Write {
    uint64_t sample;
    uint8_t reg;
    uint8_t value;
    bool operator==(const Write&) const = default;
};

// The writes a VGM player makes of `file`: to its end, then its loop
// `loops` times more, each from the loop offset to the end again.
std::vector<Write> played_writes(const vgm::File& file, int loops) {
    std::vector<Write> out;
    uint64_t shift = 0;
    for (int pass = 0; pass <= loops; ++pass) {
        const size_t from = pass == 0 ? 0 : file.loop_command;
        for (size_t i = from; i < file.commands.size(); ++i) {
            const vgm::Command& c = file.commands[i];
            if (c.kind == vgm::Command::Kind::write)
                out.push_back({c.sample + shift, c.reg, c.value});
        }
        // Each loop starts where the last one ended: the loop's start
        // plays again at the end.
        shift += file.loop_samples;
    }
    return out;
}

// The program's chip core fed `writes`, each before its native frame.
std::vector<float> replay(const std::vector<Write>& writes, size_t frames) {
    std::vector<rig::OplWrite> at_frames;
    for (const Write& w : writes)
        at_frames.push_back({rig::native_frame(w.sample), w.reg, w.value});
    return rig::replay_opl(at_frames, frames);
}

TEST(VgmLoop, APlayersLoopOfTheOnePassCaptureRepeatsTheSongFromTheRestartAsTwoPassesPlay) {
    rig::TempDir dir;
    const auto one = dir.path() / "one.vgm";
    const auto two = dir.path() / "two.vgm";
    const auto render = dir.path() / "two.wav";
    for (const auto& [passes, capture] : {std::pair{"1", one}, std::pair{"2", two}}) {
        std::vector<std::string> args = {"--song", DEMO_SONG,       "--board",
                                         "adlib",  "--offline",     "--passes",
                                         passes,   "--capture-opl", capture.string()};
        if (capture == two)
            args.insert(args.end(),
                        {"--render", render.string(), "--rate", std::to_string(RATE_HZ)});
        const auto r = test_program::run(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    const vgm::File a = vgm::read(one);
    const vgm::File b = vgm::read(two);
    // One pass: the loop is the whole song from its first note, and the
    // capture ends at the restart. Two passes: the loop is the second one.
    ASSERT_GT(a.loop_samples, 0u);
    ASSERT_LT(a.loop_command, a.commands.size());
    EXPECT_EQ(b.total_samples - b.loop_samples, a.total_samples);
    EXPECT_EQ(b.loop_samples, a.loop_samples);
    EXPECT_LT(a.total_samples - a.loop_samples, 44100u / 10) << "the music starts at once";

    // The one-pass capture with its loop played once is the two-pass
    // capture, write for write, at the same samples.
    const std::vector<Write> looped = played_writes(a, 1);
    const std::vector<Write> twice = played_writes(b, 0);
    ASSERT_EQ(looped.size(), twice.size());
    for (size_t i = 0; i < looped.size(); ++i)
        ASSERT_EQ(looped[i], twice[i]) << "write " << i << " at sample " << twice[i].sample;

    // And it sounds as the program's own render of two passes: through the
    // program's chip core, each quarter second in place.
    const audio::Clip rendered = audio::read_first_channel(render);
    ASSERT_EQ(rendered.rate_hz, RATE_HZ);
    const size_t frames = static_cast<size_t>(uint64_t{b.total_samples} * RATE_HZ / 44100);
    ASSERT_GE(rendered.samples.size(), frames);
    const std::vector<float> model = replay(looped, frames);
    const size_t window = RATE_HZ / 4;
    double worst = 1;
    size_t silent = 0;
    for (size_t at = 0; at + window <= frames; at += window) {
        if (audio::rms(model, at, at + window) < 1e-4) {
            ++silent;
            continue;
        }
        worst = std::min(worst, audio::ncc(model, rendered.samples, at, window, 0));
    }
    std::printf("the one-pass capture looped once against the two-pass render, %.1f s: worst "
                "quarter second NCC %.5f (%zu silent)\n",
                static_cast<double>(frames) / RATE_HZ, worst, silent);
    EXPECT_GE(worst, 0.95);
}

} // namespace
