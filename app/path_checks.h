// Checks of the files a run names, made before anything is opened: no output
// may overwrite an input or share a file with another output, a render file
// must be able to store the rate; and the notes a run gives about its effect
// cues (the song's are app/song_info.h's). Any thread; reads only file metadata and the first
// bytes of the song.
#pragma once

#include "app/fx_schedule.h"
#include "app/options.h"

#include <optional>
#include <string>
#include <vector>

namespace app {

// Throws UsageError when an output (--render, --port-log, --capture-opl,
// --capture-midi) names the same file as an input (the song, the effect data
// file, the soundfont) or as another output, or when the render file cannot
// store --rate. Files are compared by identity (device and inode), so links
// and ".." count as the file they reach; a name where no file is yet
// compares as its folder's identity and its name. /dev/null may take any
// number of outputs.
void check_files(const Options& options);

// One line for each cue that comes at or after the run's end (--seconds): the
// stop comes first or with it, so it is not heard. None without --seconds.
std::vector<std::string> late_cue_warnings(const std::vector<FxCue>& cues, const Options& options);

} // namespace app
