/*
 * Converts mono float audio from one sample rate to another through a libsoxr stream. The factory
 * hands out the resampler as a Resampler; its filter state carries over from one process call to
 * the next, so blocks must arrive in order.
 */
#include "backends/soxr.h"

#include <soxr.h>

#include <stdexcept>
#include <string>

namespace outputs {
namespace {

class SoxrResampler final : public Resampler {
public:
    SoxrResampler(uint32_t from_hz, uint32_t to_hz) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        // One channel, so a frame is a single float in both buffers.
        handle_ = soxr_create(from_hz, to_hz, 1, &error, &io, &quality, nullptr);
        if (error != nullptr || handle_ == nullptr) {
            // A constructor that throws gets no destructor call, so the handle is released here.
            soxr_delete(handle_);
            throw std::runtime_error(std::string("cannot set up the resampler: ") +
                                     (error ? error : "unknown error"));
        }
    }
    ~SoxrResampler() override { soxr_delete(handle_); }
    SoxrResampler(const SoxrResampler&) = delete;
    SoxrResampler& operator=(const SoxrResampler&) = delete;

    void process(const float* in, size_t frames, size_t& used, float* out, size_t capacity,
                 size_t& made) override {
        // With a null `in`, soxr gets no pointer to `used`, so this zero is what the caller reads.
        used = 0;
        made = 0;
        // No input (a null buffer): soxr delivers what its filter still holds.
        const soxr_error_t error =
            soxr_process(handle_, in, frames, in ? &used : nullptr, out, capacity, &made);
        if (error != nullptr) throw std::runtime_error(std::string("resampler: ") + error);
    }

private:
    soxr_t handle_ = nullptr;
};

} // namespace

std::unique_ptr<Resampler> make_soxr_resampler(uint32_t from_hz, uint32_t to_hz) {
    return std::make_unique<SoxrResampler>(from_hz, to_hz);
}

} // namespace outputs
