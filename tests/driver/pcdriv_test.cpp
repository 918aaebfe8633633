// The driver's entry points: loading the song files, starting and stopping
// the music on the selected board.
#include "driver/pcdriv.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Neighbouring bytes differ by 7 modulo 256, so the values repeat only after 256 bytes and data
// landing a few bytes off is noticed. The seed tells files apart: seed 3 begins 3, 10, 17.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// The order in which opens failed, and what was left unread.
struct FailedOpens : pc::FileReport {
    std::vector<std::string> names;
    std::vector<std::pair<uint64_t, uint64_t>> partly; // file size, bytes read
    void open_failed(const std::string& dos_name, const std::string&, int) override {
        names.push_back(dos_name);
    }
    void partly_read(const std::string&, const std::string&, uint64_t size,
                     uint64_t read) override {
        partly.emplace_back(size, read);
    }
};

// Fixture for LOAD_FILES. Both destinations start filled with 0xEE, so a byte that was never
// loaded can be told from one that was, and failed or shortened reads are collected in `failed`.
class LoadFiles : public ::testing::Test {
protected:
    LoadFiles() {
        std::fill(std::begin(PCDRIV.MIDIPLAYBUFFER1), std::end(PCDRIV.MIDIPLAYBUFFER1), 0xEE);
        std::fill(std::begin(PCDRIV.FXD), std::end(PCDRIV.FXD), 0xEE);
        pc.machine.dos().set_report(&failed);
    }
    void map(const std::string& dos_name, const std::string& host_path) {
        pc.machine.dos().map(dos_name, host_path);
    }
    // Copies the whole buffer, not just the loaded part, so a comparison also catches writes past
    // the end of the file's data.
    Bytes song_buffer() const {
        return {std::begin(PCDRIV.MIDIPLAYBUFFER1), std::end(PCDRIV.MIDIPLAYBUFFER1)};
    }
    Bytes fxd() const { return {std::begin(PCDRIV.FXD), std::end(PCDRIV.FXD)}; }

    rig::Pc pc;
    rig::TempDir dir;
    FailedOpens failed;
};

struct SizeCase {
    size_t file_size;
    size_t loaded; // bytes that land in the song buffer
};

// A size cut to 16 bits would turn 65536 into 0, 65546 into 10 and 68682 into 3146, and far too
// little would be loaded. The buffer must be full in all three cases.
TEST_F(LoadFiles, TheSongFileFillsTheBufferFromOffset0AndNeverBeyondIt) {
    const SizeCase cases[] = {
        {100, 100},
        {SONG_BUFFER_SIZE, SONG_BUFFER_SIZE},
        {SONG_BUFFER_SIZE + 100, SONG_BUFFER_SIZE},
        // The whole size counts, not its low 16 bits.
        {65536, SONG_BUFFER_SIZE},
        {65536 + 10, SONG_BUFFER_SIZE},
        {68682, SONG_BUFFER_SIZE},
    };
    for (const SizeCase& c : cases) {
        // Refilled for each case, or the bytes of an earlier, longer file would hide a short load.
        std::fill(std::begin(PCDRIV.MIDIPLAYBUFFER1), std::end(PCDRIV.MIDIPLAYBUFFER1), 0xEE);
        const Bytes file = pattern(c.file_size, 3);
        map("vorlek.mid", dir.write("song" + std::to_string(c.file_size), file));
        // Board 1 is the AdLib, which loads the song alone; the check after the loop relies on
        // this to find the effect area untouched.
        PCDRIV.BOARDFLG = 1;
        LOAD_FILES();
        // For the 100-byte file this is 100 pattern bytes followed by 0xEE to the end of the
        // buffer.
        Bytes expected(SONG_BUFFER_SIZE, 0xEE);
        std::copy_n(file.begin(), c.loaded, expected.begin());
        EXPECT_EQ(song_buffer(), expected) << "file of " << c.file_size << " bytes";
    }
    EXPECT_EQ(fxd(), Bytes(FXD_SIZE, 0xEE));
}

TEST_F(LoadFiles, TheRolandLoadsTheSongThenTheEffectDataEvenWhenTheSongIsMissing) {
    map("vorlek.mid", dir.missing("vorlek.mid"));
    map("0", dir.missing("0"));
    LOAD_FILES();
    // Both names in this order show that the song is tried first and that its failure does not
    // stop the second open.
    EXPECT_EQ(failed.names, (std::vector<std::string>{"vorlek.mid", "0"}));
    EXPECT_EQ(song_buffer(), Bytes(SONG_BUFFER_SIZE, 0xEE)) << "a failed open changes nothing";

    // The song is still missing in this second load, so the effects must arrive without it. The
    // last 500 bytes have no room and are dropped.
    const Bytes effects = pattern(FXD_SIZE + 500, 9);
    map("0", dir.write("effects", effects));
    LOAD_FILES();
    EXPECT_EQ(fxd(), Bytes(effects.begin(), effects.begin() + FXD_SIZE))
        << "cut at the end of the effect data area";
}

