// A fresh emulated PC with the MPU-401 on its bus, for the tests of the
// intelligent-mode messages and the effect sequencer. It records the MIDI
// bytes that leave the interface by timer tick and every port read
// (tests/support/tick_wire.h).
#pragma once

#include "driver/driver_data.h"
#include "driver/pcdriv.h"
#include "platform/machine.h"
#include "platform/mpu401.h"
#include "tests/support/tick_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace fx_test {

using TickBytes = rig::TickBytes;
using Read = rig::PortRead;
using Wire = rig::TickWire;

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
