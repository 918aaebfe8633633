// The tick timer: divisors from tempos, installation on vector 8, the
// previous handler's share of the ticks, lateness compensation under real
// nested interrupts, and the dispatch of a due tick to the boards.
#include "driver/memory.h"
#include "driver/roland/playback.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/song_reader.h"
#include "driver/sequencer/timer.h"
#include "tests/support/pc_rig.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using rig::PortAccess;

platform::FarPtr vector8() {
    return {platform::peek_word(0, platform::INT8_OFFSET_ADDR),
            platform::peek_word(0, platform::INT8_SEGMENT_ADDR)};
}

std::vector<PortAccess> last_writes(const rig::PortRecorder& ports, size_t n) {
    std::vector<PortAccess> out;
    for (const PortAccess& a : ports.accesses) {
        if (a.is_write) out.push_back(a);
    }
    return {out.end() - static_cast<std::ptrdiff_t>(std::min(n, out.size())), out.end()};
}

class Timer : public ::testing::Test {
protected:
    rig::Pc pc;
};

struct TempoCase {
    uint16_t tempo;
    uint16_t divisor;
};

TEST_F(Timer, TheTempoSetsTheDivisorAndOutOfRangeTemposAreClamped) {
    const TempoCase cases[] = {
        {160, 4659}, {12, 62775}, {255, 2923}, {40959, 19},
        {0, 62775},  {11, 62775}, {40960, 19}, {65535, 19},
    };
    for (const TempoCase& c : cases) {
        SETTIMERTEMPO(c.tempo);
        const std::vector<PortAccess> w = last_writes(pc.ports, 3);
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[0].port, PIT_COMMAND);
        EXPECT_EQ(w[0].value, 0x36);
        EXPECT_EQ(w[1].port, PIT_CHANNEL0);
        EXPECT_EQ(w[1].value, c.divisor & 0xFF) << "tempo " << c.tempo;
        EXPECT_EQ(w[2].port, PIT_CHANNEL0);
        EXPECT_EQ(w[2].value, c.divisor >> 8) << "tempo " << c.tempo;
        EXPECT_EQ(ADTIMER.TIMERDIV, c.divisor);
        EXPECT_EQ(ADTIMER.TIMERMOD, c.divisor);
        EXPECT_EQ(pc.machine.pit().period_clocks(), c.divisor);
    }
}

TEST_F(Timer, InstallingTwiceStillGivesBackTheBiosHandler) {
    INSTALLTIMER();
    EXPECT_EQ(vector8(), platform::code_address(TIMERROUTINE));
    EXPECT_EQ(ADTIMER.OLDINT8, pc::Machine::BIOS_INT8);
    EXPECT_EQ(ADTIMER.TIMERDIV, TIMER_DIVISOR_IDLE);
    INSTALLTIMER();
    EXPECT_EQ(ADTIMER.OLDINT8, pc::Machine::BIOS_INT8) << "the handler never saves itself";
    REMOVETIMER();
    EXPECT_EQ(vector8(), pc::Machine::BIOS_INT8);

    const uint32_t before = pc.machine.bios_ticks();
    pc.run_ticks(3);
    EXPECT_EQ(pc.machine.bios_ticks(), before + 3);
}

TEST_F(Timer, RemovingWithoutInstallingLeavesTheVectorAndTheClockRunning) {
    REMOVETIMER();
    EXPECT_EQ(vector8(), pc::Machine::BIOS_INT8);
    pc.run_ticks(3);
    EXPECT_EQ(pc.machine.bios_ticks(), 3u);
}

void foreign_handler() {
    platform::outp(rig::PIC_PORT, rig::EOI);
}

TEST_F(Timer, RemovingLeavesAHandlerThatWasInstalledAfterThisOne) {
    INSTALLTIMER();
    const platform::FarPtr foreign = platform::code_address(foreign_handler);
    platform::poke_word(0, platform::INT8_OFFSET_ADDR, foreign.offset);
    platform::poke_word(0, platform::INT8_SEGMENT_ADDR, foreign.segment);
    REMOVETIMER();
    EXPECT_EQ(vector8(), foreign);
}

