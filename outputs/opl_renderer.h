// Turns the OPL2's register writes into audio, sample-accurately.
//
// Time: the renderer's position is a count of native frames (49716 Hz) since
// virtual clock 0. A write stamped at clock c is applied after exactly
// pc::units_from_clocks(c, 49716) native frames have been generated, so a
// key-on sounds from that frame on, wherever the audio buffers happen to
// split. Positions are computed from the absolute clock each time, so
// rounding never accumulates.
//
// Path: OplCore (native int16 mono) -> libsoxr (to the sink's rate, float)
// -> the mono sample duplicated to left and right -> AudioSink.
// The resampler holds back its filter's look-ahead (from about 1 ms up to
// about 35 ms at 8000 Hz) until more input comes; finish() delivers the rest
// so that the sink has received exactly
// pc::units_from_clocks(end, sink.rate_hz()) frames in all, aligned so
// that output frame k is virtual time k / rate_hz.
//
// Threads: all calls on the emulation thread; the sink's write does not wait.
#pragma once

#include "outputs/audio_sink.h"
#include "outputs/opl_core.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/opl2.h"

#include <array>
#include <cstdint>
#include <memory>

namespace outputs {

class OplRenderer : public pc::OplWriteSink, public pc::IdleObserver {
public:
    // Renders `core` (taken in whatever state it is) into `sink`, which must
    // outlive the renderer. Throws std::invalid_argument when the sink's rate
    // is outside MIN_OUTPUT_RATE_HZ..MAX_OUTPUT_RATE_HZ, std::runtime_error
    // when the resampler cannot be set up.
    OplRenderer(std::unique_ptr<OplCore> core, AudioSink& sink);
    ~OplRenderer() override;
    OplRenderer(const OplRenderer&) = delete;
    OplRenderer& operator=(const OplRenderer&) = delete;

    // Renders up to `now`, then applies the write. A stamp earlier than what
    // has been rendered already applies at the current position.
    void on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) override;
    // Renders up to `now` (no write). Hooked to the machine's idle calls so a
    // live output keeps flowing while the driver writes nothing.
    void render_until(pc::Clock now);
    void on_idle(pc::Clock now) override { render_until(now); }
    // Renders up to `end`, drains the resampler, pads or trims the stream to
    // its exact length and calls sink.finish(). Only writes before it count;
    // later calls do nothing.
    void finish(pc::Clock end);

    // Native frames generated so far.
    uint64_t native_frames() const { return native_frames_; }
    // Frames handed to the sink so far.
    uint64_t output_frames() const { return output_frames_; }

private:
    static constexpr size_t NATIVE_CHUNK_FRAMES = 256;
    static constexpr size_t OUTPUT_CHUNK_FRAMES = 1024;

    void generate_to(uint64_t native_frame);
    void resample(const int16_t* native, size_t frames);
    void drain();
    void emit(const float* mono, size_t frames);

    std::unique_ptr<OplCore> core_;
    AudioSink& sink_;
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;
    uint64_t native_frames_ = 0;
    uint64_t output_frames_ = 0;
    uint64_t output_limit_ = UINT64_MAX; // set by finish()
    bool finished_ = false;
    std::array<int16_t, NATIVE_CHUNK_FRAMES> native_{};
    std::array<float, OUTPUT_CHUNK_FRAMES> mono_{};
    std::array<float, OUTPUT_CHUNK_FRAMES * AudioSink::CHANNELS> stereo_{};
};

} // namespace outputs
