/*
 * Turns the command line's arguments into one Options value, and produces the help from the same
 * declarations. CommandLine's constructor declares the options on a CLI11 application, with
 * readers that write straight into the Options it was given; its parse runs those readers and
 * picks out the plain song argument. parse_options then works in a fixed order: settle the song,
 * return early for requests that just print, turn --mute and --solo into sets of voices, and test
 * which options go together. Refusals are thrown as UsageError. The functions ending in _choices
 * and _aliases build the word tables that readers, help and errors share.
 */
#include "app/options.h"

#include "app/pass_stop.h"
#include "backends/fluidsynth.h"
#include "outputs/audio/audio_sink.h"
#include "outputs/midi/midi_bytes.h"
#include "outputs/name_text.h"
#include "outputs/opl/opl_core.h"
#include "outputs/opl/opl_renderer.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

namespace app {

namespace {
using player::parse_decibels;
using player::parse_whole;

// The help's numbers: "2", "0.25" seconds; "-60", "+20" decibels.
std::string seconds_text(uint64_t ms) {
    // Whole seconds skip the %g below, which keeps six significant digits and would write
    // 1,000,000 seconds as 1e+06. Fractions go through it and lose their trailing zeros: 250 gives
    // "0.25", 1500 gives "1.5".
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000.0);
    return text;
}
std::string decibels_text(double db, bool sign = false) {
    char text[32];
    // With `sign`, 20 gives "+20", without it "20"; a minus is written either way.
    std::snprintf(text, sizeof text, sign ? "%+g" : "%g", db);
    return text;
}
// "a second", "an hour", "3 seconds": a span in the help's words.
std::string a_span(uint64_t ms) {
    constexpr uint64_t HOUR_MS = 3'600'000;
    // The two exact units come first because they read with an article. After them 7,200,000 ms
    // gives "2 hours", while 5,400,000 ms is no whole number of hours and gives "5400 seconds".
    if (ms == 1000) return "a second";
    if (ms == HOUR_MS) return "an hour";
    if (ms % HOUR_MS == 0) return std::to_string(ms / HOUR_MS) + " hours";
    return seconds_text(ms) + " seconds";
}
// "the last second", "the last 3 seconds".
std::string last_span(uint64_t ms) {
    return ms == 1000 ? "the last second" : "the last " + seconds_text(ms) + " seconds";
}

// A choice's word, followed by `space` and "(default)" when it is the default.
template <typename T>
std::string marked(const ChoiceTable<T>& table, const T& value, const T& default_value,
                   const char* space = " ") {
    // The mark comes from the comparison with `default_value`, so the help follows a changed
    // default by itself. A `space` of "\n" moves the mark to the next line of the description.
    std::string word(choice_name(table, value));
    if (value == default_value) word += std::string(space) + "(default)";
    return word;
}

// Usage line and introduction first; CLI11 puts its description above the usage line.
class HelpFormat : public CLI::Formatter {
public:
    // CLI11's arguments are ignored and the text is fixed, so a change to the board keys or to the
    // plain song argument has to be made here by hand as well.
    std::string make_usage(const CLI::App*, std::string) const override {
        return R"(Usage: kestravon [OPTION]... [SONG]
Plays the music of the game on an emulated PC: on an AdLib (OPL2) or as MIDI to
an MT-32-compatible synthesiser behind an MPU-401 (Roland LAPC-I).

With no options it is the console program: it asks for the board ("a" AdLib,
"r" Roland), plays the song and waits: "1" stops and ends, "2" stops and asks
for the board again. SONG is the song file, as with --song.

)";
    }
    // One blank line between groups (CLI11 adds one after each group and one before it).
    std::string make_group(std::string group, bool is_positional,
                           std::vector<const CLI::Option*> opts) const override {
        std::string text = group + ":\n";
        for (const CLI::Option* opt : opts) text += make_option(opt, is_positional);
        return text;
    }
};

// Reads one value of an option into the Options; false if it is not a value the option takes.
using Store = std::function<bool(const std::string&)>;

// Every option of kestravon on a CLI11 application, bound to one Options. CLI11 splits the
// arguments (--opt=value and --opt value, flags, repeats); the values are read here, so each
// error names the option and what it takes.
class CommandLine {
public:
    // The readers keep references into `o`, so it must outlive this object and must not move
    // before parse has returned.
    explicit CommandLine(Options& o);

