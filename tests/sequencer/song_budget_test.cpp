// The song reader's bound on the work of one timer interrupt: a song that
// plays sends the same bytes at the same clocks with the bound as without
// it, and a song that would keep one interrupt busy for seconds is spread
// over the ticks that follow.
#include "driver/pcdriv.h"
#include "sequencer/sequencer_data.h"
#include "sequencer/song_reader.h"
#include "tests/support/pc_rig.h"
#include "tests/support/smf_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string SONG_PATH = std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid";

// Hashes every port write (clock, port, value) in bus order, so that one
// number stands for the bytes and their timing.
class WriteDigest : public pc::PortWriteObserver {
public:
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override {
        mix(now);
        mix(port);
        mix(value);
        ++writes;
    }
    uint64_t digest = 0xCBF29CE484222325ull; // FNV-1a
    uint64_t writes = 0;

private:
    void mix(uint64_t word) {
        for (int i = 0; i < 8; ++i) {
            digest ^= (word >> (8 * i)) & 0xFF;
            digest *= 0x100000001B3ull;
        }
    }
};

struct GoldenCase {
    const char* what;
    Bytes image; // empty: no song loaded, the buffer holds zeros
    uint8_t board;
    uint64_t ticks;
    uint64_t digest; // from the driver before the bound on song bytes
    uint64_t writes;
};

// Every delta time 0 but the last: many events due on one tick.
Bytes chord_track() {
    Bytes track;
    for (uint8_t note = 0x30; note < 0x50; ++note)
        track.insert(track.end(), {0x00, 0x91, note, 0x40});
    track.insert(track.end(), {0x30, 0xB1, 0x7B, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    return track;
}

// System-exclusive packets sent as stored (F7 escapes), between notes.
Bytes escape_track() {
    return {0x00, 0xF7, 0x04, 0xF0, 0x41, 0x10, 0x16, 0x00, 0xF7, 0x03, 0x42, 0x12, 0xF7,
            0x00, 0x90, 0x3C, 0x64, 0x40, 0x3C, 0x00, 0x00, 0xFF, 0x01, 0x02, 'h',  'i',
            0x10, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x20, 0xFF, 0x2F, 0x00};
}

class SongBytesOfOneInterrupt : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SongBytesOfOneInterrupt, APlayingSongKeepsItsBytesAndClocks) {
    const GoldenCase& c = GetParam();
    rig::Pc pc(rig::Pc::Mpu::attached, /*keep_reads=*/false);
    WriteDigest digest;
    pc.machine.add_write_observer(digest);
    if (!c.image.empty()) rig::load_song(c.image);
    PCDRIV.BOARDFLG = c.board;
    DO_MUSIC();
    pc.run_ticks(c.ticks);
    TERMINATE();
    EXPECT_EQ(digest.writes, c.writes) << c.what;
    EXPECT_EQ(digest.digest, c.digest) << c.what << std::hex << ": 0x" << digest.digest;
}

// Three passes of the demo song (36 s, 9216 ticks each) and more for the fixtures.
INSTANTIATE_TEST_SUITE_P(
    Songs, SongBytesOfOneInterrupt,
    ::testing::Values(
        GoldenCase{"vorlek, Roland", smf::read_bytes(SONG_PATH), 0, 3 * 9216 + 10,
                   0x8102da722e4707e, 34475},
        GoldenCase{"vorlek, AdLib", smf::read_bytes(SONG_PATH), 1, 3 * 9216 + 10,
                   0x24df571837c0e666, 36131},
        GoldenCase{"chord, Roland", rig::smf(chord_track()), 0, 2000, 0x97f6eccc02a13422, 6202},
        GoldenCase{"chord, AdLib", rig::smf(chord_track()), 1, 2000, 0x38201dda51a9869f, 13933},
        GoldenCase{"escapes, Roland", rig::smf(escape_track()), 0, 2000, 0xb11452befcab0427, 2263},
        GoldenCase{"escapes, AdLib", rig::smf(escape_track()), 1, 2000, 0x19806b969d4bfedf, 3563},
        GoldenCase{"no song, Roland", {}, 0, 2000, 0x3bbf2a0231af50f6, 2047},
        GoldenCase{"no song, AdLib", {}, 1, 2000, 0xd98ae4fc466f8572, 3437}),
    [](const ::testing::TestParamInfo<GoldenCase>& p) { return std::to_string(p.index); });

} // namespace
