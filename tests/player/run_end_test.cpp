// The end of the player's sound: the master stage's fade and the tail after
// the music's stop.
#include "player/player.h"

#include "backends/soxr.h"
#include "backends/adplug.h"
#include "platform/clock.h"
#include "tests/support/audio_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using player::Board;
using player::Player;
using player::PlayerSettings;
using player::Status;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
constexpr uint32_t RATE_HZ = 48000;

PlayerSettings adlib_only(outputs::OplOutput output = outputs::OplOutput::card) {
    PlayerSettings s;
    s.song = std::filesystem::path(DEMO_SONG);
    s.rate_hz = RATE_HZ;
    s.roland_sound = false;
    s.opl_output = output;
    s.parts.opl_cores = outputs::make_opl_core;
    s.parts.resamplers = outputs::make_soxr_resampler;
    return s;
}

// The AdLib playing the demo song for `seconds`, faded over [fade_start_s,
// fade_end_s) when fade_end_s > 0, then finished.
std::vector<float> adlib_run(double seconds, double fade_start_s = 0, double fade_end_s = 0) {
    audio_test::MemorySink out(RATE_HZ);
    Player p(adlib_only());
    p.audio_out().add(out);
    EXPECT_EQ(p.load_files(Board::adlib), Status::ok);
    EXPECT_EQ(p.do_music(1), Status::ok);
    if (fade_end_s > 0)
        p.set_fade(static_cast<pc::Clock>(fade_start_s * pc::PIT_HZ),
                   static_cast<pc::Clock>(fade_end_s * pc::PIT_HZ));
    p.run_until(static_cast<pc::Clock>(seconds * pc::PIT_HZ));
    p.finish();
    return out.samples;
}

TEST(MasterStage, FadesAlongItsCurveToSilenceAndLeavesTheSoundBeforeItAlone) {
    const std::vector<float> plain = adlib_run(4.0);
    const std::vector<float> faded = adlib_run(4.0, 1.0, 3.0);
    ASSERT_EQ(plain.size(), faded.size());
    const size_t start = 1 * RATE_HZ, end = 3 * RATE_HZ;
    for (size_t f = 0; f < plain.size() / 2; ++f) {
        double expected = 1.0;
        if (f >= end) {
            expected = 0.0;
        } else if (f >= start) {
            const double left = static_cast<double>(end - f) / static_cast<double>(end - start);
            expected = std::pow(left, 4);
        }
        for (size_t c = 0; c < 2; ++c) {
            const float x = plain[2 * f + c];
            ASSERT_NEAR(faded[2 * f + c], x * expected, 1e-6) << "frame " << f;
            if (f < start) {
                ASSERT_EQ(faded[2 * f + c], x) << "frame " << f;
            }
        }
    }
}

// The demo song on the AdLib until `seconds`, stopped, then the tail.
struct TailRun {
    pc::Clock tail = 0;
    std::vector<float> after_stop;
};

TailRun adlib_tail(outputs::OplOutput output, pc::Clock max_clocks) {
    audio_test::MemorySink out(RATE_HZ);
    Player p(adlib_only(output));
    p.audio_out().add(out);
    EXPECT_EQ(p.load_files(Board::adlib), Status::ok);
    EXPECT_EQ(p.do_music(1), Status::ok);
    p.run_until(3 * pc::PIT_HZ);
    EXPECT_EQ(p.terminate(), Status::ok);
    const uint64_t stop_frame = pc::units_from_clocks(p.now(), RATE_HZ);
    TailRun run;
    run.tail = p.run_tail(max_clocks, nullptr);
    p.finish();
    run.after_stop.assign(out.samples.begin() + static_cast<std::ptrdiff_t>(2 * stop_frame),
                          out.samples.end());
    return run;
}

TEST(Tail, EndsOnceTheSoundHasDiedAwayForASecond) {
    const TailRun run = adlib_tail(outputs::OplOutput::card, 5 * pc::PIT_HZ);
    // The card's output stage settles from the stop within about a second,
    // then a quiet second; well before the bound.
    EXPECT_GT(run.tail, pc::PIT_HZ);
    EXPECT_LT(run.tail, 5 * pc::PIT_HZ / 2);
    ASSERT_GT(run.after_stop.size(), 2u * RATE_HZ);
    for (size_t i = run.after_stop.size() - 2 * RATE_HZ; i < run.after_stop.size(); ++i)
        ASSERT_LT(std::fabs(run.after_stop[i]), 3.2e-5) << "sample " << i;
}

TEST(Tail, ThatNeverDiesAwayStopsAtItsBoundFadedToSilence) {
    // The bare chip holds its level after the stop, offset and all.
    const pc::Clock bound = 3 * pc::PIT_HZ / 2;
    const TailRun run = adlib_tail(outputs::OplOutput::raw, bound);
    EXPECT_EQ(run.tail, bound);
    const std::vector<float>& s = run.after_stop;
    ASSERT_GT(s.size(), RATE_HZ / 2);
    // Sounding half a second after the stop, silent at its very end.
    const size_t half = RATE_HZ / 2;
    double early = 0;
    for (size_t i = 0; i < half; ++i) early = std::max(early, double{std::fabs(s[i])});
    EXPECT_GT(early, 1e-3);
    for (size_t i = s.size() - 20; i < s.size(); ++i) EXPECT_LT(std::fabs(s[i]), 1e-6);
}

TEST(Tail, OfAPlayerWithoutSoundTakesNoTime) {
    PlayerSettings s = adlib_only();
    s.adlib_sound = false;
    Player p(s);
    ASSERT_EQ(p.load_files(Board::roland), Status::ok);
    ASSERT_EQ(p.do_music(1), Status::ok);
    p.run_until(pc::PIT_HZ);
    ASSERT_EQ(p.terminate(), Status::ok);
    const pc::Clock stop = p.now();
    EXPECT_EQ(p.run_tail(2 * pc::PIT_HZ, nullptr), 0u);
    EXPECT_EQ(p.now(), stop);
}

} // namespace
