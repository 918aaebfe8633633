// The command line of kestravon: what a run is asked to do.
#pragma once

#include "driver/pcdriv.h"
#include "outputs/audio/audio_sink.h"
#include "outputs/midi/midi_port.h"
#include "outputs/opl/opl_core.h"
#include "outputs/opl/opl_renderer.h"
#include "outputs/midi/synth_renderer.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {

// A bad command line. The program prints "kestravon: <what()>" and a pointer to --help on
// standard error, one line each, and ends with exit status 2. what() is one line that names
// the option and what it takes.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The MIDI system a MIDI port is looked up in (outputs/midi/midi_port.h).
using outputs::MidiApi;
// How the embedded synthesiser hears the Roland's stream (outputs/midi/synth_renderer.h).
using outputs::SynthMap;

// Plain values, each the default until an option says otherwise. Times are whole milliseconds.
struct Options {
    std::string song_path = SONGNAMES[1]; // opened for the driver's "vorlek.mid"
    bool song_given = false;              // --song named the file
    std::string fx_path;                  // opened for the driver's "0"; empty: "0" as is
    std::optional<char> board;            // 'a' or 'r': answers the board question
    uint8_t song_number = 1;              // written to SONG_NUMBER before DO_MUSIC
    std::optional<uint64_t> seconds_ms;   // after DO_MUSIC returns, key "1" is pressed
    bool offline = false;                 // as fast as the host can, no live output
    std::string port_log_path;            // empty: no port log
    std::string capture_midi_path;        // empty: no MIDI capture
    std::string capture_opl_path;         // empty: no VGM capture
    std::string render_path;              // empty: no audio file
    std::string emulator{outputs::DEFAULT_OPL_CORE};
    std::string soundfont_path; // the Roland's synthesiser; empty: the General MIDI default
    uint32_t rate_hz = outputs::DEFAULT_OUTPUT_RATE_HZ;
    std::vector<std::string> fx_at; // SECONDS:CHANNEL:OFFSET, checked by the effect schedule

    // MIDI port (live only).
    std::string midi_out;            // the port the Roland's MIDI goes to; empty: none
    std::optional<MidiApi> midi_api; // nullopt: ALSA, then JACK if ALSA has no such port
    bool list_midi_ports = false;    // print the ports and end
    uint32_t midi_latency_ms = 50;   // each message leaves this long after its virtual time
    SynthMap synth_map = SynthMap::mt32;

    // Length and level of a run.
    std::optional<uint32_t> passes; // after this many passes through the song, key "1"
    uint64_t tail_ms = 2000;        // sound kept after the stop, for the notes to ring out
    uint64_t fade_ms = 0;           // the sound fades out over this span before the stop; 0: none
    outputs::OplOutput opl_output = outputs::OplOutput::card;
    double gain_db = 0.0; // applied to everything the run sounds

    // Messages and the sound card.
    bool quiet = false;              // standard error carries only errors
    bool stats = false;              // figures of the run on standard error at its end
    std::string audio_device;        // live sound's device; empty: the system's default
    bool list_audio_devices = false; // print the devices and end

    bool help = false;
    bool version = false;
};

// The limits the options take, for the code that uses them. Choice: a second of MIDI latency and
// a thousand passes are far beyond any use, and keep every product of them well inside 64 bits.
inline constexpr uint32_t MAX_MIDI_LATENCY_MS = 1000;
inline constexpr uint32_t MAX_PASSES = 1000;
inline constexpr uint64_t MAX_TAIL_MS = 60'000;
inline constexpr uint64_t MAX_FADE_MS = 600'000;
inline constexpr double MIN_GAIN_DB = -60.0;
inline constexpr double MAX_GAIN_DB = 20.0;

// Reads the arguments after the program's name. Throws UsageError for anything it cannot take.
// With --help, --version, --list-midi-ports or --list-audio-devices the other options are read
// but not checked against each other. Any thread; no I/O.
Options parse_options(const std::vector<std::string>& args);

// The text --help prints: every option, what it takes and its default.
std::string usage_text();

// "12", "0.5", "90.125": seconds to whole milliseconds; nullopt if malformed.
std::optional<uint64_t> parse_seconds_ms(const std::string& text);

} // namespace app
