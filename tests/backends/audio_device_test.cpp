// The sound card through SDL's dummy driver: its devices by name, a name it
// does not offer, no audio at all, and SDL's signal handlers kept out.
#include "backends/sdl2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using outputs::AudioDevice;

constexpr const char* SDL_DEFAULT_DEVICE = "System audio output device";

// Each test runs in a process of its own; SDL reads the variable when its
// audio starts.
void use_driver(const char* name) {
    ::setenv("SDL_AUDIODRIVER", name, 1);
}

TEST(AudioDevice, ListsTheDevicesOfSdlsDriverByName) {
    use_driver("dummy");
    const outputs::PlaybackDevices devices = AudioDevice::playback_devices();
    EXPECT_EQ(devices.driver, "dummy");
    EXPECT_EQ(devices.names, std::vector<std::string>{SDL_DEFAULT_DEVICE});
}

TEST(AudioDevice, RefusesANameTheDriverDoesNotOfferNamingTheOnesItDoes) {
    use_driver("dummy");
    EXPECT_NO_THROW(AudioDevice::check_device(""));
    EXPECT_NO_THROW(AudioDevice::check_device(SDL_DEFAULT_DEVICE));
    try {
        AudioDevice device(48000, "Nowhere");
        FAIL() << "opened a device that is not there";
    } catch (const outputs::UnknownAudioDevice& e) {
        EXPECT_STREQ(e.what(), "no playback device 'Nowhere' (SDL's dummy driver offers "
                               "'System audio output device')");
    }
}

TEST(AudioDevice, SaysWhyWhenSdlsAudioCannotStart) {
    use_driver("no-such-driver");
    EXPECT_THROW(AudioDevice::playback_devices(), std::runtime_error);
    EXPECT_THROW(AudioDevice device(48000), std::runtime_error);
    EXPECT_THROW(AudioDevice::check_device("anything"), std::runtime_error);
}

TEST(AudioDevice, PlaysOnTheDeviceItNamesAtTheDevicesPace) {
    use_driver("dummy");
    AudioDevice device(48000, SDL_DEFAULT_DEVICE);
    EXPECT_GT(device.period_frames(), 0u);
    EXPECT_EQ(device.driver_name(), "dummy");
    const std::vector<float> silence(2 * 4800, 0.0F);
    device.write(silence.data(), 4800); // 100 ms
    EXPECT_LE(device.played_frames(), 4800u);
    device.finish(); // waits until it has been played
    EXPECT_EQ(device.played_frames(), 4800u);
}

TEST(AudioDevice, LeavesTheProgramsSignalsToTheProgram) {
    use_driver("dummy");
    AudioDevice device(48000);
    for (int signo : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        ASSERT_EQ(::sigaction(signo, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "SDL took signal " << signo;
    }
}

} // namespace