TEST_F(LoadFiles, FilesOf64KiBAndMoreFillTheirDestinationAndSaySo) {
    // The seeds differ so that a file loaded into the wrong area would not match.
    const Bytes song = pattern(68682, 5);
    const Bytes effects = pattern(65536, 6);
    map("vorlek.mid", dir.write("vorlek.mid", song));
    map("0", dir.write("effects", effects));
    LOAD_FILES();
    EXPECT_EQ(song_buffer(), Bytes(song.begin(), song.begin() + SONG_BUFFER_SIZE));
    EXPECT_EQ(fxd(), Bytes(effects.begin(), effects.begin() + FXD_SIZE));
    // Each report pairs the full file size with what was read, song first, so the loss is visible
    // to the host even though the load goes on.
    EXPECT_EQ(failed.partly, (std::vector<std::pair<uint64_t, uint64_t>>{{68682, SONG_BUFFER_SIZE},
                                                                         {65536, FXD_SIZE}}));
}

TEST_F(LoadFiles, AMissingEffectFileLeavesTheEffectDataAreaAsItWas) {
    const Bytes song = pattern(300, 1);
    map("vorlek.mid", dir.write("vorlek.mid", song));
    map("0", dir.missing("0"));
    LOAD_FILES();
    // Only the first 300 bytes are compared, the length of the song file.
    EXPECT_TRUE(std::equal(song.begin(), song.end(), std::begin(PCDRIV.MIDIPLAYBUFFER1)));
    EXPECT_EQ(fxd(), Bytes(FXD_SIZE, 0xEE));
}

TEST_F(LoadFiles, TheAdlibOpensTheSongFileOnceAndNothingElse) {
    map("vorlek.mid", dir.write("vorlek.mid", pattern(300, 1)));
    // This file exists on purpose: a mistaken open would succeed, count as 1 and overwrite the
    // 0xEE bytes checked below.
    map("0", dir.write("effects", pattern(300, 2)));
    PCDRIV.BOARDFLG = 1;
    LOAD_FILES();
    EXPECT_EQ(pc.machine.dos().open_count("vorlek.mid"), 1);
    EXPECT_EQ(pc.machine.dos().open_count("0"), 0);
    EXPECT_EQ(fxd(), Bytes(FXD_SIZE, 0xEE));
}

// A program change on every tick: delta 1, C0 05; delta 0, End of Track.
const Bytes EVERY_TICK = {0x01, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00};

// Controller 0x79 resets all controllers and 0x7B turns all notes off, with value 0. They go to
// MIDI channels 10 and 2 (status 0xB9 and 0xB1), the two the effects use, and the second pair is
// in the opposite order.
const Bytes STOP_MESSAGES = {0xB9, 0x79, 0x00, 0xB1, 0x79, 0x00,
                             0xB1, 0x7B, 0x00, 0xB9, 0x7B, 0x00};
// All Notes Off for MIDI channels 1 to 8, status 0xB0 to 0xB7.
const Bytes NOTES_OFF_1_TO_8 = {0xB0, 0x7B, 0x00, 0xB1, 0x7B, 0x00, 0xB2, 0x7B,
                                0x00, 0xB3, 0x7B, 0x00, 0xB4, 0x7B, 0x00, 0xB5,
                                0x7B, 0x00, 0xB6, 0x7B, 0x00, 0xB7, 0x7B, 0x00};

class Music : public ::testing::Test {
protected:
    rig::Pc pc;
};

// The 36 bytes are the 12 of STOP_MESSAGES and the 24 of NOTES_OFF_1_TO_8. The reset is a command,
// so it goes to the status port and is checked apart from the data.
TEST_F(Music, TerminateOnTheRolandSends36DataBytesThenTheReset) {
    rig::load_song(rig::smf(EVERY_TICK));
    DO_MUSIC();
    pc.run_ticks(20);
    // Both effect channels are marked as playing so that the zeros expected afterwards can only
    // come from TERMINATE.
    ROL.CH1_FLAG = 0xFF;
    ROL.CH2_FLAG = 0xFF;
    pc.ports.clear();
    TERMINATE(); // right after a tick: none falls due meanwhile
    Bytes expected = STOP_MESSAGES;
    expected.insert(expected.end(), NOTES_OFF_1_TO_8.begin(), NOTES_OFF_1_TO_8.end());
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT), expected);
    EXPECT_EQ(pc.ports.written(rig::STATUS_PORT), (Bytes{0xFF}));
    EXPECT_EQ(pc.ports.accesses.back().port, rig::DATA_PORT) << "the reset's reply is read last";
    EXPECT_EQ(ROL.CH1_FLAG, 0);
    EXPECT_EQ(ROL.CH2_FLAG, 0);
    EXPECT_EQ(SEQ.MUSICPLAYFLG, 0);
}

