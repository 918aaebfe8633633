// Turns the OPL2's register writes into audio, sample-accurately.
//
// Time: the renderer's position is a count of native frames (49716 Hz) since
// virtual clock 0. A write stamped at clock c is applied after exactly
// pc::units_from_clocks(c, 49716) native frames have passed, so a key-on
// sounds from that frame on, wherever the audio buffers happen to split.
// Positions are computed from the absolute clock each time, so rounding
// never accumulates.
//
// Lazy start: a chip never written costs nothing. Until the first write the
// renderer runs neither the core nor the resampler and hands the sink exact
// zeros. The core starts at the native frame of the first write, taken as
// its power-on: the chip's own timers (vibrato, tremolo, envelope clock)
// count from the first write, not from clock 0. The resampler starts
// shortly before it, at a point where native and output frames meet on the
// same instant, fed silence up to the write; output frames more than
// RESAMPLER_PRE_ROLL_S before the write stay exact zeros, the frames after
// that are the resampler's. All of it depends on the write stream only, so
// the samples are the same however rendering is split (offline or live).
//
// Path: OplCore (native int16 mono) -> the card's output stage (OplOutput)
// (with the core's level gain on the card's) -> the resampler (outputs/audio/resampler.h: to the
// sink's rate, float) -> the mono sample duplicated to left and right -> AudioSink. At the chip's
// own rate (OPL_NATIVE_RATE_HZ) there is no resampler: output frame k is
// native frame k, the output stage's sample as it is (raw: the core's
// sample / 32768), exact zeros before the first write, nothing held back.
// The resampler holds back its filter's look-ahead (from about 1 ms up to
// about 35 ms at 8000 Hz) until more input comes; finish() delivers the rest
// so that the sink has received exactly
// pc::units_from_clocks(end, sink.rate_hz()) frames in all, aligned so
// that output frame k is virtual time k / rate_hz.
//
// Threads: all calls on the emulation thread; the sink's write does not wait.
#pragma once

#include "outputs/audio/audio_sink.h"
#include "outputs/audio/resampler.h"
#include "outputs/opl/opl_core.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/opl2.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace outputs {

// What stands between the chip's DAC and the listener.
//   card  the AdLib's analogue output: AC-coupled, a first-order high-pass
//         with the time constant OPL_CARD_TIME_CONSTANT_S, so a constant
//         level (a chip whose phase and envelope stand still, as after the
//         driver clears it mid-note) decays to silence. The default.
//   raw   the bare chip: its samples as they are, offset and all.
enum class OplOutput { card, raw };

// The names the command line takes, in OplOutput's order, the default first.
inline constexpr std::array<std::string_view, 2> OPL_OUTPUT_NAMES = {"card", "raw"};
// The OplOutput for a name in OPL_OUTPUT_NAMES; throws std::invalid_argument
// for any other.
OplOutput opl_output_from_name(std::string_view name);

// Hardware: Choice: the coupling is taken as a 10 uF capacitor into a
// 10 kOhm load, the usual coupling electrolytic into a typical line or
// amplifier input: RC = 0.1 s, a corner of 1 / (2 pi RC) = 1.59 Hz. That is
// within 0.03 dB of flat from 20 Hz up (0.0001 dB at 440 Hz), far below the
// chip's lowest notes, and a standing offset falls by e every 100 ms, to
// below -80 dB of itself within a second.
inline constexpr double OPL_CARD_TIME_CONSTANT_S = 0.1;
inline constexpr double OPL_CARD_CORNER_HZ =
    1.0 / (2.0 * 3.14159265358979323846 * OPL_CARD_TIME_CONSTANT_S);

class OplRenderer : public pc::OplWriteSink, public pc::IdleObserver {
public:
    // Choice: the resampler's output before this lead on the first write is
    // replaced by exact zeros. Its filter reaches about 11 ms ahead of an
    // onset at 8000 Hz and about 2 ms at 44100 Hz and above (to -120 dBFS);
    // what lies further ahead is the round-off of its block transforms.
    static constexpr double RESAMPLER_PRE_ROLL_S = 0.012;

