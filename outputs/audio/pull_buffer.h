// Pulled audio's store: what the chain has made and the host has not taken
// yet (player::Player::render takes it), a ring of frames allocated once.
//
// Time: frames at rate_hz(), in the order written; take() hands them out in
// the same order.
//
// Threads: one thread at a time (the emulation thread, which is the host's
// pulling thread in a library); nothing locks. When full, a write grows the
// ring (it allocates) rather than drop a frame: a pull that runs the machine
// only as far as its frames need never fills it (see write()).
#pragma once

#include "outputs/audio/audio_sink.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace outputs {

class PullBuffer final : public AudioSink {
public:
    // Room for `capacity_frames` frames (at least 1) at `rate_hz`.
    PullBuffer(uint32_t rate_hz, uint64_t capacity_frames)
        : rate_hz_(rate_hz), capacity_(capacity_frames), ring_(capacity_frames * CHANNELS) {}

    uint32_t rate_hz() const override { return rate_hz_; }
    void write(const float* interleaved, size_t frames) override;
    // The chain has ended: ended() from now on; what is held can still be taken.
    void finish() override { ended_ = true; }

    // Frames written and not taken yet.
    uint64_t held() const { return held_; }
    uint64_t capacity() const { return capacity_; }
    bool ended() const { return ended_; }
    // Moves up to `frames` frames out, the oldest first; gives how many.
    size_t take(float* out, size_t frames);

private:
    void grow(uint64_t needed_frames);

    uint32_t rate_hz_;
    uint64_t capacity_;
    std::vector<float> ring_;
    uint64_t start_ = 0;
    uint64_t held_ = 0;
    bool ended_ = false;
};

} // namespace outputs