// Walks the bus record message by message: three bytes of a stop message must be adjacent, and
// only then may a tick and its song bytes follow.
TEST_F(Music, ATickDuringAStopMessageComesRightAfterItAndNeverBetweenItsBytes) {
    // Each MIDI byte keeps the interface busy 1000 clocks: a message takes
    // about 3000 clocks, a tick comes every 4659.
    pc.mpu.set_busy_clocks_per_byte(1000);
    rig::load_song(rig::smf(EVERY_TICK));
    DO_MUSIC();
    pc.run_ticks(5);
    pc.ports.clear();
    TERMINATE();

    // Data bytes and ends of interrupt (one per tick), in bus order.
    std::vector<rig::PortAccess> w;
    for (const rig::PortAccess& a : pc.ports.accesses) {
        if (a.is_write && (a.port == rig::DATA_PORT || rig::PortRecorder::is_eoi(a)))
            w.push_back(a);
    }
    // None of the stop messages contains 0xC0 or 0x05, so these two values identify song bytes
    // without doubt.
    const auto is_song_or_tick = [](const rig::PortAccess& a) {
        return rig::PortRecorder::is_eoi(a) || a.value == 0xC0 || a.value == 0x05;
    };
    // Index in `w` of the next byte to explain; after each pass it stands at the start of the next
    // stop message.
    size_t at = 0;
    int ticks_after_a_message = 0;
    for (size_t m = 0; m < 4; ++m) {
        ASSERT_LE(at + 3, w.size()) << "message " << m;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(w[at + i].port, rig::DATA_PORT) << "message " << m << " byte " << i;
            EXPECT_EQ(w[at + i].value, STOP_MESSAGES[3 * m + i]) << "message " << m;
        }
        at += 3;
        // A tick shows its end of interrupt before its song bytes, so that is what must come first
        // after a whole message.
        if (at < w.size() && rig::PortRecorder::is_eoi(w[at])) {
            // The tick that fell due while the message went out, with its song bytes.
            ++ticks_after_a_message;
            Bytes song;
            // The interface is slow enough for another tick to interrupt this one, so ends of
            // interrupt between the two song bytes are skipped.
            for (size_t k = at + 1; k < w.size() && song.size() < 2; ++k) {
                if (!rig::PortRecorder::is_eoi(w[k])) song.push_back(w[k].value);
            }
            EXPECT_EQ(song, (Bytes{0xC0, 0x05})) << "after message " << m;
            // Steps over the tick's end of interrupt; the loop below then passes its song bytes
            // and those of nested ticks.
            ++at;
            while (at < w.size() && is_song_or_tick(w[at])) ++at; // nested ticks' events
        }
        // Otherwise nothing came between this message and the next.
    }
    // Four messages take about 12000 clocks against 4659 for a tick. Without this check the test
    // could pass with no tick having fallen due at all.
    EXPECT_GE(ticks_after_a_message, 1) << "4 messages outlast a tick: one must fall due in one";
    const Bytes data = pc.ports.written(rig::DATA_PORT);
    // Compared from the back, so a single song byte sent after the last All Notes Off would shift
    // the match and fail.
    EXPECT_TRUE(std::equal(NOTES_OFF_1_TO_8.rbegin(), NOTES_OFF_1_TO_8.rend(), data.rbegin()))
        << "the stop's own bytes come last, with no tick running";
}

TEST_F(Music, DoMusicSetsTheTickResolutionAndThePlayingSongOnTheRoland) {
    // Starts from a value other than 96, so the check below proves that DO_MUSIC sets it.
    SEQ.TICKSPQ = 48;
    PCDRIV.SONG_NUMBER = 0;
    rig::load_song(rig::smf(EVERY_TICK));
    DO_MUSIC();
    EXPECT_EQ(SEQ.TICKSPQ, 96);
    // 160 beats of 96 ticks a minute are 256 ticks a second, and the timer's clock of about 1.193
    // MHz divided by 4659 gives that rate.
    EXPECT_EQ(ADTIMER.TIMERDIV, 4659) << "160 beats per minute whatever the song number";
    EXPECT_EQ(SEQ.MUSICPLAYFLG, 0xFF);
    TERMINATE();
}

// The ticks between start and stop matter as well: song events played on the AdLib must not reach
// the MPU-401's data port either.
TEST_F(Music, WithTheAdlibSelectedNeitherStartNorStopTouchesTheMpu) {
    PCDRIV.BOARDFLG = 1;
    PCDRIV.SONG_NUMBER = 1;
    rig::load_song(rig::smf(EVERY_TICK));
    DO_MUSIC();
    EXPECT_EQ(PCDRIV.SONG_NUMBER, 1);
    pc.run_ticks(5);
    TERMINATE();
    EXPECT_TRUE(pc.ports.written(rig::DATA_PORT).empty());
    EXPECT_TRUE(pc.ports.written(rig::STATUS_PORT).empty());
    EXPECT_EQ(SEQ.MUSICPLAYFLG, 0);
}

TEST_F(Music, TheEffectEntryPointsChangeNothing) {
    FX_MODE_ON();
    TRIGGER_FX();
    // The record holds reads as well as writes, so the two calls may not even poll the interface.
    EXPECT_TRUE(pc.ports.accesses.empty());
    EXPECT_EQ(ROL.FX_FLAG, 0);
    EXPECT_EQ(SEQ.MUSICPLAYFLG, 0);
}

} // namespace