    // Renders `core` (taken in whatever state it is, which counts as its
    // power-on: it runs from the first write on) into `sink`, which must
    // outlive the renderer, through `output`, resampled by a resampler that
    // `resamplers` makes from OPL_NATIVE_RATE_HZ to the sink's rate (none at
    // that rate itself, where `resamplers` may be empty). Throws
    // std::invalid_argument when the sink's rate is outside
    // MIN_OUTPUT_RATE_HZ..MAX_OUTPUT_RATE_HZ or `resamplers` is empty where
    // one is needed, std::runtime_error when the resampler cannot be set up.
    // `card_gain` (linear, finite, above 0) scales the card's output stage
    // only, to match the core's level to the others (opl_core_level_gain);
    // the raw output keeps the core's samples as they are.
    OplRenderer(std::unique_ptr<OplCore> core, const ResamplerFactory& resamplers, AudioSink& sink,
                OplOutput output = OplOutput::card, double card_gain = 1.0);
    ~OplRenderer() override;
    OplRenderer(const OplRenderer&) = delete;
    OplRenderer& operator=(const OplRenderer&) = delete;

    // Renders up to `now`, then applies the write (the first one starts the
    // core). A stamp earlier than what has been rendered already applies at
    // the current position.
    void on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) override;
    // Renders up to `now` (no write). Hooked to the machine's idle calls so a
    // live output keeps flowing while the driver writes nothing.
    void render_until(pc::Clock now);
    void on_idle(pc::Clock now) override { render_until(now); }
    // Renders up to `end`, drains the resampler, pads or trims the stream to
    // its exact length and calls sink.finish(). Only writes before it count;
    // later calls do nothing.
    void finish(pc::Clock end);

    // Native frames of virtual time rendered so far, sounding or not.
    uint64_t native_frames() const { return native_frames_; }
    // Native frames the chip core has generated: 0 until the first write.
    uint64_t core_frames() const { return core_frames_; }
    // Whether the first write has come and the core and resampler run.
    bool core_started() const { return core_started_; }
    // Frames handed to the sink so far.
    uint64_t output_frames() const { return output_frames_; }
    OplOutput output() const { return output_; }

private:
    static constexpr size_t NATIVE_CHUNK_FRAMES = 256;
    static constexpr size_t OUTPUT_CHUNK_FRAMES = 1024;

    void start_core();
    uint64_t silence_end(uint64_t native_frame) const;
    void generate_to(uint64_t native_frame);
    void output_stage(const int16_t* native, float* out, size_t frames);
    void resample(const float* native, size_t frames);
    void drain();
    void take_resampled(size_t frames);
    void emit_silence_to(uint64_t output_frame);
    void emit(const float* mono, size_t frames);

    std::unique_ptr<OplCore> core_;
    AudioSink& sink_;
    OplOutput output_;
    double card_gain_;
    std::unique_ptr<Resampler> resampler_;
    // The card's high-pass, y[n] = pole * y[n-1] + x[n] - x[n-1], in int16
    // units; silence before the first write, so it starts at rest.
    double pole_ = 0;
    double stage_in_ = 0;
    double stage_out_ = 0;
    uint64_t pre_roll_frames_ = 0;
    uint64_t native_frames_ = 0;
    uint64_t core_frames_ = 0;
    bool core_started_ = false;
    uint64_t resampled_frames_ = 0; // output frame of the resampler's next one
    uint64_t output_frames_ = 0;
    uint64_t output_limit_ = UINT64_MAX; // set by finish()
    bool finished_ = false;
    std::array<int16_t, NATIVE_CHUNK_FRAMES> native_{};
    std::array<float, NATIVE_CHUNK_FRAMES> staged_{};
    std::array<float, OUTPUT_CHUNK_FRAMES> mono_{};
    std::array<float, OUTPUT_CHUNK_FRAMES * AudioSink::CHANNELS> stereo_{};
};

} // namespace outputs
