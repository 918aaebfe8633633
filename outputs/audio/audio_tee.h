// One audio stream to several sinks at the same rate (the sound card and a file).
#pragma once

#include "outputs/audio/audio_sink.h"

#include <vector>

namespace outputs {

class AudioTee final : public AudioSink {
public:
    // Every sink must have `rate_hz` and outlive the tee.
    explicit AudioTee(uint32_t rate_hz) : rate_hz_(rate_hz) {}
    // Throws std::invalid_argument for a sink of another rate.
    void add(AudioSink& sink);
    bool empty() const { return sinks_.empty(); }

    uint32_t rate_hz() const override { return rate_hz_; }
    void write(const float* interleaved, size_t frames) override;
    void finish() override;

private:
    uint32_t rate_hz_;
    std::vector<AudioSink*> sinks_;
};

} // namespace outputs
