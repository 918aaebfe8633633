#include "driver/console.h"

#include "driver/pcdriv.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t BOARD_ROLAND = 0;
constexpr uint8_t BOARD_ADLIB = 1;
// Choice: the program ends with return code 0.
constexpr uint8_t EXIT_STATUS = 0;

uint8_t character(uint16_t key) {
    return static_cast<uint8_t>(key);
}

void PLAY_AD_BOARD() {
    PCDRIV.BOARDFLG = BOARD_ADLIB;
    PCDRIV.MODE_FLAG = 0;
    LOAD_FILES();
    PRINT(ADLIB_MESS);
}

void CHOOSE_MODE() {
    PCDRIV.BOARDFLG = BOARD_ROLAND;
    PRINT(LOAD_MESS);
    LOAD_FILES();
    PRINT(ROLAND_MESS);
}

// Asks for the board and loads its song; other keys are dropped without a word.
void BOARD_SELECT() {
    PRINT(BOARD_MESS);
    for (;;) {
        const uint8_t key = character(GETKEY());
        if (key == KEY_ADLIB) {
            PLAY_AD_BOARD();
            return;
        }
        if (key == KEY_ROLAND) {
            CHOOSE_MODE();
            return;
        }
    }
}

// Polls the keyboard while the music plays; the key that ends it, "1" or "2".
uint8_t TEST_LOOP1() {
    for (;;) {
        while (!CHECKKEY()) {
        }
        const uint8_t key = character(GETKEY());
        if (key == KEY_TO_DOS || key == KEY_RESELECT) return key;
    }
}

void BACK_TO_DOS() {
    TERMINATE();
    platform::dos_exit(EXIT_STATUS);
}

void RESET() {
    TERMINATE();
}

} // namespace

void START(uint8_t song) {
    for (;;) {
        BOARD_SELECT();
        PCDRIV.MODE_FLAG = 0;
        PCDRIV.SONG_NUMBER = song;
        DO_MUSIC();
        PRINT(FIN_MESS);
        if (TEST_LOOP1() == KEY_TO_DOS) {
            BACK_TO_DOS();
            return;
        }
        RESET();
    }
}

void PRINT(const char* message) {
    platform::dos_print(message);
}

uint16_t GETKEY() {
    return platform::bios_get_key();
}

bool CHECKKEY() {
    return platform::bios_key_waiting();
}
