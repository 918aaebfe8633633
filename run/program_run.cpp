#include "run/program_run.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace player {

namespace {

// The dry run's report: it says nothing (the run itself reports), it only
// notes a song that cannot be opened.
class DryReport final : public Report {
public:
    void open_failed(const std::string& dos_name, const std::string&, int) override {
        if (dos_name == SONG_DOS_NAME) song_failed = true;
    }
    void partly_read(const std::string&, const std::string&, uint64_t, uint64_t) override {}
    void roland_silent(const std::string&, SynthStage) override {}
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

std::string passes_text(uint32_t passes) {
    constexpr uint64_t MS_PER_HOUR = 3'600'000;
    return "the song does not come to the end of " + std::to_string(passes) +
           (passes == 1 ? " pass" : " passes") + " within " +
           std::to_string(PASSES_BOUND_MS / MS_PER_HOUR) + " hour of music";
}

} // namespace

PassPlan plan_passes(const PlayerSettings& settings, uint8_t song_number, uint16_t board_key,
                     uint32_t passes, std::optional<pc::Clock> seconds, DryRunTasks* tasks) {
    DryReport report;
    PlayerSettings dry = settings;
    dry.report = &report;
    PassPlanner planner(dry);
    StopOnFailure failure(report);
    if (tasks != nullptr) tasks->add_to(planner.player());

    PassPlan plan;
    plan.passes_stop = planner.run(song_number, board_key, passes, seconds, &failure);
    plan.song_failed = report.song_failed;
    return plan;
}

PassesUnbounded::PassesUnbounded(uint32_t passes) : std::runtime_error(passes_text(passes)) {}

namespace {
std::string past_the_end_text(uint32_t passes, pc::Clock end) {
    char at[32];
    std::snprintf(at, sizeof at, "%.3f",
                  static_cast<double>(end) / static_cast<double>(pc::PIT_HZ));
    return "the start is past the end: the song's " + std::to_string(passes) +
           (passes == 1 ? " pass ends" : " passes end") + " at " + at + " s";
}
} // namespace

StartPastTheEnd::StartPastTheEnd(uint32_t passes, pc::Clock end)
    : std::invalid_argument(past_the_end_text(passes, end)) {}

RunEnd::RunEnd(const PlayerSettings& settings, const RunRequest& request, DryRunTasks* tasks)
    : passes_(request.passes), fade_(request.fade), tail_(request.tail) {
    // The seconds count from the start point.
    if (request.seconds) stop_ = request.start + *request.seconds;
    if (!passes_ || (!request.offline && fade_ == 0 && request.start == 0)) return;
    const PassPlan plan = plan_passes(settings, request.song_number,
                                      request.board_key.value_or('r'), *passes_, stop_, tasks);
    if (plan.passes_stop && *plan.passes_stop <= request.start)
        throw StartPastTheEnd(*passes_, *plan.passes_stop);
    if (plan.passes_stop) {
        stop_ = plan.passes_stop;
    } else if (!stop_ && request.offline && plan.song_failed) {
        // Nothing to play: the run stops at once and reports the song.
        stop_ = 0;
        stop_keys_ = std::make_unique<ScriptedKeys>();
        stop_keys_->after_first_key_test(0, KEY_STOP);
    } else if (!stop_ && request.offline) {
        throw PassesUnbounded(*passes_);
    }
}

void RunEnd::attach(Player& player, KeyMux& keys) {
    if (stop_keys_) keys.add(*stop_keys_);
    pass_end_ = std::make_unique<PassEnd>(passes_.value_or(0), stop_, fade_);
    pass_end_->attach(player, keys);
}

pc::Clock RunEnd::run_tail(Player& player, pc::Pacer* pacer) const {
    return player.run_tail(tail_, pacer);
}

ProgramRun::ProgramRun(Player& player, const RunRequest& request, RunEnd& end, HostKeys host)
    : player_(player), request_(request), end_(end), start_point_(player, request.start) {
    if (request.board_key) script_.at(0, *request.board_key);
    if (request.seconds) script_.after_first_key_test(request.start + *request.seconds, KEY_STOP);
    if (request.start != 0) player.machine().add_foreground_task(start_point_);
    // Choice: the board's key answers the question even when a stop has
    // come, so a run stopped as it starts still plays and stops whole (its
    // outputs hold the driver's start and stop); a stop comes before keys
    // typed ahead.
    keys_.add(script_);
    if (host.stops != nullptr) keys_.add(*host.stops);
    end_.attach(player, keys_);
    if (host.typed != nullptr) keys_.add(*host.typed);
    player.machine().set_halt_when_keys_exhausted(request.offline);
}

Played ProgramRun::play(pc::ConsoleSink* console, pc::Pacer* pacer, RunOutputs& outputs,
                        const std::function<void()>& before_tail) {
    // Each output is closed with everything the run gave it, up to where the
    // run ended; a run that ends by an error leaves no output behind.
    Played played;
    try {
        pc::Pacer* pace = request_.offline || pacer == nullptr ? &offline_ : pacer;
        played.end = player_.run_program(request_.song_number, &keys_, console, pace);
        played.stopped = player_.now();
        if (before_tail) before_tail();
        played.tail = end_.run_tail(player_, request_.offline ? nullptr : pace);
    } catch (...) {
        discard_outputs(player_, outputs);
        throw;
    }
    return played;
}

} // namespace player
