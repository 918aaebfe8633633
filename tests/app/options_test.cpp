// The command line.
#include "app/options.h"
#include "program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace {

using app::parse_options;
using app::UsageError;
using Args = std::vector<std::string>;

TEST(Options, DefaultsAreTheConsoleProgram) {
    const app::Options o = parse_options({});
    EXPECT_EQ(o.song_path, "vorlek.mid");
    EXPECT_FALSE(o.board);
    EXPECT_EQ(o.song_number, 1);
    EXPECT_FALSE(o.length.seconds_ms);
    EXPECT_FALSE(o.offline);
    EXPECT_EQ(o.sound.emulator, "kestravon");
    EXPECT_EQ(o.sound.rate_hz, 48000u);
    EXPECT_EQ(o.sound.soundfont_path, "");
    EXPECT_EQ(o.midi_port.name, "");
    EXPECT_FALSE(o.midi_port.api);
    EXPECT_FALSE(o.list_midi_ports);
    EXPECT_EQ(o.midi_port.latency_ms, 50u);
    EXPECT_EQ(o.sound.synth_map, app::SynthMap::mt32);
    EXPECT_FALSE(o.length.passes);
    EXPECT_EQ(o.length.tail_ms, 2000u);
    EXPECT_EQ(o.length.fade_ms, 0u);
    EXPECT_EQ(o.sound.opl_output, outputs::OplOutput::card);
    EXPECT_EQ(o.sound.gain_db, 0.0);
    EXPECT_FALSE(o.messages.quiet);
    EXPECT_FALSE(o.messages.stats);
    EXPECT_EQ(o.outputs.audio_device, "");
    EXPECT_FALSE(o.list_audio_devices);
}

TEST(Options, EveryOptionIsTaken) {
    const app::Options o = parse_options(
        {"--song",   "s.mid",          "--board",        "roland",        "--song-number",
         "0",        "--seconds",      "12.5",           "--offline",     "--port-log",
         "p.log",    "--capture-midi", "c.mid",          "--capture-opl", "o.vgm",
         "--render", "r.flac",         "--emulator=ken", "--rate",        "44100",
         "--fx",     "fx.bin",         "--fx-at",        "1:1:0",         "--fx-at",
         "2:2:0x10", "--soundfont",    "gm.sf2"});
    EXPECT_EQ(o.song_path, "s.mid");
    EXPECT_EQ(o.board, 'r');
    EXPECT_EQ(o.song_number, 0);
    EXPECT_EQ(o.length.seconds_ms, 12500u);
    EXPECT_TRUE(o.offline);
    EXPECT_EQ(o.outputs.port_log_path, "p.log");
    EXPECT_EQ(o.outputs.capture_midi_path, "c.mid");
    EXPECT_EQ(o.outputs.capture_opl_path, "o.vgm");
    EXPECT_EQ(o.outputs.render_path, "r.flac");
    EXPECT_EQ(o.sound.emulator, "ken");
    EXPECT_EQ(o.sound.rate_hz, 44100u);
    EXPECT_EQ(o.fx_path, "fx.bin");
    EXPECT_EQ(o.fx_at, (std::vector<std::string>{"1:1:0", "2:2:0x10"}));
    EXPECT_EQ(o.sound.soundfont_path, "gm.sf2");
}

TEST(Options, TheSongAsAPlainArgumentTheShortFlagsAndAdplugsCoreNamesAreTaken) {
    const app::Options o = app::parse_options({"-q", "-v", "--emulator", "satoh", "s.mid"});
    EXPECT_EQ(o.song_path, "s.mid");
    EXPECT_TRUE(o.song_given);
    EXPECT_TRUE(o.messages.quiet);
    EXPECT_TRUE(o.messages.verbose);
    EXPECT_EQ(o.sound.emulator, "mame");
    EXPECT_EQ(app::parse_options({"--emulator=woody"}).sound.emulator, "dosbox");
    EXPECT_TRUE(app::parse_options({"-V"}).version);
    EXPECT_TRUE(app::parse_options({"-h"}).help);
    EXPECT_TRUE(app::parse_options({"-qv"}).messages.verbose);
    EXPECT_FALSE(app::parse_options({}).song_given);
}

TEST(Options, BadCommandLinesAreUsageErrors) {
    const Args bad[] = {
        {"--board", "gus"},
        {"--board"},
        {"--song-number", "256"},
        {"--song-number", "-1"},
        {"--seconds", "abc"},
        {"--seconds", "1.2345"},
        {"--offline", "--board", "adlib"},
        {"--offline", "--seconds", "3"},
        {"--emulator", "ymfm"},
        {"--rate", "100"},
        {"--rate", "200000"},
        {"--frobnicate"},
        {"--offline=yes"},
        {"--song", ""},
        {"--soundfont", ""},
        {"--soundfont"},
    };
    for (const Args& args : bad) {
        EXPECT_THROW(parse_options(args), UsageError) << args[0];
    }
}

