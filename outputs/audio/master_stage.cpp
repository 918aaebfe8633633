#include "outputs/audio/master_stage.h"

#include <algorithm>
#include <cmath>

namespace outputs {

void MasterStage::write(const float* interleaved, size_t frames) {
    while (frames > 0) {
        const size_t n = std::min(frames, CHUNK_FRAMES);
        // Choice: at unity and outside a fade the mix passes unchanged
        // (not even multiplied), so a run at the default gain writes
        // exactly the mixer's samples.
        const bool pass = unity_ && frames_ + n <= fade_start_;
        const float* out = interleaved;
        if (!pass) {
            for (size_t f = 0; f < n; ++f) {
                const float g = gain_ * fade_gain(frames_ + f);
                chunk_[f * CHANNELS] = interleaved[f * CHANNELS] * g;
                chunk_[f * CHANNELS + 1] = interleaved[f * CHANNELS + 1] * g;
            }
            out = chunk_.data();
        }
        if (watching_level_) note_level(out, n);
        frames_ += n;
        out_.write(out, n);
        interleaved += n * CHANNELS;
        frames -= n;
    }
}

void MasterStage::set_fade(uint64_t start_frame, uint64_t end_frame) {
    fade_start_ = start_frame;
    fade_end_ = std::max(start_frame, end_frame);
}

void MasterStage::fade_by(uint64_t start_frame, uint64_t end_frame) {
    if (fade_end_ > end_frame) set_fade(start_frame, end_frame);
}

void MasterStage::watch_level(float quiet_level) {
    if (watching_level_) return;
    watching_level_ = true;
    quiet_level_ = quiet_level;
    loud_until_ = frames_;
}

uint64_t MasterStage::quiet_frames_since(uint64_t from) const {
    const uint64_t first_quiet = std::max(from, loud_until_);
    return frames_ > first_quiet ? frames_ - first_quiet : 0;
}

// Choice: the fade's level is (1 - t)^4 over the fade's span (t from 0 to
// 1): the level falls slowly at first and ever faster in decibels (-5 dB a
// quarter of the way, -12 dB half way, -24 dB at three quarters) and reaches
// silence smoothly, with no step at the end.
float MasterStage::fade_gain(uint64_t frame) const {
    if (frame < fade_start_) return 1.0F;
    if (frame >= fade_end_) return 0.0F;
    const double left =
        static_cast<double>(fade_end_ - frame) / static_cast<double>(fade_end_ - fade_start_);
    const double squared = left * left;
    return static_cast<float>(squared * squared);
}

void MasterStage::note_level(const float* samples, size_t frames) {
    for (size_t f = 0; f < frames; ++f) {
        if (std::fabs(samples[f * CHANNELS]) >= quiet_level_ ||
            std::fabs(samples[f * CHANNELS + 1]) >= quiet_level_)
            loud_until_ = frames_ + f + 1;
    }
}

} // namespace outputs
