// The page's own questions to the core, beside its player (kv_web.cpp): the
// program's check of a setting's value, and a song's facts and warnings.
#include "run/commands.h"
#include "run/limits.h"
#include "run/song_facts.h"

#include <emscripten/emscripten.h>

#include <cstdint>
#include <exception>
#include <span>
#include <string>

extern "C" {

// The program's check of `value` for the option `option` ("--gain",
// "--passes", "--fade", "--tail", "--seconds"): 0 when it is taken, else the
// length of the program's one-line refusal, written to `out` (cut to
// `size` - 1 bytes and 0-terminated).
EMSCRIPTEN_KEEPALIVE size_t kvp_refusal(const char* option, const char* value, char* out,
                                        size_t size) {
    const std::string line = player::refusal(option, value);
    player::write_line(line, out, size);
    return line.size();
}

// The facts and warnings of the song's `song_size` bytes at `song`, named
// `name` (the file's name, as the warnings say it), on both boards with song
// number `song_number`: the JSON object of the program's --info --json
// (player::song_report, the warnings in the program's words among them),
// written to `out` as write_line writes; returns its length, 0 when the facts
// cannot be made. Runs the dry run of a pass: no player may live in this
// module instance meanwhile.
EMSCRIPTEN_KEEPALIVE size_t kvp_song_report(const uint8_t* song, size_t song_size, const char* name,
                                            int song_number, char* out, size_t size) {
    if (song_number < 0 || song_number > UINT8_MAX) return 0;
    try {
        player::SongQuery query;
        query.path = name != nullptr ? name : "";
        query.song_number = static_cast<uint8_t>(song_number);
        const player::SongReport report =
            player::song_report(std::span<const uint8_t>(song, song_size), query);
        player::write_line(report.json, out, size);
        return report.json.size();
    } catch (const std::exception&) {
        return 0;
    }
}

} // extern "C"
