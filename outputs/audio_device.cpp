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

// Starts SDL's audio subsystem (one more reference to it); throws
// std::runtime_error with SDL's reason. SDL's signal handlers would take
// SIGINT and SIGTERM from the program's own, so they are never installed.
void start_sdl_audio() {
    snd_lib_error_set_handler(quiet_alsa);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        throw std::runtime_error(std::string("no audio: ") + SDL_GetError());
    }
}

// SDL's audio subsystem for a scope.
class SdlAudio {
public:
    SdlAudio() { start_sdl_audio(); }
    ~SdlAudio() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }
    SdlAudio(const SdlAudio&) = delete;
    SdlAudio& operator=(const SdlAudio&) = delete;
};

PlaybackDevices devices_now() {
    PlaybackDevices devices;
    const char* driver = SDL_GetCurrentAudioDriver();
    devices.driver = driver ? driver : "";
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        if (const char* name = SDL_GetAudioDeviceName(i, 0)) devices.names.emplace_back(name);
    }
    return devices;
}

std::string unknown_device_message(const std::string& name, const PlaybackDevices& devices) {
    std::string text = "no playback device '" + name + "' (SDL's " + devices.driver + " driver ";
    if (devices.names.empty()) return text + "offers none)";
    text += "offers ";
    for (size_t i = 0; i < devices.names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + devices.names[i] + "'";
    }
    return text + ")";
}

// The frames of one period: 20 ms, or the shortest whole number of
// milliseconds above that (40 ms at 11025 Hz). Choice: 20 ms, because each
// period wakes SDL's audio thread and, through the pacer, the emulation
// thread: at 10 ms the wake-ups cost a live run about a third more CPU,
// while 20 ms still leaves room in a 50 ms lead for the resampler's look-
// ahead (app/pacer.h). Whole milliseconds, because SDL's dummy and disk
// drivers wait whole milliseconds a period: 512 frames at 48000 Hz
// (10.67 ms) would run them 7 % faster than real time.
uint32_t period_for(uint32_t rate_hz) {
    constexpr uint32_t MIN_PERIOD_MS = 20;
    constexpr uint32_t MAX_PERIOD_MS = 40;
    for (uint32_t ms = MIN_PERIOD_MS; ms <= MAX_PERIOD_MS; ++ms) {
        if (rate_hz * ms % 1000 == 0) return rate_hz * ms / 1000;
    }
    return rate_hz * MIN_PERIOD_MS / 1000; // a rate of no whole milliseconds: near enough
}

} // namespace

UnknownAudioDevice::UnknownAudioDevice(const std::string& name, const PlaybackDevices& devices)
    : std::invalid_argument(unknown_device_message(name, devices)) {}

PlaybackDevices AudioDevice::playback_devices() {
    SdlAudio audio;
    return devices_now();
}

void AudioDevice::check_device(const std::string& device_name) {
    if (device_name.empty()) return;
    SdlAudio audio;
    const PlaybackDevices devices = devices_now();
    for (const std::string& name : devices.names) {
        if (name == device_name) return;
    }
    throw UnknownAudioDevice(device_name, devices);
}

AudioDevice::AudioDevice(uint32_t rate_hz, const std::string& device_name) : rate_hz_(rate_hz) {
    if (!valid_output_rate(rate_hz)) throw std::invalid_argument("audio rate out of range");
    if (!device_name.empty()) check_device(device_name);
    start_sdl_audio();
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate_hz);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(CHANNELS);
    want.samples = static_cast<Uint16>(period_for(rate_hz));
    SDL_AudioSpec have{};
    device_ = SDL_OpenAudioDevice(device_name.empty() ? nullptr : device_name.c_str(), 0, &want,
                                  &have, 0); // SDL converts if it must
    if (device_ == 0) {
        const std::string reason = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        throw std::runtime_error("no audio device: " + reason);
    }
    open_ = true;
    period_frames_ = have.samples;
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
