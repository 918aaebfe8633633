// The port log: every port write of the emulated PC, in bus order, as text.
//
// One line per write: `<clock> <port> <value>`, the virtual clock (PIT clocks
// since the machine started) in decimal, the port and the value in lower-case
// hexadecimal without 0x or leading zeros, e.g. `1193182 388 b0` or `25 20 0`.
// Attach it with Machine::add_write_observer; it sees the PIT's and the PIC's
// ports too, so every tick shows as its end of interrupt (`20 20`).
#pragma once

#include "outputs/output_file.h"
#include "platform/port_device.h"

#include <cstdint>
#include <string>

namespace outputs {

class PortLog : public pc::PortWriteObserver {
public:
    // Opens the output file `path` (outputs::OutputFile: the name gets the
    // log when finish() completes it). Throws std::runtime_error, naming the
    // path and the reason, when it cannot be created.
    explicit PortLog(const std::string& path);
    // Without finish(), the log is discarded: the name keeps what it held.
    ~PortLog() override = default;
    PortLog(const PortLog&) = delete;
    PortLog& operator=(const PortLog&) = delete;

    // Emulation thread only. Lines are buffered and reach the file in large
    // blocks. A failed block write is remembered and reported by finish();
    // the lines after it are not written.
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override;

    // Writes what is buffered and puts the file in place. Throws
    // std::runtime_error ("cannot write port log '<path>': <reason>") when
    // any write failed; the name then keeps what it held. Lines that come
    // after finish() are not logged; a second finish() does nothing.
    void finish();
    // Drops the log: the name keeps what it held. Never throws.
    void discard() { file_.discard(); }

private:
    OutputFile file_;
};

} // namespace outputs
