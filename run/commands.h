// The driver's commands as the C interfaces give them, libkestravon's
// (library/kestravon.h) and the web page's (web/core/kv_web.cpp): the
// arguments checked and the player's answer as a result code, the same
// numbers in both (kestravon.h's KV_OK and KV_E_...).
//
// On the thread that owns the player, under whatever lock its face holds.
#pragma once

#include "player/player.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace player {

// The result codes, as kestravon.h numbers them.
enum ResultCode : int {
    RESULT_OK = 0,
    RESULT_INVALID = -1,     // an argument out of range
    RESULT_PLAYING = -2,     // refused: the music plays
    RESULT_NOT_LOADED = -3,  // refused: no files loaded
    RESULT_NOT_PLAYING = -4, // refused: the music does not play
    RESULT_NOT_ROLAND = -5,  // refused: effects play only while the Roland plays
    RESULT_BAD_CHANNEL = -6, // refused: the effect channel is not 1 or 2
    RESULT_BAD_OFFSET = -7,  // refused: the offset lies beyond the effect data
    RESULT_INTERNAL = -11,   // the player failed inside
};

// A face's player: each call runs one command and catches what the player
// throws; after a throw the player is spent (its machine may stand anywhere
// inside a step) and every call answers RESULT_INTERNAL until the face
// closes it.
class FacePlayer {
public:
    explicit FacePlayer(const PlayerSettings& settings) : player_(settings) {}

    // `command(player)`'s code, or RESULT_INTERNAL.
    template <typename Command> int call(Command command) {
        if (failed_) return RESULT_INTERNAL;
        try {
            return command(player_);
        } catch (const std::exception&) {
            failed_ = true;
            return RESULT_INTERNAL;
        }
    }
    bool failed() const { return failed_; }
    // For what a face reads outside a command, and its hooks before the first.
    Player& player() { return player_; }
    const Player& player() const { return player_; }

private:
    Player player_;
    bool failed_ = false;
};

// The code of a command's answer.
int result_code(Status status);

// The boards as the faces number them: 0 the Roland, 1 the AdLib.
inline constexpr int FACE_ROLAND = 0;
inline constexpr int FACE_ADLIB = 1;

// The arguments a face checks before it calls the player at all: RESULT_OK
// or RESULT_INVALID.
int check_board(int board);
int check_song_number(int song_number);
int check_fx_delay(unsigned delay_ticks);

// The commands, with their arguments checked (check_... first): LOAD_FILES
// for `board` (FACE_ROLAND or FACE_ADLIB), DO_MUSIC, TERMINATE, and an
// effect on `channel` (1 or 2) from `offset` of the effect data after
// `delay_ticks`.
int load_files(Player& player, int board);
int do_music(Player& player, int song_number);
int terminate(Player& player);
int fx_start(Player& player, int channel, unsigned offset, unsigned delay_ticks);

// Copies the one-line message `line` into a face's buffer of `size` bytes
// (may be null or 0: nothing), cut to fit and 0-terminated.
void write_line(const std::string& line, char* buffer, size_t size);

} // namespace player
