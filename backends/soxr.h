// libsoxr behind outputs::Resampler.
//
// Choice: high quality (about 20 bits of precision, steep filter, linear
// phase): the chip's images above 24 kHz are cut cleanly at every output
// rate. Its filter holds back about 19.5 ms of audio at 44100 Hz and above
// (153 ms at 8000 Hz).
//
// Threads: make_soxr_resampler may be called from any thread; a resampler is
// used by one thread at a time.
#pragma once

#include "outputs/audio/resampler.h"

#include <cstdint>
#include <memory>

namespace outputs {

// A resampler from `from_hz` to `to_hz`: a ResamplerFactory. Throws
// std::runtime_error naming libsoxr's reason when it cannot be set up.
std::unique_ptr<Resampler> make_soxr_resampler(uint32_t from_hz, uint32_t to_hz);

} // namespace outputs
