// The MPU-401 exchange: bounded waits on the status port, the command
// exchange with its acknowledgement, and the fixed channel messages.
#include "driver/roland/mpu_port.h"
#include "driver/roland/roland_data.h"
#include "tests/support/pc_rig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using rig::PortAccess;
using Bytes = std::vector<uint8_t>;

// The status-port reads that come before each write to the data port.
std::vector<uint64_t> polls_before_each_data_write(const rig::PortRecorder& ports) {
    std::vector<uint64_t> out;
    uint64_t polls = 0;
    for (const PortAccess& a : ports.accesses) {
        if (!a.is_write && a.port == rig::STATUS_PORT) ++polls;
        // Writing zero back after each data write makes every entry the cost of one byte, not a
        // running total. Polls that follow the last write are left out of the result.
        if (a.is_write && a.port == rig::DATA_PORT) {
            out.push_back(polls);
            polls = 0;
        }
    }
    return out;
}

// A wait that runs out delays a byte but does not drop it: three bytes cost 3 x 60000 polls and
// still go out in order.
TEST(MpuPort, WithNoMpuEveryByteCostsExactly60000StatusReadsBeforeItIsWritten) {
    rig::Pc pc(rig::Pc::Mpu::absent);
    RCC2();
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT), (Bytes{0xB1, 0x79, 0x00}));
    EXPECT_EQ(polls_before_each_data_write(pc.ports), (std::vector<uint64_t>{60000, 60000, 60000}));
    EXPECT_EQ(pc.ports.reads(rig::DATA_PORT), 0u);
}

TEST(MpuPort, WithNoMpuAReadWaits60000PollsAndTakesTheOpenBus) {
    rig::Pc pc(rig::Pc::Mpu::absent);
    // The data port is read once even though the wait ran out, so the caller gets whatever the bus
    // holds and no separate sign of a timeout.
    EXPECT_EQ(RXLADATA(), pc::Machine::OPEN_BUS);
    EXPECT_EQ(pc.ports.reads(rig::STATUS_PORT), 60000u);
    EXPECT_EQ(pc.ports.reads(rig::DATA_PORT), 1u);
}

TEST(MpuPort, ACommandWithNoReplyGivesUpAfter60000PollsWithInterruptsOnAgain) {
    rig::Pc pc(rig::Pc::Mpu::absent);
    TXLACOM(LAPC_RESET);
    EXPECT_EQ(pc.ports.reads(rig::STATUS_PORT), 120000u) << "60000 before and 60000 after";
    // The command byte is written although the first wait ran out. Unlike RXLADATA, the wait for a
    // reply ends without touching the data port when it times out.
    EXPECT_EQ(pc.ports.written(rig::STATUS_PORT), (Bytes{LAPC_RESET}));
    EXPECT_EQ(pc.ports.reads(rig::DATA_PORT), 0u);
    EXPECT_TRUE(pc.machine.interrupts_enabled());
}

TEST(MpuPort, ACommandHandsBytesBeforeTheAcknowledgementToTheMessageHandler) {
    rig::Pc pc;
    // The first list is queued ahead of the acknowledgement and the second behind it, so TXLACOM
    // meets 0xF8, the acknowledgement, then 0x42. It must stop after two reads and leave 0x42
    // waiting.
    pc.mpu.script_command(LAPC_RESET, {0xF8}, {0x42});
    TXLACOM(LAPC_RESET);
    EXPECT_EQ(pc.ports.reads(rig::DATA_PORT), 2u) << "0xF8, then the acknowledgement";
    EXPECT_EQ(ROL.MIDIBUFFER[0], 0xF8);
    EXPECT_EQ(pc.mpu.bytes_waiting(), 1u) << "nothing read after the acknowledgement";
    EXPECT_TRUE(pc.machine.interrupts_enabled());
}

