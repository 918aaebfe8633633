// Sound effects fired at chosen virtual times while the Roland plays the song,
// as a game's main loop would fire them between two key tests.
//
// Time base: milliseconds of virtual time after the music starts, the music's
// start being the first key test of the foreground (the console program's
// first test for a key comes right after DO_MUSIC returns). Everything here
// runs on the emulation thread, in the foreground.
#pragma once

#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace app {

// One effect: `after_start_ms` after the music starts, effect channel
// `channel` (1 or 2) starts on the pattern at byte `offset` of the effect
// data (below player::FX_DATA_SIZE).
struct FxCue {
    uint64_t after_start_ms = 0;
    uint8_t channel = 1;
    uint16_t offset = 0;
    friend bool operator==(const FxCue&, const FxCue&) = default;
};

// A cue that cannot be taken; the message says why, without the option's name.
struct FxCueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// "SECONDS:CHANNEL:OFFSET": seconds as for --seconds (such as 2 or 1.25, up
// to three decimals), channel 1 or 2, offset in decimal or with 0x in hex.
// Throws FxCueError.
FxCue parse_fx_cue(std::string_view text);

// What became of the cues (optional; for the host's messages and tests).
class FxScheduleObserver {
public:
    virtual ~FxScheduleObserver() = default;
    virtual void cue_started(const FxCue&, pc::Clock) {}
    // Effect mode could not be switched on: the music does not play on the
    // Roland LAPC-I (the AdLib is selected, or the music has stopped).
    virtual void cue_refused(const FxCue&, pc::Clock) {}
};

// A foreground task of the player's machine (add it with
// Machine::add_foreground_task). Arms on the first key test. At each cue's
// time it starts the cue's channel from the start of its pattern through the
// player (player::Player::fx_start), which switches effect mode on if it is
// not on, and off again once both effect channels have ended, so that the
// song goes on with its pending event on the next tick. Cues at the same
// time fire in the order given. Times count from the first key test only: a
// restart of the music does not arm it again.
class FxSchedule final : public pc::ForegroundTask {
public:
    // `player` must outlive the schedule. Throws FxCueError for a cue with a
    // channel other than 1 or 2 or an offset outside the effect data.
    FxSchedule(player::Player& player, std::vector<FxCue> cues,
               FxScheduleObserver* observer = nullptr);

    void on_key_test(pc::Clock now) override;
    pc::Clock next_due(pc::Clock now) override;
    void run_due(pc::Clock now) override;

    // The clock of the first key test, once it has come.
    std::optional<pc::Clock> music_start() const { return start_; }
    size_t cues_left() const { return cues_.size() - next_; }

private:
    pc::Clock due_clock(const FxCue& cue) const;

    player::Player& player_;
    std::vector<FxCue> cues_; // by time, stable
    size_t next_ = 0;         // the first cue not yet fired
    std::optional<pc::Clock> start_;
    FxScheduleObserver* observer_;
};

} // namespace app
