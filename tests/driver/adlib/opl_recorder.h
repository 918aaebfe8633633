// A fresh emulated PC per test with a recorder of the AdLib's ports: every
// access to 0x388/0x389 in order, the register writes they make, and the
// chip's register image as the writes leave it. No OPL device is attached:
// the status reads see the open bus.
#pragma once

#include "driver/driver_data.h"
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

namespace adlib_test {

struct RegWrite {
    uint8_t reg;
    uint8_t value;
    friend bool operator==(const RegWrite&, const RegWrite&) = default;
    friend std::ostream& operator<<(std::ostream& os, const RegWrite& w) {
        return os << std::hex << "0x" << int{w.reg} << "=0x" << int{w.value} << std::dec;
    }
};
using Writes = std::vector<RegWrite>;

struct PortAccess {
    bool write;
    uint16_t port;
    friend bool operator==(const PortAccess&, const PortAccess&) = default;
    friend std::ostream& operator<<(std::ostream& os, const PortAccess& a) {
        return os << (a.write ? "out " : "in ") << std::hex << a.port << std::dec;
    }
};

class OplRecorder : public pc::PortWriteObserver, public pc::PortReadObserver {
public:
    void on_port_write(pc::Clock, uint16_t port, uint8_t value) override {
        if (port == 0x388) {
            accesses.push_back({true, port});
            selected_ = value;
        } else if (port == 0x389) {
            accesses.push_back({true, port});
            writes.push_back({selected_, value});
            registers[selected_] = value;
        }
    }
    void on_port_read(pc::Clock, uint16_t port, uint8_t) override {
        if (port == 0x388 || port == 0x389) accesses.push_back({false, port});
    }
    // The register writes since the last take, and forgets them.
    Writes take() {
        Writes out;
        out.swap(writes);
        accesses.clear();
        return out;
    }

    std::vector<PortAccess> accesses;
    Writes writes;
    std::array<uint8_t, 256> registers{};

private:
    uint8_t selected_ = 0;
};

class AdlibTest : public ::testing::Test {
protected:
    AdlibTest() : binding_(machine_) {
        reset_driver_data();
        machine_.add_write_observer(opl_);
        machine_.add_read_observer(opl_);
    }

    OplRecorder opl_;
    pc::Machine machine_;
    pc::Binding binding_;
};

// The eleven writes of a two-operator voice on channel `ch` with operator
// offsets m (modulator) and c (carrier): values in the order 0x40, 0x60,
// 0x80, 0x20, 0xE0, channel 0xC0, then the carrier's five.
inline Writes two_operator_voice(uint8_t ch, uint8_t m, uint8_t c,
                                 const std::array<uint8_t, 11>& v) {
    const auto r = [](int base, int offset) { return static_cast<uint8_t>(base + offset); };
    return {{r(0x40, m), v[0]}, {r(0x60, m), v[1]},  {r(0x80, m), v[2]}, {r(0x20, m), v[3]},
            {r(0xE0, m), v[4]}, {r(0xC0, ch), v[5]}, {r(0x40, c), v[6]}, {r(0x60, c), v[7]},
            {r(0x80, c), v[8]}, {r(0x20, c), v[9]},  {r(0xE0, c), v[10]}};
}

// The five writes of one operator at offset `o`: 0x40, 0x60, 0x80, 0x20, 0xE0.
inline Writes one_operator(uint8_t o, const std::array<uint8_t, 5>& v) {
    const auto r = [](int base, int offset) { return static_cast<uint8_t>(base + offset); };
    return {{r(0x40, o), v[0]},
            {r(0x60, o), v[1]},
            {r(0x80, o), v[2]},
            {r(0x20, o), v[3]},
            {r(0xE0, o), v[4]}};
}

inline Writes concat(std::initializer_list<Writes> parts) {
    Writes out;
    for (const Writes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What INITADLIB writes: 0 into 0x01..0xF5, then 0x04 = 0x60, 0x04 = 0x80, 0x01 = 0x20.
inline Writes chip_clear() {
    Writes out;
    for (int reg = 0x01; reg <= 0xF5; ++reg) out.push_back({static_cast<uint8_t>(reg), 0});
    out.push_back({0x04, 0x60});
    out.push_back({0x04, 0x80});
    out.push_back({0x01, 0x20});
    return out;
}

} // namespace adlib_test
