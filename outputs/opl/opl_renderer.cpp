#include "outputs/opl/opl_renderer.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace outputs {
namespace {

constexpr float INT16_SCALE = 1.0F / 32768.0F;
// Below this (int16 units, about -330 dBFS) the high-pass's decaying output
// is taken as 0, so a long silence never runs on denormal numbers.
constexpr double STAGE_FLUSH = 1e-9;

} // namespace

OplOutput opl_output_from_name(std::string_view name) {
    if (name == OPL_OUTPUT_NAMES[0]) return OplOutput::card;
    if (name == OPL_OUTPUT_NAMES[1]) return OplOutput::raw;
    throw std::invalid_argument("unknown OPL output \"" + std::string(name) +
                                "\" (known: " + std::string(OPL_OUTPUT_NAMES[0]) + ", " +
                                std::string(OPL_OUTPUT_NAMES[1]) + ")");
}

double opl_core_level_gain(std::string_view name) {
    for (const OplCoreAlias& alias : OPL_CORE_ALIASES)
        if (alias.alias == name) name = alias.core;
    for (const OplCoreLevel& level : OPL_CORE_LEVELS)
        if (level.core == name) return std::pow(10.0, level.gain_db / 20.0);
    return 1.0;
}

OplRenderer::OplRenderer(std::unique_ptr<OplCore> core, const ResamplerFactory& resamplers,
                         AudioSink& sink, OplOutput output, double card_gain)
    : core_(std::move(core)), sink_(sink), output_(output), card_gain_(card_gain) {
    if (!core_) throw std::invalid_argument("OPL renderer needs a chip core");
    if (!std::isfinite(card_gain_) || card_gain_ <= 0)
        throw std::invalid_argument("OPL card gain " + std::to_string(card_gain_) +
                                    " is not a finite level above 0");
    const uint32_t rate_hz = sink_.rate_hz();
    if (!valid_output_rate(rate_hz))
        throw std::invalid_argument("output rate " + std::to_string(rate_hz) + " Hz is outside " +
                                    std::to_string(MIN_OUTPUT_RATE_HZ) + ".." +
                                    std::to_string(MAX_OUTPUT_RATE_HZ) + " Hz");
    // The RC high-pass sampled exactly: its step response is e^(-t / RC) at
    // every native frame.
    pole_ = std::exp(-1.0 / (OPL_CARD_TIME_CONSTANT_S * OPL_NATIVE_RATE_HZ));
    // Choice: at the chip's own rate its frames pass straight to the sink,
    // untouched: no resampler and no pre-roll.
    if (rate_hz == OPL_NATIVE_RATE_HZ) return;
    if (!resamplers)
        throw std::invalid_argument("no resampler from the chip's " +
                                    std::to_string(OPL_NATIVE_RATE_HZ) + " Hz to " +
                                    std::to_string(rate_hz) + " Hz");
    resampler_ = resamplers(OPL_NATIVE_RATE_HZ, rate_hz);
    if (!resampler_) throw std::runtime_error("cannot set up the resampler");
    pre_roll_frames_ = static_cast<uint64_t>(std::ceil(RESAMPLER_PRE_ROLL_S * rate_hz));
}

OplRenderer::~OplRenderer() = default;

void OplRenderer::on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) {
    if (finished_) return;
    render_until(now);
    if (!core_started_) start_core();
    core_->write(reg, value);
}

void OplRenderer::render_until(pc::Clock now) {
    if (finished_) return;
    generate_to(pc::units_from_clocks(now, OPL_NATIVE_RATE_HZ));
}

void OplRenderer::finish(pc::Clock end) {
    if (finished_) return;
    render_until(end);
    finished_ = true;
    output_limit_ = pc::units_from_clocks(end, sink_.rate_hz());
    if (core_started_ && resampler_) drain();
    // Choice: the stream is exactly as long as the run, whatever the
    // resampler's rounding left over.
    emit_silence_to(output_limit_);
    sink_.finish();
}

// The output frames that stay exact zeros when the first write comes at
// `native_frame`: those more than the pre-roll before it.
uint64_t OplRenderer::silence_end(uint64_t native_frame) const {
    const uint64_t rate = sink_.rate_hz();
    const uint64_t at = native_frame / OPL_NATIVE_RATE_HZ * rate +
                        native_frame % OPL_NATIVE_RATE_HZ * rate / OPL_NATIVE_RATE_HZ;
    return at > pre_roll_frames_ ? at - pre_roll_frames_ : 0;
}

