// The command line.
#include "app/options.h"

#include <gtest/gtest.h>

namespace {

using app::parse_options;
using app::UsageError;
using Args = std::vector<std::string>;

TEST(Options, DefaultsAreTheConsoleProgram) {
    const app::Options o = parse_options({});
    EXPECT_EQ(o.song_path, "vorlek.mid");
    EXPECT_FALSE(o.board);
    EXPECT_EQ(o.song_number, 1);
    EXPECT_FALSE(o.seconds_ms);
    EXPECT_FALSE(o.offline);
    EXPECT_EQ(o.emulator, "nuked");
    EXPECT_EQ(o.rate_hz, 48000u);
    EXPECT_EQ(o.soundfont_path, "");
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
    EXPECT_EQ(o.seconds_ms, 12500u);
    EXPECT_TRUE(o.offline);
    EXPECT_EQ(o.port_log_path, "p.log");
    EXPECT_EQ(o.capture_midi_path, "c.mid");
    EXPECT_EQ(o.capture_opl_path, "o.vgm");
    EXPECT_EQ(o.render_path, "r.flac");
    EXPECT_EQ(o.emulator, "ken");
    EXPECT_EQ(o.rate_hz, 44100u);
    EXPECT_EQ(o.fx_path, "fx.bin");
    EXPECT_EQ(o.fx_at, (std::vector<std::string>{"1:1:0", "2:2:0x10"}));
    EXPECT_EQ(o.soundfont_path, "gm.sf2");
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
          "--version",  "nuked",          "mame",          "dosbox",      "ken"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
}

} // namespace
