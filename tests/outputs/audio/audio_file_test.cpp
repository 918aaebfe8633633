// Audio files: WAV and FLAC by the name's extension, read back as written.
#include "outputs/audio/audio_file.h"

#include "tests/support/audio_test_util.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

struct FileCase {
    const char* extension;
    int major_format;
    uint32_t rate_hz;
};

TEST(AudioFile, WritesStereo16BitPcmThatReadsBack) {
    const FileCase cases[] = {
        {".wav", SF_FORMAT_WAV, 48000},
        {".flac", SF_FORMAT_FLAC, 44100},
        {".WAV", SF_FORMAT_WAV, 8000},
        {".Flac", SF_FORMAT_FLAC, 192000},
    };
    // A ramp on the left, its negation on the right, and one sample on each
    // side beyond full scale, which must saturate.
    const size_t frames = 3000;
    std::vector<float> samples;
    for (size_t i = 0; i < frames; ++i) {
        const float x = static_cast<float>(i % 200) / 100.0F - 1.0F;
        samples.push_back(x);
        samples.push_back(-x);
    }
    samples[2 * 100] = 1.5F;
    samples[2 * 100 + 1] = -1.5F;

    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.extension);
        const auto path = audio_test::scratch_file(c.extension);
        {
            outputs::AudioFile file(path, c.rate_hz);
            EXPECT_EQ(file.rate_hz(), c.rate_hz);
            file.write(samples.data(), 1000);
            file.write(samples.data() + 2000, frames - 1000);
            file.finish();
        }
        SF_INFO info{};
        SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
        EXPECT_EQ(info.samplerate, static_cast<int>(c.rate_hz));
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major_format);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        std::vector<short> back(2 * frames);
        EXPECT_EQ(sf_readf_short(in, back.data(), static_cast<sf_count_t>(frames)),
                  static_cast<sf_count_t>(frames));
        sf_close(in);
        EXPECT_EQ(back[2 * 100], 32767);
        EXPECT_LE(back[2 * 100 + 1], -32767);
        for (size_t i = 0; i < back.size(); ++i) {
            if (i / 2 == 100) continue;
            ASSERT_NEAR(back[i] / 32768.0, samples[i], 2.0 / 32768) << "sample " << i;
        }
        std::filesystem::remove(path);
    }
}

TEST(AudioFile, RefusesWhatItCannotWrite) {
    EXPECT_THROW(outputs::AudioFile(audio_test::scratch_file(".mp3"), 48000),
                 std::invalid_argument);
    EXPECT_THROW(outputs::AudioFile(audio_test::scratch_file(""), 48000), std::invalid_argument);
    EXPECT_THROW(outputs::AudioFile(audio_test::scratch_file(".wav"), 7999), std::invalid_argument);
    EXPECT_THROW(outputs::AudioFile("/nonexistent-directory/out.wav", 48000), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(audio_test::scratch_file(".mp3")));
}

// The rule the render's rate is checked by before a run, against libsndfile
// itself: above 65535 Hz FLAC stores only multiples of 10 Hz, and libsndfile
// says so only when the first frames are written.
TEST(AudioFile, TheFlacRateRuleIsLibsndfilesOwn) {
    const auto path = audio_test::scratch_file(".flac");
    const float frames[2 * 64] = {};
    for (uint32_t rate : {8000u, 44100u, 65535u, 65536u, 65540u, 88200u, 88201u, 96000u, 176400u,
                          191999u, 192000u}) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = 2;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        SNDFILE* raw = sf_open(path.c_str(), SFM_WRITE, &info);
        bool stored = raw != nullptr && sf_writef_float(raw, frames, 64) == 64;
        if (raw != nullptr) stored = sf_close(raw) == 0 && stored;
        EXPECT_EQ(outputs::flac_stores_rate(rate), stored) << rate << " Hz";
        EXPECT_EQ(outputs::audio_file_problem(path, rate).empty(), stored) << rate << " Hz";
        if (!stored) {
            EXPECT_THROW(outputs::AudioFile(path, rate), std::invalid_argument) << rate << " Hz";
        }
    }
    std::filesystem::remove(path);
}

TEST(AudioFile, WritingAfterFinishIsAnError) {
    const auto path = audio_test::scratch_file(".wav");
    outputs::AudioFile file(path, 48000);
    file.finish();
    const float frame[2] = {0, 0};
    EXPECT_THROW(file.write(frame, 1), std::runtime_error);
    std::filesystem::remove(path);
}

} // namespace
