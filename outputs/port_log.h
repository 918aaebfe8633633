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
    // Opens the output file `path` (outputs::OutputFile with `rules`: the
    // name gets the log when finish() completes it). Throws
    // std::runtime_error, naming the path and the reason, when it cannot be
    // created.
    explicit PortLog(const std::string& path, OutputRules rules = {});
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

    // errno of the first block write that failed, 0 while none has: the run
    // can stop at once instead of at finish().
    int error_number() const { return file_.error_number(); }
    // "cannot write port log '<path>': <reason>" for error_number().
    std::string write_error() const { return file_.write_error(file_.error_number()); }

private:
    OutputFile file_;
};

} // namespace outputs
