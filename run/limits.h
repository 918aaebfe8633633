// The limits of a run's settings and the words for a value outside them, one
// table for every host: the program's options (app/options.h) and the web
// page's controls read them here. Choice: a thousand passes are far beyond
// any use, and keep every product of them well inside 64 bits; so do ten
// million seconds of music.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace player {

inline constexpr uint64_t MAX_SECONDS = 10'000'000;
inline constexpr uint32_t MAX_PASSES = 1000;
inline constexpr uint64_t DEFAULT_TAIL_MS = 2000;
inline constexpr uint64_t MAX_TAIL_MS = 60'000;
inline constexpr uint64_t MAX_FADE_MS = 600'000;
inline constexpr double DEFAULT_GAIN_DB = 0.0;
inline constexpr double MIN_GAIN_DB = -60.0;
inline constexpr double MAX_GAIN_DB = 20.0;

// Decimal seconds with up to three decimals ("2", "0.25"), parsed exactly,
// in milliseconds; none for anything else or more than MAX_SECONDS.
std::optional<uint64_t> parse_seconds_ms(std::string_view text);
// A whole number from min to max, digits only.
std::optional<uint64_t> parse_whole(std::string_view text, uint64_t min, uint64_t max);
// "-6", "+3", "1.5": decibels, no exponent, from MIN_GAIN_DB to MAX_GAIN_DB.
std::optional<double> parse_decibels(std::string_view text);

// What an option takes, in the words of its refusal
// ("<option> takes <what>, not '<value>'").
std::string seconds_takes(uint64_t max_ms);
std::string whole_takes(uint64_t min, uint64_t max, std::string_view number = "a whole number");
std::string gain_takes();

// The settings a host checks by their option's name: "--seconds",
// "--passes", "--tail", "--fade" and "--gain". Empty when `value` is taken,
// else the one-line refusal the program gives for it; an unknown name is
// refused as such.
std::string refusal(std::string_view option, std::string_view value);

} // namespace player
