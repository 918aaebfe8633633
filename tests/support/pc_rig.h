// Test rig for the driver: a fresh emulated PC per case, an MPU-401 at
// 0x330..0x331 (or an empty bus there), a recorder of every port access,
// a builder of tiny song files, scripted keys and a captured console.
//
// Everything runs on the test's thread, which is the emulation thread.
#pragma once

#include "driver/driver_data.h"
#include "driver/pcdriv.h"
#include "platform/machine.h"
#include "platform/mpu401.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rig {

inline constexpr uint16_t DATA_PORT = 0x330;
inline constexpr uint16_t STATUS_PORT = 0x331;
inline constexpr uint16_t PIC_PORT = 0x20;
inline constexpr uint8_t EOI = 0x20;

// One port access as the bus saw it.
struct PortAccess {
    pc::Clock clock;
    uint16_t port;
    uint8_t value;
    bool is_write;
    bool interrupts_enabled; // the CPU's interrupt flag at the access
};

// Records every port access in bus order. Reads can be left out (counted
// only) where a test makes millions of status polls.
class PortRecorder : public pc::PortWriteObserver, public pc::PortReadObserver {
public:
    explicit PortRecorder(bool keep_reads = true) : keep_reads_(keep_reads) {}

    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override {
        accesses.push_back({now, port, value, true, pc::bound_machine().interrupts_enabled()});
        if (is_eoi(accesses.back())) ++ticks_;
    }
    void on_port_read(pc::Clock now, uint16_t port, uint8_t value) override {
        ++reads_by_port_[port];
        if (keep_reads_) {
            accesses.push_back({now, port, value, false, pc::bound_machine().interrupts_enabled()});
        }
    }

    std::vector<uint8_t> written(uint16_t port) const {
        std::vector<uint8_t> out;
        for (const PortAccess& a : accesses) {
            if (a.is_write && a.port == port) out.push_back(a.value);
        }
        return out;
    }
    // Reads of a port, kept or not.
    uint64_t reads(uint16_t port) const {
        const auto it = reads_by_port_.find(port);
        return it == reads_by_port_.end() ? 0 : it->second;
    }
    // Timer ticks served so far: every tick ends with one end of interrupt,
    // written by the driver's handler or by the handler it chains to.
    uint64_t ticks() const { return ticks_; }

    // A byte written to the data port and the number of ticks served before it.
    struct TickedByte {
        uint8_t value;
        uint64_t tick;
        bool operator==(const TickedByte&) const = default;
    };
    std::vector<TickedByte> data_bytes_with_ticks() const {
        std::vector<TickedByte> out;
        uint64_t tick = 0;
        for (const PortAccess& a : accesses) {
            if (is_eoi(a)) ++tick;
            if (a.is_write && a.port == DATA_PORT) out.push_back({a.value, tick});
        }
        return out;
    }

    void clear() {
        accesses.clear();
        reads_by_port_.clear();
        ticks_ = 0;
    }

    static bool is_eoi(const PortAccess& a) {
        return a.is_write && a.port == PIC_PORT && a.value == EOI;
    }

    std::vector<PortAccess> accesses;

private:
    bool keep_reads_;
    uint64_t ticks_ = 0;
    std::map<uint16_t, uint64_t> reads_by_port_;
};

// Keys that wait in the BIOS keyboard buffer from given virtual times on, in order.
class ScriptedKeys : public pc::KeySource {
public:
    void at(pc::Clock clock, uint16_t key) {
        keys_.push_back({clock, key});
        std::stable_sort(keys_.begin() + static_cast<std::ptrdiff_t>(next_), keys_.end(),
                         [](const Entry& a, const Entry& b) { return a.clock < b.clock; });
    }
    // A key with its character code only (scan code 0).
    void at(pc::Clock clock, char character) {
        at(clock, static_cast<uint16_t>(static_cast<uint8_t>(character)));
    }

    std::optional<uint16_t> peek(pc::Clock now) override {
        if (next_ < keys_.size() && keys_[next_].clock <= now) return keys_[next_].key;
        return std::nullopt;
    }
    void take(pc::Clock) override { ++next_; }
    pc::Clock next_scheduled(pc::Clock now) override {
        return next_ < keys_.size() ? std::max(now, keys_[next_].clock) : pc::NEVER;
    }
    bool exhausted(pc::Clock) override { return next_ >= keys_.size(); }
    size_t taken() const { return next_; }

private:
    struct Entry {
        pc::Clock clock;
        uint16_t key;
    };
    std::vector<Entry> keys_;
    size_t next_ = 0;
};

// The console's output, as one string.
class ConsoleCapture : public pc::ConsoleSink {
public:
    void write(std::string_view part) override { text.append(part); }
    std::string text;
};

// A Standard MIDI File image: a 14-byte header chunk, then one track chunk
// holding `track`. The track length field is the track's size unless given.
inline std::vector<uint8_t> smf(const std::vector<uint8_t>& track,
                                std::optional<uint32_t> track_length = std::nullopt) {
    const uint32_t length = track_length.value_or(static_cast<uint32_t>(track.size()));
    std::vector<uint8_t> image = {'M', 'T', 'h', 'd', 0,  0,   0,   6,   0,
                                  0,   0,   1,   0,   96, 'M', 'T', 'r', 'k'};
    for (int shift = 24; shift >= 0; shift -= 8)
        image.push_back(static_cast<uint8_t>(length >> shift));
    image.insert(image.end(), track.begin(), track.end());
    return image;
}

// Puts a song image into the song buffer from offset 0 (cut at its size).
inline void load_song(const std::vector<uint8_t>& image) {
    const size_t n = std::min(image.size(), sizeof PCDRIV.MIDIPLAYBUFFER1);
    std::copy_n(image.begin(), n, PCDRIV.MIDIPLAYBUFFER1);
}

// A fresh PC bound to the driver, with the driver's data as at load.
// Members are public: tests wire further devices or observers before use.
class Pc {
public:
    enum class Mpu { attached, absent };

    explicit Pc(Mpu mpu_present = Mpu::attached, bool keep_reads = true) : ports(keep_reads) {
        if (mpu_present == Mpu::attached) machine.attach(DATA_PORT, STATUS_PORT, mpu);
        machine.add_write_observer(ports);
        machine.add_read_observer(ports);
        machine.set_keyboard(&keys);
        machine.set_console(&console);
        binding_.emplace(machine);
        reset_driver_data();
    }

    // Lets virtual time pass, as an idle foreground would, until `count` more
    // ticks have been served (or the timer stops).
    void run_ticks(uint64_t count) {
        const uint64_t target = ports.ticks() + count;
        while (ports.ticks() < target && machine.pit().next_expiry() != pc::NEVER) {
            machine.run_until(std::max(machine.now(), machine.pit().next_expiry()));
        }
    }

    pc::Machine machine;
    pc::Mpu401 mpu;
    PortRecorder ports;
    ScriptedKeys keys;
    ConsoleCapture console;

private:
    std::optional<pc::Binding> binding_;
};

} // namespace rig
