#include "platform/pit.h"

namespace pc {

Pit::Pit() = default;

void Pit::write(uint16_t port, uint8_t value, Clock now) {
    if (port == MODE_PORT) {
        // Mode byte: bits 7-6 channel, 5-4 access, 3-1 mode, 0 BCD.
        if ((value >> 6) != 0) return; // channels 1 and 2 are not modelled
        const uint8_t access = (value >> 4) & 3;
        if (access == 0) return; // counter latch: nothing to emulate for writes
        access_ = access;
        mode_ = (value >> 1) & 7;
        low_written_ = false;
        next_expiry_ = NEVER; // stopped until the divisor is complete
        return;
    }
    if (port != CHANNEL0_PORT) return;

    bool complete = false;
    switch (access_) {
    case 1:
        pending_divisor_ = value;
        complete = true;
        break;
    case 2:
        pending_divisor_ = static_cast<uint16_t>(value << 8);
        complete = true;
        break;
    default:
        if (!low_written_) {
            pending_divisor_ = value;
            low_written_ = true;
        } else {
            pending_divisor_ = static_cast<uint16_t>(pending_divisor_ | (value << 8));
            low_written_ = false;
            complete = true;
        }
        break;
    }
    if (complete) {
        period_ = pending_divisor_ == 0 ? 65536u : pending_divisor_;
        next_expiry_ = now + 1 + period_;
    }
}

uint8_t Pit::read(uint16_t, Clock) const {
    return 0; // the driver never reads the counter
}

uint64_t Pit::advance(Clock now) {
    if (next_expiry_ == NEVER || now < next_expiry_) return 0;
    const uint64_t expiries = (now - next_expiry_) / period_ + 1;
    next_expiry_ += expiries * period_;
    return expiries;
}

} // namespace pc
