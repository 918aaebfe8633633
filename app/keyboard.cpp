#include "app/keyboard.h"

#include "app/stdout_console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace app {

// ---- scripted --------------------------------------------------------------------

// ---- terminal and standard input ------------------------------------------------------

namespace {

// The one piece of process-wide state the signal handlers need: which signal
// came, and the terminal to put back and to make raw again. Written on the
// emulation thread, read by a handler on whichever thread takes the signal:
// the settings are written before `terminal_fd` publishes them.
struct SignalState {
    std::atomic<bool> installed{false};
    std::atomic<int> stop_signal{0};
    std::atomic<int> terminal_fd{-1};    // the terminal of TerminalKeys, or -1
    std::atomic<bool> raw{false};        // whether it is in raw mode now
    std::atomic<bool> stopping{false};   // a Ctrl-Z's stop is under way (see on_terminal_stop)
    std::atomic<int> status_line_fd{-1}; // the status line's terminal while it is shown
    std::atomic<int> status_line_columns{0};
    std::atomic<bool> status_line_plain{false};
    std::atomic<int64_t> stopped_ns{0}; // time spent stopped by Ctrl-Z, in all
    termios saved{};                    // its settings before the program
    termios raw_mode{};                 // its settings while keys are read
};
SignalState g_signals;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free,
              "signal handlers may only touch lock-free atomics");

int64_t monotonic_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Signal handlers: async-signal-safe calls only, errno left as it was.

void restore_terminal() {
    const int fd = g_signals.terminal_fd.load();
    if (fd >= 0 && g_signals.raw.exchange(false)) ::tcsetattr(fd, TCSANOW, &g_signals.saved);
}

// Whether the program may set the terminal's modes: it is in the terminal's
// foreground, or the terminal has no job control for it (not its controlling
// terminal). A background job that set them would be stopped for it
// (SIGTTOU), and would take the terminal from the shell.
bool in_foreground(int fd) {
    const pid_t group = ::tcgetpgrp(fd);
    return group == -1 || group == ::getpgrp();
}

// Raw mode again, after a stop and continue.
void enter_raw_mode() {
    const int fd = g_signals.terminal_fd.load();
    if (fd < 0 || g_signals.raw.load() || !in_foreground(fd)) return;
    if (::tcsetattr(fd, TCSANOW, &g_signals.raw_mode) == 0) g_signals.raw.store(true);
}

// A write whose failure changes nothing: the program ends next.
void write_last(int fd, const char* text, size_t size) {
    [[maybe_unused]] const ssize_t written = ::write(fd, text, size);
}

// The status line off the terminal, as StatusLine erases it.
void erase_status_line() {
    const int fd = g_signals.status_line_fd.exchange(-1);
    if (fd < 0) return;
    if (!g_signals.status_line_plain.load()) {
        write_last(fd, "\r\033[K", 4);
        return;
    }
    static constexpr char SPACES[] = "                                ";
    write_last(fd, "\r", 1);
    for (int left = g_signals.status_line_columns.load(); left > 0;) {
        const int n = std::min(left, static_cast<int>(sizeof SPACES - 1));
        if (::write(fd, SPACES, static_cast<size_t>(n)) != n) break;
        left -= n;
    }
    write_last(fd, "\r", 1);
}

void on_stop_signal(int signo) {
    const int saved_errno = errno;
    restore_terminal();
    int none = 0;
    if (!g_signals.stop_signal.compare_exchange_strong(none, signo)) {
        erase_status_line();
        // A second signal: leave at once, as the default action would (what
        // the outputs hold so far is lost).
        ::_exit(128 + signo);
    }
    errno = saved_errno;
}

void set_action(int signo, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Interrupted reads and writes of files go on; the pacer's waits are in
    // slices, so a stop is seen within one.
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
}

void on_quit(int signo) {
    restore_terminal();
    // The default action once this handler returns (the signal is blocked
    // while it runs): the process ends with a core.
    set_action(signo, SIG_DFL);
    ::raise(signo);
}

void on_terminal_stop(int signo) {
    const int saved_errno = errno;
    restore_terminal();
    // Stop as the default action would, so the shell sees a stopped job; the
    // process goes on from here when continued. Until this handler is back
    // in place, raw mode waits: a Ctrl-Z typed as soon as the keys are
    // single again must find it, or the default action would stop the
    // program with the terminal left raw.
    g_signals.stopping.store(true);
    set_action(signo, SIG_DFL);
    ::raise(signo);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigset_t before;
    // The process stops as the signal is unblocked, and goes on here when
    // continued: the time between is the time it stood (stopped_time()).
    const int64_t stopped_at = monotonic_ns();
    ::pthread_sigmask(SIG_UNBLOCK, &only, &before);
    g_signals.stopped_ns.fetch_add(monotonic_ns() - stopped_at);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    set_action(signo, on_terminal_stop);
    g_signals.stopping.store(false);
    enter_raw_mode();
    errno = saved_errno;
}

