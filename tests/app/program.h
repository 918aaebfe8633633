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

std::string read_file(const std::filesystem::path& path);

} // namespace test_program
