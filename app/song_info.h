// The song's facts for the command line: the warnings a run gives at load
// time about how the driver will play the song, and --info, which prints the
// facts (run/song_facts.h) and ends.
#pragma once

#include "app/options.h"
#include "run/song_facts.h"

#include <optional>
#include <ostream>
#include <vector>

namespace app {

// The facts of the song file the options name, asked about the options'
// board, song number and map; nullopt for a name that is no readable
// regular file (opening it reports that). Reads the file; any thread.
std::optional<player::SongFacts> song_file_facts(const Options& options);

// The warnings of the run's song that hold for either board, one line each
// (without "kestravon: warning: "), given before the board question: not a
// whole Standard MIDI File, the tracks after the first, the timing. The cut
// at the song buffer is the driver's load's to report, when it happens.
std::vector<std::string> song_file_warnings(const Options& options);
// The AdLib's, given when it loads the song: its channels that leave notes
// silent, and Note On of velocity 0. (The Roland's channels are told at the
// first note the synthesiser drops: player::Report::notes_on_unheard_channel.)
std::vector<std::string> adlib_song_warnings(const Options& options);

// --info: the facts on `out` (text, or JSON with --json), with the pass
// length from a dry run on each board the options leave open. Exit status 0;
// a song that cannot be loaded throws std::runtime_error (its one line).
// `err` takes the note of a song found elsewhere (app/song_lookup.h).
int print_song_info(const Options& options, std::ostream& out, std::ostream& err);

} // namespace app
