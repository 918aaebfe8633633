// Runs programs for a benchmark: to their end, their output thrown away, or
// in the background, watched (console messages) and stopped.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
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

// A program running in the background: standard input /dev/null, standard
// error thrown away, standard output thrown away or read (read_until).
// Stopped (SIGTERM, then waited for) when the object goes.
class Spawned {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // `args[0]` is looked up on PATH when it has no slash; `env` is set on
    // top of this process's environment.
    Spawned(std::vector<std::string> args, const Env& env, bool capture_stdout = false)
        : start_(std::chrono::steady_clock::now()) {
        int out[2] = {-1, -1};
        if (capture_stdout && ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null_in = ::open("/dev/null", O_RDONLY);
            const int null_out = ::open("/dev/null", O_WRONLY);
            ::dup2(null_in, 0);
            ::dup2(capture_stdout ? out[1] : null_out, 1);
            ::dup2(null_out, 2);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (capture_stdout) {
            ::close(out[1]);
            out_ = out[0];
        }
    }
    ~Spawned() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    // Whether it still runs (it may have ended on its own).
    bool running() {
        reap(WNOHANG);
        return pid_ > 0 && !ended_;
    }
    // Reads standard output until each text has shown, in turn, or `timeout`
    // has passed; gives the ms from the start at which each one was seen.
    std::vector<double> read_until(const std::vector<std::string>& texts,
                                   std::chrono::milliseconds timeout) {
        std::vector<double> seen;
        std::string screen;
        const auto deadline = start_ + timeout;
        while (seen.size() < texts.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            screen.append(buf, static_cast<size_t>(n));
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                    .count();
            while (seen.size() < texts.size() &&
                   screen.find(texts[seen.size()]) != std::string::npos)
                seen.push_back(ms);
        }
        return seen;
    }
    // Stops it as a user's Ctrl-C would, and waits for its end.
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        reap(0);
    }
    // Waits for its end; its resource use.
    rusage wait() {
        reap(0);
        return usage_;
    }
    // It ended by itself with status 0.
    bool succeeded() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

private:
    void reap(int options) {
        if (pid_ <= 0 || ended_) return;
        if (::wait4(pid_, &status_, options, &usage_) == pid_) ended_ = true;
    }

    std::chrono::steady_clock::time_point start_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false;
    int status_ = 0;
    rusage usage_{};
};

} // namespace bench_support
