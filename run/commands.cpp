/*
 * Turns plain integer requests into calls on a Player and turns each Status into an integer result
 * code. The check functions are separate from the commands, which narrow or map their arguments
 * without repeating those checks, so a caller runs the check first.
 */
#include "run/commands.h"

#include <algorithm>
#include <cstring>

namespace player {

int result_code(Status status) {
    switch (status) {
    case Status::ok:
        return RESULT_OK;
    case Status::playing:
        return RESULT_PLAYING;
    case Status::not_loaded:
        return RESULT_NOT_LOADED;
    case Status::not_playing:
        return RESULT_NOT_PLAYING;
    case Status::not_roland:
        return RESULT_NOT_ROLAND;
    case Status::bad_channel:
        return RESULT_BAD_CHANNEL;
    case Status::bad_offset:
        return RESULT_BAD_OFFSET;
    }
    // Reached only by a value outside the listed enumerators.
    return RESULT_INTERNAL;
}

int check_board(int board) {
    return board == FACE_ROLAND || board == FACE_ADLIB ? RESULT_OK : RESULT_INVALID;
}

int check_song_number(int song_number) {
    return song_number >= 0 && song_number <= UINT8_MAX ? RESULT_OK : RESULT_INVALID;
}

int check_fx_delay(unsigned delay_ticks) {
    return delay_ticks <= UINT16_MAX ? RESULT_OK : RESULT_INVALID;
}

int load_files(Player& player, int board) {
    // Any value other than FACE_ADLIB loads for the Roland.
    return result_code(player.load_files(board == FACE_ADLIB ? Board::adlib : Board::roland));
}

int do_music(Player& player, int song_number) {
    // The cast keeps the low eight bits: an unchecked 256 would play song 0.
    return result_code(player.do_music(static_cast<uint8_t>(song_number)));
}

int terminate(Player& player) {
    return result_code(player.terminate());
}

int fx_start(Player& player, int channel, unsigned offset, unsigned delay_ticks) {
    // Tested before narrowing, since 257 would become channel 1 and offset 65536 would become 0.
    if (channel != 1 && channel != 2) return result_code(Status::bad_channel);
    if (offset > UINT16_MAX) return result_code(Status::bad_offset);
    return result_code(player.fx_start(static_cast<uint8_t>(channel), static_cast<uint16_t>(offset),
                                       static_cast<uint16_t>(delay_ticks)));
}

void write_line(const std::string& line, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    // Leaves room for the terminator: "hello" with size 4 gives "hel".
    const size_t n = std::min(line.size(), size - 1);
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
}

} // namespace player
