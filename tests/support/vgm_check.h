// Reads a VGM file with an independent reader: tests/support/vgm_read.py,
// Python's struct module and the VGM 1.51 header layout, nothing of ours.
#pragma once

#include "tests/support/command_output.h"

#include <string>

namespace vgm_check {

inline constexpr const char* PYTHON = "/usr/bin/python3";
inline constexpr const char* READER = KESTRAVON_SOURCE_DIR "/tests/support/vgm_read.py";

struct Reading {
    bool ok = false;
    std::string output; // one JSON object, or the reader's complaint
};

// `path` has no single quote in it.
inline Reading read(const std::string& path) {
    const std::string command = std::string(PYTHON) + " '" + READER + "' '" + path + "'";
    const rig::CommandRun run = rig::run_command(command);
    return Reading{run.ok, run.output};
}

} // namespace vgm_check
