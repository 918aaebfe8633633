// The driver's memory as the real-mode driver addresses it: a segment and a
// 16-bit offset. Two blocks exist: the driver's own data segment, where the
// effect data area FXD lies at offset 0, and the song buffer's block of its
// own. Every byte access goes through here and stays inside its block.
#pragma once

#include <cstdint>

namespace drv {

inline constexpr uint16_t DATA_SEG = 0x1800; // the driver's data: FXD from offset 0
inline constexpr uint16_t SONG_SEG = 0x2000; // MIDIPLAYBUFFER1, a block of its own

struct MemoryBlock {
    uint8_t* base = nullptr;
    uint16_t size = 0; // bytes; offsets from size on lie outside the block
};

// The block a segment designates; an unknown segment is an empty block.
MemoryBlock memory_block(uint16_t segment);

// The byte at segment:offset, or 0 where the offset lies outside the block.
uint8_t read_byte(uint16_t segment, uint16_t offset);

} // namespace drv