TEST_F(Timer, AtDivisor0xFFFFThePreviousHandlerGetsAllTicksButOneIn65536) {
    INSTALLTIMER();
    pc.run_ticks(65535);
    EXPECT_EQ(pc.machine.bios_ticks(), 65535u);
    pc.run_ticks(1);
    EXPECT_EQ(pc.machine.bios_ticks(), 65535u) << "the 65536th tick is ended by the driver";
    pc.run_ticks(1);
    EXPECT_EQ(pc.machine.bios_ticks(), 65536u);
    EXPECT_EQ(pc.ports.ticks(), 65537u);
}

TEST_F(Timer, AtTempo160ThePreviousHandlerKeepsItsRateOfAbout18Point2Hz) {
    INSTALLTIMER();
    SETTIMERTEMPO(160);
    pc.machine.run_until(pc.machine.now() + 10 * pc::PIT_HZ);
    EXPECT_EQ(pc.ports.ticks(), 2561u); // 256.1 Hz
    EXPECT_EQ(pc.machine.bios_ticks(), 182u);
}

TEST_F(Timer, WhileNoSongPlaysTheDispatcherIsCalledOnEveryTick) {
    INSTALLTIMER();
    SETTIMERTEMPO(160);
    ADTIMER.EVENTDELAY = 1;
    for (int i = 0; i < 5; ++i) {
        pc.run_ticks(1);
        EXPECT_EQ(ADTIMER.EVENTDELAY, 1) << "it returned 1 and the countdown took it";
        EXPECT_EQ(ADTIMER.INPROGRESS, 0);
    }
    EXPECT_TRUE(pc.ports.written(rig::DATA_PORT).empty());
}

using Bytes = std::vector<rig::PortRecorder::TickedByte>;

TEST_F(Timer, EventsWithDeltaTimeZeroArePlayedInTheSameInterrupt) {
    rig::load_song(rig::smf({0x00, 0xC0, 0x01, 0x00, 0xC0, 0x02, 0x00, 0xC0, 0x03, 0x0A, 0xC0, 0x04,
                             0x00, 0xFF, 0x2F, 0x00}));
    MAKESOUND(1);
    pc.run_ticks(11);
    EXPECT_EQ(pc.ports.data_bytes_with_ticks(), (Bytes{{0xC0, 1},
                                                       {0x01, 1},
                                                       {0xC0, 1},
                                                       {0x02, 1},
                                                       {0xC0, 1},
                                                       {0x03, 1},
                                                       {0xC0, 11},
                                                       {0x04, 11},
                                                       {0xC0, 11},
                                                       {0x01, 11},
                                                       {0xC0, 11},
                                                       {0x02, 11},
                                                       {0xC0, 11},
                                                       {0x03, 11}}));
}

// A song whose first event is a system-exclusive escape (F7: its bytes go
// out as stored) of `sysex_bytes` bytes of 0x11, then `d` ticks later C0 05,
// then `d_next` ticks later C0 06.
std::vector<uint8_t> slow_event_song(uint8_t sysex_bytes, uint8_t d, uint8_t d_next) {
    std::vector<uint8_t> track = {0x00, 0xF7, sysex_bytes};
    track.insert(track.end(), sysex_bytes, 0x11);
    track.insert(track.end(), {d, 0xC0, 0x05, d_next, 0xC0, 0x06, 0x40, 0xFF, 0x2F, 0x00});
    return rig::smf(track);
}

// The MIDI wire's pace: each byte keeps the interface busy for 382 clocks,
// so sending takes time and ticks nest while an event is sent.
constexpr pc::Clock WIRE_CLOCKS_PER_BYTE = 382;

