/*
 * Feeds a stereo float stream into one libebur128 state and reads loudness and peak back from it.
 * The constructor fixes the peak kind, and peak() must query that same kind, since the library
 * gathers only what its mode asked for. Frames accumulate until the stream is finished, and the
 * figures can be read before or after that.
 */
#include "backends/ebur128.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace outputs {

// RAII for the libebur128 state.
struct LoudnessMeter::State {
    ebur128_state* handle = nullptr;
    ~State() {
        // The handle is still null when the constructor throws on a bad rate or a failed init;
        // ebur128_destroy would dereference it.
        if (handle != nullptr) ebur128_destroy(&handle);
    }
};

LoudnessMeter::LoudnessMeter(uint32_t rate_hz, Peak peak)
    : state_(std::make_unique<State>()), rate_hz_(rate_hz), peak_kind_(peak) {
    if (!valid_output_rate(rate_hz))
        throw std::invalid_argument("loudness meter rate " + std::to_string(rate_hz) +
                                    " Hz is outside " + std::to_string(MIN_OUTPUT_RATE_HZ) + ".." +
                                    std::to_string(MAX_OUTPUT_RATE_HZ) + " Hz");
    const int mode = EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM |
                     (peak == Peak::true_ ? EBUR128_MODE_TRUE_PEAK : EBUR128_MODE_SAMPLE_PEAK);
    state_->handle = ebur128_init(static_cast<unsigned>(CHANNELS), rate_hz, mode);
    if (state_->handle == nullptr) throw std::runtime_error("cannot set up the loudness meter");
}

// Defined here because unique_ptr can delete State only where the type is complete.
LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::write(const float* interleaved, size_t frames) {
    if (finished_) throw std::logic_error("loudness meter written after finish");
    // Comes after the finished check, so even an empty write throws once the stream has ended.
    if (frames == 0) return;
    if (ebur128_add_frames_float(state_->handle, interleaved, frames) != EBUR128_SUCCESS)
        throw std::runtime_error("loudness meter: cannot add frames");
    frames_ += frames;
}

double LoudnessMeter::integrated_lufs() const {
    double lufs = -std::numeric_limits<double>::infinity();
    if (ebur128_loudness_global(state_->handle, &lufs) != EBUR128_SUCCESS)
        throw std::runtime_error("loudness meter: no integrated loudness");
    return lufs;
}

double LoudnessMeter::peak() const {
    double highest = 0;
    for (unsigned channel = 0; channel < CHANNELS; ++channel) {
        double p = 0;
        const int status = peak_kind_ == Peak::true_
                               ? ebur128_true_peak(state_->handle, channel, &p)
                               : ebur128_sample_peak(state_->handle, channel, &p);
        if (status != EBUR128_SUCCESS) throw std::runtime_error("loudness meter: no peak");
        // The louder channel counts, not the sum: 0.5 and 0.25 give 0.5.
        highest = std::max(highest, p);
    }
    return highest;
}

double LoudnessMeter::peak_dbfs() const {
    const double p = peak();
    // A peak of 0.5 gives about -6.02 dBFS; one above 1 gives a positive figure.
    return p > 0 ? 20.0 * std::log10(p) : -std::numeric_limits<double>::infinity();
}

} // namespace outputs
