// The song image on either board: the input's first bytes choose the board,
// the song number, how many ticks play and where in a tick the stop comes;
// the rest is the song file, loaded into the song buffer as LOAD_FILES would
// (cut at its size). The song plays, stops, and every check of FuzzPc holds.
//
// Input: BOARDFLG, SONG_NUMBER, ticks (1 + byte % 64), stop delay in clocks
// (word, modulo one tick at the song's tempo), then the song image.
#include "fuzz/fuzz_pc.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned TICKS_MAX = 64;
constexpr uint16_t TICK_CLOCKS = 4659; // the divisor at the tempo both boards play at

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::guarded([&] {
        fuzz::InputReader in(data, size);
        const uint8_t board = in.byte();
        const uint8_t song = in.byte();
        const unsigned ticks = 1 + in.byte() % TICKS_MAX;
        const uint16_t stop_delay = in.word() % TICK_CLOCKS;

        fuzz::FuzzPc pc;
        fuzz::load_song(in.rest(), in.rest_size());
        pc.start(board, song);
        pc.run_ticks(ticks);
        pc.idle(stop_delay);
        pc.stop_and_check();
    });
    return 0;
}
