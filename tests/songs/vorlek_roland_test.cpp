// The demo song played by the driver on the Roland, heard through the MIDI
// capture: the song's messages, its set-up message for the MT-32 among them,
// arrive as the file has them, and each pass starts one song length after the
// one before, on the beat.
#include "driver/pcdriv.h"
#include "outputs/midi/smf_capture.h"
#include "tests/support/midi_feed.h"
#include "tests/support/pc_rig.h"
#include "tests/support/smf_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string SONG_PATH = std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid";

struct Message {
    uint64_t tick;
    std::vector<uint8_t> bytes;
};

// Channel and system-exclusive messages: what the synthesiser acts on.
std::vector<Message> synth_messages(const smf::File& file) {
    std::vector<Message> out;
    for (const smf::Event& e : file.tracks.at(0).events)
        if (e.kind == smf::Kind::channel || e.kind == smf::Kind::sysex)
            out.push_back({e.tick, e.bytes});
    return out;
}

TEST(VorlekOnTheRoland, ArrivesMessageForMessageAndRepeatsOneSongLengthLater) {
    const std::vector<uint8_t> image = smf::read_bytes(SONG_PATH);
    const smf::File song = smf::parse(image);
    const std::vector<Message> expected = synth_messages(song);
    ASSERT_EQ(expected.front().bytes.front(), 0xF0) << "the song opens with its set-up message";
    const uint64_t song_ticks = song.tracks[0].events.back().tick; // End of Track
    ASSERT_GT(song_ticks, 0u);

    const std::string capture_path = ::testing::TempDir() + "vorlek_roland.mid";
    {
        rig::Pc pc(rig::Pc::Mpu::attached, /*keep_reads=*/false);
        outputs::SmfCapture capture(capture_path);
        rig::MidiParse parse(capture);
        pc.mpu.add_midi_out(parse);
        rig::load_song(image);
        PCDRIV.BOARDFLG = 0;
        DO_MUSIC();
        pc.run_ticks(2 * song_ticks + 4); // two passes and the start of a third
        capture.finish(pc.machine.now());
    }
    const std::vector<Message> heard = synth_messages(smf::parse(smf::read_bytes(capture_path)));
    std::filesystem::remove(capture_path);

    ASSERT_GT(heard.size(), 2 * expected.size());
    for (size_t i = 0; i < 2 * expected.size(); ++i)
        ASSERT_EQ(heard[i].bytes, expected[i % expected.size()].bytes) << "message " << i;

    // Times in 0.1 ms: the first message of the second pass sets the length
    // of a pass; every message must sit where its song tick puts it on that
    // scale, within the few clocks that sending the bytes takes.
    const double start = static_cast<double>(heard[0].tick);
    const double per_song_tick =
        static_cast<double>(heard[expected.size()].tick - heard[0].tick) / song_ticks;
    // 160 beats per minute at 96 ticks per quarter note: 256 ticks a second.
    EXPECT_NEAR(per_song_tick, 10000.0 / 256.0, 0.05);
    for (size_t i = 0; i <= 2 * expected.size(); ++i) {
        const size_t pass = i / expected.size();
        const double song_tick =
            static_cast<double>(pass * song_ticks + expected[i % expected.size()].tick);
        EXPECT_NEAR(static_cast<double>(heard[i].tick), start + song_tick * per_song_tick, 2.0)
            << "message " << i;
    }
}

} // namespace
