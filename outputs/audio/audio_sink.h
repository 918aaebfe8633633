// Where every audio output of the program goes: the OPL2 renderer and the
// embedded synthesiser write to an AudioSink, which is an audio device or an
// audio file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace outputs {

// Output rates the program accepts, in Hz.
inline constexpr uint32_t MIN_OUTPUT_RATE_HZ = 8000;
inline constexpr uint32_t MAX_OUTPUT_RATE_HZ = 192000;
inline constexpr uint32_t DEFAULT_OUTPUT_RATE_HZ = 48000;

constexpr bool valid_output_rate(uint32_t rate_hz) {
    return rate_hz >= MIN_OUTPUT_RATE_HZ && rate_hz <= MAX_OUTPUT_RATE_HZ;
}

// A stream of stereo audio at a fixed rate. Samples are float, nominally in
// [-1, 1] (a sink clips what lies outside), interleaved left, right.
//
// Called from one thread, the emulation thread. A sink never drops audio and
// never waits: the audio device queues what it is given (the pacer keeps
// that queue short), a file writes it; a sink that cannot take it throws (a
// file that fails to write).
class AudioSink {
public:
    static constexpr size_t CHANNELS = 2;

    virtual ~AudioSink() = default;

    // The rate of the frames the sink takes, in Hz; fixed for its lifetime.
    virtual uint32_t rate_hz() const = 0;
    // Takes `frames` frames (2 * frames floats) starting at `interleaved`.
    virtual void write(const float* interleaved, size_t frames) = 0;
    // The stream has ended: play or store everything taken, then release the
    // device or close the file. Nothing may be written after it.
    virtual void finish() = 0;
};

} // namespace outputs
