// The page's own questions to the core, beside its player (kv_web.cpp): the
// program's check of a setting's value.
#include "run/commands.h"
#include "run/limits.h"

#include <emscripten/emscripten.h>

#include <string>

extern "C" {

// The program's check of `value` for the option `option` ("--gain",
// "--passes", "--fade", "--tail", "--seconds"): 0 when it is taken, else the
// length of the program's one-line refusal, written to `out` (cut to
// `size` - 1 bytes and 0-terminated).
EMSCRIPTEN_KEEPALIVE size_t kvp_refusal(const char* option, const char* value, char* out,
                                        size_t size) {
    const std::string line = player::refusal(option, value);
    player::write_line(line, out, size);
    return line.size();
}

} // extern "C"
