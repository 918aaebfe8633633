// Helpers of the audio output tests: a sink that keeps what it is given, a
// frequency estimate, and scratch file names.
#pragma once

#include "outputs/audio/audio_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace audio_test {

struct MemorySink : outputs::AudioSink {
    explicit MemorySink(uint32_t sink_rate_hz) : rate(sink_rate_hz) {}
    uint32_t rate_hz() const override { return rate; }
    void write(const float* interleaved, size_t frames) override {
        EXPECT_FALSE(finished) << "write after finish";
        samples.insert(samples.end(), interleaved, interleaved + 2 * frames);
    }
    void finish() override { finished = true; }

    size_t frames() const { return samples.size() / 2; }
    std::vector<float> left() const {
        std::vector<float> out;
        for (size_t i = 0; i < samples.size(); i += 2) out.push_back(samples[i]);
        return out;
    }

    uint32_t rate;
    std::vector<float> samples; // interleaved left, right
    bool finished = false;
};

// Fundamental of a steady tone from its rising zero crossings, interpolated
// between samples, over [first, last).
template <class Sample>
double frequency_hz(const std::vector<Sample>& x, size_t first, size_t last, double rate_hz) {
    double first_crossing = -1;
    double last_crossing = -1;
    int crossings = 0;
    for (size_t i = first + 1; i < last; ++i) {
        const double a = x[i - 1];
        const double b = x[i];
        if (a < 0 && b >= 0) {
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (first_crossing < 0) first_crossing = at;
            last_crossing = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * rate_hz / (last_crossing - first_crossing);
}

template <class Sample> double rms(const std::vector<Sample>& x, size_t first, size_t last) {
    double sum = 0;
    for (size_t i = first; i < last; ++i) sum += static_cast<double>(x[i]) * x[i];
    return last > first ? std::sqrt(sum / static_cast<double>(last - first)) : 0;
}

template <class Sample> double peak(const std::vector<Sample>& x, size_t first, size_t last) {
    double p = 0;
    for (size_t i = first; i < last; ++i) p = std::max(p, std::abs(static_cast<double>(x[i])));
    return p;
}

// A file name in the test scratch directory, unique to this test and process.
inline std::filesystem::path scratch_file(const std::string& suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                       std::to_string(::getpid()) + suffix;
    for (char& c : name)
        if (c == '/') c = '_';
    return std::filesystem::path(::testing::TempDir()) / name;
}

} // namespace audio_test
