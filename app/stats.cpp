#include "app/stats.h"

#include <cmath>
#include <cstdio>

namespace app {

namespace {

std::string decibels(double value, const char* unit) {
    if (std::isinf(value)) return std::string(value < 0 ? "-inf " : "inf ") + unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

std::string seconds(pc::Clock clocks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(clocks) / pc::PIT_HZ);
    return text;
}

} // namespace

std::string stats_line(const RunFigures& f) {
    std::string line = "kestravon: played " + seconds(f.played) + " (tail " + seconds(f.tail) +
                       "), " + std::to_string(f.passes) + (f.passes == 1 ? " pass, " : " passes, ");
    if (!f.measured) return line + "no sound measured";
    return line + "peak " + decibels(f.peak_dbfs, "dBFS") + ", loudness " +
           decibels(f.integrated_lufs, "LUFS");
}

RunStats::RunStats(player::Player& player, bool sound) {
    if (!sound) return;
    meter_ = std::make_unique<outputs::LoudnessMeter>(player.rate_hz());
    player.audio_out().add(*meter_);
}

void RunStats::report(std::ostream& err, pc::Clock played, pc::Clock tail, uint32_t passes) const {
    RunFigures f;
    f.played = played;
    f.tail = tail;
    f.passes = passes;
    f.measured = meter_ != nullptr;
    if (meter_) {
        f.peak_dbfs = meter_->peak_dbfs();
        f.integrated_lufs = meter_->integrated_lufs();
    }
    err << stats_line(f) << '\n';
}

} // namespace app