TEST(Options, EveryLiveOptionIsTaken) {
    const app::Options o = parse_options({"--midi-out",
                                          "FLUID Synth:0",
                                          "--midi-api=jack",
                                          "--list-midi-ports",
                                          "--midi-latency",
                                          "120",
                                          "--synth-map",
                                          "gm",
                                          "--passes",
                                          "3",
                                          "--tail",
                                          "0.5",
                                          "--fade",
                                          "10",
                                          "--opl-output",
                                          "raw",
                                          "--gain",
                                          "-6.5",
                                          "--quiet",
                                          "--stats",
                                          "--audio-device",
                                          "pulse sink",
                                          "--list-audio-devices"});
    EXPECT_EQ(o.midi_port.name, "FLUID Synth:0");
    EXPECT_EQ(o.midi_port.api, app::MidiApi::jack);
    EXPECT_TRUE(o.list_midi_ports);
    EXPECT_EQ(o.midi_port.latency_ms, 120u);
    EXPECT_EQ(o.sound.synth_map, app::SynthMap::gm);
    EXPECT_EQ(o.length.passes, 3u);
    EXPECT_EQ(o.length.tail_ms, 500u);
    EXPECT_EQ(o.length.fade_ms, 10000u);
    EXPECT_EQ(o.sound.opl_output, outputs::OplOutput::raw);
    EXPECT_EQ(o.sound.gain_db, -6.5);
    EXPECT_TRUE(o.messages.quiet);
    EXPECT_TRUE(o.messages.stats);
    EXPECT_EQ(o.outputs.audio_device, "pulse sink");
    EXPECT_TRUE(o.list_audio_devices);
}

struct Taken {
    Args args;
    std::function<bool(const app::Options&)> holds;
};

TEST(Options, ValuesAtTheirLimitsAndInEitherFormAreTaken) {
    using O = app::Options;
    const Taken cases[] = {
        {{"--seconds=12.5"}, [](const O& o) { return o.length.seconds_ms == 12500u; }},
        {{"--rate", "8000"}, [](const O& o) { return o.sound.rate_hz == 8000u; }},
        {{"--rate=192000"}, [](const O& o) { return o.sound.rate_hz == 192000u; }},
        {{"--song-number=255"}, [](const O& o) { return o.song_number == 255; }},
        {{"--midi-latency", "0"}, [](const O& o) { return o.midi_port.latency_ms == 0u; }},
        {{"--midi-latency=1000"}, [](const O& o) { return o.midi_port.latency_ms == 1000u; }},
        {{"--midi-api", "alsa"}, [](const O& o) { return o.midi_port.api == app::MidiApi::alsa; }},
        {{"--synth-map=mt32"}, [](const O& o) { return o.sound.synth_map == app::SynthMap::mt32; }},
        {{"--passes", "1"}, [](const O& o) { return o.length.passes == 1u; }},
        {{"--passes=1000"}, [](const O& o) { return o.length.passes == 1000u; }},
        {{"--tail", "0"}, [](const O& o) { return o.length.tail_ms == 0u; }},
        {{"--tail", "60"}, [](const O& o) { return o.length.tail_ms == 60000u; }},
        {{"--tail=0.001"}, [](const O& o) { return o.length.tail_ms == 1u; }},
        {{"--fade", "600", "--seconds", "700"},
         [](const O& o) { return o.length.fade_ms == 600000u; }},
        {{"--fade=0", "--passes", "2"}, [](const O& o) { return o.length.fade_ms == 0u; }},
        {{"--opl-output", "card"},
         [](const O& o) { return o.sound.opl_output == outputs::OplOutput::card; }},
        {{"--gain", "-60"}, [](const O& o) { return o.sound.gain_db == -60.0; }},
        {{"--gain=+20"}, [](const O& o) { return o.sound.gain_db == 20.0; }},
        {{"--gain", "1.25"}, [](const O& o) { return o.sound.gain_db == 1.25; }},
        {{"--gain", "-0.5"}, [](const O& o) { return o.sound.gain_db == -0.5; }},
        // A value that looks like an option is still the value of the option before it.
        {{"--song", "--board"}, [](const O& o) { return o.song_path == "--board" && !o.board; }},
        // A repeated option: the last value counts.
        {{"--rate", "44100", "--rate=22050"}, [](const O& o) { return o.sound.rate_hz == 22050u; }},
        {{"-h"}, [](const O& o) { return o.help; }},
        // Offline, --passes may stand in place of --seconds.
        {{"--offline", "--board", "adlib", "--passes", "2"},
         [](const O& o) { return o.offline && o.length.passes == 2u && !o.length.seconds_ms; }},
        // Asking for the help is not held up by options that do not go together.
        {{"--offline", "--fade", "3", "--help"}, [](const O& o) { return o.help; }},
        {{"--midi-out", "x", "--offline", "--version"}, [](const O& o) { return o.version; }},
        {{"--offline", "--list-midi-ports"}, [](const O& o) { return o.list_midi_ports; }},
        {{"--offline", "--list-audio-devices"}, [](const O& o) { return o.list_audio_devices; }},
    };
    for (const Taken& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_TRUE(c.holds(parse_options(c.args)));
    }
}

