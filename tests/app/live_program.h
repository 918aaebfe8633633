// Runs the kestravon program live, as a user at a terminal would: standard
// error (and standard output, if asked) on a pseudo-terminal, keys typed at
// chosen moments, SDL's audio driver and other environment chosen.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace live_program {

struct Key {
    std::chrono::milliseconds after; // since the program started
    std::string bytes;
};

struct Setup {
    std::vector<std::string> args;
    // Set in the program's environment, after SDL_AUDIODRIVER=dummy.
    std::vector<std::pair<std::string, std::string>> env;
    bool stderr_on_terminal = false;
    bool stdout_on_terminal = false; // the same terminal as standard error's
    unsigned short terminal_columns = 80;
    // Written to standard input in order; then it is closed. None: standard
    // input is /dev/null.
    std::vector<Key> keys;
    // The program's current directory; empty: the test's.
    std::string cwd;
};

struct Outcome {
    int exit_status = -1; // 128 + signal when killed; -1 when killed at the deadline
    std::string terminal; // all the terminal got, byte for byte (no line discipline)
    std::string out;      // standard output when it is a pipe
    std::string err;      // standard error when it is a pipe
    double wall_s = 0;    // from the start to the end
};

// Runs build/kestravon; one that still runs after a minute is killed.
Outcome run(const Setup& setup);

// With standard output and error on pipes, standard input /dev/null.
Outcome run_piped(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {});
// With standard error on a terminal of `columns` columns.
Outcome run_on_terminal(const std::vector<std::string>& args, unsigned short columns = 80);

} // namespace live_program
