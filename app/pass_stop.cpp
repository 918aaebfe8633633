/*
 * Turns the options into a run request measured in clocks, then plans the run's end from that
 * request and the player settings. A small hook puts the effect cues into the planner's dry
 * player, and the two planning errors caught here leave reworded in terms of command-line options.
 */
#include "app/pass_stop.h"

#include "app/player_settings.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

namespace app {

namespace {

// The effect cues in the dry run, as in the run.
class DryEffects final : public player::DryRunTasks {
public:
    explicit DryEffects(const std::vector<FxCue>& cues) : cues_(cues) {}
    void add_to(player::Player& dry) override {
        // Held as a member because the machine goes on using the task after this returns. A second
        // call would replace the earlier schedule.
        effects_.emplace(dry, cues_);
        dry.machine().add_foreground_task(*effects_);
    }

private:
    const std::vector<FxCue>& cues_;
    std::optional<FxSchedule> effects_;
};

} // namespace

player::RunRequest run_request(const Options& options) {
    player::RunRequest request;
    request.song_number = options.song_number;
    if (options.board) request.board_key = static_cast<uint16_t>(*options.board);
    request.start = pc::clocks_from_ms(options.length.start_ms);
    // Stays unset without --seconds, which keeps "no time limit" distinct from a limit of zero.
    if (options.length.seconds_ms) request.seconds = pc::clocks_from_ms(*options.length.seconds_ms);
    request.passes = options.length.passes;
    request.fade = pc::clocks_from_ms(options.length.fade_ms);
    request.tail = pc::clocks_from_ms(options.length.tail_ms);
    request.offline = options.offline;
    return request;
}

std::unique_ptr<player::RunEnd> make_run_end(const Options& options,
                                             const std::vector<FxCue>& cues) {
    DryEffects effects(cues);
    try {
        return std::make_unique<player::RunEnd>(player_settings(options), run_request(options),
                                                &effects);
    } catch (const player::PassesUnbounded& e) {
        throw std::runtime_error(std::string(e.what()) + "; --seconds says when to stop it");
    } catch (const player::StartPastTheEnd& e) {
        // Milliseconds are shown as seconds without trailing zeros: 1500 gives "1.5" and 2000
        // gives "2".
        char start[32];
        std::snprintf(start, sizeof start, "%g",
                      static_cast<double>(options.length.start_ms) / 1000.0);
        throw UsageError(std::string("--start ") + start + ": " + e.what());
    }
}

} // namespace app
