// The port log: every port write of the emulated PC, in bus order, as text.
//
// One line per write: `<clock> <port> <value>`, the virtual clock (PIT clocks
// since the machine started) in decimal, the port and the value in lower-case
// hexadecimal without 0x or leading zeros, e.g. `1193182 388 b0` or `25 20 0`.
// Attach it with Machine::add_write_observer; it sees the PIT's and the PIC's
// ports too, so every tick shows as its end of interrupt (`20 20`).
#pragma once

#include "platform/port_device.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace outputs {

class PortLog : public pc::PortWriteObserver {
public:
    // Creates (or truncates) the file at `path`. Throws std::runtime_error,
    // naming the path and the reason, when it cannot be created.
    explicit PortLog(const std::string& path);
    // Writes what is still buffered and closes the file; errors are dropped
    // here, so call finish() to hear about them.
    ~PortLog() override;
    PortLog(const PortLog&) = delete;
    PortLog& operator=(const PortLog&) = delete;

    // Emulation thread only. Lines are buffered and reach the file in large
    // blocks. A failed block write is remembered and reported by finish();
    // the lines after it are not written.
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override;

    // Writes what is buffered and closes the file. Throws std::runtime_error
    // when any write or the close failed. Lines that come after finish() are
    // not logged; a second finish() does nothing.
    void finish();

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    void write_buffer();

    std::string path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::vector<char> buffer_;
    size_t used_ = 0;
    int error_number_ = 0; // errno of the first failed write, 0 while none failed
};

} // namespace outputs
