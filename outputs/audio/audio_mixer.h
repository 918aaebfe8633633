// Sums the audio of several renderers into one stream.
//
// Every input runs at the output's rate and is aligned to virtual time (its
// frame k is virtual time k / rate_hz: the OPL2 renderer, the synthesiser),
// but each delivers its frames at its own moments: one renders on the chip's
// register writes and holds back its resampler's look-ahead, the other
// renders on MIDI messages. The mixer keeps what an input delivers until
// every input has delivered that frame, then passes on the sum, frame by
// frame and sample by sample (input 0 + input 1 + ..., in float, no scaling:
// the output sink clips).
//
// Buffering is bounded: each input holds at most MAX_AHEAD_MS of audio that
// has not been mixed, allocated at construction (nothing is allocated while
// audio flows). An input that runs further ahead of the slowest one than
// that is a fault of the wiring (its renderers are not kept in step): its
// write throws std::length_error, naming the inputs; nothing is dropped.
// The renderers are kept in step by rendering both up to the current virtual
// time in the machine's idle calls.
//
// An input that has finished counts as silence from its end on: it holds
// the others back no longer. When every input has finished, the rest is
// mixed and the output is finished; the output is as long as the longest
// input.
//
// Threads: emulation thread only. The output's write never waits (a file
// writes, the audio device queues), so neither does an input's.
#pragma once

#include "outputs/audio/audio_sink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace outputs {

class AudioMixer {
public:
    static constexpr uint32_t MAX_AHEAD_MS = 500;

    // `output` must outlive the mixer and is where the sum goes; `inputs`
    // inputs (at least one) at output.rate_hz(). Throws std::invalid_argument
    // for no inputs or an output rate outside MIN_OUTPUT_RATE_HZ..
    // MAX_OUTPUT_RATE_HZ.
    AudioMixer(AudioSink& output, size_t inputs);
    ~AudioMixer();
    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    // The sink for input `index` (0 ..inputs()-1), to be handed to one
    // renderer; it lives as long as the mixer. A write after that input's
    // finish() throws std::logic_error.
    AudioSink& input(size_t index);
    size_t inputs() const { return inputs_.size(); }

    // Frames passed on to the output so far.
    uint64_t mixed_frames() const { return mixed_frames_; }
    // How far (in frames) an input may run ahead of the slowest one.
    uint64_t max_ahead_frames() const { return capacity_frames_; }

private:
    class Input;
    static constexpr size_t CHUNK_FRAMES = 1024;

    void mix();
    void input_finished();

    AudioSink& output_;
    uint64_t capacity_frames_;
    std::vector<std::unique_ptr<Input>> inputs_;
    uint64_t mixed_frames_ = 0;
    bool output_finished_ = false;
    std::vector<float> chunk_;
};

} // namespace outputs
