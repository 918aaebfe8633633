/*
 * Builds the tags that tell how a sound file or a VGM capture was made: title, program version
 * and, for a render, its settings and the song's hash. render_tags strings the settings into one
 * comment as key=value pairs joined by "; ", in the order of the item calls.
 */
#include "run/provenance.h"

#include "outputs/name_text.h"

#include <cstdio>
#include <filesystem>
#include <string>

#ifndef KESTRAVON_VERSION
#error "KESTRAVON_VERSION names the program's version"
#endif

namespace outputs {

std::string program_and_version() {
    return "kestravon " KESTRAVON_VERSION;
}

std::string song_title(const std::string& song_path) {
    return tag_text(std::filesystem::path(song_path).filename().string());
}

AudioTags render_tags(const RenderRecord& r) {
    AudioTags t;
    t.title = song_title(r.song_path);
    t.software = program_and_version();
    const auto item = [&t](const std::string& key, const std::string& value) {
        t.comment += (t.comment.empty() ? "" : "; ") + key + "=" + value;
    };
    // No board gives the question's wording, 'a' gives adlib, and any other key counts as roland.
    item("board", !r.board ? "chosen at the board question" : *r.board == 'a' ? "adlib" : "roland");
    item("chip core", r.chip_core);
    item("output stage", std::string(OPL_OUTPUT_NAMES[static_cast<size_t>(r.output_stage)]));
    item("synth map", std::string(SYNTH_MAP_NAMES[static_cast<size_t>(r.synth_map)]));
    item("rate", std::to_string(r.rate_hz) + " Hz");
    item("passes", r.passes ? std::to_string(*r.passes) : "not set");
    // Unlike passes, an unset length leaves its item out; 2500 ms reads "2.500".
    if (r.seconds_ms) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(*r.seconds_ms) / 1000);
        item("seconds", seconds);
    }
    char gain[32];
    std::snprintf(gain, sizeof gain, "%+.2f dB", r.gain_db);
    item("gain", gain);
    std::string song = r.song_sha256;
    // When the file is longer than what was loaded, the note tells the reader how many of its
    // first bytes were used.
    if (r.song_file_bytes > r.song_loaded_bytes)
        song += " (the first " + std::to_string(r.song_loaded_bytes) + " of its " +
                std::to_string(r.song_file_bytes) + " bytes, the ones loaded)";
    item("song sha256", song);
    return t;
}

VgmCapture::Tags vgm_tags(const std::string& song_path) {
    VgmCapture::Tags t;
    t.title = song_title(song_path);
    t.system = "IBM PC with AdLib";
    t.creator = program_and_version();
    t.notes = "YM3812 (OPL2) at " + std::to_string(VgmCapture::YM3812_CLOCK_HZ) + " Hz";
    return t;
}

} // namespace outputs
