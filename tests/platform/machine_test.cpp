// The emulated PC: time, the timer channel, the interrupt controller, vector 8.
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pc::Clock;

struct Write {
    Clock clock;
    uint16_t port;
    uint8_t value;
    bool operator==(const Write&) const = default;
};

struct Recorder : pc::PortWriteObserver {
    std::vector<Write> writes;
    void on_port_write(Clock now, uint16_t port, uint8_t value) override {
        writes.push_back({now, port, value});
    }
};

// A handler that records when it ran and ends the interrupt.
std::vector<Clock>* g_entries = nullptr;
void counting_handler() {
    g_entries->push_back(pc::bound_machine().now());
    platform::outp(0x20, 0x20);
}

// A handler that, like the driver's, ends the interrupt and then works with
// interrupts enabled long enough for the next tick to nest.
int g_depth_seen = 0;
void nesting_handler() {
    platform::outp(0x20, 0x20);
    g_depth_seen = std::max(g_depth_seen, pc::bound_machine().interrupt_depth());
    if (pc::bound_machine().interrupt_depth() == 1) {
        platform::sti();
        for (int i = 0; i < 300; ++i) platform::inp(0x331); // 300 clocks of work
        platform::cli();
    }
}

void program_pit(uint16_t divisor) {
    platform::outp(0x43, 0x36);
    platform::outp(0x40, static_cast<uint8_t>(divisor));
    platform::outp(0x40, static_cast<uint8_t>(divisor >> 8));
}

void hook_vector8(platform::Routine r) {
    const platform::FarPtr at = platform::code_address(r);
    platform::cli();
    platform::poke_word(0, platform::INT8_OFFSET_ADDR, at.offset);
    platform::poke_word(0, platform::INT8_SEGMENT_ADDR, at.segment);
    platform::sti();
}

TEST(Machine, EveryPortAccessCostsOneClock) {
    pc::Machine m;
    pc::Binding bind(m);
    Recorder rec;
    m.add_write_observer(rec);
    platform::outp(0x388, 1);
    platform::inp(0x388);
    platform::outp(0x389, 2);
    EXPECT_EQ(m.now(), 3u);
    EXPECT_EQ(rec.writes, (std::vector<Write>{{0, 0x388, 1}, {2, 0x389, 2}}));
}

TEST(Machine, BiosTimerHandlerCountsTicksAtPowerOnRate) {
    pc::Machine m;
    pc::Binding bind(m);
    Recorder rec;
    m.add_write_observer(rec);
    m.run_until(65536 * 3 + 10);
    EXPECT_EQ(m.bios_ticks(), 3u);
    ASSERT_EQ(rec.writes.size(), 3u); // each tick ends its interrupt through the bus
    EXPECT_EQ(rec.writes[0], (Write{65536, 0x20, 0x20}));
}

TEST(Machine, NewDivisorStartsCountingAfterItsHighByte) {
    pc::Machine m;
    pc::Binding bind(m);
    std::vector<Clock> entries;
    g_entries = &entries;
    hook_vector8(counting_handler);
    program_pit(1000); // mode byte at clock 0, low at 1, high at 2
    m.run_until(3100);
    EXPECT_EQ(entries, (std::vector<Clock>{1003, 2003, 3003}));
}

// Channels 1 and 2 of the PIT are not modelled: their ports neither move
// channel 0 nor answer a read, written or read.
TEST(Machine, PitChannelOneAndTwoPortsAreOpenBusBothWays) {
    pc::Machine m;
    pc::Binding bind(m);
    program_pit(1000);
    platform::outp(0x43, 0x76); // mode byte for channel 1
    platform::outp(0x41, 0x10);
    platform::outp(0x42, 0x10);
    EXPECT_EQ(m.pit().period_clocks(), 1000u);
    EXPECT_EQ(platform::inp(0x41), pc::Machine::OPEN_BUS);
    EXPECT_EQ(platform::inp(0x42), pc::Machine::OPEN_BUS);
    EXPECT_EQ(platform::inp(0x40), 0); // channel 0 answers
}

TEST(Machine, RequestWhileInterruptsDisabledIsHeldAndDeliveredOnSti) {
    pc::Machine m;
    pc::Binding bind(m);
    std::vector<Clock> entries;
    g_entries = &entries;
    hook_vector8(counting_handler);
    program_pit(100);
    platform::cli();
    for (int i = 0; i < 350; ++i) platform::inp(0x80); // three expiries pass, one is held
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(m.pic().irq0_requested());
    platform::sti();
    EXPECT_EQ(entries.size(), 1u);
}

