// What a run's files say about themselves: the VGM capture's GD3 strings and
// a render's tags (the program and its version, how the run was made, the
// song file's SHA-256). The program and the web page make them here, so the
// same run tags its files alike in both. Any thread; no I/O.
#pragma once

#include "outputs/audio/audio_tags.h"
#include "outputs/midi/synth.h"
#include "outputs/opl/opl_renderer.h"
#include "outputs/opl/vgm_capture.h"

#include <cstdint>
#include <optional>
#include <string>

namespace outputs {

// "kestravon 0.1.0": the program and its version, as the files name it.
std::string program_and_version();

// The song's title in the files: the last part of the path the song was
// opened from ("songs/vorlek.mid": "vorlek.mid"); a bare name is itself.
std::string song_title(const std::string& song_path);

// How a render was made.
struct RenderRecord {
    std::string song_path;     // as the song was opened; its title is song_title()'s
    std::optional<char> board; // 'a' AdLib, 'r' Roland; none: chosen at the board question
    std::string chip_core;     // the AdLib's chip core's name
    OplOutput output_stage = OplOutput::card;
    SynthMap synth_map = SynthMap::mt32;
    uint32_t rate_hz = 0;
    std::optional<uint32_t> passes;     // none: not set
    std::optional<uint64_t> seconds_ms; // none: not set (the item is left out)
    double gain_db = 0;
    std::string song_sha256;        // 64 hexadecimal digits; empty when the song could not be read
    uint64_t song_file_bytes = 0;   // the song file's size
    uint64_t song_loaded_bytes = 0; // how much of it the driver loaded, and the digest is of
};

// The title, "kestravon <version>" and the comment "board=adlib; chip
// core=kestravon; output stage=card; synth map=mt32; rate=49716 Hz; passes=not
// set; seconds=20.000; gain=+0.00 dB; song sha256=<digits>" (seconds only
// when set). The digest is that of the bytes the driver loaded
// (run/song_digest.h); for a song file longer than those it is followed by
// " (the first 3500 of its 4294967296 bytes, the ones loaded)".
AudioTags render_tags(const RenderRecord& record);

// The GD3 strings of a VGM capture of the song opened from `song_path`: its
// title, the system, the program with its version, and the chip.
VgmCapture::Tags vgm_tags(const std::string& song_path);

} // namespace outputs
