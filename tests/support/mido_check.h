// Reads a MIDI file with Debian's python3-mido, a common reader that refuses
// what is not a well-formed Standard MIDI File.
#pragma once

#include "tests/support/command_output.h"

#include <cstdlib>
#include <string>

namespace mido_check {

inline constexpr const char* PYTHON = "/usr/bin/python3";

// Whether python3-mido is installed (scripts/setup installs it).
inline bool available() {
    const std::string command = std::string(PYTHON) + " -c 'import mido' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

struct Reading {
    bool ok = false;
    std::string output; // the count of messages that are not meta messages, or mido's complaint
};

// Opens `path` (no single quote in it) with mido.MidiFile and counts the
// messages of its tracks.
inline Reading read(const std::string& path) {
    const std::string command = std::string(PYTHON) +
                                " -c 'import sys, mido; f = mido.MidiFile(sys.argv[1]); "
                                "print(sum(1 for t in f.tracks for m in t if not m.is_meta))' '" +
                                path + "'";
    const rig::CommandRun run = rig::run_command(command);
    return Reading{run.ok, run.output};
}

} // namespace mido_check
