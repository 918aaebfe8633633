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
// number of outputs. The stems' folder must be a folder that can be
// written, and its files (stem_files) count as outputs too.
void check_files(const Options& options);

// The stems' files of a run with --stems (none without): one per voice of
// the chosen board, in the folder, named after the voice ("melodic-1.wav" to
// "melodic-9.wav", "bass-drum.wav", "snare.wav", "tom.wav", "cymbal.wav",
// "hi-hat.wav" on the AdLib; "channel-01.wav" to "channel-16.wav" on the
// Roland), with the render's extension (its --render-format, else its
// name's, else ".wav"). `voice` is the AdLib's voice number
// (outputs/opl/opl_voices.h) or the MIDI channel less 1.
struct StemFile {
    size_t voice;
    std::string path;
};
std::vector<StemFile> stem_files(const Options& options);

// One line for each cue that comes at or after the run's end (--seconds): the
// stop comes first or with it, so it is not heard. None without --seconds.
std::vector<std::string> late_cue_warnings(const std::vector<FxCue>& cues, const Options& options);

} // namespace app
