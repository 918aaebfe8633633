// Whole runs of the program on the AdLib, heard through the default chip
// core: one note of a tiny song, rendered offline to a file, sounds at the
// pitch its song configuration gives and stops with the music.
#include "program.h"

#include "backends/adplug.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A song of one note: delta 0, Note On MIDI channel 2 note 69; delta 65535
// ticks (over four minutes at 160 beats per minute), its Note Off; End of
// Track. A run of a few seconds hears the note from the first tick to the stop.
const std::vector<uint8_t> ONE_NOTE_TRACK = {0x00, 0x91, 69, 100,  0x83, 0xFF, 0x7F,
                                             0x81, 69,   64, 0x00, 0xFF, 0x2F, 0x00};

constexpr int RUN_SECONDS = 2;

bool is_key_off(const vgm::Command& c) {
    return c.kind == vgm::Command::Kind::write && c.reg >= 0xB0 && c.reg <= 0xB8 &&
           (c.value & 0x20) == 0;
}
bool is_key_on(const vgm::Command& c) {
    return c.kind == vgm::Command::Kind::write && c.reg >= 0xB0 && c.reg <= 0xB8 &&
           (c.value & 0x20) != 0;
}

struct SongCase {
    int song_number;
    double fundamental_hz;
    const char* why;
};

std::ostream& operator<<(std::ostream& os, const SongCase& c) {
    return os << "song " << c.song_number << " (" << c.why << ")";
}

class OneNoteRun : public ::testing::TestWithParam<SongCase> {
protected:
    void SetUp() override {
        const auto song = dir.write("one.mid", rig::smf(ONE_NOTE_TRACK));
        const auto r = test_program::run({"--song", song, "--board", "adlib", "--song-number",
                                          std::to_string(GetParam().song_number), "--seconds",
                                          std::to_string(RUN_SECONDS), "--offline", "--render",
                                          (dir.path() / "run.wav").string(), "--capture-opl",
                                          (dir.path() / "run.vgm").string()});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        clip = audio::read_first_channel(dir.path() / "run.wav");
        capture = vgm::read(dir.path() / "run.vgm");
    }

    rig::TempDir dir;
    audio::Clip clip;
    vgm::File capture;
};

TEST_P(OneNoteRun, NoteSixtyNineSoundsAtTheSongsPitchThroughoutTheRun) {
    ASSERT_EQ(clip.rate_hz, 48000u);
    // Windows of about 85 ms spread over the held note, past its attack.
    constexpr size_t WINDOW = 4096;
    std::vector<double> measured;
    for (double t = 0.3; t < RUN_SECONDS - 0.2; t += 0.2) {
        const double f = audio::fundamental_hz(clip.samples, clip.frame(t), WINDOW, clip.rate_hz);
        EXPECT_NEAR(f, GetParam().fundamental_hz, GetParam().fundamental_hz * 0.01)
            << "window at " << t << " s";
        measured.push_back(f);
    }
    std::sort(measured.begin(), measured.end());
    RecordProperty("median_fundamental_hz", std::to_string(measured[measured.size() / 2]));
    EXPECT_GT(audio::rms(clip.samples, clip.frame(RUN_SECONDS - 0.1), clip.frame(RUN_SECONDS)),
              0.01)
        << "the note still sounds just before the stop";
}

TEST_P(OneNoteRun, TheNoteStopsWithTheMusicAndTheChipStaysSilentAfterwards) {
    // The capture holds the one key-on and, after it, the stop's key-offs.
    const auto key_on = std::find_if(capture.commands.begin(), capture.commands.end(), is_key_on);
    ASSERT_NE(key_on, capture.commands.end());
    EXPECT_EQ(std::count_if(capture.commands.begin(), capture.commands.end(), is_key_on), 1);
    const auto stop = std::find_if(key_on, capture.commands.end(), is_key_off);
    ASSERT_NE(stop, capture.commands.end());
    const double stop_s = static_cast<double>(stop->sample) / vgm::RATE_HZ;
    EXPECT_NEAR(stop_s, RUN_SECONDS, 0.05) << "the stop comes with key \"1\"";
    EXPECT_GT(audio::rms(clip.samples, clip.frame(stop_s - 0.05), clip.frame(stop_s)), 0.01);

    // The file ends with the stop's last register write. Played on from
    // there, the chip with every register as the capture left it makes no
    // sound: replay the captured writes into a fresh core at their native
    // frames and go on for one second.
    auto core = outputs::make_opl_core(outputs::DEFAULT_OPL_CORE);
    std::vector<int16_t> native;
    auto generate_to = [&](uint64_t frame) {
        if (frame <= native.size()) return;
        const size_t from = native.size();
        native.resize(frame);
        core->generate(native.data() + from, frame - from);
    };
    uint64_t last_write_frame = 0;
    for (const vgm::Command& c : capture.commands) {
        if (c.kind != vgm::Command::Kind::write) continue;
        last_write_frame = (c.sample * outputs::OPL_NATIVE_RATE_HZ + 22050) / 44100;
        generate_to(last_write_frame);
        core->write(c.reg, c.value);
    }
    const uint64_t settle = outputs::OPL_NATIVE_RATE_HZ / 1000; // 1 ms
    generate_to(last_write_frame + settle + outputs::OPL_NATIVE_RATE_HZ);
    const auto [lo, hi] = std::minmax_element(
        native.begin() + static_cast<std::ptrdiff_t>(last_write_frame + settle), native.end());
    // Choice: silence is no change of level. The cleared chip holds its
    // outputs at one constant value (phase and envelope stand still with
    // F-number 0 and release rate 0), which the board's output blocks.
    EXPECT_LE(*hi - *lo, 2) << "the chip still sounds after the stop (levels " << *lo << " to "
                            << *hi << ")";
    // The same, for the replay, while the note was held: it did sound.
    const uint64_t before_stop =
        (stop->sample * outputs::OPL_NATIVE_RATE_HZ) / 44100 - outputs::OPL_NATIVE_RATE_HZ / 10;
    const auto [held_lo, held_hi] =
        std::minmax_element(native.begin() + static_cast<std::ptrdiff_t>(before_stop),
                            native.begin() + static_cast<std::ptrdiff_t>(before_stop + 4096));
    EXPECT_GT(*held_hi - *held_lo, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    SongConfigurations, OneNoteRun,
    ::testing::Values(SongCase{1, 440.0, "FLUGEL, transposition 0: its own pitch"},
                      SongCase{0, 880.0, "ACLARI, transposition 12: an octave up"}),
    [](const ::testing::TestParamInfo<SongCase>& param_info) {
        return "Song" + std::to_string(param_info.param.song_number);
    });

} // namespace
