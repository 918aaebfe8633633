// Where the emulated BIOS keyboard's keys come from: a script (the command
// line's --board and --seconds), the terminal or standard input, or both.
// Everything here runs on the emulation thread.
#pragma once

#include "platform/machine.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace app {

// Keys at fixed virtual times, or at a delay after the first key test (which
// comes right after the music has started).
class ScriptedKeys : public pc::KeySource {
public:
    void at(pc::Clock clock, uint16_t key);
    void after_first_key_test(pc::Clock delay, uint16_t key);

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    void on_key_test(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock now) override;
    bool exhausted(pc::Clock now) override;
    // Keys at a delay after the first key test do not count: no key test
    // comes while the foreground waits for a key.
    bool exhausted_in_key_wait(pc::Clock now) override;

private:
    struct Entry {
        pc::Clock clock;
        uint16_t key;
    };
    void arm(pc::Clock now);
    std::vector<Entry> timed_; // sorted by clock, stable
    std::vector<Entry> relative_;
    bool armed_ = false;
};

// SIGINT, SIGTERM and SIGHUP stop the music cleanly, as key "1" does: while
// the music plays the next key is "1"; a key read after that one has been
// taken (the board question) ends the run (pc::MachineHalt, status 128 +
// signal). A second signal ends the process at once. Installs its handlers
// for its lifetime; one at a time per process.
class StopSignals : public pc::KeySource {
public:
    StopSignals();
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock) override { return pc::NEVER; }
    bool exhausted(pc::Clock now) override;

    // The signal that came, or 0.
    static int received();

private:
    bool stop_delivered_ = false;
};

// Keys typed on the terminal (raw mode: no echo, no line buffering, restored
// on every way out, the signals of StopSignals included) or, when standard
// input is not a terminal, its bytes as they arrive. End of input: no
// further key.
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

// Both at once: a scripted key and a typed key are served in the order they
// come; the script's at its time.
class KeyMux : public pc::KeySource {
public:
    void add(pc::KeySource& source) { sources_.push_back(&source); }

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    void on_key_test(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock now) override;
    int wake_fd() const override;
    bool exhausted(pc::Clock now) override;
    bool exhausted_in_key_wait(pc::Clock now) override;

private:
    std::vector<pc::KeySource*> sources_;
};

} // namespace app
