#include "driver/adlib/opl_access.h"

#include "driver/adlib/adlib_data.h"
#include "platform/platform.h"

void ADLIBWRITE(uint8_t reg, uint8_t value) {
    platform::outp(ADLIB_ADDRESS_PORT, reg);
    for (int i = 0; i < ADLIB_ADDRESS_DELAY_READS; ++i) platform::inp(ADLIB_STATUS_PORT);
    platform::outp(ADLIB_DATA_PORT, value);
    for (int i = 0; i < ADLIB_DATA_DELAY_READS; ++i) platform::inp(ADLIB_STATUS_PORT);
}

void INITADLIB() {
    for (unsigned reg = REG_TEST; reg <= REG_LAST; ++reg) ADLIBWRITE(static_cast<uint8_t>(reg), 0);
    ADLIBWRITE(REG_TIMER_CONTROL, TIMER_MASK_BOTH);
    ADLIBWRITE(REG_TIMER_CONTROL, TIMER_RESET_FLAGS);
    ADLIBWRITE(REG_TEST, TEST_WAVE_SELECT_ENABLE);
}

void WRITEAMVIBPERC() {
    // Each byte is shifted within 8 bits and the parts are ORed, so stray
    // high bits of a byte land in the bits above its own.
    const auto in_byte = [](uint8_t v, int shift) { return static_cast<uint8_t>(v << shift); };
    const uint8_t value = in_byte(ADL.AMDEPTH, AMDEPTH_SHIFT) |
                          in_byte(ADL.VIBDEPTH, VIBDEPTH_SHIFT) |
                          in_byte(ADL.PERCUSSION, PERCUSSION_SHIFT) | ADL.PERCBITS;
    ADLIBWRITE(REG_RHYTHM, value);
}

void WRITEGLOBALS() {
    WRITEAMVIBPERC();
    ADLIBWRITE(REG_NOTESEL, static_cast<uint8_t>(ADL.NOTESEL << NOTESEL_SHIFT));
}
