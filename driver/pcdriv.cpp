#include "driver/pcdriv.h"

#include "driver/adlib/adlib.h"
#include "driver/memory.h"
#include "driver/roland/mpu_port.h"
#include "driver/roland/playback.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "platform/platform.h"

#include <algorithm>

namespace {

// DOS function 42h origins.
constexpr uint8_t SEEK_FROM_START = 0;
constexpr uint8_t SEEK_FROM_END = 2;

constexpr uint16_t TICKS_PER_QUARTER = 96;

// Entries of SONGNAMES.
constexpr int ADLIB_SONG = 0;
constexpr int ROLAND_SONG = 1;
constexpr int ROLAND_FX = 2;

// Sends one of the four channel messages that go out while the song still
// plays. Choice: interrupts stay off for its three bytes, so no song byte can
// come between them; a tick that falls due meanwhile comes right after them.
void send_whole(void (*message)()) {
    const uint16_t flags = platform::pushf();
    platform::cli();
    message();
    platform::popf(flags);
}

} // namespace

// Quirk: a pure forwarder; LOAD_MIDI_FILES does the work.
void LOAD_FILES() {
    LOAD_MIDI_FILES();
}

void LOAD_MIDI_FILES() {
    // The callers look at no result: a file that cannot be opened leaves its
    // destination as it was.
    if (PCDRIV.BOARDFLG != 0) {
        LOADSEGFILE(SONGNAMES[ADLIB_SONG], drv::SONG_SEG, 0);
        return;
    }
    LOADSEGFILE(SONGNAMES[ROLAND_SONG], drv::SONG_SEG, 0);
    LOADSEGFILE(SONGNAMES[ROLAND_FX], drv::DATA_SEG, 0);
}

bool LOADSEGFILE(const char* name, uint16_t segment, uint16_t offset) {
    const int handle = platform::dos_open(name);
    if (handle < 0) return false;
    // The whole 32-bit size counts: a file of 64 KiB or more fills its
    // destination instead of loading the size's low 16 bits.
    const uint32_t size = platform::dos_seek(handle, SEEK_FROM_END, 0);
    platform::dos_seek(handle, SEEK_FROM_START, 0);
    const drv::MemoryBlock block = drv::memory_block(segment);
    const uint16_t room = offset < block.size ? static_cast<uint16_t>(block.size - offset) : 0;
    // Choice: a longer file is cut at the end of its destination.
    const auto count = static_cast<uint16_t>(std::min<uint32_t>(size, room));
    if (count != 0) platform::dos_read(handle, block.base + offset, count);
    platform::dos_close(handle);
    return true;
}

void DO_MUSIC() {
    SEQ.TICKSPQ = TICKS_PER_QUARTER;
    const uint8_t song = PCDRIV.SONG_NUMBER;
    if (PCDRIV.BOARDFLG == 0) {
        MAKESOUND(song);
    } else {
        PLAYSAD(song);
    }
}

void PLAYSAD(uint8_t song) {
    PCDRIV.SONG_NUMBER = song;
    PLAYSONGADLIB(song);
}

void TERMINATE() {
    if (PCDRIV.BOARDFLG != 0) {
        STOPMIDIPLAYADLIB();
        return;
    }
    ROL.CH1_FLAG = 0; // ends both effect channels
    ROL.CH2_FLAG = 0;
    send_whole(RCC10);
    send_whole(RCC2);
    send_whole(ANO2);
    send_whole(ANO10);
    STOPMUSICR();
}

// Quirk: an entry point that does nothing and returns at once; effect mode
// is switched on by the host interface of driver/roland/fx.h (FX_ENABLE).
void FX_MODE_ON() {}

// Quirk: an entry point that does nothing and returns at once; an effect is
// started by the host interface of driver/roland/fx.h (FX_START).
void TRIGGER_FX() {}
