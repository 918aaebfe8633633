// The command line of kestravon: what a run is asked to do.
#pragma once

#include "driver/pcdriv.h"
#include "outputs/opl_core.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {

// A bad command line; the program prints the message and the usage, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string song_path = SONGNAMES[1]; // opened for the driver's "vorlek.mid"
    std::string fx_path;                  // opened for the driver's "0"; empty: "0" as is
    std::optional<char> board;            // 'a' or 'r': answers the board question
    uint8_t song_number = 1;              // written to SONG_NUMBER before DO_MUSIC
    std::optional<uint64_t> seconds_ms;   // after DO_MUSIC returns, key "1" is pressed
    bool offline = false;                 // as fast as the host can, no live output
    std::string port_log_path;
    std::string capture_midi_path;
    std::string capture_opl_path;
    std::string render_path;
    std::string emulator{outputs::DEFAULT_OPL_CORE};
    std::string soundfont_path; // the Roland's synthesiser; empty: the General MIDI default
    uint32_t rate_hz = 48000;
    std::vector<std::string> fx_at; // SECONDS:CHANNEL:OFFSET, checked by the effect schedule
    bool help = false;
    bool version = false;
};

// Throws UsageError for anything it cannot take.
Options parse_options(const std::vector<std::string>& args);

std::string usage_text();

// "12", "0.5", "90.125": seconds to whole milliseconds; nullopt if malformed.
std::optional<uint64_t> parse_seconds_ms(const std::string& text);

} // namespace app
