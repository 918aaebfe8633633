// A resampler: one mono stream of float samples from one fixed rate to
// another (the chip's 49716 Hz to the output rate). The program's is
// libsoxr's (backends/soxr.h); another host may bring its own.
//
// A resampler holds back its filter's look-ahead until more input comes, and
// gives it up when told that the input has ended.
//
// Threads: one thread at a time (the emulation thread). process() does not
// allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace outputs {

class Resampler {
public:
    virtual ~Resampler() = default;

    // Takes up to `frames` input frames from `in` and writes up to
    // `capacity` output frames to `out`; `used` and `made` say how many.
    // With `in` null and `frames` 0 the input has ended: it writes what its
    // filter still holds, `made` 0 once nothing is left. Throws
    // std::runtime_error when it fails.
    virtual void process(const float* in, size_t frames, size_t& used, float* out, size_t capacity,
                         size_t& made) = 0;
};

// Makes a resampler from `from_hz` to `to_hz`. Throws std::runtime_error
// when it cannot be set up.
using ResamplerFactory =
    std::function<std::unique_ptr<Resampler>(uint32_t from_hz, uint32_t to_hz)>;

} // namespace outputs
