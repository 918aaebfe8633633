// The AdLib's voices as a listener tells them apart, and a chip core that
// sounds only some of them.
//
// Voices: the nine melodic channels (1 to 9) and, while the chip is in
// rhythm mode (register 0xBD bit 5), the five rhythm instruments, which
// take the operators of channels 7 to 9: the bass drum both of channel 7's,
// the hi-hat and the snare channel 8's, the tom and the cymbal channel 9's.
//
// Silencing a voice, exactly: every write reaches the core as written, but
// the attack rate (registers 0x60..0x75, high nibble) of the silenced
// voices' operators reaches it as 0, and their waveform (0xE0..0xF5) as the
// half sine. An operator whose attack rate is 0 never leaves the envelope's
// full attenuation, and at full attenuation the half sine is exact zeros
// (the full sine's negative half is -1 in a core that keeps the chip's
// sign, as Nuked's does), so it adds nothing to the chip's sum, while its
// key-ons still reset its phase, and its frequency and every other
// register still run as written. So that the half sine can be selected,
// the core's waveform select enable (register 0x01 bit 5) is always on,
// and the driver's own enable is applied here, as the OPL2 applies it:
// while it is clear, the heard operators play the sine. The voices the core
// sounds are then sample for sample what they are in the whole chip: the
// rhythm instruments that read another's phase (the snare and the cymbal
// read the hi-hat's operator, the hi-hat and the cymbal the cymbal's) read
// it as in the whole chip. So a whole chip's samples are the sum of the
// samples of cores that each sound one voice, to the last bit, where the
// chip's output does not clip (it saturates at 16 bits).
// Quirk: an operator that is sounding when its voice is silenced (the mode
// switched under a ringing note) decays at its own rates, not at once; a
// voice silenced from the power-on never sounds.
//
// Threads: as OplCore's.
#pragma once

#include "outputs/opl/opl_core.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace outputs {

inline constexpr size_t OPL_MELODIC_VOICES = 9;
inline constexpr size_t OPL_VOICES = 14;
// Voice numbers: 0..8 the melodic channels 1 to 9, then the rhythm instruments.
enum class OplVoice : uint8_t {
    bass_drum = OPL_MELODIC_VOICES,
    snare,
    tom,
    cymbal,
    hi_hat,
};
// A set of voices, by number.
using OplVoiceSet = std::bitset<OPL_VOICES>;

// The names of the voices by number, as the command line takes them and
// the stems are called: "1" to "9", then the rhythm instruments.
inline constexpr std::array<std::string_view, OPL_VOICES> OPL_VOICE_NAMES = {
    "1", "2", "3", "4", "5", "6", "7", "8", "9", "bass-drum", "snare", "tom", "cymbal", "hi-hat",
};
// The voice of a name in OPL_VOICE_NAMES, or nothing.
std::optional<size_t> opl_voice_named(std::string_view name);

// The voice that operator `slot` (0..17, in the chip's register order)
// sounds, with rhythm mode on or off.
size_t opl_voice_of_slot(size_t slot, bool rhythm);

// Whether the core of that name (OPL_CORE_NAMES) sounds a voice alone so:
// our own, Nuked's and DOSBox's do, to the last bit
// (tests/backends/opl_voices_test.cpp).
// MAME's and Ken's do not: an operator silenced so still sounds there (MAME's
// rhythm instruments, Ken's core holding its last sample).
constexpr bool opl_core_separates_voices(std::string_view core) {
    return core == "kestravon" || core == "nuked" || core == "dosbox";
}

// A core that sounds only the voices of `heard` (see the head of the file).
class VoiceMaskCore final : public OplCore {
public:
    VoiceMaskCore(std::unique_ptr<OplCore> core, OplVoiceSet heard);

    void reset() override;
    void write(uint8_t reg, uint8_t value) override;
    void generate(int16_t* out, size_t frames) override { core_->generate(out, frames); }

private:
    // Writes the slot's attack rate and waveform as heard or silenced.
    void write_slot(size_t slot);
    void reset_state();

    std::unique_ptr<OplCore> core_;
    OplVoiceSet heard_;
    bool rhythm_ = false;
    bool wse_ = false;                       // the driver's waveform select enable
    std::array<uint8_t, 18> attack_decay_{}; // what the driver wrote, by slot
    std::array<uint8_t, 18> waveform_{};
};

} // namespace outputs