// What the UsageError says, or "taken" when the arguments are taken.
std::string refusal(const Args& args) {
    try {
        parse_options(args);
        return "taken";
    } catch (const UsageError& e) {
        return e.what();
    }
}

struct Refused {
    Args args;
    const char* message; // what() of the UsageError, exactly
};

TEST(Options, EachRefusalNamesTheOptionAndWhatItTakes) {
    const Refused cases[] = {
        {{"--rate", "x"}, "--rate takes a whole number from 8000 to 192000, not 'x'"},
        {{"--rate=7999"}, "--rate takes a whole number from 8000 to 192000, not '7999'"},
        {{"--rate", "44100", "--rate", "x"},
         "--rate takes a whole number from 8000 to 192000, not 'x'"},
        {{"--rate", "x", "--rate", "44100"},
         "--rate takes a whole number from 8000 to 192000, not 'x'"},
        {{"--board", "gus"}, "--board takes adlib or roland, not 'gus'"},
        {{"--board"}, "--board needs a value: adlib or roland"},
        {{"--song-number", "-1"}, "--song-number takes a whole number from 0 to 255, not '-1'"},
        {{"--seconds", "1.2345"},
         "--seconds takes seconds from 0 to 10000000 with up to three decimals, such as 2 or "
         "0.25, not '1.2345'"},
        {{"--emulator", "ymfm"},
         "--emulator takes kestravon, nuked, mame, dosbox or ken, not 'ymfm'"},
        {{"--midi-api", "oss"}, "--midi-api takes alsa or jack, not 'oss'"},
        {{"--midi-latency", "1001"},
         "--midi-latency takes a whole number of milliseconds from 0 to 1000, not '1001'"},
        {{"--midi-latency", "-1"},
         "--midi-latency takes a whole number of milliseconds from 0 to 1000, not '-1'"},
        {{"--synth-map", "gs"}, "--synth-map takes mt32 or gm, not 'gs'"},
        {{"--midi-out", ""}, "--midi-out takes a port name from --list-midi-ports, not ''"},
        {{"--midi-out"}, "--midi-out needs a value: a port name from --list-midi-ports"},
        {{"--passes", "0"}, "--passes takes a whole number from 1 to 1000, not '0'"},
        {{"--passes", "1001"}, "--passes takes a whole number from 1 to 1000, not '1001'"},
        {{"--passes", "2.5"}, "--passes takes a whole number from 1 to 1000, not '2.5'"},
        {{"--tail", "60.001"},
         "--tail takes seconds from 0 to 60 with up to three decimals, such as 2 or 0.25, not "
         "'60.001'"},
        {{"--tail", "-1"},
         "--tail takes seconds from 0 to 60 with up to three decimals, such as 2 or 0.25, not "
         "'-1'"},
        {{"--fade", "601", "--seconds", "1000"},
         "--fade takes seconds from 0 to 600 with up to three decimals, such as 2 or 0.25, not "
         "'601'"},
        {{"--opl-output", "line"}, "--opl-output takes card or raw, not 'line'"},
        {{"--gain", "21"}, "--gain takes decibels from -60 to +20, such as -6 or 1.5, not '21'"},
        {{"--gain", "-60.5"},
         "--gain takes decibels from -60 to +20, such as -6 or 1.5, not '-60.5'"},
        {{"--gain", "1e1"}, "--gain takes decibels from -60 to +20, such as -6 or 1.5, not '1e1'"},
        {{"--gain", "nan"}, "--gain takes decibels from -60 to +20, such as -6 or 1.5, not 'nan'"},
        {{"--gain", "++1"}, "--gain takes decibels from -60 to +20, such as -6 or 1.5, not '++1'"},
        {{"--gain", "6dB"}, "--gain takes decibels from -60 to +20, such as -6 or 1.5, not '6dB'"},
        {{"--audio-device", ""},
         "--audio-device takes a device name from --list-audio-devices, not ''"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"--stats=1"}, "--stats takes no value"},
        {{"--fx-at"}, "--fx-at needs a value: SECONDS:CHANNEL:OFFSET such as 2:1:0x10"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--bogus=3"}, "unknown option '--bogus=3'"},
        {{"a.mid", "b.mid"}, "unexpected argument 'b.mid': kestravon plays one song"},
        {{"--song", "a.mid", "b.mid"}, "the song is named twice: --song 'a.mid' and 'b.mid'"},
        {{"-q=1"}, "-q takes no value"},
        {{"--board", "roland", "--rate", "192000", "--render", "r.wav"},
         "--rate 192000: the Roland's synthesiser plays at 8000 to 96000, and a render of the "
         "Roland needs it"},
        // Options that do not go together.
        {{"--offline", "--board", "adlib"},
         "--offline needs --seconds or --passes to know when to stop"},
        {{"--offline", "--passes", "1"}, "--offline needs --board (adlib or roland)"},
        {{"--offline", "--board", "roland", "--seconds", "1", "--midi-out", "x"},
         "--midi-out plays live, it cannot go with --offline"},
        {{"--fade", "3"}, "--fade needs --seconds or --passes to know when the stop comes"},
        {{"--fade", "0", "--tail", "1"},
         "--fade needs --seconds or --passes to know when the stop comes"},
        // It was taken silently, and nothing was mapped.
        {{"--capture-midi-map", "gm", "--render", "r.wav"},
         "--capture-midi-map maps the MIDI capture: it needs --capture-midi FILE"},
    };
    for (const Refused& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(refusal(c.args), c.message) << line;
    }
}

