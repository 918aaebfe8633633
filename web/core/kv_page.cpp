// The page's own questions to the core, beside its player (kv_web.cpp): the
// names of the chip cores the page offers, as the program's --emulator takes
// them, the default first; and the program's check of a setting's value.
#include "outputs/opl/opl_core.h"
#include "run/limits.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string joined_core_names() {
    std::string names;
    for (const std::string_view name : outputs::OPL_CORE_NAMES) {
        if (!names.empty()) names += ',';
        names += name;
    }
    return names;
}

} // namespace

extern "C" {

// The chip cores' names, comma-separated, the default first.
EMSCRIPTEN_KEEPALIVE const char* kvp_opl_core_names() {
    static const std::string names = joined_core_names();
    return names.c_str();
}

// The program's check of `value` for the option `option` ("--gain",
// "--passes", "--fade", "--tail", "--seconds"): 0 when it is taken, else the
// length of the program's one-line refusal, written to `out` (cut to
// `size` - 1 bytes and 0-terminated).
EMSCRIPTEN_KEEPALIVE size_t kvp_refusal(const char* option, const char* value, char* out,
                                        size_t size) {
    const std::string line = player::refusal(option, value);
    if (size > 0) {
        const size_t n = std::min(line.size(), size - 1);
        std::memcpy(out, line.data(), n);
        out[n] = '\0';
    }
    return line.size();
}

} // extern "C"
