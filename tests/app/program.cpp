#include "program.h"

#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace child_process {

[[noreturn]] void exec_program(const std::vector<std::string>& args, const Environment& env) {
    // Live runs play to SDL's dummy device: no sound card needed, same pace.
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    std::string binary = KESTRAVON_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
}

bool read_some(int fd, std::string& text) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
        return true;
    }
}

int exit_status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace child_process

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

void close_open(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

} // namespace

namespace {

// The child's side of a run: environment, descriptors already in place.
// In a child: `fd` opened on `path` (standard input on /dev/null, say).
void open_as(int fd, const char* path, int flags) {
    const int opened = ::open(path, flags);
    ::dup2(opened, fd);
    ::close(opened);
}

using child_process::DEADLINE;
using child_process::exec_program;
using child_process::exit_status_of;
using child_process::read_some;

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

// Forks the program in `cwd` with standard output and error on the pipes
// `out` and `err`; in the child, `set_up` arranges the standard descriptors
// (it may put others in place of the pipes) before the pipes are closed.
template <class SetUp>
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& cwd, int (&out)[2],
            int (&err)[2], SetUp set_up) {
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        set_up();
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        exec_program(args);
    }
    ::close(out[1]);
    ::close(err[1]);
    return pid;
}

Result run_with_input(Input input, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd) {
    int out[2], err[2];
    const pid_t pid = spawn(args, cwd, out, err, [input] {
        if (input == Input::at_end) {
            open_as(0, "/dev/null", O_RDONLY);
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
    });
    return collect(pid, out[0], err[0], true);
}

Result run_with_output(Output output, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd) {
    int out[2], err[2];
    const pid_t pid = spawn(args, cwd, out, err, [output] {
        open_as(0, "/dev/null", O_RDONLY);
        if (output == Output::full) open_as(1, "/dev/full", O_WRONLY);
    });
    // The reading end goes before the program can write: no reader is left.
    ::close(out[0]);
    return collect(pid, -1, err[0], true);
}

Result run_signalled(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     int signo, std::chrono::microseconds delay) {
    int out[2], err[2], exec_done[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe2(exec_done, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        open_as(0, "/dev/null", O_RDONLY);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1], exec_done[0]}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        exec_program(args); // closes exec_done[1] as it succeeds
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(exec_done[1]);
    char byte;
    while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_done[0]);
    std::this_thread::sleep_for(delay);
    ::kill(pid, signo);
    return collect(pid, out[0], err[0], true);
}

namespace {

Result collect(int pid, int out, int err, bool with_deadline) {
    Result r;
    const auto start = std::chrono::steady_clock::now();
    bool killed = false;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = (out >= 0) + (err >= 0);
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
    r.killed_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
}

} // namespace

Running::Running(const std::vector<std::string>& args, const std::vector<int>& ignored) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        for (int signo : ignored) ::signal(signo, SIG_IGN);
        exec_program(args);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_fd_ = err[0];
}

Running::~Running() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    close_open({in_, out_, err_fd_});
}

bool Running::read_until(const std::string& text, size_t times) {
    const auto shown = [&] {
        size_t count = 0;
        for (size_t at = screen_.find(text); at != std::string::npos;
             at = screen_.find(text, at + text.size()))
            ++count;
        return count;
    };
    while (shown() < times) {
        if (!read_some(out_, screen_)) return false;
    }
    return true;
}

void Running::type(const std::string& keys) {
    write_all(in_, keys);
}

void Running::close_output() {
    ::close(out_);
    out_ = -1;
}

void Running::signal(int signo) {
    ::kill(pid_, signo);
}

int Running::wait() {
    while (read_some(err_fd_, err_)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return exit_status_of(status);
}

namespace {

// Choice: ten seconds for a terminal's screen or mode to show what a test
// waits for; far more than a run needs, and a hang still ends.
constexpr std::chrono::seconds TERMINAL_DEADLINE{10};

bool before_deadline(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start < TERMINAL_DEADLINE;
}

// The state letter of /proc/PID/stat: R, S, T (stopped), Z, ...
char process_state(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

} // namespace

OnTerminal::OnTerminal(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty");
    int status[2];
    if (::pipe(status) != 0) throw std::runtime_error("pipe");
    shell_ = ::fork();
    if (shell_ < 0) throw std::runtime_error("fork");
    if (shell_ == 0) {
        // The stand-in shell: a session with the terminal, the program a job in it.
        ::close(master_);
        ::close(status[0]);
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        const pid_t program = ::fork();
        if (program == 0) {
            ::close(status[1]);
            ::setpgid(0, 0);
            // Into the foreground as a shell puts a job there; a background
            // group asking would be stopped for it without SIGTTOU ignored.
            ::signal(SIGTTOU, SIG_IGN);
            ::tcsetpgrp(slave_, ::getpid());
            ::signal(SIGTTOU, SIG_DFL);
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(slave_, fd);
            ::close(slave_);
            exec_program(args, env);
        }
        int wait_status = 0;
        write_all(status[1], std::string(reinterpret_cast<const char*>(&program), sizeof program));
        ::waitpid(program, &wait_status, 0);
        write_all(status[1],
                  std::string(reinterpret_cast<const char*>(&wait_status), sizeof wait_status));
        ::_exit(0);
    }
    ::close(status[1]);
    status_pipe_ = status[0];
    pid_t program = -1;
    if (::read(status_pipe_, &program, sizeof program) != sizeof program)
        throw std::runtime_error("no program started");
    program_ = program;
}

OnTerminal::~OnTerminal() {
    if (program_ > 0) {
        ::kill(program_, SIGKILL);
        wait();
    }
    close_open({master_, slave_, status_pipe_});
}

bool OnTerminal::read_until(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    while (screen_.find(text) == std::string::npos) {
        if (!before_deadline(start)) return false;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && !read_some(master_, screen_)) return false;
    }
    return true;
}

const std::string& OnTerminal::screen() {
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && read_some(master_, screen_)) {
    }
    return screen_;
}

void OnTerminal::type(const std::string& keys) {
    write_all(master_, keys);
}

void OnTerminal::signal(int signo) {
    ::kill(program_, signo);
}

termios OnTerminal::mode() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr");
    return t;
}

bool OnTerminal::cooked() const {
    const termios t = mode();
    return (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
}

bool OnTerminal::raw() const {
    const termios t = mode();
    return !(t.c_lflag & ECHO) && !(t.c_lflag & ICANON);
}

bool OnTerminal::wait_stopped() {
    const auto start = std::chrono::steady_clock::now();
    while (process_state(program_) != 'T') {
        if (!before_deadline(start)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool OnTerminal::wait_raw() {
    const auto start = std::chrono::steady_clock::now();
    while (!raw()) {
        if (!before_deadline(start)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int OnTerminal::wait() {
    int status = -1;
    if (::read(status_pipe_, &status, sizeof status) != sizeof status) status = -1;
    ::waitpid(shell_, nullptr, 0);
    program_ = -1;
    return status;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

} // namespace test_program
