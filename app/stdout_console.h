// Standard output as the console program's screen.
#pragma once

#include "platform/machine.h"

#include <string>
#include <string_view>

namespace app {

// The one line, without the program's name, that says a write to standard
// output failed with `error`.
std::string stdout_error_message(int error);

// The console's messages go to standard output as they come, unbuffered. The
// first write that fails ends the console: its error is kept, later messages
// are dropped, and StopSignals stops the run as key "1" would. Runs on the
// emulation thread.
class StdoutConsole : public pc::ConsoleSink {
public:
    explicit StdoutConsole(int fd = 1) : fd_(fd) {}
    void write(std::string_view text) override;
    // The errno of the write that failed, or 0.
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

} // namespace app
