#include "outputs/audio/audio_skip.h"

#include <algorithm>

namespace outputs {

void AudioSkip::skip(uint64_t from, uint64_t to) {
    from = std::max(from, frames_in_);
    if (!stretches_.empty()) from = std::max(from, stretches_.back().to);
    if (to <= from) return;
    stretches_.push_back({from, to});
}

void AudioSkip::write(const float* interleaved, size_t frames) {
    while (frames > 0) {
        while (next_ < stretches_.size() && stretches_[next_].to <= frames_in_) ++next_;
        size_t n = frames;
        if (next_ < stretches_.size()) {
            const Stretch& s = stretches_[next_];
            if (frames_in_ >= s.from) {
                // Inside the stretch: left out up to its end.
                n = static_cast<size_t>(std::min<uint64_t>(frames, s.to - frames_in_));
                left_out_ += n;
            } else {
                n = static_cast<size_t>(std::min<uint64_t>(frames, s.from - frames_in_));
                out_.write(interleaved, n);
            }
        } else {
            out_.write(interleaved, n);
        }
        frames_in_ += n;
        interleaved += n * CHANNELS;
        frames -= n;
    }
}

} // namespace outputs
