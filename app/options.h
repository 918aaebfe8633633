// The command line of kestravon: what a run is asked to do.
#pragma once

#include "app/choice.h"
#include "backends/fluidsynth.h"
#include "backends/midi_port.h"
#include "backends/sndfile.h"
#include "outputs/audio/audio_sink.h"
#include "outputs/opl/opl_core.h"
#include "outputs/opl/opl_renderer.h"
#include "outputs/opl/opl_voices.h"
#include "player/player.h"
#include "run/limits.h"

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

// The MIDI system a MIDI port is looked up in (backends/midi_port.h).
using outputs::MidiApi;
// How the embedded synthesiser hears the Roland's stream (backends/fluidsynth.h).
using outputs::SynthMap;

// The defaults and limits of the options, for the code that uses them and for
// the help, which prints them from here. Choice: a second of MIDI latency is
// far beyond any use.
inline constexpr uint8_t DEFAULT_SONG_NUMBER = 1;
// The run's limits, shared with every host (run/limits.h).
using player::DEFAULT_GAIN_DB;
using player::DEFAULT_TAIL_MS;
using player::MAX_FADE_MS;
using player::MAX_GAIN_DB;
using player::MAX_PASSES;
using player::MAX_SECONDS;
using player::MAX_TAIL_MS;
using player::MIN_GAIN_DB;
inline constexpr outputs::OplOutput DEFAULT_OPL_OUTPUT = outputs::OplOutput::card;
inline constexpr SynthMap DEFAULT_SYNTH_MAP = SynthMap::mt32;
inline constexpr uint32_t DEFAULT_MIDI_LATENCY_MS = 50;
inline constexpr outputs::SampleFormat DEFAULT_SAMPLE_FORMAT = outputs::SampleFormat::s16;
inline constexpr uint32_t MAX_MIDI_LATENCY_MS = 1000;

// The options are plain values, each the default until an option says
// otherwise, in groups by the code that reads them. Times are whole
// milliseconds.

// The sound of the run: read by player_settings (app/player_settings.h).
struct SoundOptions {
    std::string emulator{outputs::DEFAULT_OPL_CORE}; // the AdLib's chip core
    outputs::OplOutput opl_output = DEFAULT_OPL_OUTPUT;
    std::string soundfont_path; // the Roland's synthesiser; empty: the General MIDI default
    SynthMap synth_map = DEFAULT_SYNTH_MAP;
    uint32_t rate_hz = outputs::DEFAULT_OUTPUT_RATE_HZ; // the outputs' rate too
    double gain_db = DEFAULT_GAIN_DB;                   // applied to everything the run sounds
    // The voices heard (--mute, --solo), read from the names the command
    // line gave: the AdLib's voices (outputs/opl/opl_voices.h) and the
    // Roland's MIDI channels (bit n: channel n + 1). Sound only.
    outputs::OplVoiceSet opl_heard = outputs::OplVoiceSet().set();
    uint16_t muted_midi_channels = 0;
};

// What the run writes and plays on besides the player: read by make_outputs
// (app/output_set.h) and check_files (app/path_checks.h).
struct OutputOptions {
    std::string port_log_path; // empty: no port log
    std::string render_path;   // empty: no audio file; "-": standard output
    outputs::SampleFormat sample_format = DEFAULT_SAMPLE_FORMAT; // the render's samples
    std::optional<outputs::AudioContainer> render_format;        // none: from the name
    bool capture_midi_gm = false;  // the MIDI capture as the synthesiser hears it (mt32 map)
    std::string audio_device;      // live sound's device; empty: the system's default
    std::string capture_opl_path;  // empty: no VGM capture
    std::string capture_midi_path; // empty: no MIDI capture
    std::string stems_dir;         // empty: no stems; else the folder they are written in
};

// The MIDI port the Roland's stream goes to instead of the embedded
// synthesiser (live only): read by the MIDI port output (app/output_set.cpp).
struct MidiPortOptions {
    std::string name;           // --midi-out; empty: no port
    std::optional<MidiApi> api; // nullopt: ALSA, then JACK if ALSA has no such port
    // Each message leaves this long after its virtual time.
    uint32_t latency_ms = DEFAULT_MIDI_LATENCY_MS;
};

// How long the run plays and how its sound ends: read by RunEnd
// (app/pass_stop.h) and the status line.
struct LengthOptions {
    std::optional<uint64_t> seconds_ms; // after DO_MUSIC returns, key "1" is pressed
    std::optional<uint32_t> passes;     // after this many passes through the song, key "1"
    uint64_t start_ms = 0; // the start point after the music's start; --seconds counts from it
    uint64_t fade_ms = 0;  // a fade over this span before the stop; 0: none
    uint64_t tail_ms = DEFAULT_TAIL_MS; // sound kept after the stop, for the notes to ring out
};

// What the run says on standard error.
struct MessageOptions {
    bool quiet = false;   // standard error carries only errors
    bool verbose = false; // standard error also says what the driver is doing
    bool stats = false;   // figures of the run on standard error at its end
};

struct Options {
    // The console program's run: read by run() (app/run.h); the files also by
    // player_settings and the checks.
    std::string song_path = player::SONG_DOS_NAME; // opened for the driver's "vorlek.mid"
    bool song_given = false;                       // --song named the file
    std::string fx_path;                           // opened for the driver's "0"; empty: "0" as is
    std::optional<char> board;                     // 'a' or 'r': answers the board question
    uint8_t song_number = DEFAULT_SONG_NUMBER;     // written to SONG_NUMBER before DO_MUSIC
    std::vector<std::string> fx_at; // SECONDS:CHANNEL:OFFSET, checked by the effect schedule
    // --mute and --solo as given, read into SoundOptions' voices heard.
    std::vector<std::string> mute_names;
    std::vector<std::string> solo_names;
    bool offline = false; // as fast as the host can, no live output

    SoundOptions sound;
    OutputOptions outputs;
    MidiPortOptions midi_port;
    LengthOptions length;
    MessageOptions messages;

    // Requests to print and end instead of a run, answered in this order (main.cpp).
    bool help = false;
    bool version = false;
    bool list_midi_ports = false;    // the ports --midi-out takes (app/listings.h)
    bool list_audio_devices = false; // the devices --audio-device takes (app/listings.h)
    bool info = false;      // the song's facts as the driver will play it (app/song_info.h)
    bool info_json = false; // --json: those facts as JSON
};

// The choices the options take (app/choice.h), in the order the help lists them.
ChoiceTable<char> board_choices(); // 'a' adlib, 'r' roland: the key that answers
ChoiceTable<std::string> opl_core_choices();
// AdPlug's names for the cores (outputs::OPL_CORE_ALIASES), taken by
// --emulator as the cores they are, not listed in the help or the errors.
ChoiceTable<std::string> opl_core_aliases();
ChoiceTable<outputs::OplOutput> opl_output_choices();
ChoiceTable<SynthMap> synth_map_choices();
ChoiceTable<MidiApi> midi_api_choices();
ChoiceTable<outputs::SampleFormat> sample_format_choices();
ChoiceTable<outputs::AudioContainer> render_format_choices();

// Reads the arguments after the program's name. Throws UsageError for anything it cannot take.
// With --help, --version, --list-midi-ports, --list-audio-devices or --info the other options are
// read but not checked against each other. Any thread; no I/O.
Options parse_options(const std::vector<std::string>& args);

// The text --help prints: every option, what it takes and its default.
std::string usage_text();

// "12", "0.5", "90.125": seconds to whole milliseconds; nullopt if malformed.
using player::parse_seconds_ms;

} // namespace app
