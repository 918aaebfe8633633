#include "outputs/audio_device.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace outputs {

namespace {
constexpr size_t BYTES_PER_FRAME = AudioSink::CHANNELS * sizeof(float);

// ALSA prints its own diagnostics to standard error while SDL probes for a
// card; the one line we print on failure says all a user needs.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
} // namespace

AudioDevice::AudioDevice(uint32_t rate_hz) : rate_hz_(rate_hz) {
    if (!valid_output_rate(rate_hz)) throw std::invalid_argument("audio rate out of range");
    snd_lib_error_set_handler(quiet_alsa);
    // The program's own handlers take SIGINT and SIGTERM; SDL's would turn
    // them into a quit event nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        throw std::runtime_error(std::string("no audio: ") + SDL_GetError());
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate_hz);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(CHANNELS);
    // About 10 ms a period: small against the pacer's latency, large enough
    // for any sound server.
    want.samples = static_cast<Uint16>(rate_hz >= 88200 ? 2048 : rate_hz >= 44100 ? 512 : 256);
    SDL_AudioSpec have{};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0); // SDL converts if it must
    if (device_ == 0) {
        const std::string reason = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        throw std::runtime_error("no audio device: " + reason);
    }
    open_ = true;
    SDL_PauseAudioDevice(device_, 0);
}

AudioDevice::~AudioDevice() {
    if (open_) {
        SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

void AudioDevice::write(const float* interleaved, size_t frames) {
    if (!open_ || frames == 0) return;
    if (SDL_QueueAudio(device_, interleaved, static_cast<Uint32>(frames * BYTES_PER_FRAME)) != 0) {
        throw std::runtime_error(std::string("audio device: ") + SDL_GetError());
    }
    queued_frames_ += frames;
}

uint64_t AudioDevice::played_frames() const {
    if (!open_) return queued_frames_;
    const uint64_t waiting = SDL_GetQueuedAudioSize(device_) / BYTES_PER_FRAME;
    return queued_frames_ - waiting;
}

std::string AudioDevice::driver_name() const {
    const char* name = SDL_GetCurrentAudioDriver();
    return name ? name : "";
}

void AudioDevice::finish() {
    if (!open_) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(MAX_DRAIN_MS);
    while (SDL_GetQueuedAudioSize(device_) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    open_ = false;
}

} // namespace outputs
