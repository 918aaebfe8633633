// Devices on the emulated PC's port bus, and observers of its writes.
#pragma once

#include "platform/clock.h"

#include <cstdint>

namespace pc {

// A device decoding a range of I/O ports. `now` is the virtual time of the
// access. Called on the emulation thread only.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t read(uint16_t port, Clock now) = 0;
    virtual void write(uint16_t port, uint8_t value, Clock now) = 0;
};

// Sees every port write, after the device has taken it, in bus order.
class PortWriteObserver {
public:
    virtual ~PortWriteObserver() = default;
    virtual void on_port_write(Clock now, uint16_t port, uint8_t value) = 0;
};

// Sees every port read (tests use it to count status polls).
class PortReadObserver {
public:
    virtual ~PortReadObserver() = default;
    virtual void on_port_read(Clock now, uint16_t port, uint8_t value) = 0;
};

} // namespace pc
