// Where the emulated BIOS keyboard's keys come from: a script (the command
// line's --board and --seconds), the terminal or standard input, or both.
// Everything here runs on the emulation thread.
#pragma once

#include "platform/machine.h"
#include "run/run_keys.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace app {

using player::KEY_STOP;
using player::KeyMux;
using player::ScriptedKeys;

class StdoutConsole;

// The process's signal handlers, installed first thing in main, before any
// output or library is opened, and kept for the life of the process; a second
// call does nothing. A signal that was ignored when the program started
// (nohup, a background job of a shell without job control) stays ignored.
//   SIGINT, SIGTERM, SIGHUP: a stop (StopSignals); a second one ends the
//     process at once with status 128 + signal.
//   SIGQUIT: the terminal is put back, then the default action (a core).
//   SIGTSTP: the terminal is put back, then the process stops; SIGCONT puts
//     a terminal of TerminalKeys back into raw mode when the program is in
//     the terminal's foreground.
//   SIGPIPE: ignored; a write to a pipe whose reader has gone fails with EPIPE.
//   SIGXFSZ: ignored; a write past the file-size limit (ulimit -f) fails with
//     EFBIG, reported as a full disk is, instead of ending the program.
// Any thread may take these signals: the handlers only touch lock-free
// atomics, the terminal's settings and the signal actions.
void install_signal_handlers();

// The time the process has stood stopped by SIGTSTP (Ctrl-Z, until fg), in
// all since it started: the live pacers and a MIDI port's schedule leave it
// out, so the music goes on where it stopped instead of catching up.
std::chrono::nanoseconds stopped_time();

// The status line (status_line.h) shown on the terminal `fd`, `columns`
// wide (-1: none shown): a second stop signal, which ends the program at
// once, erases it first, with clear-to-end or, on a `plain` terminal,
// with spaces.
void status_line_shown(int fd, size_t columns, bool plain);

// Choice: SIGQUIT is the way out when a clean stop does not come (a run that
// hangs): it leaves at once with a core to look at, as Unix programs do, and
// only puts the terminal back first.

// A stop asked from outside the keyboard: a signal of install_signal_handlers
// (status 128 + signal) or, with a console, a message that could not be
// written to it (status 1). While the music plays the next key is then "1";
// a key read after that one has been taken (the board question) ends the run
// (pc::MachineHalt with status()). A signal that came before this object was
// made counts: the handlers are the process's, installed here if main has not.
class StopSignals : public pc::KeySource {
public:
    explicit StopSignals(const StdoutConsole* console = nullptr);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock) override { return pc::NEVER; }
    bool exhausted(pc::Clock now) override;

    // The exit status of the stop: 128 + the signal (a signal wins), 1 for
    // the console, 0 when no stop was asked.
    int status() const;

    // The signal that came, or 0.
    static int received();
    // Whether a signal has asked for the stop: for waits outside the
    // machine (outputs::OutputRules::stop_requested).
    static bool requested() { return received() != 0; }

private:
    const StdoutConsole* console_;
    bool stop_delivered_ = false;
};

// Keys typed on the terminal (raw mode: no echo, no line buffering, restored
// on every way out, the signals of install_signal_handlers included, and
// entered again after a stop and continue) or, when standard input is not a
// terminal, its bytes as they arrive. End of input: no further key. One at a
// time per process: the signal handlers know one terminal.
class TerminalKeys : public pc::KeySource {
public:
    explicit TerminalKeys(int fd = 0);
    ~TerminalKeys() override;
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock) override { return pc::NEVER; }
    int wake_fd() const override;
    bool exhausted(pc::Clock now) override;

private:
    void pump();
    void decode(const uint8_t* bytes, size_t n);

    int fd_;
    bool terminal_ = false;
    bool eof_ = false;
    std::deque<uint16_t> keys_;
    std::vector<uint8_t> pending_escape_;
};

} // namespace app
