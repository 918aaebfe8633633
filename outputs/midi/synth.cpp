#include "outputs/midi/synth.h"

namespace outputs {

std::optional<SynthMap> synth_map_named(std::string_view name) {
    for (size_t i = 0; i < SYNTH_MAP_NAMES.size(); ++i)
        if (SYNTH_MAP_NAMES[i] == name) return static_cast<SynthMap>(i);
    return std::nullopt;
}

} // namespace outputs
