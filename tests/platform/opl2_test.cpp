// The AdLib's OPL2 on the port bus: register select, data, status, and the
// virtual time each register write carries.
#include "platform/opl2.h"

#include "driver/driver_data.h"
#include "platform/machine.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

struct Write {
    pc::Clock clock;
    uint8_t reg;
    uint8_t value;
    friend bool operator==(const Write&, const Write&) = default;
};

struct Recorder : pc::OplWriteSink {
    std::vector<Write> writes;
    void on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) override {
        writes.push_back({now, reg, value});
    }
};

struct PortAccess {
    pc::Clock clock;
    uint16_t port;
    uint8_t value;
};

struct SelectCase {
    const char* name;
    std::vector<PortAccess> accesses;
    std::vector<Write> expected;
};

TEST(Opl2, DataWritesGoToTheLatchedRegisterWithTheirClock) {
    const SelectCase cases[] = {
        {"select then data", {{10, 0x388, 0xB0}, {11, 0x389, 0x32}}, {{11, 0xB0, 0x32}}},
        {"data with no select goes to register 0", {{5, 0x389, 0x55}}, {{5, 0x00, 0x55}}},
        {"the latch holds over data writes",
         {{1, 0x388, 0x20}, {2, 0x389, 0x01}, {3, 0x389, 0x02}},
         {{2, 0x20, 0x01}, {3, 0x20, 0x02}}},
        {"the last select wins",
         {{1, 0x388, 0x40}, {2, 0x388, 0x43}, {9, 0x389, 0x3F}},
         {{9, 0x43, 0x3F}}},
        {"a select alone writes nothing", {{1, 0x388, 0xBD}}, {}},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        pc::Opl2 opl;
        Recorder first;
        Recorder second;
        opl.add_sink(first);
        opl.add_sink(second);
        for (const PortAccess& a : c.accesses) opl.write(a.port, a.value, a.clock);
        EXPECT_EQ(first.writes, c.expected);
        EXPECT_EQ(second.writes, c.expected);
    }
}

TEST(Opl2, StatusReadsAsAnIdleChipWithTimersMasked) {
    pc::Opl2 opl;
    EXPECT_EQ(opl.read(0x388, 0), 0x06);
    // Timers are not modelled: starting one raises no flag.
    const std::tuple<uint8_t, uint8_t> timer_start[] = {{0x02, 0xFF}, {0x04, 0x01}};
    for (const auto& [reg, value] : timer_start) {
        opl.write(0x388, reg, 1);
        opl.write(0x389, value, 2);
    }
    EXPECT_EQ(opl.read(0x388, 1'000'000) &
                  (pc::Opl2::STATUS_IRQ | pc::Opl2::STATUS_TIMER1 | pc::Opl2::STATUS_TIMER2),
              0);
    EXPECT_EQ(opl.read(0x389, 3), pc::Machine::OPEN_BUS);
}

// Sees the data port's writes on the bus, with the bus's own clock.
struct BusRecorder : pc::PortWriteObserver {
    std::vector<pc::Clock> data_clocks;
    void on_port_write(pc::Clock now, uint16_t port, uint8_t) override {
        if (port == pc::Opl2::DATA_PORT) data_clocks.push_back(now);
    }
};

TEST(Opl2, EveryWriteThroughThePlatformCarriesTheMachinesClock) {
    reset_driver_data();
    pc::Machine machine;
    pc::Opl2 opl;
    Recorder sink;
    BusRecorder bus;
    opl.add_sink(sink);
    machine.attach(pc::Opl2::ADDRESS_PORT, pc::Opl2::DATA_PORT, opl);
    machine.add_write_observer(bus);
    pc::Binding binding(machine);

    // Register writes as the driver makes them: select, six status reads,
    // data, thirty-five status reads; spread over several timer ticks so
    // interrupts take clocks in between.
    std::vector<Write> expected;
    for (int i = 0; i < 4000; ++i) {
        const auto reg = static_cast<uint8_t>(0xA0 + i % 9);
        const auto value = static_cast<uint8_t>(i);
        platform::outp(0x388, reg);
        for (int r = 0; r < 6; ++r) EXPECT_EQ(platform::inp(0x388), pc::Opl2::IDLE_STATUS);
        expected.push_back({machine.now(), reg, value});
        platform::outp(0x389, value);
        for (int r = 0; r < 35; ++r) platform::inp(0x388);
    }
    ASSERT_GT(machine.now(), 2 * 65536u); // at least two BIOS ticks passed
    EXPECT_EQ(sink.writes, expected);
    ASSERT_EQ(bus.data_clocks.size(), sink.writes.size());
    for (size_t i = 0; i < sink.writes.size(); ++i)
        EXPECT_EQ(sink.writes[i].clock, bus.data_clocks[i]);
}

} // namespace
