// Runs the kestravon program as a user would, for end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <termios.h>

namespace test_program {

struct Result {
    int exit_status = -1; // 128 + signal when killed
    int killed_by = 0;    // the signal that killed it, 0 when it exited
    std::string out;
    std::string err;
};

// Runs build/kestravon with `args`, standard input fed from `input` (then
// closed), in `cwd`. Standard output and error are captured.
Result run(const std::vector<std::string>& args, const std::string& input = "",
           const std::filesystem::path& cwd = std::filesystem::current_path());

// What standard input is in run_with_input.
enum class Input {
    at_end,        // /dev/null
    closed,        // no descriptor 0 at all
    terminal_gone, // a terminal whose other side has closed: reads give EIO
};

// Runs build/kestravon with `args` in `cwd`, standard input as `input` says.
// A run still going after a minute is killed and gets exit status -1.
Result run_with_input(Input input, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd);

// What standard output is in run_with_output (standard input is at its end).
enum class Output {
    reader_gone, // a pipe whose reading end is closed: writes fail with EPIPE
    full,        // /dev/full: writes fail with ENOSPC
};

// As run_with_input, standard output as `output` says.
Result run_with_output(Output output, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd);

// Starts build/kestravon with `args` in `cwd` (standard input at its end,
// output captured), sends it `signo` `delay` after its exec has succeeded,
// and waits for its end.
Result run_signalled(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     int signo, std::chrono::microseconds delay);

// The program running in the background: standard input an open pipe that
// stays open (no end of input) and takes typed keys, standard output read with
// read_until, standard error kept. The signals in `ignored` come ignored, as
// under nohup.
class Running {
public:
    explicit Running(const std::vector<std::string>& args, const std::vector<int>& ignored = {});
    ~Running(); // kills the program if it still runs
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Reads standard output until `text` has shown `times` times in all;
    // false at its end without that.
    bool read_until(const std::string& text, size_t times = 1);
    // Writes `keys` to the program's standard input.
    void type(const std::string& keys);
    // Closes the reading end of standard output: the program's next write
    // meets a pipe without a reader.
    void close_output();
    void signal(int signo);
    // Waits for the end; the exit status, 128 + signal when killed.
    int wait();
    // Standard error, whole once wait() has returned.
    const std::string& err() const { return err_; }

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_fd_ = -1;
    std::string screen_;
    std::string err_;
};

// The program as a job of an interactive shell: on a pseudo-terminal that is
// its session's controlling terminal, in a process group of its own that is
// the terminal's foreground, its parent a stand-in shell in the same session
// (so stop signals stop it, as they would not an orphaned group). Core dumps
// are off.
class OnTerminal {
public:
    // `env` as child_process::exec_program takes it.
    explicit OnTerminal(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {});
    ~OnTerminal(); // kills the program if it still runs
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    // Reads the screen until `text` has shown; false at its end without it.
    bool read_until(const std::string& text);
    // Keys typed on the terminal (Ctrl-Z, "\x1a", sends SIGTSTP to the job).
    void type(const std::string& keys);
    void signal(int signo);
    // The terminal's settings now.
    termios mode() const;
    // Whether the terminal echoes and reads lines (the mode a shell expects),
    // or reads single keys without echo (the program's raw mode).
    bool cooked() const;
    bool raw() const;
    // Waits, up to a deadline of ten seconds, until the program is stopped,
    // or until the terminal is in raw mode; false when the deadline passes.
    bool wait_stopped();
    bool wait_raw();
    // Waits for the end; the status as waitpid gives it.
    int wait();
    // All the terminal has shown, once what is left of it has been read.
    const std::string& screen();

private:
    int master_ = -1;
    int slave_ = -1;
    int shell_ = -1;   // the stand-in shell, our child
    int program_ = -1; // the program, its child
    int status_pipe_ = -1;
    std::string screen_;
};

std::string read_file(const std::filesystem::path& path);

// The line an AdLib run of the demo song gives as the AdLib loads it: its
// song 1 plays MIDI channel 2, the tune and the left hand; the other parts
// are the Roland's.
inline std::string demo_song_adlib_warning(const std::string& song_path) {
    return "kestravon: warning: song file '" + song_path +
           "' has notes on MIDI channels 3 to 5 and 10, which the AdLib's song 1 leaves silent (it "
           "plays channel 2)\n";
}

} // namespace test_program
