// Live runs of the program on SDL's audio devices: what reaches the device
// (SDL's disk driver records it in real time), the devices by name, low
// rates, and the soundfont loaded only for the Roland.
#include "live_program.h"
#include "program.h"

#include "tests/support/audio_analysis.h"
#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
constexpr uint32_t RATE_HZ = 48000;
// SDL's dummy and disk drivers offer one device, by this name.
constexpr const char* SDL_DEFAULT_DEVICE = "System audio output device";

// The left channel of what SDL's disk driver wrote: float stereo frames.
std::vector<float> read_disk_audio(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::vector<float> left(bytes.size() / (2 * sizeof(float)));
    for (size_t i = 0; i < left.size(); ++i)
        std::memcpy(&left[i], bytes.data() + i * 2 * sizeof(float), sizeof(float));
    return left;
}

// The first frame louder than `level`, or the size.
size_t onset(const std::vector<float>& x, float level = 1e-3F) {
    for (size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > level) return i;
    return x.size();
}

// The render's frames found on the device in order, from `device_start` on.
// Where the device's queue ran dry (a host too busy to feed it in time) the
// device played exact zeros that are not in the render: those are passed
// over and counted, as gaps.
struct Match {
    size_t matched = 0;       // render frames found, from `first`
    size_t gaps = 0;          // runs of inserted silence
    size_t gap_frames = 0;    // their frames
    std::vector<float> heard; // the device's frames that matched
};

Match match_with_gaps(const std::vector<float>& render, size_t first,
                      const std::vector<float>& device, size_t device_start) {
    // The render holds 16-bit samples; the device the floats they came from.
    constexpr float TOLERANCE = 1.5F / 32768;
    Match m;
    size_t j = device_start;
    bool in_gap = false;
    for (size_t i = first; i < render.size() && j < device.size();) {
        if (std::fabs(render[i] - device[j]) <= TOLERANCE) {
            m.heard.push_back(device[j]);
            ++m.matched;
            ++i;
            ++j;
            in_gap = false;
        } else if (device[j] == 0.0F) {
            if (!in_gap) ++m.gaps;
            in_gap = true;
            ++m.gap_frames;
            ++j;
        } else {
            break; // a sound that is not the render's
        }
    }
    return m;
}

class LiveDevice : public ::testing::TestWithParam<const char*> {};

