// The end of a run by the song's passes (--passes), and the stop known in
// advance, for a fade that ends on it (--fade).
//
// A pass ends when the driver restarts the song (player::PassCounter); the
// driver itself is not changed. The stop is key "1", pressed at the first key
// test after the Nth restart, so whatever the driver sent in the interrupt of
// the restart stays, and the stop comes on the same tick.
//
// Everything here runs on the emulation thread.
#pragma once

#include "app/fx_schedule.h"
#include "app/keyboard.h"
#include "app/options.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace app {

// Key "1" once the music has been restarted `passes` times since it last
// started. A new start (the board chosen again) counts afresh.
class PassStop final : public pc::KeySource {
public:
    // `player` must outlive the source.
    PassStop(const player::Player& player, uint32_t passes) : player_(player), passes_(passes) {}

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock) override { return pc::NEVER; }
    // It can give its key as long as it has not: a song that never restarts
    // keeps an offline run going (the dry run below finds that first).
    bool exhausted(pc::Clock) override { return taken_; }
    // A wait for a key makes no key test and the console program waits only
    // while the music is stopped, when no pass can end.
    bool exhausted_in_key_wait(pc::Clock) override { return true; }

    // The clock at which the key was taken, once it has been.
    std::optional<pc::Clock> stop_clock() const { return stop_clock_; }

private:
    const player::Player& player_;
    uint32_t passes_;
    bool taken_ = false;
    std::optional<pc::Clock> stop_clock_;
};

// Choice: offline, a run with --passes and no --seconds whose song does not
// come to the end of its passes within an hour of virtual time after the
// music starts ends with an error instead of running for ever.
inline constexpr uint64_t PASSES_BOUND_MS = 3'600'000;

// What the dry run found.
struct PassPlan {
    // The stop's clocks after the music's start (the first key test), if it
    // came by the passes; nullopt: `seconds` came first, or the bound.
    std::optional<pc::Clock> passes_stop;
    // The driver could not open the song: nothing was learnt.
    bool song_failed = false;
};

// Runs the console program on a player without sound (only one player may
// live at a time, so before the run's own), offline, with the same keys as
// the run: `board_key` ('a' or 'r') at the board question, the stop at
// `passes` passes, or at `seconds` (or PASSES_BOUND_MS when none) after the
// music starts, and the same effect cues (which hold the song back while they
// play). The driver runs the same ticks and bytes as in the run itself, at
// many thousand times real time. `settings` are the run's; their sound and
// report are replaced.
PassPlan plan_passes(const player::PlayerSettings& settings, uint8_t song_number,
                     uint16_t board_key, uint32_t passes, std::optional<pc::Clock> seconds,
                     const std::vector<FxCue>& cues);

// Sets the player's fade when the music starts (the first key test): over
// `fade` clocks ending `stop` clocks after it. Only the first start fades.
class FadePlan final : public pc::ForegroundTask {
public:
    FadePlan(player::Player& player, pc::Clock stop, pc::Clock fade)
        : player_(player), stop_(stop), fade_(fade) {}
    void on_key_test(pc::Clock now) override;
    pc::Clock next_due(pc::Clock) override { return pc::NEVER; }
    void run_due(pc::Clock) override {}

private:
    player::Player& player_;
    pc::Clock stop_;
    pc::Clock fade_;
    bool armed_ = false;
};

// The end of one run as the options ask for it: the stop by the passes, the
// fade before the stop, the tail after it.
class RunEnd {
public:
    // Plans the stop before the run's player exists: with --passes, offline
    // or with --fade, by a dry run (plan_passes) of the song and effect data
    // the options name. Throws std::runtime_error when an offline run with
    // --passes and no --seconds would not end: the song does not come to the
    // end of its passes within PASSES_BOUND_MS.
    RunEnd(const Options& options, const std::vector<FxCue>& cues);

    // Wires the run's player (before the program runs): the pass stop into
    // `keys`, the fade on the first key test. `player` and `keys` must
    // outlive the RunEnd's use of them.
    void attach(player::Player& player, KeyMux& keys);
    // After the program has ended: the tail (player::Player::run_tail, up to
    // --tail), at the pace of `pacer` (null: offline). Returns its clocks.
    pc::Clock run_tail(player::Player& player, pc::Pacer* pacer) const;

private:
    std::optional<uint32_t> passes_;
    pc::Clock fade_ = 0;
    pc::Clock tail_ = 0;
    std::optional<pc::Clock> stop_;
    std::unique_ptr<PassStop> pass_stop_;
    std::unique_ptr<ScriptedKeys> stop_keys_;
    std::unique_ptr<FadePlan> fade_plan_;
};

} // namespace app
