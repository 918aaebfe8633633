#include "outputs/opl/opl_voices.h"

#include <stdexcept>

namespace outputs {

namespace {

// Hardware (YM3812 application manual): the operator register offsets of
// the 18 slots in order, and the register groups used here.
constexpr std::array<uint8_t, 18> SLOT_OFFSET = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, // slots 0..5: channels 1-3, modulator then carrier
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, // slots 6..11: channels 4-6
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, // slots 12..17: channels 7-9
};
constexpr uint8_t ATTACK_DECAY_BASE = 0x60; // AR (bits 7-4) and DR (bits 3-0) per operator
constexpr uint8_t DECAY_MASK = 0x0F;
constexpr uint8_t WAVEFORM_BASE = 0xE0; // waveform select (bits 1-0) per operator
// Choice: the half sine, whose silent half is exact zeros. With the full
// sine an operator at full attenuation gives -1 on its negative half in
// the cores that keep the chip's one's complement sign (Nuked's), not 0.
constexpr uint8_t SILENT_WAVEFORM = 0x01;
constexpr uint8_t TEST_REG = 0x01;
constexpr uint8_t TEST_WSE = 0x20; // bit 5 of 0x01: waveform select enable
constexpr uint8_t RHYTHM_REG = 0xBD;
constexpr uint8_t RHYTHM_ON = 0x20; // bit 5 of 0xBD: rhythm mode

// Hardware: in rhythm mode the six slots of channels 7 to 9 belong to the
// rhythm instruments.
constexpr std::array<OplVoice, 6> RHYTHM_SLOT_VOICE = {
    OplVoice::bass_drum, // slot 12: channel 7 modulator
    OplVoice::hi_hat,    // slot 13: channel 8 modulator
    OplVoice::tom,       // slot 14: channel 9 modulator
    OplVoice::bass_drum, // slot 15: channel 7 carrier
    OplVoice::snare,     // slot 16: channel 8 carrier
    OplVoice::cymbal,    // slot 17: channel 9 carrier
};
constexpr size_t FIRST_RHYTHM_SLOT = 12;

std::optional<size_t> slot_of_offset(uint8_t offset) {
    for (size_t slot = 0; slot < SLOT_OFFSET.size(); ++slot) {
        if (SLOT_OFFSET[slot] == offset) return slot;
    }
    return std::nullopt;
}

} // namespace

std::optional<size_t> opl_voice_named(std::string_view name) {
    for (size_t voice = 0; voice < OPL_VOICE_NAMES.size(); ++voice) {
        if (OPL_VOICE_NAMES[voice] == name) return voice;
    }
    return std::nullopt;
}

size_t opl_voice_of_slot(size_t slot, bool rhythm) {
    if (rhythm && slot >= FIRST_RHYTHM_SLOT)
        return static_cast<size_t>(RHYTHM_SLOT_VOICE[slot - FIRST_RHYTHM_SLOT]);
    // Slots 6k..6k+5 are channels 3k+1..3k+3, modulators then carriers.
    return slot / 6 * 3 + slot % 3;
}

VoiceMaskCore::VoiceMaskCore(std::unique_ptr<OplCore> core, OplVoiceSet heard)
    : core_(std::move(core)), heard_(heard) {
    if (!core_) throw std::invalid_argument("a voice mask needs a chip core");
    reset_state();
}

void VoiceMaskCore::reset_state() {
    rhythm_ = false;
    wse_ = false;
    attack_decay_.fill(0);
    waveform_.fill(0);
    // The silenced operators need their waveform: selection is always on
    // for the core, and the driver's own switch is applied here.
    core_->write(TEST_REG, TEST_WSE);
    for (size_t slot = 0; slot < SLOT_OFFSET.size(); ++slot) write_slot(slot);
}

void VoiceMaskCore::reset() {
    core_->reset();
    reset_state();
}

void VoiceMaskCore::write_slot(size_t slot) {
    const bool heard = heard_.test(opl_voice_of_slot(slot, rhythm_));
    const auto offset = SLOT_OFFSET[slot];
    core_->write(static_cast<uint8_t>(ATTACK_DECAY_BASE + offset),
                 heard ? attack_decay_[slot]
                       : static_cast<uint8_t>(attack_decay_[slot] & DECAY_MASK));
    // Hardware: on the OPL2, while WSE is clear every operator plays a sine,
    // whatever its waveform register holds.
    const uint8_t waveform = wse_ ? waveform_[slot] : 0;
    core_->write(static_cast<uint8_t>(WAVEFORM_BASE + offset), heard ? waveform : SILENT_WAVEFORM);
}

void VoiceMaskCore::write(uint8_t reg, uint8_t value) {
    for (const uint8_t base : {ATTACK_DECAY_BASE, WAVEFORM_BASE}) {
        if (reg < base || reg >= base + 0x20) continue;
        if (const auto slot = slot_of_offset(static_cast<uint8_t>(reg - base))) {
            (base == ATTACK_DECAY_BASE ? attack_decay_ : waveform_)[*slot] = value;
            write_slot(*slot);
            return;
        }
    }
    if (reg == TEST_REG) {
        core_->write(reg, static_cast<uint8_t>(value | TEST_WSE));
        if (((value & TEST_WSE) != 0) != wse_) {
            wse_ = (value & TEST_WSE) != 0;
            for (size_t slot = 0; slot < SLOT_OFFSET.size(); ++slot) write_slot(slot);
        }
        return;
    }
    core_->write(reg, value);
    if (reg == RHYTHM_REG && ((value & RHYTHM_ON) != 0) != rhythm_) {
        // The slots of channels 7 to 9 change voices.
        rhythm_ = (value & RHYTHM_ON) != 0;
        for (size_t slot = FIRST_RHYTHM_SLOT; slot < SLOT_OFFSET.size(); ++slot) write_slot(slot);
    }
}

} // namespace outputs
