// Runs a program to its end for a benchmark, its output thrown away.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench_support {

struct ChildRun {
    bool succeeded = false; // started and ended with status 0
    rusage usage{};         // the child's own: peak memory, CPU time
};

// `args[0]` is looked up on PATH when it has no slash.
inline ChildRun run_quietly(std::vector<std::string> args) {
    ChildRun result;
    const pid_t pid = ::fork();
    if (pid < 0) return result;
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::wait4(pid, &status, 0, &result.usage);
    result.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

} // namespace bench_support
