// The song's passes as the player counts them: each restart of the demo song,
// by its End of Track, on the tick it happens, on both boards.
#include "player/player.h"

#include "driver/sequencer/sequencer_data.h"

#include <gtest/gtest.h>

namespace {

using player::Board;
using player::Player;
using player::PlayerSettings;
using player::Status;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
// The demo song: 32 bars of 3/4 at 96 ticks a quarter.
constexpr uint64_t PASS_TICKS = 32 * 3 * 96;

class PassCounting : public ::testing::TestWithParam<Board> {};

TEST_P(PassCounting, EachRestartOfTheSongCountsOnTheTickItHappens) {
    PlayerSettings s;
    s.song = std::filesystem::path(DEMO_SONG);
    s.adlib_sound = false; // the count needs no sound
    s.roland_sound = false;
    Player p(s);
    ASSERT_EQ(p.load_files(GetParam()), Status::ok);
    ASSERT_EQ(p.do_music(1), Status::ok);
    EXPECT_EQ(p.passes(), 0u);
    const pc::Clock start = p.now();
    const pc::Clock tick = ADTIMER.TIMERDIV; // the song's tick, set by DO_MUSIC
    for (uint32_t pass = 1; pass <= 2; ++pass) {
        const pc::Clock due = start + pass * PASS_TICKS * tick;
        p.run_until(due - 3 * tick);
        EXPECT_EQ(p.passes(), pass - 1) << "pass " << pass << " ended early";
        p.run_until(due + 3 * tick);
        EXPECT_EQ(p.passes(), pass);
        const pc::Clock seen = p.pass_counter().last_restart_clock();
        EXPECT_LE(seen > due ? seen - due : due - seen, 2 * tick) << "pass " << pass;
    }
    ASSERT_EQ(p.terminate(), Status::ok);
    EXPECT_EQ(p.passes(), 2u) << "a stop keeps the count";
}

TEST_P(PassCounting, ANewStartCountsFromNothing) {
    PlayerSettings s;
    s.song = std::filesystem::path(DEMO_SONG);
    s.adlib_sound = false;
    s.roland_sound = false;
    Player p(s);
    ASSERT_EQ(p.load_files(GetParam()), Status::ok);
    ASSERT_EQ(p.do_music(1), Status::ok);
    p.run_until(p.now() + (PASS_TICKS + 5) * ADTIMER.TIMERDIV);
    ASSERT_EQ(p.passes(), 1u);
    ASSERT_EQ(p.terminate(), Status::ok);
    ASSERT_EQ(p.do_music(1), Status::ok);
    p.run_until(p.now() + 100 * ADTIMER.TIMERDIV);
    EXPECT_EQ(p.passes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, PassCounting, ::testing::Values(Board::roland, Board::adlib),
                         [](const auto& param_info) {
                             return param_info.param == Board::roland ? "Roland" : "AdLib";
                         });

} // namespace
