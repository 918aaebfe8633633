// Records what leaves an emulated PC's MPU-401 by timer tick: the MIDI bytes
// of each tick (tick 1 is the first tick after the timer was last given a
// divisor, each tick being one end of interrupt) and every port read. Wire
// it to the machine's writes and reads and to the interface's MIDI output.
#pragma once

#include "platform/machine.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace rig {

using TickBytes = std::map<uint32_t, std::vector<uint8_t>>;

struct PortRead {
    uint16_t port;
    uint8_t value;
};

class TickWire : public pc::MidiOut, public pc::PortWriteObserver, public pc::PortReadObserver {
public:
    void on_midi_byte(pc::Clock, uint8_t byte) override { midi_[ticks_].push_back(byte); }
    void on_port_write(pc::Clock, uint16_t port, uint8_t value) override {
        if (port == 0x43) divisor_bytes_ = 0;
        if (port == 0x40 && ++divisor_bytes_ == 2) ticks_ = 0; // a new rate starts counting
        if (port == 0x20 && value == 0x20) ++ticks_;           // one end of interrupt per tick
    }
    void on_port_read(pc::Clock, uint16_t port, uint8_t value) override {
        reads_.push_back({port, value});
    }

    uint32_t ticks() const { return ticks_; }
    const TickBytes& midi() const { return midi_; }
    void clear_midi() { midi_.clear(); }
    const std::vector<PortRead>& reads() const { return reads_; }
    size_t reads_of(uint16_t port) const {
        size_t n = 0;
        for (const PortRead& r : reads_) n += r.port == port;
        return n;
    }

private:
    uint32_t ticks_ = 0;
    int divisor_bytes_ = 0;
    TickBytes midi_;
    std::vector<PortRead> reads_;
};

} // namespace rig
