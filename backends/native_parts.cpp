/*
 * Gathers the factories for the sound backends into one value; no core, resampler or synth is
 * built until a factory is called.
 */
#include "backends/native_parts.h"

#include "backends/soxr.h"
#include "backends/fluidsynth.h"
#include "backends/adplug.h"

#include <memory>

namespace player {

SoundParts native_sound_parts() {
    SoundParts parts;
    parts.opl_cores = outputs::make_opl_core;
    parts.resamplers = outputs::make_soxr_resampler;
    // Captures nothing, so it stays valid after this function returns.
    parts.synths = [](outputs::AudioSink& sink,
                      const outputs::SynthSettings& settings) -> std::unique_ptr<outputs::Synth> {
        return std::make_unique<outputs::SynthRenderer>(sink, settings);
    };
    return parts;
}

} // namespace player
