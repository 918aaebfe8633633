#include "app/song_lookup.h"

#include "outputs/name_text.h"
#include "player/player.h"

#include <string>
#include <system_error>

#ifndef KESTRAVON_DATA_FROM_BIN
#define KESTRAVON_DATA_FROM_BIN "../share/kestravon"
#endif

namespace app {

namespace {

// The demo song installed beside the program: <exe dir>/<bindir to datadir>/
// kestravon/vorlek.mid (share/kestravon/ under the prefix the program runs
// from), if it is there.
std::optional<std::filesystem::path> installed_demo_song() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const std::filesystem::path song =
        (exe.parent_path() / KESTRAVON_DATA_FROM_BIN / player::SONG_DOS_NAME).lexically_normal();
    if (!std::filesystem::is_regular_file(song, error)) return std::nullopt;
    return song;
}

} // namespace

Options with_song_found(const Options& given, std::ostream& err) {
    Options options = given;
    std::error_code error;
    if (given.song_given || std::filesystem::exists(given.song_path, error)) return options;
    if (const auto song = installed_demo_song()) {
        options.song_path = song->string();
        if (!options.messages.quiet)
            err << "kestravon: playing " << outputs::quoted_name(options.song_path) << '\n';
    }
    return options;
}

std::string song_search_note(const Options& options) {
    std::error_code error;
    if (options.song_given || std::filesystem::exists(options.song_path, error)) return {};
    const std::filesystem::path demo = std::filesystem::path("songs") / player::SONG_DOS_NAME;
    return " (looked for in the current folder, " +
           outputs::quoted_name(std::filesystem::current_path(error).string()) +
           "; name the song with --song FILE" +
           (std::filesystem::is_regular_file(demo, error) ? ", such as --song " + demo.string()
                                                          : std::string()) +
           ")";
}

} // namespace app
