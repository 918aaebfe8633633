// The status line: one line on the terminal, on standard error, redrawn in
// place while the music plays.
//
//   live      AdLib  1:23  pass 2  5 notes
//             the board, the music's time since it started, the pass
//             through the song and the notes sounding (run/note_count.h)
//   offline   AdLib  0:25  42%  350x real time  0:01 left
//             the share of the run done (of --seconds, or of --passes once
//             the first pass has shown its length), the speed as a multiple
//             of real time and the wall time left
//
// It is redrawn at most every REDRAW_MS of wall time, from the machine's
// idle calls on the emulation thread, and only when its text changes: one
// write of "\r", the text and clear-to-end ("\033[K"). It is erased the same
// way when the music stops, before anything else goes to the terminal (the
// console's messages, the run's one-line messages, which pass through
// messages()), and at the end. A terminal that takes no escape sequences
// (TERM unset, empty or "dumb") gets spaces over the old text instead. While
// the sound rings out after the stop the line says "stopping"; a second
// signal, which ends the program at once, erases it first (keyboard.h).
//
// A line wider than the terminal loses whole fields from its end (the
// fields are apart by two spaces), down to the first, which is cut.
//
// Nothing of it appears unless standard error is a terminal and is where the
// run's messages go, nor with --quiet.
//
// Threads: the emulation thread, except messages(), which any thread may
// write to (a MIDI port's sender reports from its own): the terminal's
// writes (a line, its erasure, a message) are serialised by a mutex, taken
// at most ten times a second by the line itself.
#pragma once

#include "app/options.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"
#include "run/note_count.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace app {

// The figures of a live run's line.
struct LiveFigures {
    player::Board board = player::Board::adlib;
    uint64_t played_ms = 0; // virtual time since the music started
    uint32_t pass = 1;      // 1 during the first pass through the song
    int notes = 0;
};

// The figures of an offline run's line.
struct ProgressFigures {
    player::Board board = player::Board::adlib;
    uint64_t played_ms = 0;
    std::optional<double> share;     // 0..1; none while the run's length is unknown
    uint32_t pass = 1;               // shown while the share is unknown
    double speed = 0;                // virtual seconds per wall second; 0: not known yet
    std::optional<uint64_t> left_ms; // wall time left
};

// "0:05", "12:34", "1:02:03": whole seconds of `ms`.
std::string clock_text(uint64_t ms);
// The line's text, without the control characters.
std::string live_text(const LiveFigures& figures);
std::string progress_text(const ProgressFigures& figures);
// `text` in at most `columns` columns: whole fields dropped from its end,
// the first cut when it alone is wider.
std::string fit_text(const std::string& text, size_t columns);
// Whether the terminal named by `term` (the TERM variable; null: unset)
// takes no escape sequences.
bool plain_terminal(const char* term);

class StatusLine final : public pc::IdleObserver {
public:
    static constexpr uint64_t REDRAW_MS = 100;

    // What the line needs from the options: live or offline, and the run's
    // length for the share done.
    struct Settings {
        bool offline = false;
        std::optional<uint64_t> seconds_ms;
        std::optional<uint32_t> passes;
    };
    static Settings settings_of(const Options& options);

    // The descriptor the line goes to for a run that reports to `err` with
    // these options: standard error when `err` is std::cerr, standard error
    // is a terminal and the options are not quiet; else -1 (no line).
    static int terminal_for(const Options& options, const std::ostream& err);

    // A line on `fd` (-1: none; every call then does nothing visible), for a
    // run whose messages go to `err`.
    StatusLine(int fd, const Settings& settings, std::ostream& err);
    // The line as the options and `err` ask (terminal_for).
    StatusLine(const Options& options, std::ostream& err)
        : StatusLine(terminal_for(options, err), settings_of(options), err) {}
    // Erases the line.
    ~StatusLine() override;
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Where the run's messages go: `err`, the line erased before each.
    std::ostream& messages() { return messages_; }
    // The console `inner`, the line erased before each of its messages.
    // Valid while this object lives; one console at a time.
    pc::ConsoleSink& console(pc::ConsoleSink& inner);

    // Hooks the line to the player's machine (idle calls) and boards (the
    // note counts); once, before the machine runs.
    void attach(player::Player& player);
    void on_idle(pc::Clock now) override;
    // Takes the line off the terminal now, if it is shown.
    void erase();
    // The music has stopped and the sound rings out: the line says so.
    void show_stopping();

private:
    class ErasingBuffer;
    class ErasingConsole;

    void draw(const std::string& text);
    void erase_locked();
    std::string text_now(pc::Clock now, uint64_t wall_ms);

    int fd_;
    Settings settings_;
    std::unique_ptr<ErasingBuffer> buffer_;
    std::ostream messages_;
    std::unique_ptr<ErasingConsole> console_;
    player::Player* player_ = nullptr;
    player::BoardNotes notes_;
    std::mutex terminal_; // guards shown_, drawn_ and the writes to the terminal
    bool shown_ = false;
    std::string drawn_;     // the text while shown_
    size_t drawn_size_ = 0; // the columns it takes on the terminal
    size_t width_ = 0;      // the terminal's columns; 0: unknown
    bool plain_ = false;    // no escape sequences (plain_terminal)
    // Music in progress: since which clock, and speed figures.
    std::optional<pc::Clock> music_start_;
    uint64_t last_check_ms_ = 0;
    uint64_t last_draw_ms_ = 0;
    pc::Clock last_draw_clock_ = 0;
    double speed_ = 0;
};

} // namespace app
