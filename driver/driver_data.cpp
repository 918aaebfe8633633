/*
 * Owns the state that the board code and the sequencer share, and maps segment:offset addresses
 * onto the two byte arrays inside PCDRIV.
 */
#include "driver/driver_data.h"

#include "driver/adlib/adlib_data.h"
#include "driver/memory.h"
#include "driver/pcdriv.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"

// The driver's data, defined in one place.
PcdrivData PCDRIV;
SequencerData SEQ;
TimerData ADTIMER;
RolandData ROL;
AdlibData ADL;

void reset_driver_data() {
    // This also zeroes the song buffer and FXD, so files must be loaded again afterwards.
    PCDRIV = PcdrivData{};
    SEQ = SequencerData{};
    ADTIMER = TimerData{};
    ROL = RolandData{};
    ADL = AdlibData{};
}

namespace drv {

MemoryBlock memory_block(uint16_t segment) {
    if (segment == SONG_SEG) return {PCDRIV.MIDIPLAYBUFFER1, SONG_BUFFER_SIZE};
    if (segment == DATA_SEG) return {PCDRIV.FXD, FXD_SIZE};
    return {};
}

uint8_t read_byte(uint16_t segment, uint16_t offset) {
    const MemoryBlock block = memory_block(segment);
    // An unknown segment has size 0, so its null base is never dereferenced.
    return offset < block.size ? block.base[offset] : 0;
}

} // namespace drv
