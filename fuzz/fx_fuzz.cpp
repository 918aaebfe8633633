// The effect data with cues from the input, on the Roland: a short song
// plays, effect mode is switched on, and the host's cues start effect
// channels on patterns anywhere in the effect data, switch effect mode and
// hold the effects, between ticks and also between the stores of a start.
// Then the music stops and every check of FuzzPc holds.
//
// Input: flags (bits 0-2: cue count, bit 3: effect mode on from the start,
// bit 4: a tick between each store of a start), ticks (1 + byte % 64), the
// cues (5 bytes each: tick, kind and channel, offset word, start delay), then
// the effect data (cut at its size).
//   kind (bits 4-5 of the second byte): 0 FX_START on channel bits 0-1 (0 and
//   3 are refused), 1 effect mode on, 2 effect mode off, 3 hold (bit 0) or go on.
#include "fuzz/fuzz_pc.h"

#include "driver/roland/fx.h"
#include "tests/support/pc_rig.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr unsigned TICKS_MAX = 64;
constexpr uint8_t CUES_MASK = 0x07;
constexpr uint8_t FX_ON_AT_START = 0x08;
constexpr uint8_t TICK_BETWEEN_STORES = 0x10;
// Offsets a little beyond the effect data, so that refused starts come up too.
constexpr uint32_t OFFSETS = FXD_SIZE + 64;

// A short song on MIDI channel 1 with running status and a program change.
const std::vector<uint8_t> SONG =
    rig::smf({0x00, 0x90, 0x3C, 0x64, 0x18, 0x3C, 0x00, 0x18, 0xC0, 0x10, 0x00, 0xFF, 0x2F, 0x00});

struct Cue {
    unsigned tick;
    uint8_t kind_channel;
    uint16_t offset;
    uint8_t delay;
};

enum CueKind : uint8_t { START = 0, MODE_ON = 1, MODE_OFF = 2, HOLD = 3 };

// Each's stores may be separated by a tick; FX_START takes a
// plain function, so the machine it runs on is found here.
fuzz::FuzzPc* g_between_stores_pc = nullptr;

void tick_between_stores() {
    g_between_stores_pc->run_ticks(1);
}

// An interrupt of effect ticks sends at most one pass over the effect data
// on each channel (an event sends no more bytes than it and its delta take
// up, and a channel restarts only from the foreground) and each channel's reset.
constexpr uint64_t FX_INTERRUPT_BOUND = 2 * (FXD_SIZE + 4 + 3) * fuzz::ACCESSES_PER_MPU_BYTE;

void apply(const Cue& cue, bool tick_between) {
    const uint8_t kind = (cue.kind_channel >> 4) & 0x03;
    switch (kind) {
    case START:
        FX_START(cue.kind_channel & 0x03, cue.offset, cue.delay,
                 tick_between ? tick_between_stores : nullptr);
        break;
    case MODE_ON:
        FX_ENABLE(true);
        break;
    case MODE_OFF:
        FX_ENABLE(false);
        break;
    default:
        FX_HOLD((cue.kind_channel & 0x01) != 0);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::guarded([&] {
        fuzz::InputReader in(data, size);
        const uint8_t flags = in.byte();
        const unsigned ticks = 1 + in.byte() % TICKS_MAX;
        std::vector<Cue> cues(flags & CUES_MASK);
        for (Cue& c : cues) {
            c.tick = in.byte() % ticks;
            c.kind_channel = in.byte();
            c.offset = static_cast<uint16_t>(in.word() % OFFSETS);
            c.delay = in.byte();
        }

        fuzz::FuzzPc pc;
        g_between_stores_pc = &pc;
        fuzz::load_song(SONG.data(), SONG.size());
        fuzz::load_fx(in.rest(), in.rest_size());
        pc.start(0, 1);
        pc.work.set_bound(
            std::max(fuzz::song_interrupt_bound(fuzz::ROLAND_EVENT_ACCESSES), FX_INTERRUPT_BOUND));
        if ((flags & FX_ON_AT_START) != 0) FX_ENABLE(true);
        for (unsigned t = 0; t < ticks; ++t) {
            for (const Cue& c : cues) {
                if (c.tick == t) apply(c, (flags & TICK_BETWEEN_STORES) != 0);
            }
            pc.run_ticks(1);
        }
        pc.stop_and_check();
        g_between_stores_pc = nullptr;
    });
    return 0;
}
