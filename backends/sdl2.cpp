#include "backends/sdl2.h"

#include "outputs/name_text.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace outputs {

namespace {
constexpr uint64_t BYTES_PER_FRAME = AudioSink::CHANNELS * sizeof(float);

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
    std::string text =
        "no playback device " + quoted_name(name) + " (SDL's " + devices.driver + " driver ";
    if (devices.names.empty()) return text + "offers none)";
    text += "offers ";
    for (size_t i = 0; i < devices.names.size(); ++i) {
        if (i > 0) text += ", ";
        text += quoted_name(devices.names[i]);
    }
    return text + ")";
}

// The frames of one period: about 21 ms (1024 frames at 44100 and
// 48000 Hz, 2048 from 88200 Hz on, 512 from 22050 Hz, 256 below). Choice: each period wakes
// SDL's audio thread and the emulation thread, and at about 10 ms the
// wake-ups cost a live run about a third more CPU, while 21 ms still leaves
// room in a 50 ms lead for the resampler's look-ahead (app/pacer.h). A power
// of two, which SDL's dummy driver takes as it is: it rounds other sizes
// up, and then runs slower than real time.
uint32_t period_for(uint32_t rate_hz) {
    if (rate_hz >= 88200) return 2048;
    if (rate_hz >= 44100) return 1024;
    return rate_hz >= 22050 ? 512 : 256;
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
    capacity_frames_ = uint64_t{rate_hz} * QUEUE_SECONDS;
    ring_.assign(capacity_frames_ * CHANNELS, 0.0F);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0)
        throw std::runtime_error(std::string("audio device: ") + std::strerror(errno));
    try {
        start_sdl_audio();
    } catch (...) {
        ::close(wake_fd_);
        throw;
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate_hz);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(CHANNELS);
    want.samples = static_cast<Uint16>(period_for(rate_hz));
    want.callback = &AudioDevice::take;
    want.userdata = this;
    SDL_AudioSpec have{};
    device_ = SDL_OpenAudioDevice(device_name.empty() ? nullptr : device_name.c_str(), 0, &want,
                                  &have, 0); // SDL converts if it must
    if (device_ == 0) {
        const std::string reason = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        ::close(wake_fd_);
        throw std::runtime_error("no audio device: " + reason);
    }
    open_ = true;
    period_frames_ = have.samples;
    SDL_PauseAudioDevice(device_, 0);
}

AudioDevice::~AudioDevice() {
    close();
    ::close(wake_fd_);
}

void AudioDevice::close() {
    if (!open_) return;
    SDL_CloseAudioDevice(device_); // its thread has ended when this returns
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    open_ = false;
}

// SDL's audio thread: the frames that are there, silence for the rest.
void AudioDevice::take(void* self, uint8_t* stream, int bytes) {
    auto& d = *static_cast<AudioDevice*>(self);
    const auto wanted = static_cast<uint64_t>(bytes) / BYTES_PER_FRAME;
    const uint64_t taken = d.taken_.load(std::memory_order_relaxed);
    const uint64_t there = d.written_at_.load(std::memory_order_acquire) - taken;
    const uint64_t n = std::min(wanted, there);
    auto* out = reinterpret_cast<float*>(stream);
    for (uint64_t done = 0; done < n;) {
        const uint64_t slot = (taken + done) % d.capacity_frames_;
        const uint64_t run = std::min(n - done, d.capacity_frames_ - slot);
        std::memcpy(out + done * CHANNELS, d.ring_.data() + slot * CHANNELS, run * BYTES_PER_FRAME);
        done += run;
    }
    std::memset(out + n * CHANNELS, 0, (wanted - n) * BYTES_PER_FRAME);
    d.taken_.store(taken + n, std::memory_order_release);
    if (n > 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(d.wake_fd_, &one, sizeof one);
    }
}

void AudioDevice::write(const float* interleaved, size_t frames) {
    if (!open_ || frames == 0) return;
    const uint64_t held = written_ - taken_.load(std::memory_order_acquire);
    if (frames > capacity_frames_ - held)
        throw std::runtime_error("audio device: its queue of " + std::to_string(QUEUE_SECONDS) +
                                 " s is full");
    for (uint64_t done = 0; done < frames;) {
        const uint64_t slot = (written_ + done) % capacity_frames_;
        const uint64_t run = std::min<uint64_t>(frames - done, capacity_frames_ - slot);
        std::memcpy(ring_.data() + slot * CHANNELS, interleaved + done * CHANNELS,
                    run * BYTES_PER_FRAME);
        done += run;
    }
    written_ += frames;
    written_at_.store(written_, std::memory_order_release);
}

uint64_t AudioDevice::played_frames() const {
    return open_ ? taken_.load(std::memory_order_acquire) : written_;
}

void AudioDevice::clear_wake() const {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
}

std::string AudioDevice::driver_name() const {
    const char* name = SDL_GetCurrentAudioDriver();
    return name ? name : "";
}

void AudioDevice::finish() {
    if (!open_) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(MAX_DRAIN_MS);
    while (taken_.load(std::memory_order_acquire) < written_ &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close();
}

} // namespace outputs
