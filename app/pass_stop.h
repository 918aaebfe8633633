// The end of a run as the options ask for it: by the song's passes
// (--passes), with the stop known in advance for a fade that ends on it
// (--fade), and the tail. The pass stop and the fade themselves are the
// core's (run/run_keys.h), shared with the web page.
//
// Everything here runs on the emulation thread.
#pragma once

#include "app/fx_schedule.h"
#include "app/keyboard.h"
#include "app/options.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"
#include "run/run_keys.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace app {

using player::FadePlan;
using player::PASSES_BOUND_MS;
using player::PassStop;

// What the dry run found.
struct PassPlan {
    // The stop's clocks after the music's start (the first key test), if it
    // came by the passes; nullopt: `seconds` came first, or the bound.
    std::optional<pc::Clock> passes_stop;
    // The driver could not open the song: nothing was learnt.
    bool song_failed = false;
};

// The core's dry run (player::PassPlanner) with the same keys as the run:
// `board_key` ('a' or 'r') at the board question, the stop at `passes`
// passes, or at `seconds` (or PASSES_BOUND_MS when none) after the music
// starts, and the same effect cues (which hold the song back while they
// play); key "1" at once when the song cannot be opened. `settings` are the
// run's; their sound and report are replaced.
PassPlan plan_passes(const player::PlayerSettings& settings, uint8_t song_number,
                     uint16_t board_key, uint32_t passes, std::optional<pc::Clock> seconds,
                     const std::vector<FxCue>& cues);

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
    std::unique_ptr<ScriptedKeys> stop_keys_;
    std::unique_ptr<player::PassEnd> pass_end_;
};

} // namespace app
