#include "app/fx_schedule.h"

#include "app/options.h"
#include "outputs/name_text.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace app {

namespace {

std::string quoted(std::string_view text) {
    return outputs::quoted_name(text);
}

FxCueError channel_error(const std::string& shown) {
    return FxCueError("the effect channel must be 1 or " + std::to_string(player::FX_CHANNELS) +
                      ", not " + shown);
}

FxCueError offset_error(const std::string& shown) {
    return FxCueError("the offset must lie in the effect data, below " +
                      std::to_string(player::FX_DATA_SIZE) + ", not " + shown);
}

uint16_t parse_offset(std::string_view text) {
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || ptr != end || ec == std::errc::invalid_argument) {
        throw FxCueError("the offset must be a decimal number or a hexadecimal one with 0x, not " +
                         quoted(text));
    }
    if (ec == std::errc::result_out_of_range || value >= player::FX_DATA_SIZE)
        throw offset_error(quoted(text));
    return static_cast<uint16_t>(value);
}

void check(const FxCue& cue) {
    if (cue.channel < 1 || cue.channel > player::FX_CHANNELS)
        throw channel_error(std::to_string(cue.channel));
    if (cue.offset >= player::FX_DATA_SIZE) throw offset_error(std::to_string(cue.offset));
}

} // namespace

FxCue parse_fx_cue(std::string_view text) {
    const size_t first = text.find(':');
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) {
        throw FxCueError("expected SECONDS:CHANNEL:OFFSET (such as 2.5:1:0x20), not " +
                         quoted(text));
    }
    const std::string_view seconds = text.substr(0, first);
    const std::string_view channel = text.substr(first + 1, second - first - 1);
    const std::string_view offset = text.substr(second + 1);

    FxCue cue;
    const std::optional<uint64_t> ms = parse_seconds_ms(std::string(seconds));
    if (!ms) {
        throw FxCueError("the time must be seconds such as 2 or 1.25 (at most three decimals), "
                         "not " +
                         quoted(seconds));
    }
    cue.after_start_ms = *ms;
    if (channel.size() != 1 || channel[0] < '1' || channel[0] > '0' + player::FX_CHANNELS)
        throw channel_error(quoted(channel));
    cue.channel = static_cast<uint8_t>(channel[0] - '0');
    cue.offset = parse_offset(offset);
    return cue;
}

FxSchedule::FxSchedule(player::Player& player, std::vector<FxCue> cues,
                       FxScheduleObserver* observer)
    : player_(player), cues_(std::move(cues)), observer_(observer) {
    for (const FxCue& cue : cues_) check(cue);
    std::stable_sort(cues_.begin(), cues_.end(), [](const FxCue& a, const FxCue& b) {
        return a.after_start_ms < b.after_start_ms;
    });
}

void FxSchedule::on_key_test(pc::Clock now) {
    if (!start_) start_ = now;
}

pc::Clock FxSchedule::due_clock(const FxCue& cue) const {
    return *start_ + pc::clocks_from_ms(cue.after_start_ms);
}

pc::Clock FxSchedule::next_due(pc::Clock) {
    if (!start_) return pc::NEVER;
    return next_ < cues_.size() ? due_clock(cues_[next_]) : pc::NEVER;
}

void FxSchedule::run_due(pc::Clock now) {
    if (!start_) return;
    for (; next_ < cues_.size() && due_clock(cues_[next_]) <= now; ++next_) {
        const FxCue& cue = cues_[next_];
        // Checked at construction: only not_playing and not_roland can refuse it.
        if (player_.fx_start(cue.channel, cue.offset, 0) != player::Status::ok) {
            if (observer_) observer_->cue_refused(cue, now);
            continue;
        }
        if (observer_) observer_->cue_started(cue, now);
    }
}

} // namespace app
