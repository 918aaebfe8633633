// 8253/8254 programmable interval timer, channel 0 (ports 0x40 and 0x43).
//
// Channel 0 counts PIT input clocks down from its divisor and raises IRQ 0 on
// every expiry. Writing the mode byte stops the count until the new divisor
// is complete (low byte, then high byte); counting starts again on the clock
// after the high byte, and the first expiry comes a whole divisor later.
// A divisor of 0 means 65536. Channels 1 and 2 are accepted and ignored.
#pragma once

#include "platform/clock.h"

#include <cstdint>

namespace pc {

class Pit {
public:
    static constexpr uint16_t CHANNEL0_PORT = 0x40;
    static constexpr uint16_t MODE_PORT = 0x43;
    // The ports the model answers, both ways: channel 0 and the mode port
    // (channels 1 and 2, 0x41 and 0x42, are not modelled).
    static constexpr bool decodes(uint16_t port) {
        return port == CHANNEL0_PORT || port == MODE_PORT;
    }

    // Power-on state as the BIOS leaves it: mode 3, divisor 65536, running.
    Pit();

    void write(uint16_t port, uint8_t value, Clock now);
    uint8_t read(uint16_t port, Clock now) const;

    // Clock of the next expiry, or NEVER while the channel is stopped.
    Clock next_expiry() const { return next_expiry_; }
    // Consumes every expiry at or before `now`; returns how many there were.
    uint64_t advance(Clock now);

    uint32_t period_clocks() const { return period_; }
    uint8_t mode() const { return mode_; }

private:
    uint32_t period_ = 65536;
    uint16_t pending_divisor_ = 0;
    uint8_t mode_ = 3;
    uint8_t access_ = 3;       // 1 = low byte only, 2 = high only, 3 = low then high
    bool low_written_ = false; // in access mode 3, the low byte has come
    Clock next_expiry_ = 65536;
};

} // namespace pc