void on_continue(int) {
    const int saved_errno = errno;
    if (!g_signals.stopping.load()) enter_raw_mode(); // else the stop's handler does
    errno = saved_errno;
}

// Sets the handler, unless the signal came ignored.
void handle_unless_ignored(int signo, void (*handler)(int)) {
    struct sigaction old {};
    if (::sigaction(signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    set_action(signo, handler);
}

} // namespace

void install_signal_handlers() {
    if (g_signals.installed.exchange(true)) return;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) handle_unless_ignored(signo, on_stop_signal);
    handle_unless_ignored(SIGQUIT, on_quit);
    handle_unless_ignored(SIGTSTP, on_terminal_stop);
    set_action(SIGCONT, on_continue);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

std::chrono::nanoseconds stopped_time() {
    return std::chrono::nanoseconds(g_signals.stopped_ns.load());
}

void status_line_shown(int fd, size_t columns, bool plain) {
    g_signals.status_line_columns.store(static_cast<int>(std::min<size_t>(columns, 4096)));
    g_signals.status_line_plain.store(plain);
    g_signals.status_line_fd.store(fd);
}

StopSignals::StopSignals(const StdoutConsole* console) : console_(console) {
    install_signal_handlers();
}

int StopSignals::received() {
    return g_signals.stop_signal.load();
}

int StopSignals::status() const {
    if (const int signo = received(); signo != 0) return 128 + signo;
    if (console_ && console_->error() != 0) return 1;
    return 0;
}

std::optional<uint16_t> StopSignals::peek(pc::Clock) {
    const int stop = status();
    if (stop == 0) return std::nullopt;
    if (stop_delivered_) throw pc::MachineHalt{stop};
    return KEY_STOP;
}

void StopSignals::take(pc::Clock) {
    if (status() != 0) stop_delivered_ = true;
}

bool StopSignals::exhausted(pc::Clock) {
    // A stop can always still come; once one has, the stop key is all.
    return status() == 0 || stop_delivered_;
}

TerminalKeys::TerminalKeys(int fd) : fd_(fd) {
    termios saved{};
    if (!isatty(fd_) || tcgetattr(fd_, &saved) != 0) return;
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    g_signals.saved = saved;
    g_signals.raw_mode = raw;
    g_signals.terminal_fd.store(fd_);
    terminal_ = true;
    g_signals.raw.store(true); // before the change: a signal in between puts it back
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) {
        g_signals.raw.store(false);
        g_signals.terminal_fd.store(-1);
        terminal_ = false;
    }
}

TerminalKeys::~TerminalKeys() {
    if (!terminal_) return;
    // Put back also what a handler may have changed between a change and its
    // flag; but not from the background, where the shell owns the settings.
    g_signals.terminal_fd.store(-1);
    g_signals.raw.store(false);
    if (in_foreground(fd_)) tcsetattr(fd_, TCSANOW, &g_signals.saved);
}

int TerminalKeys::wake_fd() const {
    return eof_ ? -1 : fd_;
}

void TerminalKeys::pump() {
    while (!eof_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        uint8_t buf[64];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            eof_ = true;
            return;
        }
        decode(buf, static_cast<size_t>(n));
    }
}

void TerminalKeys::decode(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        if (!terminal_) {
            keys_.push_back(b);
            continue;
        }
        // A terminal sends function and cursor keys as escape sequences
        // (ESC [ ... final byte, ESC O x). Each becomes one key with no
        // character code, as the BIOS reports such keys.
        if (!pending_escape_.empty()) {
            pending_escape_.push_back(b);
            const bool csi = pending_escape_.size() >= 2 && pending_escape_[1] == '[';
            const bool ss3 = pending_escape_.size() >= 2 && pending_escape_[1] == 'O';
            if (pending_escape_.size() == 2 && !csi && !ss3) {
                keys_.push_back(0x1B); // a lone ESC, then this byte as a key of its own
                pending_escape_.clear();
                keys_.push_back(b);
            } else if ((csi && pending_escape_.size() > 2 && b >= 0x40 && b <= 0x7E) ||
                       (ss3 && pending_escape_.size() == 3)) {
                keys_.push_back(0x0000);
                pending_escape_.clear();
            }
            continue;
        }
        if (b == 0x1B && i + 1 < n) {
            pending_escape_.push_back(b);
            continue;
        }
        keys_.push_back(b);
    }
}

std::optional<uint16_t> TerminalKeys::peek(pc::Clock) {
    pump();
    if (keys_.empty()) return std::nullopt;
    return keys_.front();
}

void TerminalKeys::take(pc::Clock now) {
    if (peek(now)) keys_.pop_front();
}

bool TerminalKeys::exhausted(pc::Clock) {
    pump();
    return eof_ && keys_.empty();
}

// ---- both ------------------------------------------------------------------------------

} // namespace app