TEST_F(Timer, AnEventLateByTwoTicksIsMadeUpOnTheNextDelay) {
    pc.mpu.set_busy_clocks_per_byte(WIRE_CLOCKS_PER_BYTE);
    rig::load_song(slow_event_song(30, 5, 0x40));
    MAKESOUND(1);
    pc.run_ticks(1); // the first event's tick, and the ticks nested in it
    EXPECT_EQ(pc.ports.ticks(), 3u) << "two ticks nest while the first event is sent";
    EXPECT_EQ(ADTIMER.EVENTDELAY, 3) << "d = 5 less the 2 ticks already passed";
    pc.run_ticks(5);
    const Bytes bytes = pc.ports.data_bytes_with_ticks();
    ASSERT_GE(bytes.size(), 32u);
    EXPECT_EQ(bytes[0].tick, 1u);
    EXPECT_EQ(bytes[29].tick, 3u);
    EXPECT_EQ(bytes[30], (rig::PortRecorder::TickedByte{0xC0, 6}))
        << "the next event comes on the third tick after: 5 ticks after the first";
    EXPECT_EQ(bytes[31].value, 0x05);
}

TEST_F(Timer, AnEventLaterThanItsDelayIsPlayedAtOnceAndTheRestOfTheLatenessIsDropped) {
    pc.mpu.set_busy_clocks_per_byte(WIRE_CLOCKS_PER_BYTE);
    rig::load_song(slow_event_song(66, 2, 3));
    MAKESOUND(1);
    pc.run_ticks(1);
    EXPECT_EQ(pc.ports.ticks(), 6u) << "five ticks nest while the first event is sent";
    EXPECT_EQ(ADTIMER.EVENTDELAY, 3) << "the third event's delay, nothing taken off it";
    pc.run_ticks(4);
    const Bytes bytes = pc.ports.data_bytes_with_ticks();
    ASSERT_GE(bytes.size(), 70u);
    EXPECT_EQ(bytes[0].tick, 1u);
    EXPECT_EQ(bytes[65].tick, 6u);
    EXPECT_EQ(bytes[66], (rig::PortRecorder::TickedByte{0xC0, 6})) << "due already: at once";
    EXPECT_EQ(bytes[68], (rig::PortRecorder::TickedByte{0xC0, 9})) << "3 ticks after the second";
    EXPECT_EQ(bytes[69].value, 0x06);
}

struct RouteCase {
    const char* what;
    uint8_t board;
    uint8_t fx;
    uint8_t playing;
    bool song_played; // the event was read and its delta time returned
    bool to_mpu;      // its bytes went to the MPU-401
};

TEST_F(Timer, TheDispatcherHandsTheTickToTheSelectedBoard) {
    const RouteCase cases[] = {
        {"Roland", 0, 0, 0xFF, true, true},
        {"Roland with effects", 0, 1, 0xFF, false, false},
        {"AdLib", 1, 0, 0xFF, true, false},
        {"AdLib ignores the effect flag", 1, 1, 0xFF, true, false},
        {"stopped, Roland", 0, 0, 0, false, false},
        {"stopped, AdLib", 1, 0, 0, false, false},
    };
    for (const RouteCase& c : cases) {
        reset_driver_data();
        pc.ports.clear();
        rig::load_song(rig::smf({0x00, 0xC0, 0x05, 0x07, 0xFF, 0x2F, 0x00}));
        SEQ.PLAYSEG = drv::SONG_SEG;
        SEQ.PLAYPTR = 0;
        READMIDIHEADER();
        SEQ.PLAYPTR = GETVARLENGTH(SEQ.PLAYSEG, SEQ.PLAYPTR).offset;
        PCDRIV.BOARDFLG = c.board;
        ROL.FX_FLAG = c.fx;
        SEQ.MUSICPLAYFLG = c.playing;

        const uint16_t result = EVENTROUTINE();
        EXPECT_EQ(result, c.song_played ? 7 : 1) << c.what;
        EXPECT_EQ(SEQ.PLAYPTR, c.song_played ? SMF_TRACK_DATA + 4 : SMF_TRACK_DATA + 1) << c.what;
        const std::vector<uint8_t> expected =
            c.to_mpu ? std::vector<uint8_t>{0xC0, 0x05} : std::vector<uint8_t>{};
        EXPECT_EQ(pc.ports.written(rig::DATA_PORT), expected) << c.what;
    }
}

} // namespace
