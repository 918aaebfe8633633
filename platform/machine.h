// The emulated PC behind platform/platform.h.
//
// One Machine is one PC: the virtual clock, the port bus with the PIT and the
// PIC, the interrupt vector table and the BIOS timer handler, DOS files, the
// console and the keyboard. It runs on one thread, the emulation thread; the
// driver's foreground and its interrupt handlers both run on it, interrupts
// as nested calls at the instruction boundaries that platform.h names.
//
// Devices, observers, the keyboard, the console and the pacer are owned by
// the host and must outlive the Machine's use of them.
#pragma once

#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/pic.h"
#include "platform/pit.h"
#include "platform/platform.h"
#include "platform/port_device.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pc {

using platform::FarPtr;
using platform::FLAG_IF;
using platform::INT8_OFFSET_ADDR;
using platform::INT8_SEGMENT_ADDR;
using platform::Routine;

// Keys of the BIOS keyboard buffer. Called on the emulation thread.
class KeySource {
public:
    virtual ~KeySource() = default;
    // The key waiting at `now` (character code low, scan code high), if any;
    // it stays until take().
    virtual std::optional<uint16_t> peek(Clock now) = 0;
    virtual void take(Clock now) = 0;
    // The foreground tests for a key (INT 16h function 1) at `now`.
    virtual void on_key_test(Clock) {}
    // The earliest clock after `now` at which a key will wait without outside
    // input (a scripted key), or NEVER.
    virtual Clock next_scheduled(Clock now) = 0;
    // A descriptor that becomes readable when outside input arrives, or -1.
    virtual int wake_fd() const { return -1; }
    // No key can come any more, from a script or from outside.
    virtual bool exhausted(Clock now) = 0;
    // No key can come while the foreground waits for one (INT 16h function
    // 0): that wait makes no key test, so a key that only a key test would
    // set going cannot come during it.
    virtual bool exhausted_in_key_wait(Clock now) { return exhausted(now); }
};

// How idle time passes. Offline it jumps; live it waits for an output clock.
class Pacer {
public:
    virtual ~Pacer() = default;
    // The foreground is idle at `now` and nothing is scheduled before `next`
    // (NEVER: nothing at all). Returns the clock to move to, in [now, next].
    // May block the emulation thread; returns early when wake_fd (if not -1)
    // becomes readable.
    virtual Clock idle(Clock now, Clock next, int wake_fd) = 0;
};

// Where "$"-terminated console output goes.
class ConsoleSink {
public:
    virtual ~ConsoleSink() = default;
    virtual void write(std::string_view text) = 0;
};

// Told whenever the foreground goes idle, after time has moved on: outputs
// use it to render up to the current virtual time.
class IdleObserver {
public:
    virtual ~IdleObserver() = default;
    virtual void on_idle(Clock now) = 0;
};

// Work the host does in the foreground at chosen virtual times, between two
// key tests, as a game's main loop calls the driver between frames (starting
// a sound effect, for instance). Runs on the emulation thread.
class ForegroundTask {
public:
    virtual ~ForegroundTask() = default;
    // The foreground tests for a key (INT 16h function 1) at `now`.
    virtual void on_key_test(Clock) {}
    // The earliest clock at which run_due has work, or NEVER.
    virtual Clock next_due(Clock now) = 0;
    // Does the work that is due at `now`.
    virtual void run_due(Clock now) = 0;
};

// Thrown out of an idle call when the pacer or the keyboard decides the run
// must end where it stands (no key can ever come, a signal at the board
// question). The host catches it around the program's entry point.
struct MachineHalt {
    int exit_status;
};

