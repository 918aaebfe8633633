// The program's chip core fed register writes at frames of the chip's native
// rate, as the tests that play a VGM capture again hear it: no resampler, no
// card, the core's own samples.
#pragma once

#include "backends/adplug.h"
#include "outputs/opl/opl_core.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rig {

// The frame at the chip's native rate (OPL_NATIVE_RATE_HZ) nearest to a
// sample of a VGM file's 44100 Hz timeline.
inline uint64_t native_frame(uint64_t vgm_sample) {
    return (vgm_sample * outputs::OPL_NATIVE_RATE_HZ + 22050) / 44100;
}

// One register write, handed to the core just before native frame `frame`.
struct OplWrite {
    uint64_t frame;
    uint8_t reg;
    uint8_t value;
};

// DEFAULT_OPL_CORE, fresh, fed `writes` in order, each before its frame, and
// run to `frames` frames (writes past the end still go in, with no frames
// after them); its samples scaled to -1..1.
inline std::vector<float> replay_opl(const std::vector<OplWrite>& writes, size_t frames) {
    auto core = outputs::make_opl_core(outputs::DEFAULT_OPL_CORE);
    std::vector<int16_t> out;
    out.reserve(frames);
    const auto generate_to = [&](size_t frame) {
        frame = std::min(frame, frames);
        if (frame <= out.size()) return;
        const size_t from = out.size();
        out.resize(frame);
        core->generate(out.data() + from, frame - from);
    };
    for (const OplWrite& w : writes) {
        generate_to(static_cast<size_t>(w.frame));
        core->write(w.reg, w.value);
    }
    generate_to(frames);
    std::vector<float> scaled(out.size());
    std::transform(out.begin(), out.end(), scaled.begin(),
                   [](int16_t s) { return static_cast<float>(s) / 32768.0F; });
    return scaled;
}

} // namespace rig
