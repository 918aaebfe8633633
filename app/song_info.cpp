#include "app/song_info.h"

#include "app/input_files.h"
#include "app/song_lookup.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

namespace app {

namespace {

// Choice: the facts read at most this much of a file; a song the driver
// loads is 3500 bytes, and a larger file's size still counts in full.
constexpr uint64_t READ_LIMIT_BYTES = 64ULL << 20;

player::SongQuery query_for(const Options& options) {
    player::SongQuery q;
    q.path = options.song_path;
    if (options.board)
        q.board = *options.board == 'a' ? player::Board::adlib : player::Board::roland;
    q.song_number = options.song_number;
    q.synth_map = options.sound.synth_map;
    return q;
}

} // namespace

std::optional<player::SongFacts> song_file_facts(const Options& options) {
    struct stat st {};
    if (::stat(options.song_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream file(options.song_path, std::ios::binary);
    if (!file) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(st.st_size, READ_LIMIT_BYTES)));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(file.gcount()));
    player::SongQuery query = query_for(options);
    query.file_bytes = static_cast<uint64_t>(st.st_size);
    return player::song_facts(bytes, query);
}

std::vector<std::string> song_file_warnings(const Options& options) {
    std::vector<std::string> lines;
    const std::optional<player::SongFacts> facts = song_file_facts(options);
    if (!facts) return lines;
    for (const player::SongWarning& w : facts->warnings)
        if (w.kind != player::WarningKind::cut && !w.board) lines.push_back(w.text);
    return lines;
}

std::vector<std::string> adlib_song_warnings(const Options& options) {
    std::vector<std::string> lines;
    Options adlib = options;
    adlib.board = 'a';
    const std::optional<player::SongFacts> facts = song_file_facts(adlib);
    if (!facts) return lines;
    for (const player::SongWarning& w : facts->warnings)
        if (w.board == player::Board::adlib) lines.push_back(w.text);
    return lines;
}

int print_song_info(const Options& given, std::ostream& out, std::ostream& err) {
    const Options options = with_song_found(given, err);
    if (const auto problem = input_file_problem("song file", options.song_path))
        throw std::runtime_error(*problem);
    const std::optional<player::SongFacts> facts = song_file_facts(options);
    if (!facts) throw std::runtime_error("cannot read song file '" + options.song_path + "'");
    std::ifstream file(options.song_path, std::ios::binary);
    std::vector<uint8_t> head(player::SONG_BUFFER_BYTES);
    file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(facts->loaded_bytes);
    player::PassLengths passes;
    passes.measured = true;
    const player::SongQuery& q = facts->query;
    // The dry run plays what the driver loads: the first bytes of the file.
    if (!q.board || *q.board == player::Board::adlib)
        passes.adlib = player::song_pass_seconds(head, q, player::Board::adlib);
    if (!q.board || *q.board == player::Board::roland)
        passes.roland = player::song_pass_seconds(head, q, player::Board::roland);
    out << (options.info_json ? player::facts_json(*facts, passes)
                              : player::facts_text(*facts, passes));
    out.flush();
    return out ? 0 : 1;
}

} // namespace app
