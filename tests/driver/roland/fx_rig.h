// A fresh emulated PC with the MPU-401 on its bus, for the tests of the
// intelligent-mode messages and the effect sequencer. It records the MIDI
// bytes that leave the interface by timer tick (tick 1 is the first tick
// after the timer was last given a divisor) and every port read.
#pragma once

#include "driver/driver_data.h"
#include "driver/pcdriv.h"
#include "platform/machine.h"
#include "platform/mpu401.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace fx_test {

using TickBytes = std::map<uint32_t, std::vector<uint8_t>>;

struct Read {
    uint16_t port;
    uint8_t value;
};

class Wire : public pc::MidiOut, public pc::PortWriteObserver, public pc::PortReadObserver {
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
    const std::vector<Read>& reads() const { return reads_; }
    size_t reads_of(uint16_t port) const {
        size_t n = 0;
        for (const Read& r : reads_) n += r.port == port;
        return n;
    }

private:
    uint32_t ticks_ = 0;
    int divisor_bytes_ = 0;
    TickBytes midi_;
    std::vector<Read> reads_;
};

class RolandRig : public ::testing::Test {
protected:
    RolandRig() {
        reset_driver_data();
        machine_.attach(0x330, 0x331, mpu_);
        mpu_.add_midi_out(wire_);
        machine_.add_write_observer(wire_);
        machine_.add_read_observer(wire_);
        binding_.emplace(machine_);
    }

    // A Standard MIDI File with one track of `events`.
    static std::vector<uint8_t> smf(const std::vector<uint8_t>& events) {
        std::vector<uint8_t> image = {'M', 'T', 'h', 'd',  0,   0,   0,   6,   0, 0,
                                      0,   1,   0,   0x60, 'M', 'T', 'r', 'k', 0, 0};
        image.push_back(static_cast<uint8_t>(events.size() >> 8));
        image.push_back(static_cast<uint8_t>(events.size()));
        image.insert(image.end(), events.begin(), events.end());
        return image;
    }

    // Puts smf(events) into the song buffer.
    static void load_song(const std::vector<uint8_t>& events) {
        const std::vector<uint8_t> image = smf(events);
        std::copy(image.begin(), image.end(), PCDRIV.MIDIPLAYBUFFER1);
    }

    static void put_fx(uint16_t offset, const std::vector<uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), PCDRIV.FXD + offset);
    }

    // Lets `n` timer ticks pass, as an idle foreground would.
    void run_ticks(uint32_t n) {
        const uint32_t target = wire_.ticks() + n;
        while (wire_.ticks() < target) machine_.run_until(machine_.pit().next_expiry());
    }

    pc::Machine machine_;
    pc::Mpu401 mpu_;
    Wire wire_;
    std::optional<pc::Binding> binding_; // last: unbound before the machine goes
};

} // namespace fx_test
