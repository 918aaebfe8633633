/*
 * Keeps FluidSynth's first error for whoever is loading and drops the rest of its log, along with
 * GLib messages that carry no domain. A per-thread pointer names the string that takes errors;
 * each capture aims it at its own string and puts the outer one back when it ends, so nested
 * captures must end innermost first.
 */
#include "backends/fluidsynth_log.h"

#include <fluidsynth.h>
#include <glib.h>

#include <mutex>

namespace outputs {
namespace {

void drop_glib_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The capture that FluidSynth's errors on this thread go to, if any.
thread_local std::string* first_error_here = nullptr;

void route_message(int level, const char* message, void*) {
    if (level != FLUID_PANIC && level != FLUID_ERR) return;
    if (first_error_here != nullptr && first_error_here->empty() && message != nullptr)
        *first_error_here = message;
}

} // namespace

FluidLogCapture::FluidLogCapture() : outer_(first_error_here) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
            fluid_set_log_function(level, route_message, nullptr);
    });
    first_error_here = &first_error;
}

// Must run on the constructing thread: the pointer is thread-local, and that thread's would
// otherwise keep naming a destroyed string.
FluidLogCapture::~FluidLogCapture() {
    first_error_here = outer_;
}

GlibQuiet::GlibQuiet()
    : handler_(g_log_set_handler(
          nullptr,
          static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                                      G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
          drop_glib_message, nullptr)) {}

GlibQuiet::~GlibQuiet() {
    g_log_remove_handler(nullptr, handler_);
}

} // namespace outputs
