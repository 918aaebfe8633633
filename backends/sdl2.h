// The sound card: an AudioSink that plays through SDL2's audio device.
//
// Frames go into a queue of our own, a ring of QUEUE_SECONDS of audio
// allocated when the device opens; SDL's audio thread takes them from
// there, a period at a time, in SDL's callback, which copies them, counts
// them and wakes the emulation thread through wake_fd(): nothing else of
// ours runs on that thread, and neither side locks or allocates (one writer,
// one reader, two atomic positions). The device's clock is the count of
// frames it has consumed: the live pacer keeps virtual time a fixed latency
// ahead of it, so the queue holds about that much audio and write() never
// has to wait. When the queue runs dry the device plays silence, and its
// clock stands until audio comes again.
//
// SDL picks its audio driver itself (pulseaudio, pipewire, alsa, ...; the
// environment variable SDL_AUDIODRIVER names one, such as "dummy" or "disk"
// for a machine without sound). SDL's own signal handlers are kept out
// (SDL_HINT_NO_SIGNAL_HANDLERS): the program's handlers stop the music.
//
// Threads: every call on the emulation thread (the static ones too: SDL's
// audio subsystem is started and stopped by one thread); SDL's audio thread
// runs the callback.
#pragma once

#include "outputs/audio/audio_sink.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace outputs {

// A device name that SDL's driver does not offer. what() names it and lists
// the names it offers, in one line.
struct PlaybackDevices {
    std::string driver;             // "pulseaudio", "alsa", "dummy", ...
    std::vector<std::string> names; // SDL_GetAudioDeviceName's, in its order
};

struct UnknownAudioDevice : std::invalid_argument {
    UnknownAudioDevice(const std::string& name, const PlaybackDevices& devices);
};

class AudioDevice final : public AudioSink {
public:
    // Opens the playback device `device_name` (one of playback_devices();
    // empty: the system's default) at `rate_hz`, stereo float. Throws
    // UnknownAudioDevice for a name the driver does not offer, and
    // std::runtime_error with SDL's reason when there is no device at all
    // (no sound server, no card): the caller goes on without live sound.
    explicit AudioDevice(uint32_t rate_hz, const std::string& device_name = {});
    // Closes the device at once (finish() first to hear the end).
    ~AudioDevice() override;
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Audio the queue holds at most. The pacer keeps far less in it (its
    // latency); a write that would overfill it throws std::runtime_error.
    static constexpr uint32_t QUEUE_SECONDS = 2;

    uint32_t rate_hz() const override { return rate_hz_; }
    void write(const float* interleaved, size_t frames) override;
    // Waits (at most MAX_DRAIN_MS) until the queued audio has been played,
    // then closes the device.
    void finish() override;

    // Frames the device has consumed since it opened.
    uint64_t played_frames() const;
    // Frames written to it since it opened.
    uint64_t written_frames() const { return written_; }
    // Readable (an eventfd) after SDL's audio thread has taken frames: the
    // pacer waits on it. clear_wake() empties it.
    int wake_fd() const { return wake_fd_; }
    void clear_wake() const;
    // Frames SDL's audio thread takes from the queue at a time: the step in
    // which played_frames() moves on.
    uint32_t period_frames() const { return period_frames_; }
    // The audio driver SDL chose, for messages ("pulseaudio", "alsa", "dummy").
    std::string driver_name() const;

    // The playback devices SDL's driver offers: the driver's name and the
    // devices' names, in its order (possibly none). Throws
    // std::runtime_error with SDL's reason when SDL's audio cannot start.
    static PlaybackDevices playback_devices();
    // Checks `device_name` against playback_devices() (empty: the default,
    // always taken). Throws UnknownAudioDevice, or std::runtime_error when
    // SDL's audio cannot start (the caller then goes on without live sound).
    static void check_device(const std::string& device_name);

    static constexpr int MAX_DRAIN_MS = 500;

private:
    static void take(void* self, uint8_t* stream, int bytes); // SDL's audio thread
    void close();

    uint32_t device_ = 0;
    uint32_t rate_hz_;
    uint32_t period_frames_ = 0;
    std::vector<float> ring_; // QUEUE_SECONDS of frames
    uint64_t capacity_frames_ = 0;
    uint64_t written_ = 0;                // frames written; the emulation thread's
    std::atomic<uint64_t> written_at_{0}; // the same, published to the audio thread
    std::atomic<uint64_t> taken_{0};      // frames the audio thread has taken
    int wake_fd_ = -1;
    bool open_ = false;
};

} // namespace outputs
