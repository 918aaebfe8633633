// The last stage of the mix: the sum of the boards times the master gain and
// a fade, on to the sink (the tee of the program's outputs). While a tail
// runs it also tells how long the sound has been quiet.
//
// Time: frames at the sink's rate, counted from the first frame written;
// frame k is virtual time k / rate_hz, as for every input of the mixer.
//
// Threads: emulation thread only; the sink's write does not wait. Nothing is
// allocated after construction.
#pragma once

#include "outputs/audio/audio_sink.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace outputs {

class MasterStage final : public AudioSink {
public:
    // `out` must outlive the stage. `gain` is linear, finite, 0 or more.
    MasterStage(AudioSink& out, double gain)
        : out_(out), gain_(static_cast<float>(gain)), unity_(gain == 1.0) {}

    uint32_t rate_hz() const override { return out_.rate_hz(); }
    void write(const float* interleaved, size_t frames) override;
    void finish() override { out_.finish(); }

    // Fades the frames from `start_frame` to `end_frame` to silence (see
    // fade_gain); every frame from `end_frame` on is silence. Frames passed
    // already stay as they were. A later call replaces the fade.
    void set_fade(uint64_t start_frame, uint64_t end_frame);
    // A fade unless one already ends by `end_frame`.
    void fade_by(uint64_t start_frame, uint64_t end_frame);
    // The fade's gain at `frame`: 1 before the fade, then falling along
    // (frames left / fade's frames)^4 to 0 at `end_frame`, and 0 from there.
    float fade_gain(uint64_t frame) const;
    // Frames passed on so far.
    uint64_t frames() const { return frames_; }
    // From now on, notes the last frame with a sample (after the gain and the
    // fade) at or above `quiet_level` (linear). Frames already passed count
    // as loud. A second call changes nothing.
    void watch_level(float quiet_level);
    // Frames since `from` (or since the last loud one, if later) that were
    // all quiet; 0 until the stage has passed `from`. Counts only frames
    // passed since watch_level().
    uint64_t quiet_frames_since(uint64_t from) const;

private:
    static constexpr size_t CHUNK_FRAMES = 1024;

    void note_level(const float* samples, size_t frames);

    AudioSink& out_;
    float gain_;
    bool unity_;
    uint64_t fade_start_ = UINT64_MAX;
    uint64_t fade_end_ = UINT64_MAX;
    uint64_t frames_ = 0; // frames passed on so far
    bool watching_level_ = false;
    float quiet_level_ = 0.0F;
    uint64_t loud_until_ = 0; // the frame after the last one at or above quiet_level_
    std::array<float, CHUNK_FRAMES * CHANNELS> chunk_{};
};

} // namespace outputs