    // Throws UsageError for an argument CLI11 or a value's reader refuses.
    void parse(const std::vector<std::string>& args);
    // Tells an option that was typed from one left alone, even if the typed value equals the
    // default. It has a meaning after parse only, and `name` must be a declared option, since
    // CLI11 throws for one it does not know.
    bool given(const std::string& name) const { return app_.count(name) > 0; }
    // The song named as the plain argument (SONG), if it was.
    const std::optional<std::string>& song_argument() const { return song_argument_; }
    std::string help() const { return app_.help(); }

private:
    // The options declared after this come under `name` in the help.
    void group(const char* name) { group_ = name; }
    // An option with one value, shown as `placeholder`; `takes` says in errors what it takes. A
    // repeated option reads each value in order.
    void value(const std::string& name, const char* placeholder, const std::string& takes,
               const std::string& description, Store store);
    void file(const std::string& name, std::string& path, const std::string& description);
    // A whole number from min to max; `number` names it in errors ("a whole number").
    void whole(const std::string& name, const char* placeholder, uint64_t min, uint64_t max,
               const std::string& description, std::function<void(uint64_t)> set,
               const std::string& number = "a whole number");
    // Decimal seconds (as parse_seconds_ms takes them) up to max_ms, in milliseconds.
    void seconds(const std::string& name, uint64_t max_ms, const std::string& description,
                 std::function<void(uint64_t)> set);
    // One of the table's words, shown as "word|word"; `target` gets its value.
    // `aliases` are taken as well, but not shown.
    template <typename T, typename Target>
    void choice(const std::string& name, ChoiceTable<T> table, const std::string& description,
                Target& target, ChoiceTable<T> aliases = {});
    void flag(const std::string& names, bool& set, const std::string& description);
    // CLI11's complaint about a missing value or a value given to a flag, in the words of the
    // other errors.
    std::string explain(const CLI::ArgumentMismatch& e) const;

    // The description is left empty because HelpFormat::make_usage supplies the introduction.
    CLI::App app_{"", "kestravon"};
    std::string group_;
    // Besides wording the errors, the keys tell parse which options need a value when one is
    // written as "--opt=".
    std::map<std::string, std::string> takes_; // value option -> what it takes
    std::vector<std::string> flags_;           // long flags, without their dashes
    std::string short_flags_;                  // the letters of the short flags
    std::optional<std::string> song_argument_;
};

void CommandLine::value(const std::string& name, const char* placeholder, const std::string& takes,
                        const std::string& description, Store store) {
    takes_.emplace(name, takes);
    // The reader owns its copies of the name, the words and the store, because CLI11 calls it
    // during parse, after the arguments of this function are gone.
    auto read = [name, takes, store = std::move(store)](const CLI::results_t& values) {
        // The first refused value ends the parse with an exception. Values before it are already
        // stored by then, but parse_options does not get as far as returning those Options.
        for (const std::string& v : values) {
            if (!store(v))
                throw UsageError(name + " takes " + takes + ", not " + outputs::quoted_name(v));
        }
        // To CLI11 false would mean a failed conversion, reported in its own words; a refusal has
        // already left through the exception above.
        return true;
    };
    // TakeAll passes the values of a repeated option to the reader in one call, where CLI11's
    // default is to refuse the repeat. A store that assigns ends up with the last value, one that
    // appends keeps them all: "--song a --song b" leaves "b", while two --fx-at make two entries.
    app_.add_option(name, std::move(read), description)
        ->option_text(placeholder)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group(group_);
}

void CommandLine::file(const std::string& name, std::string& path, const std::string& description) {
    value(name, "FILE", "a file name", description, [&path](const std::string& v) {
        path = v;
        return !v.empty();
    });
}

void CommandLine::whole(const std::string& name, const char* placeholder, uint64_t min,
                        uint64_t max, const std::string& description,
                        std::function<void(uint64_t)> set, const std::string& number) {
    // The words of the error come from the same min and max that the reader tests, so the two stay
    // in step.
    const std::string takes = player::whole_takes(min, max, number);
    value(name, placeholder, takes, description,
          [min, max, set = std::move(set)](const std::string& v) {
              // `set` runs only on a number within the limits. Callers rely on this when they cast
              // to a narrower type: --song-number stops at UINT8_MAX, so its uint8_t holds any
              // value that gets through.
              const auto n = parse_whole(v, min, max);
              if (n) set(*n);
              return n.has_value();
          });
}

void CommandLine::seconds(const std::string& name, uint64_t max_ms, const std::string& description,
                          std::function<void(uint64_t)> set) {
    const std::string takes = player::seconds_takes(max_ms);
    value(name, "S", takes, description, [max_ms, set = std::move(set)](const std::string& v) {
        // parse_seconds_ms gets the text alone, so the upper limit is tested here, in
        // milliseconds. With a max_ms of 2000, "2" is stored as 2000 and "3" is refused. The test
        // of `ms` comes first because an empty optional must not be read.
        const auto ms = parse_seconds_ms(v);
        if (ms && *ms <= max_ms) set(*ms);
        return ms && *ms <= max_ms;
    });
}

