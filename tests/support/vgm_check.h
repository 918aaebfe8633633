// Reads a VGM file with an independent reader: tests/support/vgm_read.py,
// Python's struct module and the VGM 1.51 header layout, nothing of ours.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace vgm_check {

inline constexpr const char* PYTHON = "/usr/bin/python3";
inline constexpr const char* READER = KESTRAVON_SOURCE_DIR "/tests/support/vgm_read.py";

struct Reading {
    bool ok = false;
    std::string output; // one JSON object, or the reader's complaint
};

// `path` has no single quote in it.
inline Reading read(const std::string& path) {
    const std::string command = std::string(PYTHON) + " '" + READER + "' '" + path + "' 2>&1";
    Reading r;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    const int status = ::pclose(pipe);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

} // namespace vgm_check