TEST(MpuPort, InterruptsAreOffFromTheCommandWriteUntilTheFirstReplyIsRead) {
    rig::Pc pc;
    pc.mpu.script_command(LAPC_RESET, {0xF9});
    TXLACOM(LAPC_RESET);
    const std::vector<PortAccess>& a = pc.ports.accesses;
    // Commands are written to the same port number that status is read from, so the direction of
    // the access tells the two apart.
    const auto command = std::find_if(a.begin(), a.end(), [](const PortAccess& x) {
        return x.is_write && x.port == rig::STATUS_PORT;
    });
    ASSERT_NE(command, a.end());
    EXPECT_TRUE(
        std::all_of(a.begin(), command, [](const PortAccess& x) { return x.interrupts_enabled; }));
    const auto first_reply = std::find_if(command, a.end(), [](const PortAccess& x) {
        return !x.is_write && x.port == rig::DATA_PORT;
    });
    ASSERT_NE(first_reply, a.end());
    // The range runs from the command write up to and including the first reply read, hence the +
    // 1. Polls between the two must also have interrupts off.
    EXPECT_TRUE(std::none_of(command, first_reply + 1,
                             [](const PortAccess& x) { return x.interrupts_enabled; }));
    EXPECT_TRUE(std::all_of(first_reply + 1, a.end(), [](const PortAccess& x) {
        return x.interrupts_enabled;
    })) << "the wait for the acknowledgement goes on with interrupts enabled";
}

TEST(MpuPort, SwitchingToUartWritesTheCommandAndLeavesItsAcknowledgementUnread) {
    rig::Pc pc;
    SWITCHLAPC1TOUART();
    EXPECT_EQ(pc.ports.written(rig::STATUS_PORT), (Bytes{LAPC_UART}));
    EXPECT_EQ(pc.mpu.mode(), pc::Mpu401::Mode::uart);
    // This unread byte matters later: the next reset finds it in the queue and takes it for its
    // own acknowledgement.
    EXPECT_EQ(pc.mpu.bytes_waiting(), 1u);
    EXPECT_EQ(pc.ports.reads(rig::DATA_PORT), 0u);
    const auto command = std::find_if(pc.ports.accesses.begin(), pc.ports.accesses.end(),
                                      [](const PortAccess& x) { return x.is_write; });
    // Interrupts are off for the write itself and on again by the time the call returns, though no
    // reply is read here.
    EXPECT_FALSE(command->interrupts_enabled);
    EXPECT_TRUE(pc.machine.interrupts_enabled());
}

struct MessageCase {
    const char* name;
    void (*send)();
    Bytes bytes;
};

TEST(MpuPort, TheFixedChannelMessagesSendTheirBytesInOrder) {
    // The low four bits of a status byte are the channel less one, so 0xB1 addresses channel 2 and
    // 0xB9 channel 10. Controller 0x79 resets the controllers and 0x7B turns all notes off. The
    // last case covers channels 1 to 8 only, 0xB0 to 0xB7.
    const MessageCase cases[] = {
        {"RCC2", RCC2, {0xB1, 0x79, 0x00}},
        {"ANO2", ANO2, {0xB1, 0x7B, 0x00}},
        {"RCC10", RCC10, {0xB9, 0x79, 0x00}},
        {"ANO10", ANO10, {0xB9, 0x7B, 0x00}},
        {"ALLLAPCNOTESOFF", ALLLAPCNOTESOFF, {0xB0, 0x7B, 0x00, 0xB1, 0x7B, 0x00, 0xB2, 0x7B,
                                              0x00, 0xB3, 0x7B, 0x00, 0xB4, 0x7B, 0x00, 0xB5,
                                              0x7B, 0x00, 0xB6, 0x7B, 0x00, 0xB7, 0x7B, 0x00}},
    };
    for (const MessageCase& c : cases) {
        // A new machine for each case keeps the bytes of one message out of the next comparison.
        rig::Pc pc;
        c.send();
        EXPECT_EQ(pc.ports.written(rig::DATA_PORT), c.bytes) << c.name;
        EXPECT_TRUE(pc.ports.written(rig::STATUS_PORT).empty()) << c.name;
    }
}

} // namespace
