// The player on the core with none of the parts a host may bring: the sound
// chain asks only for the parts of the boards that sound, and a board
// without its part plays on as the settings say.
#include "player/player.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using player::Board;
using player::Player;
using player::PlayerSettings;
using player::Status;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

class Messages final : public player::Report {
public:
    void open_failed(const std::string&, const std::string&, int) override {}
    void partly_read(const std::string&, const std::string&, uint64_t, uint64_t) override {}
    void roland_silent(const std::string& reason, player::SynthStage stage) override {
        silent.push_back(reason);
        stages.push_back(stage);
    }
    std::vector<std::string> silent;
    std::vector<player::SynthStage> stages;
};

TEST(SoundParts, WithoutASynthesiserTheRolandPlaysSilentlyAndSaysWhy) {
    Messages messages;
    PlayerSettings s;
    s.song = std::filesystem::path(DEMO_SONG);
    s.adlib_sound = false;
    s.report = &messages;
    {
        Player p(s);
        EXPECT_FALSE(p.roland_sounds());
        ASSERT_EQ(messages.silent.size(), 1u);
        EXPECT_EQ(messages.stages[0], player::SynthStage::setup);
        EXPECT_EQ(messages.silent[0].find('\n'), std::string::npos) << messages.silent[0];
        // The Roland still plays, silently.
        EXPECT_EQ(p.load_files(Board::roland), Status::ok);
        EXPECT_EQ(p.do_music(1), Status::ok);
        p.run_until(pc::PIT_HZ);
        EXPECT_EQ(p.terminate(), Status::ok);
    }
    s.synth_required = true;
    EXPECT_THROW(Player required(s), player::SoundError);
}

TEST(SoundParts, APlayerWithoutSoundNeedsNoParts) {
    PlayerSettings s;
    s.song = std::filesystem::path(DEMO_SONG);
    s.adlib_sound = false;
    s.roland_sound = false;
    Player p(s);
    ASSERT_EQ(p.load_files(Board::adlib), Status::ok);
    ASSERT_EQ(p.do_music(1), Status::ok);
    p.run_until(pc::PIT_HZ);
    EXPECT_EQ(p.terminate(), Status::ok);
}

} // namespace
