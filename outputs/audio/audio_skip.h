// Stretches of a stream left out on its way to the sink: the run-up to a
// start point (player::Player::run_up_to), whose sound the chain makes, so
// that every part of it stands at the start where the uninterrupted run
// stands, and which no listener hears.
//
// Time: frames at the sink's rate, counted from the first frame written,
// as for the master stage before it; the sink gets every other frame, in
// order, so its frame count falls behind by the frames left out.
//
// Threads: emulation thread only; nothing is allocated in write().
#pragma once

#include "outputs/audio/audio_sink.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace outputs {

class AudioSkip final : public AudioSink {
public:
    // `out` must outlive the stage.
    explicit AudioSkip(AudioSink& out) : out_(out) {}

    uint32_t rate_hz() const override { return out_.rate_hz(); }
    void write(const float* interleaved, size_t frames) override;
    void finish() override { out_.finish(); }

    // Leaves out frames `from` to `to` (not `to` itself). A stretch that
    // begins before the end of the last one asked for, or before the frames
    // written already, begins there instead; an empty one is nothing.
    void skip(uint64_t from, uint64_t to);
    // Frames written to the stage so far, and those of them left out.
    uint64_t frames_in() const { return frames_in_; }
    uint64_t frames_left_out() const { return left_out_; }

private:
    struct Stretch {
        uint64_t from;
        uint64_t to;
    };
    AudioSink& out_;
    std::vector<Stretch> stretches_; // in order, none overlapping
    size_t next_ = 0;                // the first stretch not wholly passed
    uint64_t frames_in_ = 0;
    uint64_t left_out_ = 0;
};

} // namespace outputs
