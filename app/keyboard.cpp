#include "app/keyboard.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace app {

// ---- scripted --------------------------------------------------------------------

void ScriptedKeys::at(pc::Clock clock, uint16_t key) {
    const auto pos = std::upper_bound(timed_.begin(), timed_.end(), clock,
                                      [](pc::Clock c, const Entry& e) { return c < e.clock; });
    timed_.insert(pos, Entry{clock, key});
}

void ScriptedKeys::after_first_key_test(pc::Clock delay, uint16_t key) {
    relative_.push_back(Entry{delay, key});
}

void ScriptedKeys::arm(pc::Clock now) {
    if (armed_) return;
    armed_ = true;
    for (const Entry& e : relative_) at(now + e.clock, e.key);
    relative_.clear();
}

void ScriptedKeys::on_key_test(pc::Clock now) {
    arm(now);
}

std::optional<uint16_t> ScriptedKeys::peek(pc::Clock now) {
    if (!timed_.empty() && timed_.front().clock <= now) return timed_.front().key;
    return std::nullopt;
}

void ScriptedKeys::take(pc::Clock now) {
    if (!timed_.empty() && timed_.front().clock <= now) timed_.erase(timed_.begin());
}

pc::Clock ScriptedKeys::next_scheduled(pc::Clock) {
    return timed_.empty() ? pc::NEVER : timed_.front().clock;
}

bool ScriptedKeys::exhausted(pc::Clock) {
    return timed_.empty() && relative_.empty();
}

bool ScriptedKeys::exhausted_in_key_wait(pc::Clock) {
    return timed_.empty();
}

// ---- terminal and standard input ------------------------------------------------------

namespace {

// The one piece of process-wide state a signal handler needs: the terminal's
// settings to put back, and which signal came.
struct TerminalState {
    termios saved{};
    volatile sig_atomic_t raw = 0;
    volatile sig_atomic_t fd = 0;
    volatile sig_atomic_t signal = 0;
    struct sigaction old_int {
    }, old_term{}, old_hup{};
};
TerminalState g_terminal;

void on_signal(int signo) {
    if (g_terminal.raw) tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.saved);
    g_terminal.raw = 0;
    if (g_terminal.signal != 0) {
        // A second signal: leave at once, as the default action would (what
        // the outputs hold so far is lost).
        _exit(128 + signo);
    }
    g_terminal.signal = signo;
}

constexpr uint16_t KEY_STOP = '1';

} // namespace

StopSignals::StopSignals() {
    g_terminal.signal = 0;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_terminal.old_int);
    sigaction(SIGTERM, &sa, &g_terminal.old_term);
    sigaction(SIGHUP, &sa, &g_terminal.old_hup);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &g_terminal.old_int, nullptr);
    sigaction(SIGTERM, &g_terminal.old_term, nullptr);
    sigaction(SIGHUP, &g_terminal.old_hup, nullptr);
}

int StopSignals::received() {
    return g_terminal.signal;
}

std::optional<uint16_t> StopSignals::peek(pc::Clock) {
    if (g_terminal.signal == 0) return std::nullopt;
    if (stop_delivered_) throw pc::MachineHalt{128 + g_terminal.signal};
    return KEY_STOP;
}

void StopSignals::take(pc::Clock) {
    if (g_terminal.signal != 0) stop_delivered_ = true;
}

bool StopSignals::exhausted(pc::Clock) {
    // A signal can always still come; once one has, the stop key is all.
    return g_terminal.signal == 0 || stop_delivered_;
}

TerminalKeys::TerminalKeys(int fd) : fd_(fd) {
    if (isatty(fd_) && tcgetattr(fd_, &g_terminal.saved) == 0) {
        termios raw = g_terminal.saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        g_terminal.fd = fd_;
        if (tcsetattr(fd_, TCSANOW, &raw) == 0) {
            g_terminal.raw = 1;
            terminal_ = true;
        }
    }
}

TerminalKeys::~TerminalKeys() {
    if (g_terminal.raw) tcsetattr(fd_, TCSANOW, &g_terminal.saved);
    g_terminal.raw = 0;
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

std::optional<uint16_t> KeyMux::peek(pc::Clock now) {
    for (pc::KeySource* s : sources_) {
        if (auto key = s->peek(now)) return key;
    }
    return std::nullopt;
}

void KeyMux::take(pc::Clock now) {
    for (pc::KeySource* s : sources_) {
        if (s->peek(now)) {
            s->take(now);
            return;
        }
    }
}

void KeyMux::on_key_test(pc::Clock now) {
    for (pc::KeySource* s : sources_) s->on_key_test(now);
}

pc::Clock KeyMux::next_scheduled(pc::Clock now) {
    pc::Clock next = pc::NEVER;
    for (pc::KeySource* s : sources_) next = std::min(next, s->next_scheduled(now));
    return next;
}

int KeyMux::wake_fd() const {
    for (const pc::KeySource* s : sources_) {
        if (const int fd = s->wake_fd(); fd >= 0) return fd;
    }
    return -1;
}

bool KeyMux::exhausted(pc::Clock now) {
    return std::all_of(sources_.begin(), sources_.end(),
                       [now](pc::KeySource* s) { return s->exhausted(now); });
}

bool KeyMux::exhausted_in_key_wait(pc::Clock now) {
    return std::all_of(sources_.begin(), sources_.end(),
                       [now](pc::KeySource* s) { return s->exhausted_in_key_wait(now); });
}

} // namespace app
