// Our own OPL2 core against libadplug's Nuked as the "nuked" core drives it:
// the same writes at the same frames give the same samples, every one. Fed
// by the real player (every song of the tree on both song numbers, and an
// hour of music) and by seeded random streams over every register.
#include "outputs/opl/opl_core.h"
#include "platform/clock.h"
#include "player/player.h"
#include "tests/support/opl_replay.h"
#include "tests/support/opl_twin.h"
#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using rig::OplWrite;
using rig::TwinResult;

constexpr uint32_t RATE_HZ = outputs::OPL_NATIVE_RATE_HZ;

void expect_equal(const TwinResult& r) {
    EXPECT_FALSE(r.first_difference.has_value())
        << "first difference at frame " << r.first_difference.value_or(0) << " ("
        << static_cast<double>(r.first_difference.value_or(0)) / RATE_HZ << " s): ours " << r.ours
        << ", nuked " << r.reference;
}

// ---- the player's writes ------------------------------------------------------------------

// Takes the frames and drops them: the cores' samples are compared inside.
struct DiscardSink final : outputs::AudioSink {
    uint32_t rate_hz() const override { return RATE_HZ; }
    void write(const float*, size_t) override {}
    void finish() override {}
};

// The song plays on the AdLib for `seconds`, stops, and rings out for two
// seconds, the chip taken bare at its own rate so that every frame the
// player asks of the core is one compared.
TwinResult play_on_both(const player::FileSource& song, uint8_t song_number, uint32_t seconds) {
    TwinResult result;
    player::PlayerSettings s;
    s.song = song;
    s.rate_hz = RATE_HZ;
    s.opl_output = outputs::OplOutput::raw;
    s.roland_sound = false;
    s.emulator = "kestravon";
    s.parts.opl_cores = [&result](std::string_view) -> std::unique_ptr<outputs::OplCore> {
        return std::make_unique<rig::TwinCore>(result);
    };
    DiscardSink sink;
    player::Player p(s);
    p.audio_out().add(sink);
    if (p.load_files(player::Board::adlib) != player::Status::ok) return result;
    if (p.do_music(song_number) != player::Status::ok) return result;
    p.run_until(static_cast<pc::Clock>(seconds) * pc::PIT_HZ);
    (void)p.terminate();
    p.run_until(p.now() + 2 * pc::PIT_HZ);
    p.finish();
    return result;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every song of the tree: the demo song, the page's test songs (written from
// their note lists at build time) and the song images of the fuzz corpus
// (their first five bytes are the fuzz target's: board, song number, ticks,
// stop delay).
struct Song {
    std::string name;
    player::FileSource source;
};

std::vector<Song> every_song() {
    std::vector<Song> songs;
    songs.push_back({"vorlek", std::filesystem::path(KESTRAVON_SOURCE_DIR "/songs/vorlek.mid")});
    for (const char* name : {"chords", "pitch", "scale"})
        songs.push_back(
            {name, std::filesystem::path(OPL2_TEST_SONGS_DIR) / (std::string(name) + ".mid")});
    constexpr size_t FUZZ_HEADER_BYTES = 5;
    for (const auto& entry :
         std::filesystem::directory_iterator(KESTRAVON_SOURCE_DIR "/fuzz/corpus/song")) {
        std::vector<uint8_t> input = read_file(entry.path());
        if (input.size() < FUZZ_HEADER_BYTES) continue;
        input.erase(input.begin(), input.begin() + FUZZ_HEADER_BYTES);
        songs.push_back({"corpus_" + entry.path().filename().string(), input});
    }
    return songs;
}

TEST(Opl2Differential, EverySongOnBothSongNumbersGivesNukedsSamples) {
    const std::vector<Song> songs = every_song();
    ASSERT_GE(songs.size(), 4U + 7U);
    uint64_t sounding_runs = 0;
    for (const Song& song : songs) {
        for (uint8_t number : {0, 1}) {
            SCOPED_TRACE(song.name + " song " + std::to_string(number));
            const TwinResult r = play_on_both(song.source, number, 30);
            expect_equal(r);
            if (r.sounding > r.frames / 4) ++sounding_runs;
        }
    }
    // The tree's real songs sound on both numbers; corpus images may not.
    EXPECT_GE(sounding_runs, 8U);
}

TEST(Opl2Differential, AnHourOfMusicGivesNukedsSamplesToTheEnd) {
    const TwinResult r =
        play_on_both(std::filesystem::path(KESTRAVON_SOURCE_DIR "/songs/vorlek.mid"), 1, 3600);
    expect_equal(r);
    EXPECT_GE(r.frames, 3600ULL * RATE_HZ);
    EXPECT_GT(r.sounding, r.frames / 2) << "the song plays on through the hour";
}

// ---- random streams -------------------------------------------------------------------------

// How a random stream leans: which of the register groups it writes how
// often, and whether it keeps the rhythm section on.
struct Profile {
    const char* name;
    bool rhythm;      // 0xBD writes mostly with the rhythm bit set
    unsigned seconds; // of each stream
};

// Writes that an OPL2 takes, drawn from a seed: every register, the
// operator groups at all 32 offsets (the 14 that decode to none too), key-ons
// and key-offs at random frames, several writes at one frame, and values
// leaning towards what sounds (loud, fast attacks) without leaving anything
// out.
class StreamMaker {
public:
    StreamMaker(uint32_t seed, const Profile& profile) : rng_(seed), profile_(profile) {}

    std::vector<OplWrite> make(uint64_t frames) {
        std::vector<OplWrite> writes;
        uint64_t at = 0;
        while (at < frames) {
            const unsigned burst = 1 + below(6);
            for (unsigned i = 0; i < burst; ++i) {
                const auto [reg, value] = one_write();
                writes.push_back({at, reg, value});
            }
            // Often the next frame or a few later, sometimes long after.
            const unsigned gap = below(10);
            at += gap < 3 ? gap : gap < 6 ? below(50) : 50 + below(4000);
        }
        return writes;
    }

private:
    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    uint8_t byte() { return static_cast<uint8_t>(rng_()); }

    std::pair<uint8_t, uint8_t> one_write() {
        const unsigned kind = below(100);
        if (kind < 3) return {0x01, static_cast<uint8_t>(below(2) != 0 ? 0x20 : byte())};
        if (kind < 5) return {0x08, byte()};
        if (kind < 13) {
            uint8_t v = byte();
            if (profile_.rhythm && below(5) != 0) v |= 0x20;
            if (!profile_.rhythm && below(4) != 0) v &= 0xDF;
            return {0xBD, v};
        }
        if (kind < 33) {
            // Key-on or key-off with a pitch: blocks 2..6 mostly.
            uint8_t v = static_cast<uint8_t>(byte() & 0x23);
            v |= static_cast<uint8_t>((below(4) != 0 ? 2 + below(5) : below(8)) << 2);
            return {static_cast<uint8_t>(0xB0 + below(10)), v};
        }
        if (kind < 43) return {static_cast<uint8_t>(0xA0 + below(10)), byte()};
        if (kind < 48) return {static_cast<uint8_t>(0xC0 + below(10)), byte()};
        if (kind < 51) return {byte(), byte()}; // anything at all
        static constexpr uint8_t GROUPS[] = {0x20, 0x40, 0x60, 0x80, 0xE0};
        const uint8_t group = GROUPS[below(5)];
        const auto reg = static_cast<uint8_t>(group + below(32));
        uint8_t v = byte();
        if (group == 0x40 && below(3) != 0) v &= 0xDF; // louder
        if (group == 0x60 && below(3) != 0) v |= 0x80; // faster attacks
        return {reg, v};
    }

    std::mt19937 rng_;
    const Profile& profile_;
};

constexpr Profile PROFILES[] = {
    {"melodic", false, 6},
    {"rhythm", true, 6},
    {"mixed", false, 20},
};
constexpr uint32_t SEEDS_PER_PROFILE = 24;

class RandomStreams : public ::testing::TestWithParam<Profile> {};

TEST_P(RandomStreams, GiveNukedsSamples) {
    for (uint32_t seed = 1; seed <= SEEDS_PER_PROFILE; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const uint64_t frames = static_cast<uint64_t>(GetParam().seconds) * RATE_HZ;
        const std::vector<OplWrite> writes = StreamMaker(seed, GetParam()).make(frames);
        const TwinResult r = rig::compare_cores(writes, frames);
        expect_equal(r);
        EXPECT_GT(r.sounding, r.frames / 4) << "a stream that mostly sounds";
        if (r.first_difference) return; // one report is enough
    }
}

INSTANTIATE_TEST_SUITE_P(Opl2Differential, RandomStreams, ::testing::ValuesIn(PROFILES),
                         rig::FieldName{});

} // namespace
