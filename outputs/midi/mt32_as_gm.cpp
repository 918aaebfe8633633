#include "outputs/midi/mt32_as_gm.h"

#include "outputs/midi/mt32_map.h"

#include <algorithm>
#include <array>

namespace outputs {

void Mt32AsGm::set_up_parts(pc::Clock clock) {
    for (const auto& message : mt32::gm_part_setup()) {
        const size_t size = 1 + midi_data_bytes_of(message[0]);
        out_.on_midi_message(
            {clock, MidiKind::channel, std::span<const uint8_t>(message.data(), size)});
    }
    set_up_ = true;
}

void Mt32AsGm::on_midi_message(const MidiMessage& in) {
    const pc::Clock clock = in.clock;
    const MidiKind kind = in.kind;
    std::span<const uint8_t> bytes = in.bytes;
    std::array<uint8_t, 3> message{};
    if (kind == MidiKind::channel) {
        std::copy(bytes.begin(), bytes.end(), message.begin());
        if (!mt32::map_to_gm(message)) return;
        bytes = std::span<const uint8_t>(message.data(), bytes.size());
    }
    if (kind == MidiKind::sysex && mt32::is_own_sysex(bytes)) return;
    if (!set_up_) set_up_parts(clock);
    out_.on_midi_message({clock, kind, bytes});
    if (kind == MidiKind::sysex && mt32::resets_gm_channels(bytes)) set_up_parts(clock);
}

} // namespace outputs
