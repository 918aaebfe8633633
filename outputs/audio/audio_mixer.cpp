#include "outputs/audio/audio_mixer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace outputs {

constexpr size_t CHANNELS = AudioSink::CHANNELS;

// One input: a ring of the frames it delivered that are not mixed yet.
// Frame f (an absolute count from the stream's start) lies at ring slot
// f % capacity.
class AudioMixer::Input final : public AudioSink {
public:
    Input(AudioMixer& mixer, size_t index)
        : mixer_(mixer), index_(index), ring_(mixer.capacity_frames_ * CHANNELS) {}

    uint32_t rate_hz() const override { return mixer_.output_.rate_hz(); }

    void write(const float* interleaved, size_t frames) override {
        if (finished_)
            throw std::logic_error("audio mixer: input " + std::to_string(index_) +
                                   " written after its end");
        while (frames > 0) {
            if (room() == 0) mixer_.mix();
            if (room() == 0) throw too_far_ahead();
            const auto n = static_cast<size_t>(std::min<uint64_t>(frames, room()));
            for (size_t i = 0; i < n; ++i) {
                float* slot = &ring_[static_cast<size_t>((received_ + i) % capacity()) * CHANNELS];
                slot[0] = interleaved[CHANNELS * i];
                slot[1] = interleaved[CHANNELS * i + 1];
            }
            received_ += n;
            interleaved += CHANNELS * n;
            frames -= n;
        }
        mixer_.mix();
    }

    void finish() override {
        if (finished_) return;
        finished_ = true;
        mixer_.input_finished();
    }

    uint64_t received() const { return received_; }
    bool finished() const { return finished_; }
    // Adds frame `frame` (not yet mixed) to `sum`; silence past the input's end.
    void add_frame(uint64_t frame, float* sum) const {
        if (frame >= received_) return;
        const float* slot = &ring_[static_cast<size_t>(frame % capacity()) * CHANNELS];
        sum[0] += slot[0];
        sum[1] += slot[1];
    }

private:
    uint64_t capacity() const { return mixer_.capacity_frames_; }
    uint64_t room() const { return capacity() - (received_ - mixer_.mixed_frames_); }

    std::length_error too_far_ahead() const {
        size_t slowest = 0;
        uint64_t least = UINT64_MAX;
        for (size_t i = 0; i < mixer_.inputs_.size(); ++i) {
            const Input& other = *mixer_.inputs_[i];
            if (!other.finished_ && other.received_ < least) {
                least = other.received_;
                slowest = i;
            }
        }
        return std::length_error("audio mixer: input " + std::to_string(index_) + " is more than " +
                                 std::to_string(MAX_AHEAD_MS) + " ms ahead of input " +
                                 std::to_string(slowest));
    }

    AudioMixer& mixer_;
    size_t index_;
    std::vector<float> ring_;
    uint64_t received_ = 0; // frames delivered since the start
    bool finished_ = false;
};

AudioMixer::AudioMixer(AudioSink& output, size_t inputs)
    : output_(output), capacity_frames_(uint64_t{output.rate_hz()} * MAX_AHEAD_MS / 1000),
      chunk_(CHUNK_FRAMES * CHANNELS) {
    if (inputs == 0) throw std::invalid_argument("audio mixer needs an input");
    if (!valid_output_rate(output.rate_hz()))
        throw std::invalid_argument("audio mixer: output rate " + std::to_string(output.rate_hz()) +
                                    " Hz is out of range");
    for (size_t i = 0; i < inputs; ++i) inputs_.push_back(std::make_unique<Input>(*this, i));
}

AudioMixer::~AudioMixer() = default;

AudioSink& AudioMixer::input(size_t index) {
    return *inputs_.at(index);
}

void AudioMixer::mix() {
    // Every input that is still running must have delivered a frame before
    // it is mixed; when none is running, the longest input sets the end.
    uint64_t ready = UINT64_MAX;
    uint64_t longest = 0;
    for (const auto& in : inputs_) {
        if (!in->finished()) ready = std::min(ready, in->received());
        longest = std::max(longest, in->received());
    }
    if (ready == UINT64_MAX) ready = longest;

    while (mixed_frames_ < ready) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(ready - mixed_frames_, CHUNK_FRAMES));
        std::fill(chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n * CHANNELS), 0.0F);
        for (const auto& in : inputs_) {
            for (size_t i = 0; i < n; ++i) in->add_frame(mixed_frames_ + i, &chunk_[CHANNELS * i]);
        }
        // Counted before the write: an output that throws leaves no frame to
        // be passed on twice.
        mixed_frames_ += n;
        output_.write(chunk_.data(), n);
    }
}

void AudioMixer::input_finished() {
    mix();
    if (output_finished_) return;
    if (std::all_of(inputs_.begin(), inputs_.end(),
                    [](const auto& in) { return in->finished(); })) {
        output_finished_ = true;
        output_.finish();
    }
}

} // namespace outputs
