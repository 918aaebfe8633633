// One run of the driver's console program, as every host makes it (the
// program, live or offline, and the web page's offline run for its
// downloads): the board's key and the stop after a length scripted, the
// stop at the end of the song's passes with the stop found in advance by a
// dry run (for the fade that ends on it), the program, the tail after the
// stop, and the outputs discarded when the run ends by an error. The host
// brings the player, its outputs (run/run_outputs.h), its pace (a live one;
// offline the run goes as fast as the host can), its console and any keys
// of its own; it finishes the outputs (finish_outputs) when it has said how
// the run ended.
//
// Everything here runs on the emulation thread.
#pragma once

#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"
#include "run/run_keys.h"
#include "run/run_outputs.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace player {

// What a run is asked to do.
struct RunRequest {
    uint8_t song_number = 1;
    // The answer at the board question ('a' or 'r'), at clock 0; none: asked.
    std::optional<uint16_t> board_key;
    // The start point, after the music's start (the first key test): the
    // music is heard from there (StartPoint, Player::run_up_to). 0: none.
    pc::Clock start = 0;
    // The stop, after the start point (the music's start when there is none).
    std::optional<pc::Clock> seconds;
    // The stop at the end of this many passes (at least 1).
    std::optional<uint32_t> passes;
    pc::Clock fade = 0; // before a stop known in advance
    pc::Clock tail = 0; // the longest tail after the stop
    // Offline: the board question is answered once, no key but the run's
    // can come, and the run goes as fast as the host can.
    bool offline = true;
};

// The host's part of a dry run: what it adds to the dry run's player so that
// it runs as the run will (the effect cues, which hold the song back while
// they play).
class DryRunTasks {
public:
    virtual ~DryRunTasks() = default;
    // Before the dry run; `dry` lives until the dry run has ended.
    virtual void add_to(Player& dry) = 0;
};

// What a dry run found.
struct PassPlan {
    // The stop's clocks after the music's start (the first key test), if it
    // came by the passes; nullopt: `seconds` came first, or the bound.
    std::optional<pc::Clock> passes_stop;
    // The driver could not open the song: nothing was learnt.
    bool song_failed = false;
};

// The dry run (PassPlanner) with the same keys as the run: `board_key` at
// the board question, the stop at `passes` passes, or at `seconds` (or
// PASSES_BOUND_MS when none) after the music starts, and the host's `tasks`
// (may be null); key "1" at once when the song cannot be opened. `settings`
// are the run's; their sound and report are replaced.
PassPlan plan_passes(const PlayerSettings& settings, uint8_t song_number, uint16_t board_key,
                     uint32_t passes, std::optional<pc::Clock> seconds,
                     DryRunTasks* tasks = nullptr);

// A start point at or after the end of the passes (RunEnd): the music would
// not be heard at all. The message says where the passes end.
class StartPastTheEnd : public std::invalid_argument {
public:
    StartPastTheEnd(uint32_t passes, pc::Clock end);
};

// An offline run by passes with no set length whose song does not come to
// the end of them within PASSES_BOUND_MS of music.
class PassesUnbounded : public std::runtime_error {
public:
    explicit PassesUnbounded(uint32_t passes);
};

// The end of one run: the stop by the passes, the fade before the stop, the
// tail after it.
class RunEnd {
public:
    // Plans the stop before the run's player exists: by passes, offline or
    // with a fade, by a dry run (plan_passes) of `settings`' song and effect
    // data. Choice: live without a board key the dry run takes the Roland;
    // the stop counts from whichever start the listener makes. Throws
    // PassesUnbounded when an offline run by passes and no seconds would not
    // end. With a start point and passes the stop is always planned, and a
    // start at or after it throws StartPastTheEnd.
    RunEnd(const PlayerSettings& settings, const RunRequest& request, DryRunTasks* tasks = nullptr);
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

    // The stop's clocks after the music's start, when known in advance.
    std::optional<pc::Clock> stop() const { return stop_; }
    // Wires the run's player (before the program runs): the pass stop into
    // `keys`, the fade on the first key test. `player` and `keys` must
    // outlive the RunEnd's use of them.
    void attach(Player& player, KeyMux& keys);
    // After the program has ended: the tail (Player::run_tail, up to the
    // request's), at the pace of `pacer` (null: offline). Returns its clocks.
    pc::Clock run_tail(Player& player, pc::Pacer* pacer) const;

private:
    std::optional<uint32_t> passes_;
    pc::Clock fade_ = 0;
    pc::Clock tail_ = 0;
    std::optional<pc::Clock> stop_;
    std::unique_ptr<ScriptedKeys> stop_keys_;
    std::unique_ptr<PassEnd> pass_end_;
};

// What a run came to.
struct Played {
    ProgramEnd end;
    pc::Clock stopped = 0; // the clock at which the program ended
    pc::Clock tail = 0;    // the sound after the stop
};

// The keys host may add: `stops` right after the script's (a stop asked
// from outside the keyboard), `typed` after the run end's (a user's keys).
struct HostKeys {
    pc::KeySource* stops = nullptr;
    pc::KeySource* typed = nullptr;
};

// One run of the console program on `player`: its keys are the script's
// (the board's key at clock 0, the stop `seconds` after the start point),
// the host's stops, the run end's and the host's typed keys, in that
// order; with a start point, the run-up to it at the music's start
// (StartPoint). Made before the host adds foreground tasks of its own.
class ProgramRun {
public:
    // `player` and `end` must outlive the run.
    ProgramRun(Player& player, const RunRequest& request, RunEnd& end, HostKeys host = {});
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Runs the program, then the tail: live at the pace of `pacer`, offline
    // as fast as the host can. `console` (may be null) gets the console's
    // screen; `before_tail` (may be empty) is called once the program has
    // ended, before the tail rings out. A run that ends by an error (an
    // exception) discards `outputs` first.
    Played play(pc::ConsoleSink* console, pc::Pacer* pacer, RunOutputs& outputs,
                const std::function<void()>& before_tail = {});

private:
    Player& player_;
    RunRequest request_;
    RunEnd& end_;
    ScriptedKeys script_;
    KeyMux keys_;
    OfflinePacer offline_;
    StartPoint start_point_;
};

// The halt a run ended with, as one line: the program waits for a key and
// none can come.
inline constexpr const char* KEY_WAIT_HALT_TEXT = "the program waits for a key and none can come";

} // namespace player
