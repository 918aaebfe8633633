#include "app/pass_stop.h"

#include "app/keyboard.h"
#include "app/player_settings.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace app {

namespace {

// The dry run's report: it says nothing (the run itself reports), it only
// notes a song that cannot be opened.
class DryReport final : public player::Report {
public:
    void open_failed(const std::string& dos_name, const std::string&, int) override {
        if (dos_name == player::SONG_DOS_NAME) song_failed = true;
    }
    void partly_read(const std::string&, const std::string&, uint64_t, uint64_t) override {}
    void roland_silent(const std::string&, player::SynthStage) override {}
    bool song_failed = false;
};

// Key "1" as soon as the song has failed to open: the dry run has nothing to learn.
class StopOnFailure final : public pc::KeySource {
public:
    explicit StopOnFailure(const DryReport& report) : report_(report) {}
    std::optional<uint16_t> peek(pc::Clock) override {
        if (report_.song_failed && !taken_) return KEY_STOP;
        return std::nullopt;
    }
    void take(pc::Clock now) override { taken_ = peek(now).has_value() || taken_; }
    pc::Clock next_scheduled(pc::Clock) override { return pc::NEVER; }
    bool exhausted(pc::Clock) override { return true; }

private:
    const DryReport& report_;
    bool taken_ = false;
};

} // namespace

PassPlan plan_passes(const player::PlayerSettings& settings, uint8_t song_number,
                     uint16_t board_key, uint32_t passes, std::optional<pc::Clock> seconds,
                     const std::vector<FxCue>& cues) {
    DryReport report;
    player::PlayerSettings dry = settings;
    dry.report = &report;
    player::PassPlanner planner(dry);
    StopOnFailure failure(report);
    FxSchedule effects(planner.player(), cues);
    planner.player().machine().add_foreground_task(effects);

    PassPlan plan;
    plan.passes_stop = planner.run(song_number, board_key, passes, seconds, &failure);
    plan.song_failed = report.song_failed;
    return plan;
}

RunEnd::RunEnd(const Options& options, const std::vector<FxCue>& cues)
    : passes_(options.length.passes), fade_(pc::clocks_from_ms(options.length.fade_ms)),
      tail_(pc::clocks_from_ms(options.length.tail_ms)) {
    if (options.length.seconds_ms) stop_ = pc::clocks_from_ms(*options.length.seconds_ms);
    if (!passes_ || (!options.offline && fade_ == 0)) return;
    // Choice: live without --board the dry run takes the Roland; the stop
    // counts from whichever start the listener makes.
    const PassPlan plan =
        plan_passes(player_settings(options), options.song_number,
                    static_cast<uint16_t>(options.board.value_or('r')), *passes_, stop_, cues);
    if (plan.passes_stop) {
        stop_ = plan.passes_stop;
    } else if (!stop_ && options.offline && plan.song_failed) {
        // Nothing to play: the run stops at once and reports the song.
        stop_ = 0;
        stop_keys_ = std::make_unique<ScriptedKeys>();
        stop_keys_->after_first_key_test(0, KEY_STOP);
    } else if (!stop_ && options.offline) {
        throw std::runtime_error("the song does not come to the end of " +
                                 std::to_string(*passes_) + (*passes_ == 1 ? " pass" : " passes") +
                                 " within " + std::to_string(PASSES_BOUND_MS / 3'600'000) +
                                 " hour of music; --seconds says when to stop it");
    }
}

void RunEnd::attach(player::Player& player, KeyMux& keys) {
    if (stop_keys_) keys.add(*stop_keys_);
    pass_end_ = std::make_unique<player::PassEnd>(passes_.value_or(0), stop_, fade_);
    pass_end_->attach(player, keys);
}

pc::Clock RunEnd::run_tail(player::Player& player, pc::Pacer* pacer) const {
    return player.run_tail(tail_, pacer);
}

} // namespace app
