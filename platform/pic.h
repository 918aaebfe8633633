// 8259 programmable interrupt controller, master (ports 0x20 and 0x21).
//
// Only IRQ 0 (the timer) has a source here. A request is held in the request
// register until the CPU acknowledges it; a second request while one is held
// is lost, as on the chip. Acknowledging moves it in service, which blocks
// IRQ 0 until a non-specific end of interrupt (0x20 to port 0x20).
#pragma once

#include <cstdint>

namespace pc {

class Pic {
public:
    static constexpr uint16_t COMMAND_PORT = 0x20;
    static constexpr uint16_t MASK_PORT = 0x21;
    // The ports the model answers, both ways.
    static constexpr bool decodes(uint16_t port) {
        return port == COMMAND_PORT || port == MASK_PORT;
    }
    static constexpr uint8_t EOI = 0x20;

    void raise_irq0() { request_ |= 1; }

    // IRQ 0 is requested, unmasked and not blocked by one in service.
    bool irq0_deliverable() const { return (request_ & ~mask_ & 1) != 0 && in_service_ == 0; }
    // The CPU takes the request: INTA moves it in service.
    void acknowledge_irq0() {
        request_ &= static_cast<uint8_t>(~1u);
        in_service_ |= 1;
    }

    void write(uint16_t port, uint8_t value);
    uint8_t read(uint16_t port) const;

    bool irq0_requested() const { return (request_ & 1) != 0; }

private:
    uint8_t request_ = 0;
    uint8_t in_service_ = 0;
    uint8_t mask_ = 0;
};

} // namespace pc
