// The sound card: an AudioSink that plays through SDL2's audio device.
//
// Frames go into SDL's own queue (SDL_QueueAudio); SDL's audio thread takes
// them from there, and nothing of ours runs on that thread. The device's
// clock is the count of frames it has consumed: the live pacer keeps
// virtual time a fixed latency ahead of it, so the queue holds about that
// much audio and write() never has to wait. When the queue runs dry the
// device plays silence, and its clock stands until audio comes again.
//
// Threads: construct, write, finish and played_frames on the emulation thread.
#pragma once

#include "outputs/audio_sink.h"

#include <cstdint>
#include <string>

namespace outputs {

class AudioDevice final : public AudioSink {
public:
    // Opens the default output device at `rate_hz`, stereo float. Throws
    // std::runtime_error with SDL's reason when there is none (no sound
    // server, no card): the caller goes on without live sound.
    explicit AudioDevice(uint32_t rate_hz);
    // Closes the device at once (finish() first to hear the end).
    ~AudioDevice() override;
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    uint32_t rate_hz() const override { return rate_hz_; }
    void write(const float* interleaved, size_t frames) override;
    // Waits (at most MAX_DRAIN_MS) until the queued audio has been played,
    // then closes the device.
    void finish() override;

    // Frames the device has consumed since it opened.
    uint64_t played_frames() const;
    // The audio driver SDL chose, for messages ("pulseaudio", "alsa", "dummy").
    std::string driver_name() const;

    static constexpr int MAX_DRAIN_MS = 500;

private:
    uint32_t device_ = 0;
    uint32_t rate_hz_;
    uint64_t queued_frames_ = 0;
    bool open_ = false;
};

} // namespace outputs
