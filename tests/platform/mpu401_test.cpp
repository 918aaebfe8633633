// The MPU-401 model: status bits, acknowledgements, UART mode, scripts.
#include "platform/mpu401.h"

#include <gtest/gtest.h>

namespace {

struct Midi : pc::MidiOut {
    std::vector<std::pair<pc::Clock, uint8_t>> bytes;
    void on_midi_byte(pc::Clock now, uint8_t b) override { bytes.emplace_back(now, b); }
};

TEST(Mpu401, IntelligentModeAcknowledgesAndUartPassesBytes) {
    pc::Mpu401 mpu;
    Midi midi;
    mpu.add_midi_out(midi);
    EXPECT_EQ(mpu.read(0x331, 0) & 0xC0, 0x80); // ready, nothing to read
    mpu.write(0x331, 0x3F, 1);
    EXPECT_EQ(mpu.mode(), pc::Mpu401::Mode::uart);
    EXPECT_EQ(mpu.read(0x331, 2) & 0x80, 0); // the acknowledgement waits
    mpu.write(0x330, 0x90, 3);
    mpu.write(0x330, 0x3C, 4);
    EXPECT_EQ(midi.bytes, (std::vector<std::pair<pc::Clock, uint8_t>>{{3, 0x90}, {4, 0x3C}}));
    // Reset in UART mode: no acknowledgement of its own; the old one still waits.
    mpu.write(0x331, 0xFF, 5);
    EXPECT_EQ(mpu.mode(), pc::Mpu401::Mode::intelligent);
    EXPECT_EQ(mpu.bytes_waiting(), 1u);
    EXPECT_EQ(mpu.read(0x330, 6), 0xFE);
    EXPECT_EQ(mpu.read(0x331, 7) & 0x80, 0x80);
}

TEST(Mpu401, ScriptedBytesComeAroundTheAcknowledgement) {
    pc::Mpu401 mpu;
    mpu.script_command(0xFF, {0xF8, 0xFC}, {0x01});
    mpu.write(0x331, 0xFF, 0);
    std::vector<uint8_t> got;
    while ((mpu.read(0x331, 1) & 0x80) == 0) got.push_back(mpu.read(0x330, 1));
    EXPECT_EQ(got, (std::vector<uint8_t>{0xF8, 0xFC, 0xFE, 0x01}));
}

TEST(Mpu401, BusyAfterEachByteWhenLinkTimingIsModelled) {
    pc::Mpu401 mpu;
    mpu.set_busy_clocks_per_byte(382);
    mpu.write(0x331, 0x3F, 0);
    mpu.write(0x330, 0xF8, 10);
    EXPECT_EQ(mpu.read(0x331, 11) & 0x40, 0x40);
    EXPECT_EQ(mpu.read(0x331, 392) & 0x40, 0x40);
    EXPECT_EQ(mpu.read(0x331, 393) & 0x40, 0);
}

TEST(Mpu401, IntelligentModeDataIsRecordedNotPlayed) {
    pc::Mpu401 mpu;
    Midi midi;
    mpu.add_midi_out(midi);
    mpu.write(0x330, 0x00, 0);
    mpu.write(0x330, 0xFC, 1);
    EXPECT_TRUE(midi.bytes.empty());
    EXPECT_EQ(mpu.intelligent_data(), (std::vector<uint8_t>{0x00, 0xFC}));
}

TEST(Mpu401, IntelligentModeHoldsASmallBufferAndDropsTheRestUntilAReset) {
    pc::Mpu401 mpu;
    Midi midi;
    mpu.add_midi_out(midi);
    constexpr size_t HELD = pc::Mpu401::INTELLIGENT_DATA_HELD;
    constexpr uint64_t WRITTEN = 200000;
    for (uint64_t i = 0; i < WRITTEN; ++i) mpu.write(0x330, static_cast<uint8_t>(i & 0x7F), i);
    ASSERT_EQ(mpu.intelligent_data().size(), HELD);
    EXPECT_EQ(mpu.intelligent_data()[HELD - 1], (HELD - 1) & 0x7F) << "the first ones are held";
    EXPECT_EQ(mpu.intelligent_data_dropped(), WRITTEN - HELD);
    EXPECT_GE(mpu.intelligent_data().capacity(), HELD);
    EXPECT_LE(mpu.intelligent_data().capacity(), 2 * HELD) << "memory stays bounded";
    EXPECT_TRUE(midi.bytes.empty());

    mpu.write(0x331, 0xFF, WRITTEN); // a reset empties it
    mpu.write(0x330, 0x00, WRITTEN + 1);
    mpu.write(0x330, 0xFC, WRITTEN + 2);
    EXPECT_EQ(mpu.intelligent_data(), (std::vector<uint8_t>{0x00, 0xFC}));

    // UART mode passes every byte on, however many.
    mpu.write(0x331, 0x3F, WRITTEN + 3);
    for (uint64_t i = 0; i < WRITTEN; ++i) mpu.write(0x330, 0xF8, WRITTEN + 4 + i);
    EXPECT_EQ(midi.bytes.size(), WRITTEN);
    EXPECT_EQ(mpu.intelligent_data().size(), 2u);
}

} // namespace
