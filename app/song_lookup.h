// Where the program finds the demo song when the current directory has none.
#pragma once

#include "app/options.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace app {

// The options with the song to play: when no --song names one and the
// current directory has no "vorlek.mid", the installed demo song, with one
// line on `err` (unless --quiet) saying which file plays. Otherwise as given.
Options with_song_found(const Options& given, std::ostream& err);

// For the line that says the song cannot be opened, when no song was named
// and the current directory has none: where it was looked for and how to
// name one (with the tree's demo song, songs/vorlek.mid, when the current
// directory has it), " (looked for in ...)". Empty otherwise.
std::string song_search_note(const Options& options);

} // namespace app
