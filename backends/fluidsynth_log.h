// What FluidSynth and the libraries below it would print, kept from the
// program's standard error: FluidSynth's log (its handlers are process-wide)
// and GLib's default log, through which libinstpatch reports.
//
// Threads: any. FluidLogCapture keeps its capture per thread, so a soundfont
// load in the background and a check on the emulation thread keep their own
// errors; each GlibQuiet adds a handler of its own to GLib's process-wide
// log for as long as it lives.
#pragma once

#include <string>

namespace outputs {

// While it lives, FluidSynth's errors on this thread are kept (the first one)
// instead of printed; everything else FluidSynth prints, on any thread, is
// dropped from the first capture on. FluidSynth's log functions are
// process-wide, so they are set once, at the first capture.
class FluidLogCapture {
public:
    FluidLogCapture();
    ~FluidLogCapture();
    FluidLogCapture(const FluidLogCapture&) = delete;
    FluidLogCapture& operator=(const FluidLogCapture&) = delete;

    // The first error FluidSynth gave on this thread since the capture
    // began, or `otherwise` when there was none.
    std::string reason(const char* otherwise) const {
        return first_error.empty() ? otherwise : first_error;
    }

    std::string first_error;

private:
    std::string* outer_;
};

// libinstpatch, whose loader FluidSynth tries when its own cannot read a
// file, reports through GLib (no log domain) straight to standard error,
// when the load fails and again when the synthesiser is deleted after such a
// failure. Those messages are dropped while one of these lives.
class GlibQuiet {
public:
    GlibQuiet();
    ~GlibQuiet();
    GlibQuiet(const GlibQuiet&) = delete;
    GlibQuiet& operator=(const GlibQuiet&) = delete;

private:
    unsigned handler_;
};

} // namespace outputs
