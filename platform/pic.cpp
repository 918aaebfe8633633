#include "platform/pic.h"

namespace pc {

void Pic::write(uint16_t port, uint8_t value) {
    if (port == MASK_PORT) {
        mask_ = value;
        return;
    }
    if (port != COMMAND_PORT) return;
    if ((value & 0x18) == 0x00 && (value & 0xE0) == 0x20) {
        // OCW2 non-specific EOI: clears the highest-priority bit in service.
        for (int irq = 0; irq < 8; ++irq) {
            if (in_service_ & (1u << irq)) {
                in_service_ &= static_cast<uint8_t>(~(1u << irq));
                break;
            }
        }
    }
    // Initialisation words and other commands are not used on this PC.
}

uint8_t Pic::read(uint16_t port) const {
    return port == MASK_PORT ? mask_ : request_;
}

} // namespace pc