class Machine {
public:
    // Where the emulated BIOS keeps its timer handler and its lone IRET.
    static constexpr FarPtr BIOS_INT8 = {0xFEA5, 0xF000};
    static constexpr FarPtr BIOS_IRET = {0xFF53, 0xF000};
    // The driver's code segment: routines get addresses in it on first use.
    static constexpr uint16_t DRIVER_CODE_SEGMENT = 0x0F00;
    // Unclaimed ports read as an open bus.
    static constexpr uint8_t OPEN_BUS = 0xFF;

    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // ---- wiring (before the program runs) -------------------------------------
    void attach(uint16_t first_port, uint16_t last_port, PortDevice& device);
    void add_write_observer(PortWriteObserver& observer);
    void add_read_observer(PortReadObserver& observer);
    void add_idle_observer(IdleObserver& observer);
    void add_foreground_task(ForegroundTask& task);
    void set_keyboard(KeySource* keys) { keys_ = keys; }
    void set_console(ConsoleSink* console) { console_ = console; }
    void set_pacer(Pacer* pacer) { pacer_ = pacer; }
    // Whether a key test with no key left to come ends the run (MachineHalt)
    // instead of letting time run on; on by default, off for a live run,
    // whose music plays on after its input has ended. A key wait with no key
    // left to come always ends the run.
    void set_halt_when_keys_exhausted(bool halt) { halt_when_keys_exhausted_ = halt; }
    DosFiles& dos() { return dos_; }

    // ---- the CPU's view (platform.h forwards here) ------------------------------
    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);
    void cli() { if_ = false; }
    void sti();
    uint16_t pushf() const { return if_ ? FLAG_IF : 0; }
    void popf(uint16_t flags);
    uint16_t peek_word(uint16_t segment, uint16_t offset) const;
    void poke_word(uint16_t segment, uint16_t offset, uint16_t value);
    FarPtr code_address(Routine routine);
    void call_interrupt(FarPtr target);
    void print(const char* dollar_terminated);
    void exit(uint8_t code) { exit_code_ = code; }
    uint16_t get_key();
    bool key_waiting();

    // ---- time ----------------------------------------------------------------------
    Clock now() const { return now_; }
    // Moves virtual time on to `clock` (not backwards) as an idle foreground
    // would, delivering the interrupts that fall due on the way.
    void run_until(Clock clock);

    // ---- state, for hosts and tests -------------------------------------------------
    bool interrupts_enabled() const { return if_; }
    const Pit& pit() const { return pit_; }
    const Pic& pic() const { return pic_; }
    uint32_t bios_ticks() const; // BIOS data area 0040:006C
    std::optional<uint8_t> exit_code() const { return exit_code_; }
    int interrupt_depth() const { return depth_; }

private:
    struct Mapping {
        uint16_t first;
        uint16_t last;
        PortDevice* device;
    };
    static void bios_timer_handler();

    PortDevice* device_at(uint16_t port) const;
    void tick(); // one clock passes after a bus access
    void deliver_pending();
    void run_interrupt(FarPtr target);
    // One idle wait, up to the next scheduled thing. A wait for a key
    // (INT 16h function 0) with no key left to come ends the run.
    void idle_step(bool waiting_for_key);
    void notify_idle();
    void run_due_tasks(); // the host's work that is due now

    Clock now_ = 0;
    bool if_ = true;
    int depth_ = 0;
    Pit pit_;
    Pic pic_;
    std::array<uint8_t, 0x500> low_memory_{}; // vector table and BIOS data area
    std::vector<Mapping> devices_;
    std::vector<PortWriteObserver*> write_observers_;
    std::vector<PortReadObserver*> read_observers_;
    std::vector<IdleObserver*> idle_observers_;
    std::vector<ForegroundTask*> tasks_;
    std::vector<Routine> driver_code_; // offset = 0x0100 + 0x10 * index
    DosFiles dos_;
    KeySource* keys_ = nullptr;
    ConsoleSink* console_ = nullptr;
    Pacer* pacer_ = nullptr;
    std::optional<uint8_t> exit_code_;
    bool halt_when_keys_exhausted_ = true;
};

// Binds the platform.h functions to a machine for the binding's lifetime.
// One binding at a time per process (the driver itself is one per process).
class Binding {
public:
    explicit Binding(Machine& machine);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
};

// The machine currently bound (tests and outputs use it for the clock).
Machine& bound_machine();

} // namespace pc
