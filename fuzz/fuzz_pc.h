// The emulated PC that the fuzz targets drive the driver on, and the checks
// that every target makes beyond the sanitizers' own.
//
// One FuzzPc is one input: a fresh machine with the MPU-401 at 0x330..0x331
// and the OPL2 at 0x388..0x389, bound to the driver, whose data is reset to
// its values at load. Everything runs on the fuzzer's thread, which is the
// emulation thread. A failed check prints one line naming it and aborts, so
// libFuzzer keeps the input as a crash artifact.
#pragma once

#include "driver/pcdriv.h"
#include "platform/machine.h"
#include "platform/mpu401.h"
#include "platform/opl2.h"
#include "driver/roland/mpu_port.h"
#include "driver/sequencer/song_reader.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

namespace fuzz {

// ---- limits of the driver that bound the work of one interrupt -------------------
// Calls of the event routine in one interrupt at most (the timer's cap).
inline constexpr uint64_t EVENTS_PER_INTERRUPT_MAX = SONG_BUFFER_SIZE;
// Song bytes that one interrupt reads at most: the driver's own budget. A
// piece cut there is read again from its start on the next tick, so nothing
// past the budget is sent; the margin only covers the status byte 0xF0 that
// a system-exclusive event sends ahead of its counted bytes.
inline constexpr uint64_t SONG_BYTES_PER_INTERRUPT_MAX = ::SONG_BYTES_PER_INTERRUPT_MAX;
inline constexpr uint64_t SONG_BYTES_OVERSHOOT_MAX = 8;

// Port accesses of the work units (the MPU-401 takes every byte at once, so a
// byte is one status poll and one write).
inline constexpr uint64_t ACCESSES_PER_MPU_BYTE = 2;
inline constexpr uint64_t ACCESSES_PER_OPL_WRITE = 2 + 6 + 35; // two writes, 41 settling reads
// A Roland channel message: status and two data bytes.
inline constexpr uint64_t ROLAND_EVENT_ACCESSES = 3 * ACCESSES_PER_MPU_BYTE;
// An AdLib note: the voice keyed off and on again, two frequency registers each.
inline constexpr uint64_t ADLIB_EVENT_ACCESSES = 4 * ACCESSES_PER_OPL_WRITE;

// Work of one interrupt of song playback on a board, in port accesses (the
// interrupt controller's end-of-interrupt writes, the ticks' own bookkeeping,
// not counted).
constexpr uint64_t song_interrupt_bound(uint64_t event_accesses) {
    return EVENTS_PER_INTERRUPT_MAX * event_accesses +
           (SONG_BYTES_PER_INTERRUPT_MAX + SONG_BYTES_OVERSHOOT_MAX) * ACCESSES_PER_MPU_BYTE;
}

// Prints "fuzz check failed: <what>" and aborts.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Measures the work of every top-level timer interrupt (nested ones included)
// and checks it against a bound as it goes, so a runaway interrupt stops the
// run at once. Also checks the play position on every access while the music
// plays.
class WorkMeter : public pc::PortWriteObserver, public pc::PortReadObserver {
public:
    explicit WorkMeter(pc::Machine& machine) : machine_(machine) {}

    void set_bound(uint64_t accesses_per_interrupt) { bound_ = accesses_per_interrupt; }
    uint64_t most_in_one_interrupt() const { return most_; }

    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override;
    void on_port_read(pc::Clock now, uint16_t port, uint8_t value) override;

private:
    void access(pc::Clock now, uint16_t port);

    pc::Machine& machine_;
    uint64_t bound_ = 0;
    uint64_t current_ = 0;
    uint64_t most_ = 0;
    bool in_interrupt_ = false;
    pc::Clock last_clock_ = 0;
};

// What leaves the machine while TERMINATE runs: the MPU-401's data and command
// writes with the interrupt depth at each, and the OPL2's register writes.
class StopRecorder : public pc::PortWriteObserver,
                     public pc::PortReadObserver,
                     public pc::OplWriteSink {
public:
    struct Write {
        uint16_t port;
        uint8_t value;
        int depth;
    };
    struct OplWrite {
        uint8_t reg;
        uint8_t value;
        int depth;
    };

    explicit StopRecorder(pc::Machine& machine) : machine_(machine) {}
    void arm() { armed_ = true; }
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override;
    void on_port_read(pc::Clock now, uint16_t port, uint8_t value) override;
    void on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) override;

    std::vector<Write> mpu;
    std::vector<OplWrite> opl;
    uint64_t foreground_accesses = 0; // port accesses of TERMINATE itself

private:
    pc::Machine& machine_;
    bool armed_ = false;
};

class FuzzPc {
public:
    FuzzPc();
    ~FuzzPc();
    FuzzPc(const FuzzPc&) = delete;
    FuzzPc& operator=(const FuzzPc&) = delete;

    // DO_MUSIC on `board` (BOARDFLG) with `song` (SONG_NUMBER), the song
    // buffer and effect data as the caller left them; sets the work bound
    // for the board and checks the start.
    void start(uint8_t board, uint8_t song);
    // Lets `count` timer interrupts pass, as an idle foreground would,
    // checking the play position after each.
    void run_ticks(unsigned count);
    // Lets `clocks` of virtual time pass (ticks on the way are served).
    void idle(pc::Clock clocks);
    // TERMINATE, then every check of a complete stop on the board started.
    // `stop_accesses_max` bounds the foreground's port accesses in TERMINATE
    // (0: the bound for an interface that answers only the reset).
    void stop_and_check(uint64_t stop_accesses_max = 0);

    pc::Machine machine;
    pc::Mpu401 mpu;
    pc::Opl2 opl;
    WorkMeter work{machine};
    StopRecorder stop{machine};

private:
    void check_play_position(const char* where) const;
    void check_roland_stop() const;
    void check_adlib_stop() const;

    std::optional<pc::Binding> binding_;
    uint8_t board_ = 0;
};

// Copies `size` bytes to the song buffer from offset 0, cut at its end, as a
// song file of that size loads.
void load_song(const uint8_t* data, size_t size);
// Copies `size` bytes to the effect data area from offset 0, cut at its end.
void load_fx(const uint8_t* data, size_t size);

// Runs one input's work; an exception out of the machine (interrupts nested
// beyond any stack, say) is a finding too.
template <class Work> void guarded(Work&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        fail("exception: %s", e.what());
    }
}

// Reads a fuzz input front to back; past its end every read gives 0.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t word() {
        const uint8_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }
    // The next `count` bytes (fewer at the end).
    std::vector<uint8_t> bytes(size_t count);
    const uint8_t* rest() const { return data_ + pos_; }
    size_t rest_size() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace fuzz
