/*
 * Looks up a synthesiser map by name and filters parsed MIDI messages through it, keeping no
 * state.
 */
#include "outputs/midi/synth.h"

#include "outputs/midi/midi_bytes.h"
#include "outputs/midi/mt32_map.h"

#include <algorithm>

namespace outputs {

std::optional<SynthMap> synth_map_named(std::string_view name) {
    // The index becomes the enum value: "gm" at 1 gives SynthMap::gm.
    for (size_t i = 0; i < SYNTH_MAP_NAMES.size(); ++i)
        if (SYNTH_MAP_NAMES[i] == name) return static_cast<SynthMap>(i);
    return std::nullopt;
}

std::optional<std::span<const uint8_t>> heard_by_synth(SynthMap map, MidiKind kind,
                                                       std::span<const uint8_t> bytes,
                                                       std::array<uint8_t, 3>& mapped) {
    switch (kind) {
    case MidiKind::system_common:
        return std::nullopt;
    case MidiKind::real_time:
        if (bytes[0] != midi::SYSTEM_RESET) return std::nullopt;
        return bytes;
    case MidiKind::channel:
        // A two-byte message leaves the third byte 0 for map_to_gm(); more than three would
        // overrun the array.
        mapped = {};
        std::copy(bytes.begin(), bytes.end(), mapped.begin());
        if (map == SynthMap::mt32 && !mt32::map_to_gm(mapped)) return std::nullopt;
        // Two bytes for a Program Change, not three; the span points into the caller's array,
        // which must outlive it.
        return std::span<const uint8_t>(mapped.data(), bytes.size());
    case MidiKind::sysex:
        if (map == SynthMap::mt32 && mt32::is_own_sysex(bytes)) return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

} // namespace outputs
