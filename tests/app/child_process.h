// The parts of running the kestravon program as a child process that the
// test runners share (program.h's on pipes, live_program.h's on a terminal).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace child_process {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Choice: a run with input that cannot answer and still going after a
// minute is taken to wait for ever.
inline constexpr std::chrono::seconds DEADLINE{60};

// In the child, descriptors in place: runs the program with `args`, SDL's
// dummy audio driver and then `env` in its environment.
[[noreturn]] void exec_program(const std::vector<std::string>& args, const Environment& env = {});

// Reads what `fd` has into `text`; false at its end or on an error (a
// terminal gives EIO once its other side has gone).
bool read_some(int fd, std::string& text);

// A wait status as a shell reports it: the exit status, or 128 + the signal.
int exit_status_of(int status);

} // namespace child_process
