#include "app/status_line.h"

#include "app/keyboard.h"
#include "outputs/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace app {

namespace {

constexpr const char* CLEAR_TO_END = "\033[K";

// Wall time in ms from the coarse monotonic clock: a few nanoseconds a call
// (no system call), its steps (a few ms) far below REDRAW_MS.
uint64_t wall_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1'000'000;
}

uint64_t ms_of(pc::Clock clocks) {
    return pc::units_from_clocks(clocks, 1000);
}

const char* board_name(player::Board board) {
    return board == player::Board::roland ? "Roland LAPC-I" : "AdLib";
}

std::string speed_text(double speed) {
    char text[32];
    std::snprintf(text, sizeof text, speed >= 10 ? "%.0fx real time" : "%.1fx real time", speed);
    return text;
}

} // namespace

std::string clock_text(uint64_t ms) {
    const uint64_t s = ms / 1000;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600,
                      s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
    return text;
}

std::string live_text(const LiveFigures& f) {
    return std::string(board_name(f.board)) + "  " + clock_text(f.played_ms) + "  pass " +
           std::to_string(f.pass) + "  " + std::to_string(f.notes) +
           (f.notes == 1 ? " note" : " notes");
}

std::string progress_text(const ProgressFigures& f) {
    std::string text = std::string(board_name(f.board)) + "  " + clock_text(f.played_ms) + "  ";
    if (f.share) {
        const auto percent = static_cast<int>(std::clamp(*f.share, 0.0, 1.0) * 100.0);
        text += std::to_string(percent) + "%";
    } else {
        text += "pass " + std::to_string(f.pass);
    }
    if (f.speed > 0) text += "  " + speed_text(f.speed);
    if (f.left_ms) text += "  " + clock_text(*f.left_ms) + " left";
    return text;
}

std::string fit_text(const std::string& text, size_t columns) {
    std::string fitted = text;
    while (fitted.size() > columns) {
        const size_t last = fitted.rfind("  ");
        if (last == std::string::npos) return fitted.substr(0, columns);
        fitted.resize(last);
    }
    return fitted;
}

bool plain_terminal(const char* term) {
    return term == nullptr || *term == '\0' || std::string_view(term) == "dumb";
}

// The run's messages on their way to `err`: the line goes first.
class StatusLine::ErasingBuffer final : public std::streambuf {
public:
    ErasingBuffer(StatusLine& line, std::streambuf* target) : line_(line), target_(target) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const std::lock_guard<std::mutex> lock(line_.terminal_);
        line_.erase_locked();
        return target_->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::lock_guard<std::mutex> lock(line_.terminal_);
        line_.erase_locked();
        return target_->sputn(s, n);
    }
    int sync() override { return target_->pubsync(); }

private:
    StatusLine& line_;
    std::streambuf* target_;
};

// The console's messages: the line goes first.
class StatusLine::ErasingConsole final : public pc::ConsoleSink {
public:
    ErasingConsole(StatusLine& line, pc::ConsoleSink& inner) : line_(line), inner_(inner) {}
    void write(std::string_view text) override {
        line_.erase();
        inner_.write(text);
    }

private:
    StatusLine& line_;
    pc::ConsoleSink& inner_;
};

StatusLine::Settings StatusLine::settings_of(const Options& options) {
    return {options.offline, options.length.seconds_ms, options.length.passes};
}

int StatusLine::terminal_for(const Options& options, const std::ostream& err) {
    if (options.messages.quiet || err.rdbuf() != std::cerr.rdbuf()) return -1;
    return ::isatty(STDERR_FILENO) ? STDERR_FILENO : -1;
}

StatusLine::StatusLine(int fd, const Settings& settings, std::ostream& err)
    : fd_(fd), settings_(settings), buffer_(std::make_unique<ErasingBuffer>(*this, err.rdbuf())),
      messages_(buffer_.get()), plain_(plain_terminal(std::getenv("TERM"))) {
    messages_.setf(std::ios::unitbuf);
}

StatusLine::~StatusLine() {
    erase();
}

void StatusLine::show_stopping() {
    if (fd_ < 0 || player_ == nullptr) return;
    draw(std::string(board_name(player_->board())) + "  stopping");
}

pc::ConsoleSink& StatusLine::console(pc::ConsoleSink& inner) {
    console_ = std::make_unique<ErasingConsole>(*this, inner);
    return *console_;
}

