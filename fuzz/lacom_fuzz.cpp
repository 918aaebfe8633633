// The bytes that the MPU-401 answers with around the stop on the Roland: a
// short song plays (its last status byte leaves the running count that the
// message handler reads under running status), then TERMINATE resets the
// interface, and every byte the model queued is read through TXLACOM and
// PROCESSLACOM. The stop must end, send its bytes in full and answer only
// track data requests.
//
// Input: byte 0 bits 0-1 choose the song (note on, program change, note on
// with an effect playing, system exclusive only), bits 2-7 the ticks it plays
// (1 + value); byte 1 and byte 2 count the bytes the model queues ahead of
// and behind its acknowledgement of the UART command; those bytes follow,
// and the rest is queued when the reset command comes.
#include "fuzz/fuzz_pc.h"

#include "driver/roland/fx.h"
#include "tests/support/pc_rig.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Songs by the running count their events leave: 2, 1, 3 (the effect), 0.
const std::vector<uint8_t> NOTE_ON = {0x00, 0x90, 0x3C, 0x64, 0x08, 0x3C,
                                      0x00, 0x08, 0xFF, 0x2F, 0x00};
const std::vector<uint8_t> PROGRAM_CHANGE = {0x00, 0xC0, 0x05, 0x04, 0x07, 0x00, 0xFF, 0x2F, 0x00};
const std::vector<uint8_t> SYSEX_ONLY = {0x00, 0xF0, 0x02, 0x41, 0x10, 0x10, 0xFF, 0x2F, 0x00};
// Note On on MIDI channel 10, and its Note Off a long way off.
const std::vector<uint8_t> EFFECT = {0x99, 0x24, 0x64, 0x81, 0x00, 0x89, 0x24, 0x40, 0x00, 0xFF};

enum Song : uint8_t { SONG_NOTE_ON, SONG_PROGRAM_CHANGE, SONG_WITH_EFFECT, SONG_SYSEX_ONLY };

// Foreground accesses of one TXLACOM round: the wait for a byte and its read,
// then at most three more reads with their waits (a timing byte, a status and
// two data bytes) and a two-byte answer.
constexpr uint64_t ROUND_ACCESSES = 4 * (LAPC_POLLS + 1) + 2 * fuzz::ACCESSES_PER_MPU_BYTE + 4;
constexpr uint64_t STOP_ACCESSES_BESIDES = 1024 + (LAPC_POLLS + 1);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::guarded([&] {
        fuzz::InputReader in(data, size);
        const uint8_t choice = in.byte();
        const auto song = static_cast<Song>(choice & 0x03);
        const unsigned ticks = 1 + (choice >> 2);
        const uint8_t ahead = in.byte();
        const uint8_t behind = in.byte();
        std::vector<uint8_t> ahead_of_ack = in.bytes(ahead);
        std::vector<uint8_t> behind_ack = in.bytes(behind);
        std::vector<uint8_t> at_reset = in.bytes(in.rest_size());
        const size_t queued = ahead_of_ack.size() + behind_ack.size() + at_reset.size() + 1;

        fuzz::FuzzPc pc;
        const std::vector<uint8_t> image = rig::smf(song == SONG_PROGRAM_CHANGE ? PROGRAM_CHANGE
                                                    : song == SONG_SYSEX_ONLY   ? SYSEX_ONLY
                                                                                : NOTE_ON);
        fuzz::load_song(image.data(), image.size());
        fuzz::load_fx(EFFECT.data(), EFFECT.size());
        pc.mpu.script_command(pc::Mpu401::CMD_UART, std::move(ahead_of_ack), std::move(behind_ack));
        pc.mpu.script_command(pc::Mpu401::CMD_RESET, std::move(at_reset));
        pc.start(0, 1);
        if (song == SONG_WITH_EFFECT) {
            FX_ENABLE(true);
            FX_START(1, 0, 0);
        }
        pc.run_ticks(ticks);
        pc.stop_and_check(queued * ROUND_ACCESSES + STOP_ACCESSES_BESIDES);
    });
    return 0;
}
