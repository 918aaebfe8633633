#include "player/native_parts.h"

#include "outputs/audio/soxr_resampler.h"
#include "outputs/midi/synth_renderer.h"
#include "outputs/opl/adplug_cores.h"

#include <memory>

namespace player {

SoundParts native_sound_parts() {
    SoundParts parts;
    parts.opl_cores = outputs::make_opl_core;
    parts.resamplers = outputs::make_soxr_resampler;
    parts.synths = [](outputs::AudioSink& sink,
                      const outputs::SynthSettings& settings) -> std::unique_ptr<outputs::Synth> {
        return std::make_unique<outputs::SynthRenderer>(sink, settings);
    };
    return parts;
}

} // namespace player
