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
    // The frames go after the held ones: up to the ring's end, the rest from
    // its start (start_ < capacity_ and held_ <= capacity_).
    const uint64_t end = start_ + held_;
    const auto at = static_cast<size_t>(end < capacity_ ? end : end - capacity_);
    const auto first = static_cast<size_t>(std::min<uint64_t>(frames, capacity_ - at));
    std::copy_n(interleaved, first * CHANNELS, ring_.data() + at * CHANNELS);
    std::copy_n(interleaved + first * CHANNELS, (frames - first) * CHANNELS, ring_.data());
    held_ += frames;
}

size_t PullBuffer::take(float* out, size_t frames) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(frames, held_));
    const auto first = static_cast<size_t>(std::min<uint64_t>(n, capacity_ - start_));
    std::copy_n(ring_.data() + start_ * CHANNELS, first * CHANNELS, out);
    std::copy_n(ring_.data(), (n - first) * CHANNELS, out + first * CHANNELS);
    start_ += n;
    if (start_ >= capacity_) start_ -= capacity_;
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
