#include "live_program.h"

#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace live_program {

namespace {

using Clock = std::chrono::steady_clock;

using child_process::DEADLINE;

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    return {fds[0], fds[1]};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

[[noreturn]] void exec_child(const Setup& setup, int in, int out, int err) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) ::_exit(127);
    child_process::exec_program(setup.args, setup.env);
}

} // namespace

Outcome run(const Setup& setup) {
    std::signal(SIGPIPE, SIG_IGN); // keys written after the program has gone
    int master = -1, slave = -1;
    if (setup.stderr_on_terminal || setup.stdout_on_terminal) {
        termios raw{};
        ::cfmakeraw(&raw); // bytes pass as the program writes them
        winsize size{};
        size.ws_row = 24;
        size.ws_col = setup.terminal_columns;
        if (::openpty(&master, &slave, nullptr, &raw, &size) != 0)
            throw std::runtime_error("openpty");
    }
    Pipe out = setup.stdout_on_terminal ? Pipe{} : make_pipe();
    Pipe err = setup.stderr_on_terminal ? Pipe{} : make_pipe();
    Pipe in = setup.keys.empty() ? Pipe{::open("/dev/null", O_RDONLY), -1} : make_pipe();

    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0)
        exec_child(setup, in.read, setup.stdout_on_terminal ? slave : out.write,
                   setup.stderr_on_terminal ? slave : err.write);
    close_fd(slave);
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);

    Outcome outcome;
    size_t next_key = 0;
    if (setup.keys.empty()) close_fd(in.write);
    bool killed = false;
    for (;;) {
        const auto now = Clock::now();
        while (next_key < setup.keys.size() && now - start >= setup.keys[next_key].after) {
            const std::string& bytes = setup.keys[next_key++].bytes;
            if (::write(in.write, bytes.data(), bytes.size()) < 0) break;
        }
        if (next_key == setup.keys.size()) close_fd(in.write);
        if (master < 0 && out.read < 0 && err.read < 0) break;
        if (!killed && now - start > DEADLINE) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd fds[3] = {{master, POLLIN, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
        int wait_ms = 100;
        if (next_key < setup.keys.size()) {
            const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
                start + setup.keys[next_key].after - now);
            wait_ms = static_cast<int>(std::clamp<long>(due.count(), 0, 100));
        }
        if (::poll(fds, 3, wait_ms) < 0 && errno != EINTR) break;
        using child_process::read_some;
        if (fds[0].revents && !read_some(master, outcome.terminal)) close_fd(master);
        if (fds[1].revents && !read_some(out.read, outcome.out)) close_fd(out.read);
        if (fds[2].revents && !read_some(err.read, outcome.err)) close_fd(err.read);
    }
    close_fd(in.write);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.exit_status = killed ? -1 : child_process::exit_status_of(status);
    return outcome;
}

Outcome run_piped(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    Setup setup;
    setup.args = args;
    setup.env = env;
    return run(setup);
}

Outcome run_on_terminal(const std::vector<std::string>& args, unsigned short columns) {
    Setup setup;
    setup.args = args;
    setup.stderr_on_terminal = true;
    setup.terminal_columns = columns;
    return run(setup);
}

} // namespace live_program
