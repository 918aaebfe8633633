// A shell command's standard output and standard error, read to the end,
// with whether it exited with status 0; and whether a program is installed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace rig {

struct CommandRun {
    bool ok = false;    // it ran and exited with status 0
    std::string output; // standard output and standard error, interleaved
};

inline CommandRun run_command(const std::string& command) {
    CommandRun r;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    const int status = ::pclose(pipe);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

inline std::string command_output(const std::string& command) {
    return run_command(command).output;
}

// Whether the shell finds a program of this name (`command -v`): on the
// PATH, or a builtin.
inline bool on_path(const std::string& name) {
    return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

} // namespace rig
