// Runs the kestravon program as a user would, for end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_program {

struct Result {
    int exit_status = -1; // 128 + signal when killed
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

// The program running in the background: standard input an open pipe that
// stays open (no end of input), standard output read with read_until.
class Running {
public:
    explicit Running(const std::vector<std::string>& args);
    ~Running(); // kills the program if it still runs
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Reads standard output until `text` has shown `times` times in all;
    // false at its end without that.
    bool read_until(const std::string& text, size_t times = 1);
    // Writes `keys` to the program's standard input.
    void type(const std::string& keys);
    void signal(int signo);
    // Waits for the end; the exit status, 128 + signal when killed.
    int wait();

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string screen_;
};

std::string read_file(const std::filesystem::path& path);

} // namespace test_program
