#include "platform/machine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace pc {

namespace {

// The machine that platform.h reaches. Atomic, so that two threads binding
// at once find out which one got it: the other never touches the driver.
std::atomic<Machine*> g_bound{nullptr};

constexpr uint16_t BDA_TICKS = 0x046C; // 0040:006C, 32-bit tick count
constexpr uint16_t BDA_MIDNIGHT = 0x0470;
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
// A runaway chain of nested interrupts would overflow a real stack long before this.
constexpr int MAX_INTERRUPT_DEPTH = 64;

uint32_t linear(uint16_t segment, uint16_t offset) {
    return (static_cast<uint32_t>(segment) << 4) + offset;
}

} // namespace

Machine::Machine() {
    // Every vector points at the BIOS's lone IRET, but INT 8 at its timer handler.
    for (uint16_t v = 0; v < 256; ++v) {
        const FarPtr target = v == 8 ? BIOS_INT8 : BIOS_IRET;
        poke_word(0, static_cast<uint16_t>(v * 4), target.offset);
        poke_word(0, static_cast<uint16_t>(v * 4 + 2), target.segment);
    }
}

Machine::~Machine() = default;

void Machine::attach(uint16_t first_port, uint16_t last_port, PortDevice& device) {
    devices_.push_back({first_port, last_port, &device});
}
void Machine::add_write_observer(PortWriteObserver& observer) {
    write_observers_.push_back(&observer);
}
void Machine::add_read_observer(PortReadObserver& observer) {
    read_observers_.push_back(&observer);
}
void Machine::add_idle_observer(IdleObserver& observer) {
    idle_observers_.push_back(&observer);
}
void Machine::add_foreground_task(ForegroundTask& task) {
    tasks_.push_back(&task);
}

PortDevice* Machine::device_at(uint16_t port) const {
    for (const Mapping& m : devices_) {
        if (port >= m.first && port <= m.last) return m.device;
    }
    return nullptr;
}

void Machine::tick() {
    ++now_;
    if (pit_.advance(now_) != 0) pic_.raise_irq0();
    deliver_pending();
}

uint8_t Machine::in(uint16_t port) {
    const Clock at = now_;
    uint8_t value = OPEN_BUS;
    if (Pit::decodes(port)) {
        value = pit_.read(port, at);
    } else if (Pic::decodes(port)) {
        value = pic_.read(port);
    } else if (PortDevice* d = device_at(port)) {
        value = d->read(port, at);
    }
    for (PortReadObserver* o : read_observers_) o->on_port_read(at, port, value);
    tick();
    return value;
}

void Machine::out(uint16_t port, uint8_t value) {
    const Clock at = now_;
    if (Pit::decodes(port)) {
        pit_.write(port, value, at);
    } else if (Pic::decodes(port)) {
        pic_.write(port, value);
    } else if (PortDevice* d = device_at(port)) {
        d->write(port, value, at);
    }
    for (PortWriteObserver* o : write_observers_) o->on_port_write(at, port, value);
    tick();
}

void Machine::sti() {
    if_ = true;
    deliver_pending();
}

void Machine::popf(uint16_t flags) {
    if_ = (flags & FLAG_IF) != 0;
    deliver_pending();
}

void Machine::deliver_pending() {
    while (if_ && pic_.irq0_deliverable()) {
        if (depth_ >= MAX_INTERRUPT_DEPTH) {
            throw std::runtime_error("timer interrupts nested beyond any real stack");
        }
        pic_.acknowledge_irq0();
        const FarPtr vector{peek_word(0, INT8_OFFSET_ADDR), peek_word(0, INT8_SEGMENT_ADDR)};
        run_interrupt(vector);
    }
}

void Machine::run_interrupt(FarPtr target) {
    // INT / PUSHF+CALL FAR: flags saved, interrupts off; IRET restores them.
    const bool saved_if = if_;
    if_ = false;
    ++depth_;
    struct Restore {
        Machine& m;
        bool saved;
        ~Restore() {
            --m.depth_;
            m.if_ = saved;
        }
    } restore{*this, saved_if};

    if (target == BIOS_INT8) {
        bios_timer_handler();
    } else if (target.segment == DRIVER_CODE_SEGMENT && target.offset >= 0x0100 &&
               (target.offset & 0x0F) == 0) {
        const size_t index = (target.offset - 0x0100u) >> 4;
        if (index < driver_code_.size()) driver_code_[index]();
    }
    // Any other address: a lone IRET.
}

void Machine::call_interrupt(FarPtr target) {
    run_interrupt(target);
    deliver_pending(); // the IRET may have re-enabled interrupts
}

uint16_t Machine::peek_word(uint16_t segment, uint16_t offset) const {
    const uint32_t a = linear(segment, offset);
    if (a + 1 >= low_memory_.size()) return 0;
    return static_cast<uint16_t>(low_memory_[a] | (low_memory_[a + 1] << 8));
}

void Machine::poke_word(uint16_t segment, uint16_t offset, uint16_t value) {
    const uint32_t a = linear(segment, offset);
    if (a + 1 >= low_memory_.size()) return;
    low_memory_[a] = static_cast<uint8_t>(value);
    low_memory_[a + 1] = static_cast<uint8_t>(value >> 8);
}

FarPtr Machine::code_address(Routine routine) {
    auto it = std::find(driver_code_.begin(), driver_code_.end(), routine);
    if (it == driver_code_.end()) {
        if (driver_code_.size() >= 0xFF0 / 0x10)
            throw std::length_error("driver code segment full");
        driver_code_.push_back(routine);
        it = driver_code_.end() - 1;
    }
    const auto index = static_cast<uint16_t>(it - driver_code_.begin());
    return {static_cast<uint16_t>(0x0100 + index * 0x10), DRIVER_CODE_SEGMENT};
}

