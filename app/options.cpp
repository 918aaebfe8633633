#include "app/options.h"

#include "outputs/synth_renderer.h"

#include "outputs/audio_sink.h"
#include "outputs/opl_core.h"

#include <algorithm>
#include <charconv>

namespace app {

std::optional<uint64_t> parse_seconds_ms(const std::string& text) {
    // Decimal seconds with up to three decimals, parsed exactly (no floating point).
    uint64_t whole = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    const auto [after_whole, ec] = std::from_chars(p, end, whole);
    if (ec != std::errc() || after_whole == p || whole > 10'000'000) return std::nullopt;
    uint64_t ms = whole * 1000;
    p = after_whole;
    if (p != end) {
        if (*p++ != '.' || p == end || end - p > 3) return std::nullopt;
        uint64_t scale = 100;
        for (; p != end; ++p, scale /= 10) {
            if (*p < '0' || *p > '9') return std::nullopt;
            ms += static_cast<uint64_t>(*p - '0') * scale;
        }
    }
    return ms;
}

namespace {

uint64_t parse_number(const std::string& option, const std::string& text, uint64_t max) {
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || value > max) {
        throw UsageError(option + " takes a whole number up to " + std::to_string(max) + ", not '" +
                         text + "'");
    }
    return value;
}

} // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        auto flag = [&] {
            if (inline_value) throw UsageError(arg + " takes no value");
        };

        if (arg == "--help" || arg == "-h") {
            flag();
            o.help = true;
        } else if (arg == "--version") {
            flag();
            o.version = true;
        } else if (arg == "--offline") {
            flag();
            o.offline = true;
        } else if (arg == "--song") {
            o.song_path = value();
            if (o.song_path.empty()) throw UsageError("--song needs a file name");
        } else if (arg == "--fx") {
            o.fx_path = value();
            if (o.fx_path.empty()) throw UsageError("--fx needs a file name");
        } else if (arg == "--fx-at") {
            o.fx_at.push_back(value());
        } else if (arg == "--board") {
            const std::string b = value();
            if (b == "adlib")
                o.board = 'a';
            else if (b == "roland")
                o.board = 'r';
            else
                throw UsageError("--board takes adlib or roland, not '" + b + "'");
        } else if (arg == "--song-number") {
            o.song_number = static_cast<uint8_t>(parse_number(arg, value(), 255));
        } else if (arg == "--seconds") {
            const std::string s = value();
            o.seconds_ms = parse_seconds_ms(s);
            if (!o.seconds_ms)
                throw UsageError("--seconds takes seconds such as 30 or 12.5, not '" + s + "'");
        } else if (arg == "--port-log") {
            o.port_log_path = value();
        } else if (arg == "--capture-midi") {
            o.capture_midi_path = value();
        } else if (arg == "--capture-opl") {
            o.capture_opl_path = value();
        } else if (arg == "--render") {
            o.render_path = value();
        } else if (arg == "--emulator") {
            o.emulator = value();
            const auto& names = outputs::OPL_CORE_NAMES;
            if (std::find(names.begin(), names.end(), o.emulator) == names.end()) {
                std::string known;
                for (const std::string_view name : names) {
                    known += (known.empty() ? "" : ", ") + std::string(name);
                }
                throw UsageError("--emulator takes " + known + ", not '" + o.emulator + "'");
            }
        } else if (arg == "--soundfont") {
            o.soundfont_path = value();
            if (o.soundfont_path.empty()) throw UsageError("--soundfont needs a file name");
        } else if (arg == "--rate") {
            const uint64_t rate = parse_number(arg, value(), outputs::MAX_OUTPUT_RATE_HZ);
            if (!outputs::valid_output_rate(static_cast<uint32_t>(rate))) {
                throw UsageError("--rate takes " + std::to_string(outputs::MIN_OUTPUT_RATE_HZ) +
                                 " to " + std::to_string(outputs::MAX_OUTPUT_RATE_HZ) + " Hz");
            }
            o.rate_hz = static_cast<uint32_t>(rate);
        } else {
            throw UsageError("unknown option '" + args[i] + "'");
        }
    }
    if (o.offline && (!o.board || !o.seconds_ms)) {
        throw UsageError("--offline needs --board and --seconds");
    }
    return o;
}

std::string usage_text() {
    return R"(Usage: kestravon [OPTION]...
Plays the music of the game on an emulated PC: on an AdLib (OPL2) or as MIDI to
an MT-32-compatible synthesiser behind an MPU-401 (Roland LAPC-I).

With no options it is the console program: it asks for the board ("a" AdLib,
"r" Roland), plays the song and waits: "1" stops and ends, "2" stops and asks
for the board again.

Song and board:
  --song FILE          the file the driver opens for "vorlek.mid" (default:
                       vorlek.mid in the current directory)
  --fx FILE            the file the driver opens for "0", the Roland's effect
                       data (default: 0 in the current directory)
  --board adlib|roland answer the board question ("a" or "r")
  --song-number N      value written to SONG_NUMBER before DO_MUSIC (default 1)

Running:
  --seconds S          S seconds of virtual time after the music starts, key
                       "1" is pressed (stop and end)
  --offline            run as fast as the host can, with no live output;
                       needs --board and --seconds
  --fx-at S:CH:OFFSET  S seconds after the music starts, start effect channel
                       CH (1 or 2) on the pattern at OFFSET in the effect data
                       (repeatable; Roland only)

Sound (live: both boards mixed; offline: the chosen board's):
  --emulator NAME      AdLib chip core: nuked (default, Nuked OPL3 run as an
                       OPL2), mame, dosbox, ken
  --soundfont FILE     the Roland's General MIDI soundfont for the embedded
                       synthesiser (default
                       )" +
           std::string(outputs::DEFAULT_SOUNDFONT_PATH) + R"()
  --rate HZ            output sample rate (default 48000; the Roland's
                       synthesiser plays at 8000 to 96000)
  --render FILE        write the sound of the run to FILE (.wav or .flac)
  --capture-opl FILE   write the AdLib chip's register writes as a VGM file

Captures:
  --port-log FILE      every port write, one line "<clock> <port> <value>"
                       (clock in PIT clocks, port and value in hex)
  --capture-midi FILE  the MPU-401's MIDI output as a Standard MIDI File

  --help               show this help
  --version            show the version

Exit status: 0 on success, 1 on a failure (a song file that cannot be read, an
output that cannot be written), 2 for a bad command line.
)";
}

} // namespace app
