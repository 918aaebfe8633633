// The player at the chip's own rate (49716 Hz): the AdLib needs no resampler
// there, and the chip's samples pass through untouched, on every core.
#include "player/player.h"

#include "backends/adplug.h"
#include "outputs/opl/opl_core.h"
#include "platform/clock.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/param_names.h"
#include "tests/support/tapped_core.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using player::Board;
using player::Player;
using player::PlayerSettings;
using player::Status;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

using rig::TappedCore;

class AtTheChipsRate : public ::testing::TestWithParam<std::string_view> {};

TEST_P(AtTheChipsRate, TheBareChipsSamplesPassUntouchedWithoutAResampler) {
    std::vector<int16_t> tap;
    PlayerSettings s;
    s.song = std::filesystem::path(DEMO_SONG);
    s.rate_hz = outputs::OPL_NATIVE_RATE_HZ;
    s.emulator = std::string(GetParam());
    s.opl_output = outputs::OplOutput::raw;
    s.roland_sound = false;
    s.parts.opl_cores = [&tap](std::string_view name) -> std::unique_ptr<outputs::OplCore> {
        return std::make_unique<TappedCore>(outputs::make_opl_core(name), tap);
    };
    // No resampler: none is needed at this rate.
    audio_test::MemorySink sink(s.rate_hz);
    {
        Player p(s);
        p.audio_out().add(sink);
        ASSERT_EQ(p.load_files(Board::adlib), Status::ok);
        ASSERT_EQ(p.do_music(1), Status::ok);
        p.run_until(5 * pc::PIT_HZ);
        p.finish();
    }
    ASSERT_TRUE(sink.finished);
    ASSERT_EQ(sink.frames(), pc::units_from_clocks(5 * pc::PIT_HZ, s.rate_hz));
    ASSERT_GT(tap.size(), sink.frames() / 2) << "the chip started late";
    // Exact zeros until the chip's first write, then the chip's own samples.
    const size_t before = sink.frames() - tap.size();
    size_t sounding = 0;
    for (size_t f = 0; f < sink.frames(); ++f) {
        const float expected = f < before ? 0.0F : static_cast<float>(tap[f - before]) / 32768.0F;
        ASSERT_EQ(sink.samples[2 * f], expected) << "frame " << f;
        ASSERT_EQ(sink.samples[2 * f + 1], expected) << "frame " << f;
        if (expected != 0.0F) ++sounding;
    }
    EXPECT_GT(sounding, sink.frames() / 2);
}

INSTANTIATE_TEST_SUITE_P(Player, AtTheChipsRate, ::testing::ValuesIn(outputs::OPL_CORE_NAMES),
                         rig::PrintedName{});

} // namespace
