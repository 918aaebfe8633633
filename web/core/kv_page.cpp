// The page's own questions to the core, beside its player (kv_web.cpp): the
// names of the chip cores the page offers, as the program's --emulator takes
// them, the default first.
#include "outputs/opl/opl_core.h"

#include <emscripten/emscripten.h>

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

} // extern "C"
