// The Roland's synthesiser of a host that plays the Roland's stream itself
// (the web page: web/worklet.js): silence, with the program's synthesiser's
// timing (backends/fluidsynth.h). The core's mix gets no sound from it; but the program's mix takes
// the synthesiser's frames as FluidSynth hands them over, on its 64-frame blocks (up to the block
// boundary at or before the time it is rendered to, and to the one nearest a
// message that reaches it), and the mix and so the master stage wait for
// them. The same timing here makes the page's offline run pass the same
// frames at the same steps as the program's: its tail, which ends by the
// master stage's level, ends on the same frame.
//
// Which messages reach it: outputs::heard_by_synth() (outputs/midi/synth.h),
// as they reach the program's synthesiser and the page's
// (web/core/kv_web.cpp). Portable: no host library.
//
// Threads: the emulation thread.
#pragma once

#include "outputs/audio/audio_sink.h"
#include "outputs/midi/midi_receiver.h"
#include "outputs/midi/synth.h"
#include "platform/clock.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace player {

class SilentSynth final : public outputs::Synth {
public:
    // FluidSynth's block (fluid_synth_get_internal_bufsize).
    static constexpr uint64_t BLOCK_FRAMES = 64;

    // `sink` must outlive the synthesiser.
    SilentSynth(outputs::AudioSink& sink, outputs::SynthMap map) : sink_(sink), map_(map) {}

    void on_midi_message(const outputs::MidiMessage& message) override {
        std::array<uint8_t, 3> mapped{};
        if (finished_ || !outputs::heard_by_synth(map_, message.kind, message.bytes, mapped))
            return;
        render_nearest(message.clock);
        started_ = true;
    }
    void render_until(pc::Clock now) override {
        if (finished_) return;
        render_to(frame(now) / BLOCK_FRAMES * BLOCK_FRAMES);
    }
    void halt(pc::Clock now) override {
        if (finished_ || !started_) return;
        render_nearest(now);
    }
    void finish(pc::Clock end) override {
        if (finished_) return;
        limit_ = frame(end);
        finished_ = true;
        render_to(limit_);
        sink_.finish();
    }
    bool started() const override { return started_; }
    void preload() override {}
    void preload_async() override {}

private:
    static constexpr size_t CHUNK_FRAMES = 1024;

    uint64_t frame(pc::Clock clock) const { return pc::units_from_clocks(clock, sink_.rate_hz()); }
    void render_nearest(pc::Clock clock) {
        render_to((frame(clock) + BLOCK_FRAMES / 2) / BLOCK_FRAMES * BLOCK_FRAMES);
    }
    void render_to(uint64_t target) {
        target = std::min(target, limit_);
        while (frames_ < target) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(target - frames_, CHUNK_FRAMES));
            sink_.write(silence_.data(), n);
            frames_ += n;
        }
    }

    outputs::AudioSink& sink_;
    outputs::SynthMap map_;
    uint64_t frames_ = 0;
    uint64_t limit_ = UINT64_MAX;
    bool started_ = false;
    bool finished_ = false;
    std::array<float, CHUNK_FRAMES * outputs::AudioSink::CHANNELS> silence_{};
};

// SoundParts::synths for a host that plays the Roland's stream itself.
inline outputs::SynthFactory silent_synths() {
    return [](outputs::AudioSink& sink, const outputs::SynthSettings& settings) {
        return std::make_unique<SilentSynth>(sink, settings.map);
    };
}

} // namespace player
