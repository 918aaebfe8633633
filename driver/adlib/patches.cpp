#include "driver/adlib/patches.h"

#include "driver/adlib/opl_access.h"

namespace {

uint8_t last_melodic_voice() {
    return ADL.PERCUSSION != 0 ? 5 : 8;
}

uint8_t reg_at(uint8_t base, uint8_t offset) {
    return static_cast<uint8_t>(base + offset);
}

} // namespace

void WRITESLOT(uint8_t slot, uint8_t voice, uint8_t* record) {
    ADL.VOICE = voice;
    if (slot >= OPL_SLOTS) return; // Choice: no such slot, nothing read past the table
    const uint8_t offset = SLOTOFFSETS[slot];
    for (int i = 0; i < OPERATOR_RECORD_SIZE; ++i) record[i] &= OPR_MASKS[i];
    const uint8_t* r = record;
    ADLIBWRITE(reg_at(REG_KSL_TL, offset), static_cast<uint8_t>(r[OPR_KSL] << 6 | r[OPR_TL]));
    ADLIBWRITE(reg_at(REG_AR_DR, offset), static_cast<uint8_t>(r[OPR_AR] << 4 | r[OPR_DR]));
    ADLIBWRITE(reg_at(REG_SL_RR, offset), static_cast<uint8_t>(r[OPR_SL] << 4 | r[OPR_RR]));
    ADLIBWRITE(reg_at(REG_AM_VIB_EGT_KSR_MULT, offset),
               static_cast<uint8_t>(r[OPR_AM] << 7 | r[OPR_VIB] << 6 | r[OPR_EGT] << 5 |
                                    r[OPR_KSR] << 4 | r[OPR_MULT]));
    ADLIBWRITE(reg_at(REG_WAVE_SELECT, offset), r[OPR_WS]);
}

void WRITEFEEDFM(const uint8_t* record) {
    // Quirk: no masking here; the record was normalised by WRITESLOT just before.
    ADLIBWRITE(reg_at(REG_FEEDBACK_CONNECTION, ADL.VOICE),
               static_cast<uint8_t>(record[OPR_FB] * 2 + (record[OPR_FM] ^ 1)));
}

void WRITEVOICE(uint8_t voice, uint8_t* first, uint8_t* second) {
    const uint8_t* pair;
    if (ADL.PERCUSSION != 0) {
        if (voice >= VOICESLOTSPERC_COUNT)
            return; // Choice: voices outside the mode are not programmed
        pair = VOICESLOTSPERC[voice];
    } else {
        if (voice >= VOICESLOTS_COUNT) return;
        pair = VOICESLOTS[voice];
    }
    WRITESLOT(pair[0], voice, first);
    // One operator (any second slot with the top bit set): no channel register.
    if ((pair[1] & 0x80) != 0 || second == nullptr) return;
    WRITEFEEDFM(first);
    WRITESLOT(pair[1], voice, second);
}

void INITALLVOICES() {
    const uint8_t last = last_melodic_voice();
    for (uint8_t voice = 0; voice <= last; ++voice) WRITEVOICE(voice, ADL.PIANOOPR0, ADL.PIANOOPR1);
    if (ADL.PERCUSSION != 0) SETUPPERC();
}

void SETUPPERC() {
    WRITEVOICE(6, ADL.BDOPR0, ADL.BDOPR1);
    WRITEVOICE(7, ADL.SDOPR, nullptr);
    WRITEVOICE(8, ADL.TOMOPR, nullptr);
    WRITEVOICE(9, ADL.CYMBOPR, nullptr);
    WRITEVOICE(10, ADL.HHOPR, nullptr);
}

void SETUPSONGVOICES(const uint8_t* patches) {
    const uint8_t last = last_melodic_voice();
    for (uint8_t voice = 0; voice <= last; ++voice) {
        const uint8_t number = patches[voice];
        if (number >= PATCH_COUNT) continue; // Choice: no such patch, the voice keeps its sound
        uint8_t* patch = ADL.ADBANK + ADLIBPATCHES[number];
        WRITEVOICE(voice, patch, patch + OPERATOR_RECORD_SIZE);
    }
    if (ADL.PERCUSSION != 0) SETUPPERC();
}