// `Target` is separate from `T` because the field need not be a plain T: --board assigns a char to
// a field that can also be empty.
template <typename T, typename Target>
void CommandLine::choice(const std::string& name, ChoiceTable<T> table,
                         const std::string& description, Target& target, ChoiceTable<T> aliases) {
    // Both texts are made before the aliases join the table. That order keeps the aliases out of
    // the placeholder and the error text, while the reader below still accepts them.
    const std::string placeholder = choice_placeholder(table);
    const std::string words = choice_words(table);
    table.insert(table.end(), aliases.begin(), aliases.end());
    value(name, placeholder.c_str(), words, description,
          [table = std::move(table), &target](const std::string& v) {
              // `found` points into the table the reader owns, so it stays valid for the whole
              // call. The target is left as it was when no word matches.
              const Choice<T>* found = find_choice(table, v);
              if (found) target = found->value;
              return found != nullptr;
          });
}

void CommandLine::flag(const std::string& names, bool& set, const std::string& description) {
    CLI::Option* option = app_.add_flag(names, set, description);
    // A CLI11 flag would otherwise accept "--quiet=false". With the override disabled this becomes
    // an ArgumentMismatch, which explain puts into words.
    option->disable_flag_override()->group(group_);
    // get_name gives the long name with its two dashes if there is one, so a flag declared here
    // needs a long name. "-q,--quiet" adds "quiet" to flags_ and "q" to short_flags_.
    flags_.push_back(option->get_name().substr(2));
    for (const std::string& letter : option->get_snames()) short_flags_ += letter;
}

std::string CommandLine::explain(const CLI::ArgumentMismatch& e) const {
    std::string message = e.what();
    for (const auto& [name, takes] : takes_) {
        // The colon closes the name, so that "--fx" does not claim a message about "--fx-at".
        if (message.rfind(name + ":", 0) == 0) return name + " needs a value: " + takes;
    }
    for (const std::string& name : flags_) {
        // For a flag the message is compared without dashes, the form flags_ stores, and the space
        // closes the name as the colon does above.
        if (message.rfind(name + " ", 0) == 0) return "--" + name + " takes no value";
    }
    // A mismatch that fits neither pattern keeps CLI11's own text.
    return message;
}

void CommandLine::parse(const std::vector<std::string>& args) {
    // CLI11 reads from the back. It takes "--opt=" as "--opt" with the value still to come, and
    // would take the next argument for it; here that is an empty value, refused as such.
    std::vector<std::string> reversed;
    for (const std::string& arg : args) {
        // "-q=1": CLI11 would read "=" and "1" as more short flags.
        if (arg.size() > 2 && arg[0] == '-' && arg[2] == '=' &&
            short_flags_.find(arg[1]) != std::string::npos)
            throw UsageError(arg.substr(0, 2) + " takes no value");
    }
    // For "--seconds=" followed by "5" this builds "5", "", "--seconds". Read from the back, the
    // option comes first and takes the empty text, and "5" is left as an argument of its own. An
    // option without a value is not in takes_, so "--quiet=" goes to CLI11 unchanged.
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
        if (arg->ends_with('=') && takes_.contains(arg->substr(0, arg->size() - 1))) {
            reversed.insert(reversed.end(), {"", arg->substr(0, arg->size() - 1)});
        } else {
            reversed.push_back(*arg);
        }
    }
    try {
        // The readers run inside this call, so the Options hold the given values when it returns.
        app_.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // ArgumentMismatch derives from ParseError, so its handler has to stand first; after the
        // general one it would not be reached.
        throw UsageError(explain(e));
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    // What CLI11 did not take, in the order given: unknown options, and the song.
    for (const std::string& extra : app_.remaining()) {
        // A lone "-" has size 1 and passes on as a song name, while "-x" is reported as an option.
        if (extra.size() > 1 && extra[0] == '-')
            throw UsageError("unknown option " + outputs::quoted_name(extra));
        // Catches two plain arguments. A plain argument beside --song is a different clash, which
        // parse_options tests.
        if (song_argument_)
            throw UsageError("unexpected argument " + outputs::quoted_name(extra) +
                             ": kestravon plays one song");
        song_argument_ = extra;
    }
}

