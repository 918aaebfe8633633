// A loudness meter for a stereo stream: integrated loudness after EBU R128 /
// ITU-R BS.1770 (K-weighted, gated, in LUFS) and the peak (in dBFS), from
// libebur128. For the program's statistics and for tests.
//
// Cheap: K-weighting and one block sum per frame; the gate keeps a fixed
// histogram (0.1 LU bins), so memory stays constant however long the stream
// and write() allocates nothing. True peak (4x oversampled) costs more and
// is asked for.
//
// Threads: one thread at a time (the emulation thread, or a test's).
#pragma once

#include "outputs/audio/audio_sink.h"

#include <cstdint>
#include <memory>

namespace outputs {

class LoudnessMeter final : public AudioSink {
public:
    enum class Peak {
        sample, // the largest |sample|
        true_,  // the largest |sample| of the stream oversampled 4x (inter-sample peaks)
    };

    // Measures a stream at `rate_hz`. Throws std::invalid_argument for a rate
    // outside MIN_OUTPUT_RATE_HZ..MAX_OUTPUT_RATE_HZ, std::runtime_error when
    // the library cannot set up.
    explicit LoudnessMeter(uint32_t rate_hz, Peak peak = Peak::sample);
    ~LoudnessMeter() override;
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    uint32_t rate_hz() const override { return rate_hz_; }
    // Measures the frames. Throws std::logic_error after finish().
    void write(const float* interleaved, size_t frames) override;
    // Ends the stream; the figures stay readable.
    void finish() override { finished_ = true; }

    // Integrated loudness of everything written, in LUFS; -infinity for a
    // stream shorter than one 400 ms block or below the -70 LUFS gate.
    double integrated_lufs() const;
    // The peak of both channels (of the kind chosen), in dBFS: 0 for a
    // full-scale sample, -infinity for silence.
    double peak_dbfs() const;
    // The same as a linear level: 1 for full scale.
    double peak() const;
    uint64_t frames() const { return frames_; }
    bool finished() const { return finished_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    uint32_t rate_hz_;
    Peak peak_kind_;
    uint64_t frames_ = 0;
    bool finished_ = false;
};

} // namespace outputs