void OplRenderer::start_core() {
    core_started_ = true;
    // Unresampled, the silence has reached the write's frame already.
    if (!resampler_) return;
    // The resampler's output frame 0 is the instant of its first input
    // frame, so it starts where a native frame and an output frame fall on
    // the same instant: every 1 / gcd(49716, rate) s. The latest such point
    // at or before the end of the silence, fed zeros up to the write.
    const uint64_t rate = sink_.rate_hz();
    const uint64_t common = std::gcd<uint64_t>(OPL_NATIVE_RATE_HZ, rate);
    const uint64_t periods = silence_end(native_frames_) / (rate / common);
    resampled_frames_ = periods * (rate / common);
    uint64_t fed = periods * (OPL_NATIVE_RATE_HZ / common);
    staged_.fill(0.0F);
    while (fed < native_frames_) {
        const auto n =
            static_cast<size_t>(std::min<uint64_t>(native_frames_ - fed, staged_.size()));
        resample(staged_.data(), n);
        fed += n;
    }
}

void OplRenderer::generate_to(uint64_t native_frame) {
    if (!core_started_) {
        native_frames_ = std::max(native_frames_, native_frame);
        emit_silence_to(silence_end(native_frames_));
        return;
    }
    while (native_frames_ < native_frame) {
        const auto n =
            static_cast<size_t>(std::min<uint64_t>(native_frame - native_frames_, native_.size()));
        core_->generate(native_.data(), n);
        core_frames_ += n;
        native_frames_ += n;
        output_stage(native_.data(), staged_.data(), n);
        if (resampler_)
            resample(staged_.data(), n);
        else
            emit(staged_.data(), n);
    }
}

void OplRenderer::output_stage(const int16_t* native, float* out, size_t frames) {
    if (output_ == OplOutput::raw) {
        for (size_t i = 0; i < frames; ++i) out[i] = native[i] * INT16_SCALE;
        return;
    }
    double in_1 = stage_in_;
    double y = stage_out_;
    for (size_t i = 0; i < frames; ++i) {
        const double x = native[i];
        y = pole_ * y + (x - in_1);
        in_1 = x;
        if (std::abs(y) < STAGE_FLUSH) y = 0;
        // At a gain of 1 the product is y exactly: nuked's samples stay as they were.
        out[i] = static_cast<float>(y * card_gain_) * INT16_SCALE;
    }
    stage_in_ = in_1;
    stage_out_ = y;
}

void OplRenderer::resample(const float* native, size_t frames) {
    size_t out_frames = 0;
    do {
        size_t used = 0;
        resampler_->process(native, frames, used, mono_.data(), mono_.size(), out_frames);
        native += used;
        frames -= used;
        take_resampled(out_frames);
    } while (frames > 0 || out_frames == mono_.size());
}

void OplRenderer::drain() {
    size_t out_frames = 0;
    do {
        // No input: the resampler delivers what its filter still holds.
        size_t used = 0;
        resampler_->process(nullptr, 0, used, mono_.data(), mono_.size(), out_frames);
        take_resampled(out_frames);
    } while (out_frames > 0);
}

// Passes on the resampler's frames in mono_, less those that fall in the
// silence already sent.
void OplRenderer::take_resampled(size_t frames) {
    const size_t skip =
        resampled_frames_ < output_frames_
            ? static_cast<size_t>(std::min<uint64_t>(frames, output_frames_ - resampled_frames_))
            : 0;
    resampled_frames_ += frames;
    emit(mono_.data() + skip, frames - skip);
}

void OplRenderer::emit_silence_to(uint64_t output_frame) {
    output_frame = std::min(output_frame, output_limit_);
    if (output_frames_ >= output_frame) return;
    stereo_.fill(0.0F);
    while (output_frames_ < output_frame) {
        const auto n = static_cast<size_t>(
            std::min<uint64_t>(output_frame - output_frames_, OUTPUT_CHUNK_FRAMES));
        sink_.write(stereo_.data(), n);
        output_frames_ += n;
    }
}

void OplRenderer::emit(const float* mono, size_t frames) {
    const uint64_t room = output_limit_ > output_frames_ ? output_limit_ - output_frames_ : 0;
    frames = static_cast<size_t>(std::min<uint64_t>(frames, room));
    if (frames == 0) return;
    for (size_t i = 0; i < frames; ++i) {
        stereo_[2 * i] = mono[i];
        stereo_[2 * i + 1] = mono[i];
    }
    sink_.write(stereo_.data(), frames);
    output_frames_ += frames;
}

} // namespace outputs
