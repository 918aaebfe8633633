#include "outputs/audio/pull_buffer.h"

#include <algorithm>
#include <utility>

namespace outputs {

void PullBuffer::write(const float* interleaved, size_t frames) {
    // A pull stops the machine as soon as its frames are here, so within it
    // the buffer never holds more than a piece and one step's audio. The
    // driver's commands between two pulls take virtual time too (every port
    // access costs a clock): many of them before the next pull can bring
    // more, and only then does the ring grow.
    if (frames > capacity_ - held_) grow(held_ + frames);
    for (size_t i = 0; i < frames; ++i) {
        const uint64_t slot = (start_ + held_ + i) % capacity_;
        ring_[slot * CHANNELS] = interleaved[i * CHANNELS];
        ring_[slot * CHANNELS + 1] = interleaved[i * CHANNELS + 1];
    }
    held_ += frames;
}

size_t PullBuffer::take(float* out, size_t frames) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(frames, held_));
    for (size_t i = 0; i < n; ++i) {
        const uint64_t slot = (start_ + i) % capacity_;
        out[i * CHANNELS] = ring_[slot * CHANNELS];
        out[i * CHANNELS + 1] = ring_[slot * CHANNELS + 1];
    }
    start_ = (start_ + n) % capacity_;
    held_ -= n;
    return n;
}

void PullBuffer::grow(uint64_t needed_frames) {
    const uint64_t capacity = std::max(2 * capacity_, needed_frames);
    std::vector<float> ring(capacity * CHANNELS);
    const uint64_t held = held_;
    take(ring.data(), static_cast<size_t>(held));
    ring_ = std::move(ring);
    capacity_ = capacity;
    start_ = 0;
    held_ = held;
}

} // namespace outputs