// The live run `run` on SDL's disk driver against the offline render of the
// same command line: every frame of the render, in order, reaches the device.
void expect_device_plays_render(const std::vector<std::string>& run) {
    rig::TempDir dir;
    const auto raw = dir.path() / "device.raw";
    const auto wav = dir.path() / "render.wav";
    const auto heard = live_program::run_piped(
        run, {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", raw.string()}});
    ASSERT_EQ(heard.exit_status, 0) << heard.err;
    std::vector<std::string> offline = run;
    offline.insert(offline.end(), {"--offline", "--render", wav.string()});
    const auto rendered = live_program::run_piped(offline);
    ASSERT_EQ(rendered.exit_status, 0) << rendered.err;

    const std::vector<float> device = read_disk_audio(raw);
    const audio::Clip clip = audio::read_first_channel(wav);
    ASSERT_EQ(clip.rate_hz, RATE_HZ);
    const std::vector<float>& file = clip.samples;
    // The device played silence from its opening to the run's first sound.
    const size_t file_onset = onset(file);
    const size_t device_onset = onset(device);
    ASSERT_LT(file_onset, file.size() / 4);
    ASSERT_LT(device_onset, device.size());
    ASSERT_GE(device_onset, file_onset);
    const long start_lag = static_cast<long>(device_onset - file_onset);
    const audio::Alignment aligned = audio::best_alignment(file, device, file_onset, RATE_HZ / 100,
                                                           start_lag - 4, start_lag + 4);
    ASSERT_GT(aligned.ncc, 0.99) << "the first sound differs";

    // From there on every frame of the render, in order, to its end.
    const Match m =
        match_with_gaps(file, file_onset, device, file_onset + static_cast<size_t>(aligned.lag));
    ::testing::Test::RecordProperty("device_gaps", static_cast<int>(m.gaps));
    EXPECT_EQ(m.matched, file.size() - file_onset)
        << "the device strays from the render " << m.matched << " frames after its first sound ("
        << m.gaps << " gaps of silence before)";
    std::vector<float> tail(file.begin() + static_cast<long>(file_onset), file.end());
    EXPECT_GE(audio::ncc(tail, m.heard, 0, tail.size(), 0), 0.9999);
    if (m.gaps > 0)
        std::cout << "note: the device ran dry " << m.gaps << " times (" << m.gap_frames
                  << " frames): the host was too busy to feed it\n";
}

TEST_P(LiveDevice, PlaysWhatTheOfflineRenderOfTheSameRunHolds) {
    expect_device_plays_render({"--song", DEMO_SONG, "--board", GetParam(), "--seconds", "3"});
}

// The run-up to the start point is not heard and takes no real time: the
// device gets what the offline render from the start point holds (which is
// the uninterrupted render from there, offline_run_test.cpp).
TEST_P(LiveDevice, PlaysFromTheStartPointWhatTheOfflineRenderFromThereHolds) {
    expect_device_plays_render(
        {"--song", DEMO_SONG, "--board", GetParam(), "--start", "6.5", "--seconds", "2"});
}

// Mute is the sound's, live as offline: the card gets the offline render of
// the same voices (the AdLib's second voice, the Roland's second channel, left out).
TEST_P(LiveDevice, PlaysWhatTheOfflineRenderWithTheSameVoicesMutedHolds) {
    expect_device_plays_render(
        {"--song", DEMO_SONG, "--board", GetParam(), "--mute", "2", "--seconds", "3"});
}

INSTANTIATE_TEST_SUITE_P(Program, LiveDevice, ::testing::Values("adlib", "roland"),
                         rig::PrintedName{});

TEST(LiveDeviceProgram, ListsThePlaybackDevicesOneALine) {
    const auto r = live_program::run_piped({"--list-audio-devices"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(SDL_DEFAULT_DEVICE) + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(LiveDeviceProgram, SaysSoInOneLineWhenThereIsNoDeviceToList) {
    const auto r =
        live_program::run_piped({"--list-audio-devices"}, {{"SDL_AUDIODRIVER", "no-such-driver"}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kestravon: no audio playback devices: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(LiveDeviceProgram, PlaysOnTheDeviceItNames) {
    const auto r = live_program::run_piped({"--song", DEMO_SONG, "--board", "adlib", "--seconds",
                                            "0.5", "--audio-device", SDL_DEFAULT_DEVICE});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, test_program::demo_song_adlib_warning(DEMO_SONG));
}

TEST(LiveDeviceProgram, RefusesADeviceNameTheDriverDoesNotOfferAndListsThoseItDoes) {
    rig::TempDir dir;
    const auto log = dir.path() / "ports.log";
    const auto r =
        live_program::run_piped({"--song", DEMO_SONG, "--board", "adlib", "--seconds", "1",
                                 "--port-log", log.string(), "--audio-device", "Nowhere"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("--audio-device Nowhere: no playback device 'Nowhere'"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::string("'") + SDL_DEFAULT_DEVICE + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'kestravon --help'."), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(log)) << "an output was opened before the check";
}

class LowRate : public ::testing::TestWithParam<const char*> {};

TEST_P(LowRate, ALiveRunEndsWhereTheResamplerHoldsBackMoreThanTheLatency) {
    // At these rates the resampler keeps back more than 50 ms: the device's
    // queue must still be fed, or its clock stops and the run with it.
    const auto r = live_program::run_piped(
        {"--song", DEMO_SONG, "--board", "adlib", "--seconds", "1", "--rate", GetParam()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, test_program::demo_song_adlib_warning(DEMO_SONG));
}

INSTANTIATE_TEST_SUITE_P(LiveDeviceProgram, LowRate, ::testing::Values("8000", "11025", "22050"),
                         rig::PrintedName{});

// A file that passes the soundfont check (a RIFF sfbk chunk as long as the
// file) and that FluidSynth cannot load.
std::string write_unloadable_soundfont(const rig::TempDir& dir) {
    std::vector<uint8_t> riff = {'R', 'I', 'F', 'F', 56,   0, 0, 0, 's', 'f', 'b', 'k',
                                 'L', 'I', 'S', 'T', 0x40, 0, 0, 0, 'I', 'N', 'F', 'O'};
    riff.resize(64, 0);
    return dir.write("unloadable.sf2", riff);
}

TEST(LiveDeviceProgram, ALiveAdLibRunNeverLoadsTheSoundfont) {
    rig::TempDir dir;
    const auto r = live_program::run_piped({"--song", DEMO_SONG, "--board", "adlib", "--seconds",
                                            "0.5", "--soundfont", write_unloadable_soundfont(dir)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, test_program::demo_song_adlib_warning(DEMO_SONG))
        << "the soundfont was loaded";
}

TEST(LiveDeviceProgram, ALiveRolandRunLoadsTheSoundfontAndPlaysOnSilentlyWhenItCannot) {
    rig::TempDir dir;
    const auto r = live_program::run_piped({"--song", DEMO_SONG, "--board", "roland", "--seconds",
                                            "0.5", "--soundfont", write_unloadable_soundfont(dir)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("cannot load soundfont"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the Roland plays without sound\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