uint32_t Machine::bios_ticks() const {
    return static_cast<uint32_t>(peek_word(0, BDA_TICKS)) |
           (static_cast<uint32_t>(peek_word(0, BDA_TICKS + 2)) << 16);
}

void Machine::bios_timer_handler() {
    // The BIOS's INT 8: count the tick of the day, then end the interrupt.
    Machine& m = *g_bound.load(std::memory_order_acquire);
    uint32_t ticks = m.bios_ticks() + 1;
    if (ticks >= TICKS_PER_DAY) {
        ticks = 0;
        m.low_memory_[BDA_MIDNIGHT] = 1;
    }
    m.poke_word(0, BDA_TICKS, static_cast<uint16_t>(ticks));
    m.poke_word(0, BDA_TICKS + 2, static_cast<uint16_t>(ticks >> 16));
    m.out(Pic::COMMAND_PORT, Pic::EOI);
}

void Machine::print(const char* text) {
    const char* end = std::strchr(text, '$');
    const size_t n = end ? static_cast<size_t>(end - text) : std::strlen(text);
    if (console_) console_->write(std::string_view(text, n));
}

void Machine::notify_idle() {
    for (IdleObserver* o : idle_observers_) o->on_idle(now_);
}

void Machine::run_due_tasks() {
    for (ForegroundTask* t : tasks_) {
        if (t->next_due(now_) <= now_) t->run_due(now_);
    }
}

void Machine::idle_step(bool waiting_for_key) {
    deliver_pending();
    run_due_tasks();
    Clock next = pit_.next_expiry();
    if (keys_) next = std::min(next, keys_->next_scheduled(now_));
    for (ForegroundTask* t : tasks_) next = std::min(next, t->next_due(now_));
    // Whether any key may still come is asked only where the answer ends the run.
    const bool halt_if_no_keys = waiting_for_key || halt_when_keys_exhausted_ || next == NEVER;
    const auto no_key_can_come = [&] {
        if (!keys_) return true;
        return waiting_for_key ? keys_->exhausted_in_key_wait(now_) : keys_->exhausted(now_);
    };
    if (halt_if_no_keys && no_key_can_come()) {
        throw MachineHalt{1}; // the foreground waits for something that cannot come
    }
    Clock to = pacer_ ? pacer_->idle(now_, next, keys_ ? keys_->wake_fd() : -1) : next;
    if (to == NEVER) to = now_;
    run_until(to);
    run_due_tasks();
    notify_idle();
}

void Machine::run_until(Clock clock) {
    while (now_ < clock) {
        const Clock due = pit_.next_expiry();
        now_ = std::min(clock, due);
        if (pit_.advance(now_) != 0) pic_.raise_irq0();
        deliver_pending();
    }
}

bool Machine::key_waiting() {
    if (keys_) keys_->on_key_test(now_);
    for (ForegroundTask* t : tasks_) t->on_key_test(now_);
    deliver_pending();
    if (keys_ && keys_->peek(now_)) return true;
    idle_step(false);
    return keys_ && keys_->peek(now_).has_value();
}

uint16_t Machine::get_key() {
    deliver_pending();
    for (;;) {
        if (keys_) {
            if (const auto key = keys_->peek(now_)) {
                keys_->take(now_);
                return *key;
            }
        }
        idle_step(true);
    }
}

Binding::Binding(Machine& machine) {
    Machine* none = nullptr;
    if (!g_bound.compare_exchange_strong(none, &machine, std::memory_order_acq_rel))
        throw std::logic_error("a machine is already bound");
}
Binding::~Binding() {
    g_bound.store(nullptr, std::memory_order_release);
}

Machine& bound_machine() {
    Machine* bound = g_bound.load(std::memory_order_acquire);
    if (!bound) throw std::logic_error("no machine is bound");
    return *bound;
}

} // namespace pc

// ---- platform.h, served by the bound machine --------------------------------------
namespace platform {

uint8_t inp(uint16_t port) {
    return pc::bound_machine().in(port);
}
void outp(uint16_t port, uint8_t value) {
    pc::bound_machine().out(port, value);
}
void cli() {
    pc::bound_machine().cli();
}
void sti() {
    pc::bound_machine().sti();
}
uint16_t pushf() {
    return pc::bound_machine().pushf();
}
void popf(uint16_t flags) {
    pc::bound_machine().popf(flags);
}
uint16_t peek_word(uint16_t segment, uint16_t offset) {
    return pc::bound_machine().peek_word(segment, offset);
}
void poke_word(uint16_t segment, uint16_t offset, uint16_t value) {
    pc::bound_machine().poke_word(segment, offset, value);
}
FarPtr code_address(Routine routine) {
    return pc::bound_machine().code_address(routine);
}
void call_interrupt(FarPtr target) {
    pc::bound_machine().call_interrupt(target);
}
int dos_open(const char* name) {
    return pc::bound_machine().dos().open(name);
}
uint32_t dos_seek(int handle, uint8_t origin, int32_t offset) {
    return pc::bound_machine().dos().seek(handle, origin, offset);
}
uint16_t dos_read(int handle, uint8_t* dest, uint16_t count) {
    return pc::bound_machine().dos().read(handle, dest, count);
}
void dos_close(int handle) {
    pc::bound_machine().dos().close(handle);
}
void dos_print(const char* dollar_terminated) {
    pc::bound_machine().print(dollar_terminated);
}
void dos_exit(uint8_t return_code) {
    pc::bound_machine().exit(return_code);
}
uint16_t bios_get_key() {
    return pc::bound_machine().get_key();
}
bool bios_key_waiting() {
    return pc::bound_machine().key_waiting();
}

} // namespace platform
