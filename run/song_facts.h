// The facts of a song file as the driver will play it, for every host (the
// program's --info and its warnings at load time, the web page): the file as
// its author wrote it (format, tracks, division, tempos, length) against
// what the driver does with it (the first 3500 bytes, the first track, 96
// ticks a quarter note at tempo 160, the channels each board sounds), and
// the warnings, one line each, in the program's words.
//
// The bytes are read twice: once as any reader of Standard MIDI Files reads
// them (every track, the tempo map), once as the driver's song reader walks
// its song buffer through one pass (the first track chunk at offset 14, its
// length from offsets 20 and 21, running status carried, Set Tempo skipped,
// End of Track or the track's length or the buffer's end restarting it).
//
// Any thread; no I/O, except song_pass_seconds(), which runs the driver.
#pragma once

#include "outputs/midi/synth.h"
#include "player/player.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace player {

// What the facts are asked about: the file's name for the messages, and the
// board, song number and synthesiser map the run uses.
struct SongQuery {
    std::string path;           // as the user named it, in the warnings
    std::optional<Board> board; // none: both boards (the board question is asked)
    uint8_t song_number = 1;
    outputs::SynthMap synth_map = outputs::SynthMap::mt32;
    // The file's size, when the bytes given hold only its start; none: theirs.
    std::optional<uint64_t> file_bytes;
};

// The notes of one MIDI channel in the driver's pass.
struct ChannelNotes {
    uint32_t note_ons = 0;  // Note On of velocity above 0
    uint32_t zero_ons = 0;  // Note On of velocity 0 (a Note Off by the standard)
    uint32_t note_offs = 0; // Note Off
    uint32_t total() const { return note_ons + zero_ons; }
};

enum class WarningKind {
    not_midi,      // empty, or no "MThd"
    other_tracks,  // format 1 or 2 with more than one track: only the first plays
    cut,           // more than the song buffer: only the first 3500 bytes load
    timing,        // a division or tempo other than the driver's
    channels,      // notes on channels the board and song number leave silent
    zero_velocity, // Note On of velocity 0 on the AdLib: notes that hang
};

struct SongWarning {
    WarningKind kind;
    std::string text; // one line, without "kestravon: warning: "
    // The board it is about (channels, zero_velocity); none: either board.
    std::optional<Board> board;
};

struct SongFacts {
    std::string path;
    uint64_t file_bytes = 0;
    uint32_t loaded_bytes = 0;  // what the driver loads of it, at most SONG_BUFFER_BYTES
    bool standard_midi = false; // begins with "MThd" and holds its 14-byte header
    uint16_t format = 0;
    uint16_t tracks = 0;       // as the header says
    uint16_t track_chunks = 0; // "MTrk" chunks found in the whole file
    uint16_t division = 0;     // as written; bit 15 set: SMPTE frames
    // The Set Tempo events as written (the tempo map: every track of format
    // 1, the first otherwise), in beats a minute; none: 120 by the standard.
    std::vector<double> tempos_bpm;
    // How much faster (above 1) or slower the driver plays the song than
    // written, at its first tempo; 1 when division and tempo are the driver's.
    double speed_factor = 1;
    double written_seconds = 0; // the longest track, by its division and tempo map
    // The driver's pass: ticks from its first event back to it (the first
    // delta time counts on the repeats), and those ticks at driver_tick_hz().
    uint32_t pass_ticks = 0;
    double pass_seconds_estimate = 0;
    std::array<ChannelNotes, 16> channels{}; // index 0: MIDI channel 1
    uint32_t sysex_messages = 0;
    uint32_t sysex_bytes = 0;       // the bytes sent to the MPU-401
    uint32_t cut_notes = 0;         // Note Ons of the first track beyond the loaded bytes
    uint32_t other_track_notes = 0; // Note Ons in the tracks after the first
    SongQuery query;
    std::vector<SongWarning> warnings;
};

// The facts of `bytes`, a song file's whole content.
SongFacts song_facts(std::span<const uint8_t> bytes, const SongQuery& query);

// The MIDI channels (bit k - 1: channel k) whose notes `board` sounds with
// the song number and synthesiser map of `query`.
uint16_t heard_channels(Board board, const SongQuery& query);

// The length of one pass as the driver plays it, in seconds from the music's
// start to its first restart, found by a dry run of the console program on
// `board` (PassPlanner); nullopt when the song does not restart within 10 s
// after its ticks (pass_seconds_estimate) would end the pass. Runs a Player:
// none may live meanwhile. Emulation thread.
std::optional<double> song_pass_seconds(std::span<const uint8_t> bytes, const SongQuery& query,
                                        Board board);

// The facts as --info prints them: a few lines of text. `pass_seconds` from
// song_pass_seconds(), for the AdLib and the Roland (nullopt: not asked or
// no restart).
struct PassLengths {
    std::optional<double> adlib;
    std::optional<double> roland;
    bool measured = false;
};
std::string facts_text(const SongFacts& facts, const PassLengths& passes);
// The same facts as one JSON object, with a newline; valid UTF-8, the file's
// name read as the tags read it (outputs::tag_text).
std::string facts_json(const SongFacts& facts, const PassLengths& passes);

// The line the driver's load of a file longer than it takes gives: "song
// file 'x.mid' is 5000 bytes; only the first 3500 were loaded".
std::string partly_loaded_text(const std::string& what, const std::string& path,
                               uint64_t file_bytes, uint64_t bytes_loaded);

// For a host that shows the song's facts as text (the web page): the
// warnings, one a line, and the JSON of facts_json (with the dry run's pass
// lengths). Runs a Player: none may live meanwhile.
struct SongReport {
    std::vector<std::string> warnings;
    std::string json;
};
SongReport song_report(std::span<const uint8_t> bytes, const SongQuery& query);

} // namespace player
