// The port log: one line per port write, `<clock> <port> <value>`.
#include "outputs/port_log.h"

#include "platform/machine.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PortLogTest : public ::testing::Test {
protected:
    rig::TempDir dir; // of its own: test cases run in parallel
    const std::string path = dir.missing("port.log");
};

TEST_F(PortLogTest, WritesOneLineOfDecimalClockAndHexPortAndValuePerWrite) {
    struct Write {
        pc::Clock clock;
        uint16_t port;
        uint8_t value;
        const char* line;
    };
    const Write writes[] = {
        {0, 0x20, 0x20, "0 20 20\n"},
        {1, 0x43, 0x36, "1 43 36\n"},
        {2, 0x40, 0x00, "2 40 0\n"},
        {3, 0x40, 0x0F, "3 40 f\n"},
        {1193182, 0x388, 0xB0, "1193182 388 b0\n"},
        {1193183, 0x389, 0xFF, "1193183 389 ff\n"},
        {4294967296, 0x330, 0x90, "4294967296 330 90\n"},
        {18446744073709551615u, 0x331, 0x3F, "18446744073709551615 331 3f\n"},
    };
    std::string expected;
    {
        outputs::PortLog log(path);
        for (const Write& w : writes) {
            log.on_port_write(w.clock, w.port, w.value);
            expected += w.line;
        }
        log.finish();
    }
    EXPECT_EQ(read_text(path), expected);
}

TEST_F(PortLogTest, SeesTheMachinesWritesAtTheirClocksInBusOrder) {
    pc::Machine machine;
    pc::Binding binding(machine);
    outputs::PortLog log(path);
    machine.add_write_observer(log);
    machine.out(0x388, 0x01);
    machine.in(0x388); // reads are not logged, but they take their clock
    machine.out(0x389, 0x20);
    machine.out(0x20, 0x20);
    log.finish();
    // Each access costs one clock; a write is stamped with the clock it starts at.
    EXPECT_EQ(read_text(path), "0 388 1\n2 389 20\n3 20 20\n");
}

TEST_F(PortLogTest, KeepsEveryLineOfALongRunInOrder) {
    constexpr int WRITES = 200000; // several blocks of the log's buffer
    std::string expected;
    {
        outputs::PortLog log(path);
        for (int i = 0; i < WRITES; ++i) {
            const auto value = static_cast<uint8_t>(i);
            log.on_port_write(static_cast<pc::Clock>(i) * 1000, 0x389, value);
            std::ostringstream line;
            line << static_cast<pc::Clock>(i) * 1000 << " 389 " << std::hex << int{value} << '\n';
            expected += line.str();
        }
        // Blocks have been written, but only to the temporary beside the name.
        EXPECT_FALSE(std::filesystem::exists(path));
        log.finish();
    }
    EXPECT_EQ(read_text(path), expected);
}

TEST_F(PortLogTest, ALogNeverFinishedLeavesTheNameAsItWasAndNoTemporary) {
    const std::string before = "the file that was there\n";
    { std::ofstream(path) << before; }
    {
        outputs::PortLog log(path);
        for (int i = 0; i < 100000; ++i) log.on_port_write(static_cast<pc::Clock>(i), 0x389, 0);
    } // no finish(): the run ended by an error
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator{}),
              1);
}

TEST_F(PortLogTest, AFileThatCannotBeCreatedIsAnErrorNamingIt) {
    const std::string bad = dir.missing("no_such_dir/port.log");
    try {
        outputs::PortLog log(bad);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
}

TEST_F(PortLogTest, AFailedWriteIsReportedByFinish) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    outputs::PortLog log("/dev/full");
    log.on_port_write(0, 0x388, 0x01);
    EXPECT_THROW(log.finish(), std::runtime_error);
    EXPECT_NO_THROW(log.finish()); // already closed
}

} // namespace