// The order of the declarations is the order in the help. Limits and defaults are mostly worked
// into the texts from constants, but the line breaks in the descriptions are placed by hand for
// the column width, so a longer word or number can call for moving a "\n".
CommandLine::CommandLine(Options& o) {
    app_.set_help_flag(); // --help is an option like the others: it prints, main decides
    app_.allow_extras();  // unknown arguments are reported in the words of the other errors
    app_.formatter(std::make_shared<HelpFormat>());
    // Has to come after formatter(): get_formatter returns the formatter in place at that moment,
    // here the new HelpFormat.
    app_.get_formatter()->column_width(23);
    app_.footer("Exit status: 0 on success, 1 on a failure (a song file that cannot be read, an\n"
                "output that cannot be written), 2 for a bad command line.");

    group("Song and board");
    const std::string song(player::SONG_DOS_NAME);
    const std::string fx(player::FX_DOS_NAME);
    file("--song", o.song_path,
         "the file the driver opens for \"" + song + "\" (default:\n" + song +
             " in the current directory, else the\n"
             "demo song installed in share/kestravon)");
    file("--fx", o.fx_path,
         "the file the driver opens for \"" + fx + "\", the Roland's effect\n" +
             "data (default: " + fx + " in the current directory)");
    const ChoiceTable<char> boards = board_choices();
    // Each step opens a quote and leaves it open: 'a' gives `"a`, then 'r' makes it `"a" or "r`.
    // The description below adds the last closing quote.
    std::string keys;
    for (const Choice<char>& board : boards)
        keys += (keys.empty() ? "\"" : "\" or \"") + std::string(1, board.value);
    choice("--board", boards, "answer the board question (" + keys + "\")", o.board);
    whole("--song-number", "N", 0, UINT8_MAX,
          "value written to SONG_NUMBER before DO_MUSIC (default " +
              std::to_string(DEFAULT_SONG_NUMBER) + ")",
          [&o](uint64_t n) { o.song_number = static_cast<uint8_t>(n); });

    group("Running");
    // A name for part of `o`, as are `sound`, `outs` and `port` further down. Readers that capture
    // one by reference refer to the member itself, so they still work after the constructor has
    // returned, for as long as `o` exists.
    LengthOptions& length = o.length;
    // MAX_SECONDS is in seconds, while the limit that seconds() takes is in milliseconds.
    seconds("--seconds", MAX_SECONDS * 1000,
            "S seconds of virtual time after the music starts, key\n"
            "\"1\" is pressed (stop and end)",
            [&length](uint64_t ms) { length.seconds_ms = ms; });
    whole("--passes", "N", 1, MAX_PASSES,
          "after N passes through the song, key \"1\" is pressed;\n"
          "with --seconds too, whichever comes first; offline\n"
          "without --seconds, a song that has not ended its N\n"
          "passes within " +
              a_span(PASSES_BOUND_MS) + " of music is an error",
          [&length](uint64_t n) { length.passes = static_cast<uint32_t>(n); });
    seconds("--start", MAX_SECONDS * 1000,
            "the music is heard from S seconds after its start: the\n"
            "emulation runs up to there without sound, and\n"
            "--seconds counts from there",
            [&length](uint64_t ms) { length.start_ms = ms; });
    seconds("--tail", MAX_TAIL_MS,
            "after the stop, the sound rings out until it has\n"
            "stayed below " +
                decibels_text(player::Player::TAIL_QUIET_DBFS) + " dBFS for " +
                a_span(player::Player::TAIL_QUIET_MS) + ", at most S seconds,\n" +
                last_span(player::Player::TAIL_FADE_MS) + " fading (0 to " +
                seconds_text(MAX_TAIL_MS) + ", default " + seconds_text(DEFAULT_TAIL_MS) + ")",
            [&length](uint64_t ms) { length.tail_ms = ms; });
    seconds("--fade", MAX_FADE_MS,
            "fade the sound out over the last S seconds before the\n"
            "stop (0 to " +
                seconds_text(MAX_FADE_MS) + "; needs --seconds or --passes)",
            [&length](uint64_t ms) { length.fade_ms = ms; });
    // Only records the request. What --offline needs is tested in parse_options, once all options
    // are read, so their order on the command line does not matter.
    flag("--offline", o.offline,
         "run as fast as the host can, with no live output;\n"
         "needs --board, and --seconds or --passes");
    // This reader accepts any text, so the words for what it takes can show up only when the value
    // is missing altogether.
    value("--fx-at", "S:CH:OFFSET", "SECONDS:CHANNEL:OFFSET such as 2:1:0x10",
          "S seconds after the music starts, start effect channel\n"
          "CH (1 or " +
              std::to_string(player::FX_CHANNELS) +
              ") on the pattern at OFFSET in the effect data\n"
              "(repeatable; Roland only)",
          [&o](const std::string& v) {
              o.fx_at.push_back(v); // read by the effect schedule, which knows the data
              return true;
          });

    group("Sound (live: both boards mixed; offline: the chosen board's)");
    SoundOptions& sound = o.sound;
    const ChoiceTable<std::string> cores = opl_core_choices();
    std::string aliases;
    // The description lists the aliases itself, as "alias is core" pairs joined by commas, because
    // choice leaves them out of the placeholder.
    for (const Choice<std::string>& alias : opl_core_aliases())
        aliases += (aliases.empty() ? "" : ", ") + std::string(alias.name) + " is " + alias.value;
    // The value of an alias is the core's name, so sound.emulator gets that name and not the alias
    // that was typed.
    choice("--emulator", cores,
           "the AdLib's chip core (default " + std::string(outputs::DEFAULT_OPL_CORE) +
               ": our own,\n"
               "which makes exactly the samples of nuked, Nuked OPL3 run\n"
               "as an OPL2; also adplay's names for them:\n" +
               aliases + ")",
           sound.emulator, opl_core_aliases());
    const ChoiceTable<outputs::OplOutput> opl_outputs = opl_output_choices();
    // Holds a local table by reference, so it may be called only while this constructor runs, as
    // it is for the description below. The sample_format lambda further down is bound by the same
    // rule.
    const auto opl_output = [&opl_outputs](outputs::OplOutput value) {
        return marked(opl_outputs, value, DEFAULT_OPL_OUTPUT);
    };
    choice("--opl-output", opl_outputs,
           "the AdLib's sound: " + opl_output(outputs::OplOutput::card) +
               ", after the card's\n"
               "AC-coupled output stage; " +
               opl_output(outputs::OplOutput::raw) + ", the bare chip's",
           sound.opl_output);
    file("--soundfont", sound.soundfont_path,
         "the Roland's General MIDI soundfont for the embedded\n"
         "synthesiser (default\n" +
             std::string(outputs::DEFAULT_SOUNDFONT_PATH) + ")");
    // These limits hold for the output in general. The narrower range of the Roland's synthesiser
    // matters only with certain other options, so parse_options tests it at its end.
    whole("--rate", "HZ", outputs::MIN_OUTPUT_RATE_HZ, outputs::MAX_OUTPUT_RATE_HZ,
          "output sample rate (default " + std::to_string(outputs::DEFAULT_OUTPUT_RATE_HZ) +
              "; the Roland's\n"
              "synthesiser plays at " +
              std::to_string(outputs::SynthRenderer::MIN_RATE_HZ) + " to " +
              std::to_string(outputs::SynthRenderer::MAX_RATE_HZ) + ")",
          [&sound](uint64_t hz) { sound.rate_hz = static_cast<uint32_t>(hz); });
    // Only the upper limit asks for the sign, since %g writes a minus by itself.
    const std::string gain_limits =
        decibels_text(MIN_GAIN_DB) + " to " + decibels_text(MAX_GAIN_DB, true);
    value("--gain", "DB", player::gain_takes(),
          "the level of all the run's sound, " + gain_limits + " dB\n(default " +
              decibels_text(DEFAULT_GAIN_DB) + ")",
          [&sound](const std::string& v) {
              // The reader compares with no limit of its own: parse_decibels alone decides what is
              // accepted.
              const auto db = parse_decibels(v);
              if (db) sound.gain_db = *db;
              return db.has_value();
          });
    const std::string voices = "voices or channels such as 3,bass-drum";
    // The lists are stored unsplit. Which names are valid depends on --board, which may come later
    // on the command line, so read_voices takes them apart after the parse. Up to then only an
    // empty text is refused.
    value("--mute", "LIST", voices,
          "leave these out of the sound: the AdLib's voices 1 to 9,\n"
          "bass-drum, snare, tom, cymbal, hi-hat, or the\n"
          "Roland's MIDI channels 1 to 16 (comma-separated,\n"
          "repeatable; the captures keep every byte)",
          [&o](const std::string& v) {
              o.mute_names.push_back(v);
              return !v.empty();
          });
    value("--solo", "LIST", voices, "sound only these (as --mute names them)",
          [&o](const std::string& v) {
              o.solo_names.push_back(v);
              return !v.empty();
          });
    OutputOptions& outs = o.outputs;
    value("--stems", "DIR", "a folder name",
          "offline, also write one file per voice or channel that\n"
          "sounds into the folder DIR, in the render's format",
          [&outs](const std::string& v) {
              outs.stems_dir = v;
              return !v.empty();
          });
    // The name "-" is stored like any other text; file() refuses nothing but an empty one.
    file("--render", outs.render_path,
         "write the sound of the run to FILE (.wav, .flac,\n"
         ".ogg, .opus or .mp3; - for standard output, a WAV\n"
         "unless --render-format)");
    const ChoiceTable<outputs::SampleFormat> sample_formats = sample_format_choices();
    const auto sample_format = [&sample_formats](outputs::SampleFormat value) {
        return marked(sample_formats, value, DEFAULT_SAMPLE_FORMAT);
    };
    choice("--sample-format", sample_formats,
           "the render's samples: " + sample_format(outputs::SampleFormat::s16) + ", " +
               sample_format(outputs::SampleFormat::s24) + " (24-bit), or\n" +
               sample_format(outputs::SampleFormat::f32) + " (32-bit float, WAV only)",
           outs.sample_format);
    // No word is marked as the default, because the default depends on the name given to --render.
    choice("--render-format", render_format_choices(),
           "the render's file type, whatever its name (default: from\n"
           "the name's extension; WAV for standard output)",
           outs.render_format);
    value("--audio-device", "NAME", "a device name from --list-audio-devices",
          "play live sound on this device (default: the system's)", [&outs](const std::string& v) {
              outs.audio_device = v;
              return !v.empty();
          });
    flag("--list-audio-devices", o.list_audio_devices,
         "print the names --audio-device takes, one a line, and end");

    group("MIDI port (live; the Roland's MIDI instead of the embedded synthesiser)");
    MidiPortOptions& port = o.midi_port;
    value("--midi-out", "PORT", "a port name from --list-midi-ports",
          "send the Roland's MIDI to this port (not with --offline)",
          [&port](const std::string& v) {
              port.name = v;
              return !v.empty();
          });
    const ChoiceTable<MidiApi> apis = midi_api_choices();
    // The help states the order of the table from midi_api_choices, so reordering that table also
    // changes what is promised here.
    std::string api_order;
    for (const Choice<MidiApi>& api : apis) {
        std::string upper(api.name);
        // toupper is undefined for negative values other than EOF, and a plain char can be
        // negative, hence the unsigned char.
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        api_order += (api_order.empty() ? "" : ", then ") + upper;
    }
    choice("--midi-api", apis, "where the port is looked up (default: " + api_order + ")",
           port.api);
    // The last argument replaces "a whole number" in the error, so that it names the unit.
    whole(
        "--midi-latency", "MS", 0, MAX_MIDI_LATENCY_MS,
        "each message leaves MS ms after its virtual time,\n0 to " +
            std::to_string(MAX_MIDI_LATENCY_MS) + " (default " +
            std::to_string(DEFAULT_MIDI_LATENCY_MS) + ")",
        [&port](uint64_t ms) { port.latency_ms = static_cast<uint32_t>(ms); },
        "a whole number of milliseconds");
    const ChoiceTable<SynthMap> maps = synth_map_choices();
    // With mt32 as the default, the "\n" puts "(default)" at the start of the next line instead of
    // after the word. The mark for gm keeps the usual space.
    choice("--synth-map", maps,
           "how the embedded synthesiser hears the stream: " +
               marked(maps, SynthMap::mt32, DEFAULT_SYNTH_MAP, "\n") +
               " as the LAPC-I, its instruments as their\n"
               "nearest General MIDI sounds; " +
               marked(maps, SynthMap::gm, DEFAULT_SYNTH_MAP) +
               " unchanged. A MIDI\n"
               "port always gets the driver's bytes exactly",
           sound.synth_map);
    flag("--list-midi-ports", o.list_midi_ports,
         "print the names --midi-out takes, one a line, and end");

    group("Captures");
    file("--capture-opl", outs.capture_opl_path, "the AdLib chip's register writes as a VGM file");
    file("--port-log", outs.port_log_path,
         "every port write, one line \"<clock> <port> <value>\"\n"
         "(clock in PIT clocks, port and value in hex)");
    file("--capture-midi", outs.capture_midi_path,
         "the MPU-401's MIDI output as a Standard MIDI File");
    // There is one word and it means true. No word stands for false, so the exact bytes are had by
    // leaving the option out.
    const ChoiceTable<bool> capture_maps = {{true, "gm"}};
    choice("--capture-midi-map", capture_maps,
           "gm: the MIDI capture as the embedded synthesiser hears\n"
           "it under the mt32 map, for a General MIDI player\n"
           "(default: the driver's bytes exactly)",
           outs.capture_midi_gm);

    group("Messages");
    flag("-q,--quiet", o.messages.quiet, "no notes or warnings on standard error, only errors");
    flag("-v,--verbose", o.messages.verbose,
         "say on standard error what the driver is doing: the\n"
         "files it loads, the board, the chip core, the rates,\n"
         "the latency, the soundfont");
    flag("--stats", o.messages.stats, "figures of the run on standard error at its end");
    flag("--info", o.info,
         "print the song's facts as the driver will play it\n"
         "(format, timing, length of a pass, the channels each\n"
         "board sounds, what is cut, the warnings) and end");
    flag("--json", o.info_json, "with --info: the facts as JSON");
    // Can be declared only because CLI11's own help flag was removed at the top of the
    // constructor; CLI11 refuses a name that is already taken.
    flag("-h,--help", o.help, "show this help");
    flag("-V,--version", o.version, "show the version");
}

