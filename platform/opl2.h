// The AdLib board's Yamaha YM3812 (OPL2) on the port bus, at ports 0x388 and
// 0x389.
//
//   0x388 write  register select: the byte is latched as the register number
//   0x388 read   status
//   0x389 write  data: the value goes to the register last selected
//   0x389 read   nothing drives the bus (Machine::OPEN_BUS)
//
// The device keeps no sound of its own: every register write is stamped with
// the virtual time of the data write and handed to the attached
// OplWriteSinks (a renderer, a VGM capture), which model what the chip makes
// of it.
//
// Timers are not modelled. Writes to registers 0x02 to 0x04 are passed on
// like any other, but the status never shows a timer flag or an interrupt:
// it always reads as an idle chip whose timers are masked. The driver reads
// the status only to wait after each write, so nothing depends on the flags.
#pragma once

#include "platform/clock.h"
#include "platform/port_device.h"

#include <cstdint>
#include <vector>

namespace pc {

// Receives the chip's register writes in bus order. `now` is the virtual time
// of the data write in PIT clocks. Called on the emulation thread, inside the
// port access (so possibly inside the driver's timer interrupt): a sink must
// not call back into the machine.
class OplWriteSink {
public:
    virtual ~OplWriteSink() = default;
    virtual void on_opl_write(Clock now, uint8_t reg, uint8_t value) = 0;
};

class Opl2 : public PortDevice {
public:
    static constexpr uint16_t ADDRESS_PORT = 0x388; // write: register select; read: status
    static constexpr uint16_t DATA_PORT = 0x389;    // write: register value

    // Hardware: status bits 7, 6 and 5 are the interrupt, timer 1 and timer 2
    // flags, all clear on an idle chip with its timers masked; the YM3812's
    // unused low bits read as 0b110 (an OPL3 reads 0 there, which is how
    // detection code tells the two apart).
    static constexpr uint8_t STATUS_IRQ = 0x80;
    static constexpr uint8_t STATUS_TIMER1 = 0x40;
    static constexpr uint8_t STATUS_TIMER2 = 0x20;
    static constexpr uint8_t IDLE_STATUS = 0x06;

    // The sink must outlive the device's use; sinks are told in the order added.
    void add_sink(OplWriteSink& sink) { sinks_.push_back(&sink); }

    uint8_t read(uint16_t port, Clock now) override;
    void write(uint16_t port, uint8_t value, Clock now) override;

private:
    // Hardware: the address latch holds its value, so data writes without a
    // new select all go to the same register. Choice: it starts at 0, a
    // register the chip does not use, so a data write before any select is
    // harmless and still reaches the sinks.
    uint8_t selected_ = 0;
    std::vector<OplWriteSink*> sinks_;
};

} // namespace pc
