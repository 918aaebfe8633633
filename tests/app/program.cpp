#include "program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace test_program {

namespace {

void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

namespace {

// The child's side of a run: environment, descriptors already in place.
[[noreturn]] void exec_program(const std::vector<std::string>& args) {
    // Live runs play to SDL's dummy device: no sound card needed, same pace.
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::vector<char*> argv;
    std::string binary = KESTRAVON_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
}

int exit_status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Choice: a run with input that cannot answer and still going after a
// minute is taken to wait for ever.
constexpr std::chrono::seconds DEADLINE{60};

// Reads the program's standard output and error to their end, then waits for
// it; with the deadline, a run past it is killed and gets status -1.
Result collect(int pid, int out, int err, bool with_deadline);

} // namespace

Result run(const std::vector<std::string>& args, const std::string& input,
           const std::filesystem::path& cwd) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        exec_program(args);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    write_all(in[1], input);
    ::close(in[1]);
    return collect(pid, out[0], err[0], false);
}

Result run_with_input(Input input, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        if (input == Input::at_end) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::close(null);
        } else if (input == Input::closed) {
            ::close(0);
        } else {
            // Not made the controlling terminal, so its end brings no SIGHUP.
            int master = -1, slave = -1;
            if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ::_exit(125);
            ::dup2(slave, 0);
            ::close(slave);
            ::close(master);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        exec_program(args);
    }
    ::close(out[1]);
    ::close(err[1]);
    return collect(pid, out[0], err[0], true);
}

namespace {

Result collect(int pid, int out, int err, bool with_deadline) {
    Result r;
    const auto start = std::chrono::steady_clock::now();
    bool killed = false;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (with_deadline && !killed && std::chrono::steady_clock::now() - start > DEADLINE) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (::poll(fds, 2, with_deadline ? 1000 : -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_status = killed ? -1 : exit_status_of(status);
    return r;
}

} // namespace

Running::Running(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        exec_program(args);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

Running::~Running() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

bool Running::read_until(const std::string& text, size_t times) {
    const auto shown = [&] {
        size_t count = 0;
        for (size_t at = screen_.find(text); at != std::string::npos;
             at = screen_.find(text, at + text.size()))
            ++count;
        return count;
    };
    char buf[256];
    while (shown() < times) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void Running::type(const std::string& keys) {
    write_all(in_, keys);
}

void Running::signal(int signo) {
    ::kill(pid_, signo);
}

int Running::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return exit_status_of(status);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

} // namespace test_program