TEST(Options, AnEmptyFileNameIsRefusedInEitherForm) {
    for (const char* option : {"--song", "--fx", "--render", "--port-log", "--capture-midi",
                               "--capture-opl", "--soundfont"}) {
        SCOPED_TRACE(option);
        const std::string expected = std::string(option) + " takes a file name, not ''";
        for (const Args& args : {Args{option, ""}, Args{std::string(option) + "="},
                                 // "--opt=" does not take the next argument as its value.
                                 Args{std::string(option) + "=", "--board=adlib"}}) {
            EXPECT_EQ(refusal(args), expected) << args[0];
        }
    }
}

TEST(Options, SecondsAreExactMilliseconds) {
    EXPECT_EQ(app::parse_seconds_ms("0"), 0u);
    EXPECT_EQ(app::parse_seconds_ms("30"), 30000u);
    EXPECT_EQ(app::parse_seconds_ms("0.001"), 1u);
    EXPECT_EQ(app::parse_seconds_ms("90.12"), 90120u);
    EXPECT_FALSE(app::parse_seconds_ms("1."));
    EXPECT_FALSE(app::parse_seconds_ms(".5"));
    EXPECT_FALSE(app::parse_seconds_ms("1e3"));
}

TEST(Options, UsageNamesEveryOption) {
    const std::string usage = app::usage_text();
    for (const char* name :
         {"--song",     "--board",        "--song-number", "--seconds",   "--offline",
          "--port-log", "--capture-midi", "--capture-opl", "--render",    "--emulator",
          "--rate",     "--fx",           "--fx-at",       "--soundfont", "--help",
          "--version",  "kestravon",      "nuked",         "mame",        "dosbox",
          "ken"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
    for (const char* name :
         {"--midi-out PORT", "--midi-api alsa|jack", "--list-midi-ports", "--midi-latency MS",
          "--synth-map mt32|gm", "--passes N", "--tail S", "--fade S", "--opl-output card|raw",
          "--gain DB", "--quiet", "--stats", "--audio-device NAME", "--list-audio-devices"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
}

TEST(Options, UsageFitsAnEightyColumnTerminal) {
    std::istringstream usage(app::usage_text());
    for (std::string line; std::getline(usage, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
}

size_t lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Program, BadCommandLineIsTwoLinesOnStandardErrorAndExitStatusTwo) {
    for (const Args& args : {Args{"--rate", "x"}, Args{"--bogus"}, Args{"--board"},
                             Args{"--offline", "--board", "adlib"}}) {
        SCOPED_TRACE(args[0]);
        const auto r = test_program::run(args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(lines(r.err), 2u) << r.err;
        EXPECT_EQ(r.err.rfind("kestravon: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nTry 'kestravon --help'.\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(test_program::run({"--rate", "x"}).err,
              "kestravon: --rate takes a whole number from 8000 to 192000, not 'x'\n"
              "Try 'kestravon --help'.\n");
}

TEST(Program, HelpGoesToStandardOutput) {
    for (const char* help : {"--help", "-h"}) {
        const auto r = test_program::run({help});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, app::usage_text());
    }
}

} // namespace
