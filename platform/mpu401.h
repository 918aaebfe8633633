// Roland MPU-401 interface of the LAPC-I, at ports 0x330 (data) and 0x331
// (status and command).
//
// Status port: bit 6 (0x40) set while the interface cannot take a byte, bit 7
// (0x80) set while no byte waits on the data port; the other bits read 1.
// Intelligent mode (after power-on and after a reset) answers every command
// with the acknowledgement 0xFE, queued on the data port. Command 0x3F enters
// UART mode: from then on every data byte goes out as MIDI unchanged. In UART
// mode the interface takes only the reset command 0xFF, and takes it without
// an acknowledgement. Bytes queued on the data port stay queued across modes:
// the acknowledgement of 0x3F waits there until somebody reads it.
//
// For tests, bytes can be scripted onto the data port around a command: the
// intelligent-mode messages (timing bytes, recorded MIDI, track data requests,
// all-end, marks) that a real interface may send before its acknowledgement.
#pragma once

#include "platform/clock.h"
#include "platform/port_device.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace pc {

// Receives the MIDI byte stream that leaves the interface, each byte at the
// virtual time at which the driver wrote it. Emulation thread only. (The
// player parses it once, into whole messages for all its listeners:
// player::Player::midi_messages.)
class MidiOut {
public:
    virtual ~MidiOut() = default;
    virtual void on_midi_byte(Clock now, uint8_t byte) = 0;
};

class Mpu401 : public PortDevice {
public:
    static constexpr uint16_t DATA_PORT = 0x330;
    static constexpr uint16_t STATUS_PORT = 0x331;
    static constexpr uint8_t STATUS_CANNOT_TAKE = 0x40;
    static constexpr uint8_t STATUS_NOTHING_TO_READ = 0x80;
    static constexpr uint8_t ACK = 0xFE;
    static constexpr uint8_t CMD_UART = 0x3F;
    static constexpr uint8_t CMD_RESET = 0xFF;

    enum class Mode { intelligent, uart };

    void add_midi_out(MidiOut& out) { outs_.push_back(&out); }

    // Link timing. A real LAPC-I buffers what it is sent, so by default the
    // interface takes every byte at once. A non-zero value keeps it busy
    // (status bit 6 set) for that many PIT clocks after each MIDI byte, the
    // wire's pace at 31250 baud being 382 clocks a byte.
    void set_busy_clocks_per_byte(Clock clocks) { busy_clocks_per_byte_ = clocks; }

    // When `command` is next written, `before_ack` is queued ahead of its
    // acknowledgement (if it gets one) and `after_ack` behind it.
    void script_command(uint8_t command, std::vector<uint8_t> before_ack,
                        std::vector<uint8_t> after_ack = {});

    // Data bytes the interface holds in intelligent mode. A real MPU-401
    // takes in this mode only what it has asked for, an answer to a track
    // data request: per track a timing byte and at most a three-byte message,
    // so 4 bytes for each of its 8 tracks. The model holds that many since
    // the last reset and drops further bytes, as the interface would; the
    // bytes of a song's system-exclusive events that an AdLib run writes to
    // it all the while thus cost nothing. UART mode passes every byte on.
    static constexpr size_t INTELLIGENT_DATA_HELD = 8 * 4;

    Mode mode() const { return mode_; }
    // Bytes written to the data port while in intelligent mode (the driver's
    // answers), at most INTELLIGENT_DATA_HELD since the last reset.
    const std::vector<uint8_t>& intelligent_data() const { return intelligent_data_; }
    // Intelligent-mode data bytes dropped because the interface held its fill.
    uint64_t intelligent_data_dropped() const { return intelligent_dropped_; }
    const std::vector<uint8_t>& commands() const { return commands_; }
    size_t bytes_waiting() const { return queue_.size(); }

    uint8_t read(uint16_t port, Clock now) override;
    void write(uint16_t port, uint8_t value, Clock now) override;

private:
    struct Script {
        std::vector<uint8_t> before_ack;
        std::vector<uint8_t> after_ack;
    };
    void command(uint8_t value);

    Mode mode_ = Mode::intelligent;
    std::deque<uint8_t> queue_;
    uint8_t data_latch_ = 0;
    Clock busy_until_ = 0;
    Clock busy_clocks_per_byte_ = 0;
    std::multimap<uint8_t, Script> scripts_;
    std::vector<MidiOut*> outs_;
    std::vector<uint8_t> intelligent_data_;
    uint64_t intelligent_dropped_ = 0;
    std::vector<uint8_t> commands_;
};

} // namespace pc