// The names --mute and --solo take on the board asked for (either board's
// when none is): "1" to "9" and the rhythm instruments the AdLib's voices,
// "1" to "16" the Roland's MIDI channels.
struct Heard {
    // Indexed by the number opl_voice_named gives; those below OPL_MELODIC_VOICES are the melodic
    // voices.
    outputs::OplVoiceSet opl;
    // Bit c - 1 stands for channel c: channel 1 is 0x0001, channel 16 is 0x8000.
    uint16_t midi = 0;
};

Heard voices_named(const std::vector<std::string>& lists, const char* option,
                   std::optional<char> board) {
    Heard named;
    for (const std::string& list : lists) {
        // "3,bass-drum" is read as "3" from position 0, then `at` becomes 2 and the rest is
        // "bass-drum". A comma at the end leaves an empty name, which goes through the same tests
        // as the others; substr allows a start equal to the length.
        size_t at = 0;
        for (;;) {
            const size_t comma = list.find(',', at);
            const std::string name =
                list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            // An empty `board` equals neither 'a' nor 'r', so without --board the name is looked
            // up both as a voice and as a channel.
            const auto voice = board == 'r' ? std::nullopt : outputs::opl_voice_named(name);
            const auto channel = parse_whole(name, 1, outputs::midi::CHANNELS);
            // The voice's number read once (g++ 12 cannot see that the
            // optional is set where it is read, once parse_whole is not inline).
            const size_t voice_number = voice.value_or(0);
            // The test of `voice` is needed here: without a voice the number is 0, which would
            // pass for a melodic one.
            const bool melodic_number = voice && voice_number < outputs::OPL_MELODIC_VOICES;
            // With the AdLib any voice found settles the name. With no board only a rhythm
            // instrument does, since a melodic number is also a channel and goes on to the next
            // branch: "3" then sets both voice 3 and channel 3, "12" only channel 12, and "snare"
            // only the voice.
            if (voice && (board == 'a' || !melodic_number)) {
                named.opl.set(voice_number);
            } else if (channel && board != 'a') {
                if (voice) named.opl.set(voice_number);
                named.midi = static_cast<uint16_t>(named.midi | 1U << (*channel - 1));
            } else {
                const std::string takes =
                    board == 'a'   ? "the AdLib's voices 1 to 9, bass-drum, snare, tom, cymbal, "
                                     "hi-hat"
                    : board == 'r' ? "the Roland's MIDI channels 1 to 16"
                                   : "the AdLib's voices 1 to 9, bass-drum, snare, tom, "
                                     "cymbal, hi-hat, or the Roland's MIDI channels 1 to 16";
                throw UsageError(std::string(option) + " takes " + takes + ", not '" + name + "'");
            }
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    return named;
}

// --mute and --solo into the voices heard: with --solo only those named,
// less those --mute names.
void read_voices(Options& o) {
    const Heard muted = voices_named(o.mute_names, "--mute", o.board);
    // The two boards are kept in opposite senses, the AdLib as the voices heard and the Roland as
    // the channels muted. This is why the AdLib's set is inverted here and the Roland's further
    // down.
    o.sound.opl_heard = ~muted.opl;
    o.sound.muted_midi_channels = muted.midi;
    if (o.solo_names.empty()) return;
    // With --mute 1,3 and --solo 3,4 on the Roland, the mask is 0x0005 and the solo set 0x000C;
    // 0x0005 | 0xFFF3 is 0xFFF7, which leaves channel 4 alone. Without a board, a solo that names
    // only one side silences the other: --solo 12 leaves no AdLib voice heard.
    const Heard solo = voices_named(o.solo_names, "--solo", o.board);
    o.sound.opl_heard &= solo.opl;
    // ~ works on an int and sets the upper bits too; the cast keeps the 16 channel bits.
    o.sound.muted_midi_channels = static_cast<uint16_t>(o.sound.muted_midi_channels | ~solo.midi);
}

} // namespace

Options parse_options(const std::vector<std::string>& args) {
    // Declared before `line`, which refers to it, so that it is also destroyed after it.
    Options o;
    CommandLine line(o);
    line.parse(args);
    // Choice: a request to print and end is not held up by how the other options go together.
    o.song_given = line.given("--song");
    // With neither form of the song, song_path keeps its default and song_given stays false, which
    // lets a caller tell the default from a request.
    if (const auto& song = line.song_argument()) {
        if (o.song_given)
            throw UsageError("the song is named twice: --song " +
                             outputs::quoted_name(o.song_path) + " and " +
                             outputs::quoted_name(*song));
        // --song refuses an empty name in its reader; the plain argument goes through no reader,
        // so it is tested here.
        if (song->empty()) throw UsageError("SONG takes a file name, not ''");
        o.song_path = *song;
        o.song_given = true;
    }
    // Has to come before the early return, which would otherwise let --json through beside --help
    // or --version.
    if (o.info_json && !o.info) throw UsageError("--json goes with --info");
    // A run that returns here has had its values read, so a malformed number is still an error.
    // The --mute and --solo lists are not turned into voices, though, and their names are not
    // checked.
    if (o.help || o.version || o.list_midi_ports || o.list_audio_devices || o.info) return o;
    const LengthOptions& length = o.length;
    if (o.offline && !o.board)
        throw UsageError("--offline needs --board (" + choice_words(board_choices()) + ")");
    if (o.offline && !length.seconds_ms && !length.passes)
        throw UsageError("--offline needs --seconds or --passes to know when to stop");
    if (o.offline && !o.midi_port.name.empty())
        throw UsageError("--midi-out plays live, it cannot go with --offline");
    // Must run before adlib_apart is worked out, because it sets opl_heard. It also refuses
    // unknown names in the lists.
    read_voices(o);
    // Without a board, "--mute 3" clears an AdLib voice and so needs a core that separates them,
    // while "--mute 12" touches only a MIDI channel and does not. Stems count only for board 'a'
    // here: they need --offline, tested below, and --offline has already asked for a board.
    const bool adlib_apart =
        !o.sound.opl_heard.all() || (!o.outputs.stems_dir.empty() && o.board == 'a');
    if (adlib_apart && o.board != 'r' && !outputs::opl_core_separates_voices(o.sound.emulator))
        throw UsageError(
            std::string(o.outputs.stems_dir.empty() ? "--mute and --solo" : "--stems") +
            " on the AdLib need a chip core that sounds its voices apart, kestravon, "
            "nuked or dosbox, not " +
            o.sound.emulator);
    if (!o.outputs.stems_dir.empty() && !o.offline)
        throw UsageError("--stems needs --offline: the stems are rendered files");
    // --start 0 means no run-up, so it is allowed with a port.
    if (length.start_ms > 0 && !o.midi_port.name.empty())
        throw UsageError("--start plays the embedded synthesiser: a MIDI port would get the "
                         "run-up's notes all at once");
    // Asks whether the option was typed, not for its value, so --fade 0 without a length is
    // refused as well.
    if (line.given("--fade") && !length.seconds_ms && !length.passes)
        throw UsageError("--fade needs --seconds or --passes to know when the stop comes");
    if (line.given("--capture-midi-map") && o.outputs.capture_midi_path.empty())
        throw UsageError("--capture-midi-map maps the MIDI capture: it needs --capture-midi FILE");
    // A render of the Roland through the embedded synthesiser needs its sound
    // (player_settings: synth_required), which it makes only at its rates.
    const uint32_t rate = o.sound.rate_hz;
    // The --rate reader has accepted the wider output range, so this can still fail. It applies to
    // a render of the Roland without a MIDI port; a live run without --render is not refused for
    // its rate here.
    if (o.board == 'r' && !o.outputs.render_path.empty() && o.midi_port.name.empty() &&
        (rate < outputs::SynthRenderer::MIN_RATE_HZ || rate > outputs::SynthRenderer::MAX_RATE_HZ))
        throw UsageError("--rate " + std::to_string(rate) + ": the Roland's synthesiser plays at " +
                         std::to_string(outputs::SynthRenderer::MIN_RATE_HZ) + " to " +
                         std::to_string(outputs::SynthRenderer::MAX_RATE_HZ) +
                         ", and a render of the Roland needs it");
    return o;
}

// The value is the key that answers the board question, the name is the word typed after --board.
// So "--board roland" stores 'r', the letter the tests in this code compare with.
ChoiceTable<char> board_choices() {
    return {{'a', "adlib"}, {'r', "roland"}};
}

ChoiceTable<std::string> opl_core_aliases() {
    ChoiceTable<std::string> table;
    // The source pairs are alias first, core second; a Choice holds the value first, so the two
    // change places.
    for (const auto& [alias, core] : outputs::OPL_CORE_ALIASES)
        table.push_back({std::string(core), alias});
    return table;
}

ChoiceTable<std::string> opl_core_choices() {
    return choices_named<std::string>(outputs::OPL_CORE_NAMES,
                                      [](std::string_view name) { return std::string(name); });
}

ChoiceTable<outputs::OplOutput> opl_output_choices() {
    return choices_named<outputs::OplOutput>(outputs::OPL_OUTPUT_NAMES,
                                             outputs::opl_output_from_name);
}

ChoiceTable<SynthMap> synth_map_choices() {
    // The result is dereferenced without a test, so each entry of SYNTH_MAP_NAMES must be a name
    // that synth_map_named knows.
    return choices_named<SynthMap>(outputs::SYNTH_MAP_NAMES, [](std::string_view name) {
        return *outputs::synth_map_named(name);
    });
}

ChoiceTable<outputs::SampleFormat> sample_format_choices() {
    // Only the names are passed, with no function from name to value, so the order of the name
    // table has to match that of the enumerators. The same goes for the render formats below.
    return choices_in_order<outputs::SampleFormat>(outputs::SAMPLE_FORMAT_NAMES);
}

ChoiceTable<outputs::AudioContainer> render_format_choices() {
    return choices_in_order<outputs::AudioContainer>(outputs::AUDIO_CONTAINER_NAMES);
}

ChoiceTable<MidiApi> midi_api_choices() {
    // Works the other way round from the tables above: it starts from the values and asks
    // midi_api_name for each word. The order of MIDI_APIS is the one --midi-api shows in the help.
    return choices_of<MidiApi>(outputs::MIDI_APIS, outputs::midi_api_name);
}

std::string usage_text() {
    // The help is put together by CommandLine's constructor, which needs an Options to bind its
    // readers to. Nothing is parsed, so no reader runs, and the object is dropped afterwards.
    Options scratch;
    return CommandLine(scratch).help();
}

} // namespace app