void StatusLine::attach(player::Player& player) {
    if (fd_ < 0) return; // costs nothing when not shown
    player_ = &player;
    player.machine().add_idle_observer(*this);
    notes_.attach(player);
}

void StatusLine::on_idle(pc::Clock now) {
    // The music's start and stop are seen at the idle call they happen in
    // (a byte read), so the time played counts from the right clock even
    // offline, where a redraw's wait is many seconds of music; only the
    // drawing waits for the next redraw.
    if (!player_->music_playing()) {
        if (music_start_) erase();
        music_start_.reset();
        return;
    }
    const uint64_t wall = wall_ms();
    if (!music_start_) {
        // The first line comes a redraw later: a run that ends at once shows none.
        music_start_ = now;
        last_draw_clock_ = now;
        last_draw_ms_ = wall;
        last_check_ms_ = wall;
        speed_ = 0;
        return;
    }
    if (wall < last_check_ms_ + REDRAW_MS) return;
    last_check_ms_ = wall;
    draw(text_now(now, wall));
}

std::string StatusLine::text_now(pc::Clock now, uint64_t wall) {
    const player::Board board = player_->board();
    const uint64_t played_ms = ms_of(now - *music_start_);
    const uint32_t restarts = player_ ? player_->passes() : 0;
    if (!settings_.offline)
        return live_text({board, played_ms, restarts + 1, notes_.sounding(board)});

    // Speed: virtual time over wall time since the last look, smoothed.
    if (wall > last_draw_ms_) {
        const double instant = static_cast<double>(ms_of(now - last_draw_clock_)) /
                               static_cast<double>(wall - last_draw_ms_);
        speed_ = speed_ == 0 ? instant : 0.7 * speed_ + 0.3 * instant;
        last_draw_ms_ = wall;
        last_draw_clock_ = now;
    }
    // The run's length: --seconds, or --passes times the passes' mean length
    // once one has ended, whichever is shorter.
    std::optional<uint64_t> total_ms = settings_.seconds_ms;
    if (settings_.passes && restarts > 0 && player_) {
        const pc::Clock last_restart = player_->pass_counter().last_restart_clock();
        const uint64_t pass_ms =
            last_restart > *music_start_ ? ms_of(last_restart - *music_start_) / restarts : 0;
        if (pass_ms > 0) {
            const uint64_t by_passes = pass_ms * *settings_.passes;
            total_ms = total_ms ? std::min(*total_ms, by_passes) : by_passes;
        }
    }
    ProgressFigures f;
    f.board = board;
    f.played_ms = played_ms;
    f.pass = restarts + 1;
    f.speed = speed_;
    if (total_ms && *total_ms > 0) {
        f.share = std::min(1.0, static_cast<double>(played_ms) / static_cast<double>(*total_ms));
        if (speed_ > 0) {
            const uint64_t rest_ms = *total_ms > played_ms ? *total_ms - played_ms : 0;
            f.left_ms = static_cast<uint64_t>(static_cast<double>(rest_ms) / speed_);
        }
    }
    return progress_text(f);
}

void StatusLine::draw(const std::string& text) {
    winsize size{};
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) width_ = size.ws_col;
    // One column short of the width: a line that fills it would wrap on
    // some terminals, and "\r" would then go back to the wrong row.
    const std::string shown = width_ > 1 ? fit_text(text, width_ - 1) : text;
    const std::lock_guard<std::mutex> lock(terminal_);
    if (shown_ && text == drawn_) return;
    // A terminal gone: nothing to show on.
    if (plain_) {
        const size_t over = shown_ && drawn_size_ > shown.size() ? drawn_size_ - shown.size() : 0;
        outputs::write_all(fd_, "\r" + shown + std::string(over, ' ') +
                                    (over != 0 ? "\r" + shown : std::string()));
    } else {
        outputs::write_all(fd_, "\r" + shown + CLEAR_TO_END);
    }
    shown_ = true;
    drawn_ = text;
    drawn_size_ = shown.size();
    status_line_shown(fd_, drawn_size_, plain_);
}

void StatusLine::erase() {
    const std::lock_guard<std::mutex> lock(terminal_);
    erase_locked();
}

void StatusLine::erase_locked() {
    if (!shown_) return;
    status_line_shown(-1, 0, plain_);
    if (plain_)
        outputs::write_all(fd_, "\r" + std::string(drawn_size_, ' ') + "\r");
    else
        outputs::write_all(fd_, std::string("\r") + CLEAR_TO_END);
    shown_ = false;
    drawn_.clear();
    drawn_size_ = 0;
}

} // namespace app