TEST(Machine, InServiceBlocksUntilEndOfInterrupt) {
    pc::Machine m;
    pc::Binding bind(m);
    int calls = 0;
    static int* s_calls = nullptr;
    s_calls = &calls;
    hook_vector8(+[] { ++*s_calls; }); // never ends its interrupt
    program_pit(100);
    m.run_until(1000);
    EXPECT_EQ(calls, 1);
    platform::outp(0x20, 0x20); // the held request is taken right after the end of interrupt
    EXPECT_EQ(calls, 2);
}

TEST(Machine, HandlerThatEnablesInterruptsIsNested) {
    pc::Machine m;
    pc::Binding bind(m);
    g_depth_seen = 0;
    hook_vector8(nesting_handler);
    program_pit(200);
    m.run_until(400);
    EXPECT_EQ(g_depth_seen, 2);
    EXPECT_TRUE(m.interrupts_enabled());
    EXPECT_EQ(m.interrupt_depth(), 0);
}

TEST(Machine, CallInterruptRunsTargetWithInterruptsOffAndRestoresFlags) {
    pc::Machine m;
    pc::Binding bind(m);
    static bool s_if_inside = true;
    const platform::FarPtr target =
        platform::code_address(+[] { s_if_inside = pc::bound_machine().interrupts_enabled(); });
    platform::call_interrupt(target);
    EXPECT_FALSE(s_if_inside);
    EXPECT_TRUE(m.interrupts_enabled());
    // Unknown code is a lone IRET.
    platform::call_interrupt({0x1234, 0x5678});
    EXPECT_TRUE(m.interrupts_enabled());
}

TEST(Machine, CodeAddressIsStablePerRoutine) {
    pc::Machine m;
    pc::Binding bind(m);
    const auto a = platform::code_address(counting_handler);
    const auto b = platform::code_address(nesting_handler);
    EXPECT_EQ(platform::code_address(counting_handler), a);
    EXPECT_NE(a, b);
    EXPECT_NE(a, pc::Machine::BIOS_INT8);
}

TEST(Machine, VectorEightHoldsBiosHandlerAtPowerOn) {
    pc::Machine m;
    pc::Binding bind(m);
    EXPECT_EQ(platform::peek_word(0, 0x20), 0xFEA5);
    EXPECT_EQ(platform::peek_word(0, 0x22), 0xF000);
    EXPECT_EQ(platform::peek_word(0x1000, 0), 0); // outside low memory reads 0
}

TEST(Machine, PopfRestoresTheInterruptFlag) {
    pc::Machine m;
    pc::Binding bind(m);
    const uint16_t flags = platform::pushf();
    platform::cli();
    EXPECT_EQ(platform::pushf() & platform::FLAG_IF, 0);
    platform::popf(flags);
    EXPECT_TRUE(m.interrupts_enabled());
}

struct Keys : pc::KeySource {
    std::vector<std::pair<Clock, uint16_t>> script;
    size_t next = 0;
    std::optional<uint16_t> peek(Clock now) override {
        if (next < script.size() && script[next].first <= now) return script[next].second;
        return std::nullopt;
    }
    void take(Clock) override { ++next; }
    Clock next_scheduled(Clock) override {
        return next < script.size() ? script[next].first : pc::NEVER;
    }
    bool exhausted(Clock) override { return next >= script.size(); }
};

TEST(Machine, IdleKeyTestJumpsToNextInterruptOrKey) {
    pc::Machine m;
    pc::Binding bind(m);
    Keys keys;
    keys.script = {{100000, 'x'}};
    m.set_keyboard(&keys);
    EXPECT_FALSE(platform::bios_key_waiting());
    EXPECT_EQ(m.now(), 65537u); // the first BIOS tick, whose end of interrupt takes a clock
    EXPECT_TRUE(platform::bios_key_waiting());
    EXPECT_EQ(m.now(), 100000u);
    EXPECT_EQ(platform::bios_get_key(), 'x');
}

TEST(Machine, WaitingForKeyThatCannotComeHalts) {
    pc::Machine m;
    pc::Binding bind(m);
    Keys keys;
    m.set_keyboard(&keys);
    EXPECT_THROW(platform::bios_get_key(), pc::MachineHalt);
}

TEST(Machine, PrintStopsAtDollar) {
    pc::Machine m;
    pc::Binding bind(m);
    struct Console : pc::ConsoleSink {
        std::string text;
        void write(std::string_view t) override { text += t; }
    } console;
    m.set_console(&console);
    platform::dos_print("ab\r\n$cd");
    EXPECT_EQ(console.text, "ab\r\n");
}

} // namespace
