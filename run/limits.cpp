/*
 * Turns an option's text into milliseconds, a whole number or decibels, and words the refusal of a
 * value that does not fit. The parsers take the whole text or nothing: a stray character, a
 * missing digit or a value out of range gives nullopt. refusal picks the parser by the option's
 * name and, when that gives nothing, builds its line from the matching ..._takes text, so both
 * rest on the same limits.
 */
#include "run/limits.h"

#include "outputs/name_text.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace player {

std::optional<uint64_t> parse_seconds_ms(std::string_view text) {
    uint64_t whole = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    const auto [after_whole, ec] = std::from_chars(p, end, whole);
    // Reading into an unsigned type refuses a sign or a leading space, and empty text or a number
    // too big for 64 bits sets ec. The limit is tested before the multiplication below, which
    // therefore cannot overflow.
    if (ec != std::errc() || after_whole == p || whole > MAX_SECONDS) return std::nullopt;
    uint64_t ms = whole * 1000;
    p = after_whole;
    if (p != end) {
        // A point must be followed by one to three digits, so "2." and "0.1234" are refused.
        if (*p++ != '.' || p == end || end - p > 3) return std::nullopt;
        uint64_t scale = 100;
        for (; p != end; ++p, scale /= 10) {
            if (*p < '0' || *p > '9') return std::nullopt;
            // The first decimal is worth 100 ms, the next 10, the last 1: "0.25" gives 0 + 200 +
            // 50 = 250, with no floating-point rounding.
            ms += static_cast<uint64_t>(*p - '0') * scale;
        }
    }
    return ms;
}

std::optional<uint64_t> parse_whole(std::string_view text, uint64_t min, uint64_t max) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty() || value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<double> parse_decibels(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    if (p != end && *p == '+') ++p;
    if (p == end || *p == '+') return std::nullopt;
    // A fixed-point number: a minus sign or none, then digits with a point
    // among or after them, or a point and digits; no exponent, "nan" or "inf".
    const char* q = p;
    if (q != end && *q == '-') ++q;
    size_t digits = 0;
    bool point = false;
    for (; q != end; ++q) {
        if (*q >= '0' && *q <= '9')
            ++digits;
        else if (*q == '.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    // Refuses a lone "-" or ".", which the loop lets through.
    if (digits == 0) return std::nullopt;
    // strtod needs a terminating 0, which a string_view does not promise, hence the copy.
    const std::string number(p, end);
    const double value = std::strtod(number.c_str(), nullptr);
    if (!(value >= MIN_GAIN_DB && value <= MAX_GAIN_DB)) return std::nullopt;
    return value;
}

std::string seconds_takes(uint64_t max_ms) {
    return "seconds from 0 to " + std::to_string(max_ms / 1000) +
           " with up to three decimals, such as 2 or 0.25";
}

std::string whole_takes(uint64_t min, uint64_t max, std::string_view number) {
    return std::string(number) + " from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string gain_takes() {
    char text[64];
    std::snprintf(text, sizeof text, "decibels from %g to %+g, such as -6 or 1.5", MIN_GAIN_DB,
                  MAX_GAIN_DB);
    return text;
}

std::string refusal(std::string_view option, std::string_view value) {
    const auto refused = [&](const std::string& takes) {
        return std::string(option) + " takes " + takes + ", not " + outputs::quoted_name(value);
    };
    const auto seconds = [&](uint64_t max_ms) {
        const auto ms = parse_seconds_ms(value);
        return ms && *ms <= max_ms ? std::string() : refused(seconds_takes(max_ms));
    };
    if (option == "--seconds") return seconds(MAX_SECONDS * 1000);
    if (option == "--tail") return seconds(MAX_TAIL_MS);
    if (option == "--fade") return seconds(MAX_FADE_MS);
    if (option == "--passes")
        return parse_whole(value, 1, MAX_PASSES) ? std::string()
                                                 : refused(whole_takes(1, MAX_PASSES));
    if (option == "--gain") return parse_decibels(value) ? std::string() : refused(gain_takes());
    return "unknown option " + std::string(option);
}

} // namespace player
