// The console program: its messages, the board question, and the keys that
// stop the music, driven by scripted keys on the emulated PC.
#include "driver/console.h"
#include "driver/pcdriv.h"
#include "driver/sequencer/sequencer_data.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string CRLF = "\r\n";

// DOS prints a string up to its '$' and leaves the '$' out, so the screen text is the message cut
// there. A message with no '$' would come back whole, as find() then gives npos.
std::string printed(const char* message) {
    const std::string s(message);
    return s.substr(0, s.find('$'));
}

struct MessageCase {
    const char* name;
    const char* stored;
    std::string text;
};

TEST(ConsoleMessages, AreStoredByteForByteWithTheirClosingDollar) {
    // The two banners are padded differently to reach the same width: 1 + 23 + 31 + 19 here and 1
    // + 23 + 32 + 18 for the AdLib, 74 each.
    const std::string roland_banner =
        " " + std::string(23, '*') + " PLAYING ROLAND KESTRAVON MUSIC" + std::string(19, '*');
    const std::string adlib_banner =
        " " + std::string(23, '*') + " PLAYING  ADLIB KESTRAVON MUSIC " + std::string(18, '*');
    EXPECT_EQ(roland_banner.size(), 74u);
    EXPECT_EQ(adlib_banner.size(), 74u);
    const MessageCase cases[] = {
        {"BOARD_MESS", BOARD_MESS, "select which board..R/A" + CRLF},
        {"LOAD_MESS", LOAD_MESS, "loading files...Please Wait" + CRLF},
        {"ROLAND_MESS", ROLAND_MESS, CRLF + roland_banner + CRLF + CRLF},
        {"ADLIB_MESS", ADLIB_MESS, CRLF + adlib_banner + CRLF + CRLF},
        {"FIN_MESS", FIN_MESS, "1 for DOS/2 to RESELECT" + CRLF},
    };
    for (const MessageCase& c : cases) {
        EXPECT_EQ(std::string(c.stored), c.text + "$") << c.name;
    }
}

// A short song: a program change, then a note every quarter note.
const Bytes SONG =
    rig::smf({0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x64, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});

pc::Clock at_ms(uint64_t ms) {
    return pc::clocks_from_ms(ms);
}

class Console : public ::testing::Test {
protected:
    // The song exists but the effect file does not, so the Roland path meets a failed open in
    // these tests and has to carry on.
    Console() {
        pc.machine.dos().map("vorlek.mid", dir.write("vorlek.mid", SONG));
        pc.machine.dos().map("0", dir.missing("0"));
    }

    // Runs the program to its end.
    void run() {
        START();
        EXPECT_EQ(pc.machine.exit_code(), 0);
        EXPECT_EQ(SEQ.MUSICPLAYFLG, 0);
        // The interrupt table lies at segment 0 and holds the offset and segment of each handler
        // as two words; both must match the BIOS handler again.
        const platform::FarPtr vector{platform::peek_word(0, platform::INT8_OFFSET_ADDR),
                                      platform::peek_word(0, platform::INT8_SEGMENT_ADDR)};
        EXPECT_EQ(vector, pc::Machine::BIOS_INT8) << "the timer interrupt is given back";
    }

    rig::Pc pc;
    rig::TempDir dir;
};

// Four keys wait at time 0 and only the last, 'r', answers the question. The expected text has the
// question once, so a rejected key neither prints anything nor asks again.
TEST_F(Console, TheRolandPathLoadsPlaysAndEndsOn1IgnoringOtherKeys) {
    pc.keys.at(0, 'A'); // upper case does not count
    pc.keys.at(0, 'R');
    pc.keys.at(0, uint16_t{0x3B00}); // a function key: no character code
    pc.keys.at(0, 'r');
    pc.keys.at(at_ms(300), 'x'); // ignored while the music plays
    pc.keys.at(at_ms(300), uint16_t{0x3B00});
    pc.keys.at(at_ms(600), '1');
    run();
    EXPECT_EQ(pc.console.text,
              printed(BOARD_MESS) + printed(LOAD_MESS) + printed(ROLAND_MESS) + printed(FIN_MESS));
    // Ignored keys are taken from the keyboard too: four at the question and three during the
    // music.
    EXPECT_EQ(pc.keys.taken(), 7u);
    const Bytes sent = pc.ports.written(rig::DATA_PORT);
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 5), (Bytes{0xC0, 0x05, 0x90, 0x3C, 0x64}))
        << "the song played";
    EXPECT_EQ(PCDRIV.BOARDFLG, 0);
    EXPECT_EQ(PCDRIV.SONG_NUMBER, 1);
}

// Both keys are ready before the program starts, so the music stops before any song byte goes out.
// Command 0x3F puts the MPU-401 in UART mode and 0xFF resets it.
TEST_F(Console, KeysTypedAheadStartTheRolandMusicAndStopItStraightAway) {
    pc.keys.at(0, 'r');
    pc.keys.at(0, '1');
    run();
    EXPECT_EQ(pc.mpu.commands(), (Bytes{0x3F, 0xFF}));
    // The stop sends 12 messages of 3 bytes: 4 for the effect channels and 8 that silence channels
    // 1 to 8.
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT).size(), 36u) << "only the stop's bytes";
}

TEST_F(Console, TwoStopsTheMusicAndAsksForTheBoardAgain) {
    pc.keys.at(0, 'r');
    pc.keys.at(at_ms(200), '2');
    pc.keys.at(at_ms(300), 'a');
    pc.keys.at(at_ms(500), '1');
    run();
    // The second round has no loading message, as the AdLib path prints none, yet the song file is
    // opened again, which the open count of 2 shows.
    EXPECT_EQ(pc.console.text, printed(BOARD_MESS) + printed(LOAD_MESS) + printed(ROLAND_MESS) +
                                   printed(FIN_MESS) + printed(BOARD_MESS) + printed(ADLIB_MESS) +
                                   printed(FIN_MESS));
    EXPECT_EQ(PCDRIV.BOARDFLG, 1);
    EXPECT_EQ(PCDRIV.MODE_FLAG, 0);
    EXPECT_EQ(pc.machine.dos().open_count("vorlek.mid"), 2);
}

TEST_F(Console, WithNoSongLoadedThePlayingProgramStillAnswers1And2) {
    // Mapping the name again replaces the fixture's song, so both loads fail and the buffer is
    // played as it stands.
    pc.machine.dos().map("vorlek.mid", dir.missing("no-song.mid"));
    pc.keys.at(0, 'r');
    pc.keys.at(at_ms(500), '2');
    pc.keys.at(at_ms(600), 'r');
    pc.keys.at(at_ms(1100), '1');
    run();
    EXPECT_EQ(pc.console.text, printed(BOARD_MESS) + printed(LOAD_MESS) + printed(ROLAND_MESS) +
                                   printed(FIN_MESS) + printed(BOARD_MESS) + printed(LOAD_MESS) +
                                   printed(ROLAND_MESS) + printed(FIN_MESS));
    EXPECT_EQ(pc.keys.taken(), 4u);
    // The program must still be running when the last key comes; an early end would leave the
    // clock short of 1100 ms.
    EXPECT_GE(pc.machine.now(), at_ms(1100));
    // The music runs from 0 to 500 ms and from 600 to 1100 ms. At about 256 ticks a second that is
    // some 256 ticks, so 200 leaves a margin.
    EXPECT_GT(pc.ports.ticks(), 200u) << "the ticks went on while the zeros played";
}

} // namespace
