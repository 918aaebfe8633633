#include "outputs/opl_renderer.h"

#include <soxr.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace outputs {

// RAII for the libsoxr handle.
struct OplRenderer::Resampler {
    soxr_t handle = nullptr;
    ~Resampler() { soxr_delete(handle); }
};

OplRenderer::OplRenderer(std::unique_ptr<OplCore> core, AudioSink& sink)
    : core_(std::move(core)), sink_(sink), resampler_(std::make_unique<Resampler>()) {
    if (!core_) throw std::invalid_argument("OPL renderer needs a chip core");
    const uint32_t rate_hz = sink_.rate_hz();
    if (!valid_output_rate(rate_hz))
        throw std::invalid_argument("output rate " + std::to_string(rate_hz) + " Hz is outside " +
                                    std::to_string(MIN_OUTPUT_RATE_HZ) + ".." +
                                    std::to_string(MAX_OUTPUT_RATE_HZ) + " Hz");
    // Choice: high quality (about 20 bits of precision, steep filter): the
    // chip's images above 24 kHz are cut cleanly at every output rate.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    resampler_->handle =
        soxr_create(OPL_NATIVE_RATE_HZ, rate_hz, 1, &error, &io, &quality, nullptr);
    if (error != nullptr || resampler_->handle == nullptr)
        throw std::runtime_error(std::string("cannot set up the resampler: ") +
                                 (error ? error : "unknown error"));
}

OplRenderer::~OplRenderer() = default;

void OplRenderer::on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) {
    if (finished_) return;
    render_until(now);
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
    drain();
    // Choice: the stream is exactly as long as the run, whatever the
    // resampler's rounding left over.
    mono_.fill(0.0F);
    while (output_frames_ < output_limit_) {
        emit(mono_.data(),
             static_cast<size_t>(std::min<uint64_t>(output_limit_ - output_frames_, mono_.size())));
    }
    sink_.finish();
}

void OplRenderer::generate_to(uint64_t native_frame) {
    while (native_frames_ < native_frame) {
        const auto n =
            static_cast<size_t>(std::min<uint64_t>(native_frame - native_frames_, native_.size()));
        core_->generate(native_.data(), n);
        native_frames_ += n;
        resample(native_.data(), n);
    }
}

void OplRenderer::resample(const int16_t* native, size_t frames) {
    size_t out_frames = 0;
    do {
        size_t used = 0;
        out_frames = 0;
        soxr_error_t error = soxr_process(resampler_->handle, native, frames, &used, mono_.data(),
                                          mono_.size(), &out_frames);
        if (error != nullptr) throw std::runtime_error(std::string("resampler: ") + error);
        native += used;
        frames -= used;
        emit(mono_.data(), out_frames);
    } while (frames > 0 || out_frames == mono_.size());
}

void OplRenderer::drain() {
    size_t out_frames = 0;
    do {
        out_frames = 0;
        // No input: soxr delivers what its filter still holds.
        soxr_error_t error = soxr_process(resampler_->handle, nullptr, 0, nullptr, mono_.data(),
                                          mono_.size(), &out_frames);
        if (error != nullptr) throw std::runtime_error(std::string("resampler: ") + error);
        emit(mono_.data(), out_frames);
    } while (out_frames > 0);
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
