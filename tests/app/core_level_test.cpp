// The chip cores at one level through the card's output stage: the
// integrated loudness of one pass (the --stats figure) within 1 LU of
// nuked's, on the demo song and two melodies made for the purpose. mame's
// level moves with the music (its sustain differs with pitch, its attack
// with note length): on melodies of short high notes it sits up to 1.6 LU
// below nuked, on long low ones up to 1.1 LU above (outputs/opl/opl_core.h).
#include "outputs/opl/opl_core.h"
#include "tests/app/program.h"
#include "tests/support/song_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::string DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

// A melody on MIDI channel 2 (song 1's) in the flugelhorn's range: keys of
// the C major scale from `low` to `high`, walking by a fixed pattern of
// steps, with the lengths in turn; each note ended by Note Off.
std::vector<uint8_t> melody(int low, int high, const std::vector<uint32_t>& lengths) {
    static const int STEPS[] = {2, 1, -3, 4, -1, -2, 3, -4, 1, 2, -2, 3};
    static const bool IN_SCALE[12] = {true,  false, true,  false, true,  true,
                                      false, true,  false, true,  false, true};
    rig::SongTrack track = {rig::set_tempo(0, 160)};
    int key = (low + high) / 2;
    for (int i = 0; i < 96; ++i) {
        key = std::clamp(key + STEPS[i % 12], low, high);
        while (!IN_SCALE[key % 12]) ++key;
        const uint32_t length = lengths[static_cast<size_t>(i) % lengths.size()];
        const auto k = static_cast<uint8_t>(key);
        track.push_back({0, {0x91, k, static_cast<uint8_t>(70 + (i * 7) % 40)}});
        track.push_back({length - 6, {0x81, k, 64}});
        track.push_back({6, {0xB1, 7, 100}});
    }
    return rig::song_file(0, 96, {track});
}

// The --stats loudness of one pass of `song` on the AdLib with `core`.
double loudness_lufs(const std::string& song, const std::string& core) {
    const auto r = test_program::run({"--song", song, "--board", "adlib", "--emulator", core,
                                      "--offline", "--passes", "1", "--stats", "-q"});
    const size_t at = r.err.find("loudness ");
    if (r.exit_status != 0 || at == std::string::npos) return NAN;
    return std::stod(r.err.substr(at + 9));
}

TEST(CoreLevel, EveryCoreSoundsWithin1LuOfNukedOnTheDemoSongAndTwoMelodies) {
    rig::TempDir dir;
    const std::vector<std::string> songs = {
        DEMO_SONG,
        dir.write("eighths-and-quarters.mid", melody(55, 74, {48, 96})),
        dir.write("quarters.mid", melody(57, 76, {96})),
    };
    for (const std::string& song : songs) {
        SCOPED_TRACE(song);
        const double nuked = loudness_lufs(song, "nuked");
        ASSERT_FALSE(std::isnan(nuked));
        for (const std::string_view core : outputs::OPL_CORE_NAMES) {
            if (core == "nuked") continue;
            const double level = loudness_lufs(song, std::string(core));
            EXPECT_NEAR(level, nuked, 1.0) << core;
        }
    }
}

} // namespace
