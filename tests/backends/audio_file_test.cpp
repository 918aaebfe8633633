// Audio files: WAV, FLAC, Ogg Vorbis, Opus and MP3 by the name's extension,
// read back as written.
#include "backends/sndfile.h"

#include "tests/support/audio_test_util.h"
#include "tests/support/command_output.h"
#include "tests/support/param_names.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// One row of the write-and-read-back test: the extension that picks the container, the libsndfile
// major format the file must then report, and the rate it is written at.
struct FileCase {
    // Rows differ in case as well (".wav" and ".WAV"), so the lookup by extension must ignore it.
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
    // Interleaved stereo: frame i has its left sample at 2 * i and its right one at 2 * i + 1.
    std::vector<float> samples;
    for (size_t i = 0; i < frames; ++i) {
        // Runs from -1.0 at i = 0 to 0.99 at i = 199 and starts over, so the right channel reaches
        // exactly +1.0, one step more than 16 bits can hold.
        const float x = static_cast<float>(i % 200) / 100.0F - 1.0F;
        samples.push_back(x);
        samples.push_back(-x);
    }
    // Frame 100, where the ramp passes through 0. The comparison at the end leaves this frame out,
    // since its values cannot come back as given.
    samples[2 * 100] = 1.5F;
    samples[2 * 100 + 1] = -1.5F;

    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.extension);
        const auto path = audio_test::scratch_file(c.extension);
        {
            // The inner scope destroys the writer before the file is opened for reading.
            outputs::AudioFile file(path, c.rate_hz);
            EXPECT_EQ(file.rate_hz(), c.rate_hz);
            file.write(samples.data(), 1000);
            // The second piece starts at float 2000, which is frame 1000, and holds the remaining
            // 2000 frames. A writer that took counts as samples instead of frames, or lost its
            // place between calls, would fail the length or the comparison.
            file.write(samples.data() + 2000, frames - 1000);
            file.finish();
        }
        SF_INFO info{};
        SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
        // With a null handle, sf_strerror tells why the last open failed. ASSERT ends the test
        // here, because the calls below need a handle.
        ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
        EXPECT_EQ(info.samplerate, static_cast<int>(c.rate_hz));
        EXPECT_EQ(info.channels, 2);
        // libsndfile packs container and sample encoding into one integer, so each is masked out
        // before it is compared.
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major_format);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        // sf_readf_short counts in frames, so the buffer needs two shorts for each frame asked
        // for.
        std::vector<short> back(2 * frames);
        EXPECT_EQ(sf_readf_short(in, back.data(), static_cast<sf_count_t>(frames)),
                  static_cast<sf_count_t>(frames));
        sf_close(in);
        // 1.5 must clip to the largest 16-bit value. An overflow that wrapped round would show up
        // here as a wrong or negative number.
        EXPECT_EQ(back[2 * 100], 32767);
        // Accepts -32767 and -32768, as clipping may stop at either depending on how the scaling
        // is done.
        EXPECT_LE(back[2 * 100 + 1], -32767);
        for (size_t i = 0; i < back.size(); ++i) {
            if (i / 2 == 100) continue;
            // Two 16-bit steps of slack cover rounding and the +1.0 of the right channel, which
            // reads back as 32767 / 32768.
            ASSERT_NEAR(back[i] / 32768.0, samples[i], 2.0 / 32768) << "sample " << i;
        }
        std::filesystem::remove(path);
    }
}

// Names and rates that are refused by rule give std::invalid_argument, while a path that passes
// the rules but cannot be opened gives std::runtime_error. Neither type derives from the other, so
// the checks do tell them apart.
TEST(AudioFile, RefusesWhatItCannotWrite) {
    EXPECT_THROW(outputs::AudioFile(audio_test::scratch_file(".aiff"), 48000),
                 std::invalid_argument);
    EXPECT_THROW(outputs::AudioFile(audio_test::scratch_file(""), 48000), std::invalid_argument);
    // One below 8000 Hz, the lowest rate the test above writes.
    EXPECT_THROW(outputs::AudioFile(audio_test::scratch_file(".wav"), 7999), std::invalid_argument);
    EXPECT_THROW(outputs::AudioFile("/nonexistent-directory/out.wav", 48000), std::runtime_error);
    // The refusal has to come before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(audio_test::scratch_file(".aiff")));
}

// The rule the render's rate is checked by before a run, against libsndfile
// itself: above 65535 Hz FLAC stores only multiples of 10 Hz, and libsndfile
// says so only when the first frames are written.
TEST(AudioFile, TheFlacRateRuleIsLibsndfilesOwn) {
    // One path serves each rate in turn; opening it with SFM_WRITE starts the file afresh.
    const auto path = audio_test::scratch_file(".flac");
    const float frames[2 * 64] = {};
    // The list sits on both sides of the limit: 65535 is stored although it is no multiple of 10,
    // 65536 is not, and 65540 is again. 88201 and 191999 repeat the refusal higher up.
    for (uint32_t rate : {8000u, 44100u, 65535u, 65536u, 65540u, 88200u, 88201u, 96000u, 176400u,
                          191999u, 192000u}) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = 2;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        SNDFILE* raw = sf_open(path.c_str(), SFM_WRITE, &info);
        // A successful open proves nothing yet, so a rate counts as stored when the 64 frames are
        // taken too.
        bool stored = raw != nullptr && sf_writef_float(raw, frames, 64) == 64;
        // sf_close stands first in the condition so that the handle is closed even if the write
        // failed; after the && it would be skipped then. Its own error also counts as not stored.
        if (raw != nullptr) stored = sf_close(raw) == 0 && stored;
        EXPECT_EQ(outputs::flac_stores_rate(rate), stored) << rate << " Hz";
        // An empty string means no problem. The predicate, the message and libsndfile must
        // therefore agree on each rate.
        EXPECT_EQ(outputs::audio_file_problem(path, rate).empty(), stored) << rate << " Hz";
        if (!stored) {
            // Our writer refuses in its constructor, earlier than libsndfile does, so nobody
            // renders a song before hearing of it.
            EXPECT_THROW(outputs::AudioFile(path, rate), std::invalid_argument) << rate << " Hz";
        }
    }
    std::filesystem::remove(path);
}

// --- Sample formats, tags, streams --------------------------------------

struct FormatCase {
    const char* name;
    const char* extension;
    outputs::SampleFormat sample;
    int major_format;
    int subtype;
    const char* sox_encoding; // as `sox --i` names it
};

// There is no row for FLAC with f32, because FLAC stores whole numbers; that refusal has its own
// test further down.
const FormatCase FORMAT_CASES[] = {
    {"WavS16", ".wav", outputs::SampleFormat::s16, SF_FORMAT_WAV, SF_FORMAT_PCM_16,
     "16-bit Signed Integer PCM"},
    {"WavS24", ".wav", outputs::SampleFormat::s24, SF_FORMAT_WAV, SF_FORMAT_PCM_24,
     "24-bit Signed Integer PCM"},
    {"WavF32", ".wav", outputs::SampleFormat::f32, SF_FORMAT_WAV, SF_FORMAT_FLOAT,
     "32-bit Floating Point PCM"},
    {"FlacS16", ".flac", outputs::SampleFormat::s16, SF_FORMAT_FLAC, SF_FORMAT_PCM_16,
     "16-bit FLAC"},
    {"FlacS24", ".flac", outputs::SampleFormat::s24, SF_FORMAT_FLAC, SF_FORMAT_PCM_24,
     "24-bit FLAC"},
};

// Title, software and comment, in that order. The format, stream and lossy tests share them, and
// the comment holds semicolons, equals signs and spaces that must survive the way through each
// container.
const outputs::AudioTags TAGS = {"vorlek.mid", "kestravon 9.8.7",
                                 "board=adlib; core=nuked; rate=48000 Hz; song sha256=0123"};

// Interleaved stereo that stays within full scale, so nothing clips and each sample can be
// compared. The channels differ in gain and sign (frame 0 is -0.9 and 0.3), which makes swapped
// channels show up.
std::vector<float> test_signal(size_t frames) {
    std::vector<float> samples;
    for (size_t i = 0; i < frames; ++i) {
        const float x = static_cast<float>(i % 200) / 100.0F - 1.0F;
        samples.push_back(x * 0.9F);
        samples.push_back(-x * 0.3F);
    }
    return samples;
}

using rig::command_output;

class AudioFileFormats : public ::testing::TestWithParam<FormatCase> {};

// Each format reads back by libsndfile with its tags, and `sox --i` (a
// reader of its own) names its encoding and shows the tags.
TEST_P(AudioFileFormats, ARenderOfEachSampleFormatReadsBackWithItsTags) {
    const FormatCase& c = GetParam();
    const auto path = audio_test::scratch_file(c.extension);
    const std::vector<float> samples = test_signal(3000);
    {
        // No container is named, so the extension decides it.
        outputs::AudioFile file(path, 48000, "render file", {c.sample, std::nullopt}, TAGS);
        file.write(samples.data(), 3000);
        file.finish();
    }
    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 3000);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major_format);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype);
    // sf_get_string returns null for a tag that is not there, and a std::string cannot be built
    // from null. The empty string makes a missing tag an ordinary failed comparison.
    const auto tag = [in](int which) {
        const char* text = sf_get_string(in, which);
        return std::string(text ? text : "");
    };
    EXPECT_EQ(tag(SF_STR_TITLE), TAGS.title);
    // libsndfile adds its own name and version to the software's.
    EXPECT_EQ(tag(SF_STR_SOFTWARE).rfind(TAGS.software, 0), 0u) << tag(SF_STR_SOFTWARE);
    EXPECT_EQ(tag(SF_STR_COMMENT), TAGS.comment);
    std::vector<float> back(2 * 3000);
    EXPECT_EQ(sf_readf_float(in, back.data(), 3000), 3000);
    sf_close(in);
    // The tolerance is one step of the stored format: 2^-15 for s16 and 2^-23 for s24. Float
    // samples are stored as they are, so their step is 0 and just the 1e-9 added below remains.
    const double step = c.sample == outputs::SampleFormat::s16   ? 1.0 / 32768
                        : c.sample == outputs::SampleFormat::s24 ? 1.0 / 8388608
                                                                 : 0;
    for (size_t i = 0; i < back.size(); ++i)
        ASSERT_NEAR(back[i], samples[i], step + 1e-9) << "sample " << i;

    // Placed after the libsndfile checks, so that these still run on a machine without sox.
    if (!rig::on_path("sox")) GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
    const std::string said = command_output("sox --i '" + path.string() + "'");
    EXPECT_NE(said.find("Sample Encoding: " + std::string(c.sox_encoding)), std::string::npos)
        << said;
    // 3000 frames at 48000 Hz last 0.0625 s, which sox shows as 00.06.
    EXPECT_NE(said.find("Duration       : 00:00:00.06 = 3000 samples"), std::string::npos) << said;
    // sox 14.4 shows a FLAC's Vorbis comments; it reads no LIST INFO chunk
    // of a WAV (libsndfile above reads the WAV's back).
    if (c.major_format == SF_FORMAT_FLAC) {
        for (const std::string& text :
             {"title=" + TAGS.title, "software=" + TAGS.software, "comment=" + TAGS.comment})
            EXPECT_NE(said.find(text), std::string::npos) << text << " in\n" << said;
    }
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(AudioFile, AudioFileFormats, ::testing::ValuesIn(FORMAT_CASES),
                         rig::FieldName{});

// One format written to a pipe, and what is needed to check it: how sox must read the stream, and
// the kind of file both sox's copy and the reference render are stored in.
struct StreamCase {
    const char* name;
    outputs::AudioContainer container;
    outputs::SampleFormat sample;
    const char* file_extension; // of the file render it is compared with
    const char* sox_type;       // what sox reads the stream as
};

class AudioFileStreams : public ::testing::TestWithParam<StreamCase> {};

// Reads a whole file as interleaved integers. A file that cannot be opened gives an empty vector
// and leaves info_out untouched, so the caller's frame count check fails instead of the program
// crashing.
std::vector<int> samples_of(const std::filesystem::path& path, SF_INFO* info_out = nullptr) {
    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    if (in == nullptr) return {};
    std::vector<int> out(static_cast<size_t>(info.frames * info.channels));
    // sf_read_int counts single samples, not frames, hence the vector's full size of frames times
    // channels.
    sf_read_int(in, out.data(), static_cast<sf_count_t>(out.size()));
    sf_close(in);
    if (info_out) *info_out = info;
    return out;
}

// Written to a FIFO (which cannot seek), each format streams, with the
// header sox writes on a pipe for a WAV: sox reads the stream, and it holds
// the file render's samples, sample for sample.
TEST_P(AudioFileStreams, AFifoGetsAStreamThatSoxReadsAsTheFileRenderSampleForSample) {
    // The whole test rests on sox, so the skip comes before any file or thread exists.
    if (!rig::on_path("sox")) GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
    const StreamCase& c = GetParam();
    const auto fifo = audio_test::scratch_file(".fifo");
    const auto stream = audio_test::scratch_file(".stream");
    const auto from_sox = audio_test::scratch_file(c.file_extension);
    const auto rendered = audio_test::scratch_file(std::string(".file") + c.file_extension);
    // mkfifo fails if the path exists, so whatever stands there has to go first.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<float> samples = test_signal(5000);
    // Opening a FIFO for writing blocks until someone opens it for reading. The reader therefore
    // runs in a thread of its own and is started before the AudioFile is made.
    std::thread reader(
        [&] { std::system(("cat '" + fifo.string() + "' > '" + stream.string() + "'").c_str()); });
    {
        // The extension .fifo says nothing about the format, so the container is named outright.
        outputs::AudioFile file(fifo, 48000, "render file", {c.sample, c.container}, TAGS);
        file.write(samples.data(), 5000);
        file.finish();
    }
    // cat ends when the write end closes, which the end of the scope above has seen to. Joining
    // while the AudioFile was still open could wait for ever.
    reader.join();
    {
        // A raw stream is compared with a WAV of the same samples, as a headerless file would not
        // tell its reader the format.
        const outputs::AudioContainer as_file = c.container == outputs::AudioContainer::flac
                                                    ? outputs::AudioContainer::flac
                                                    : outputs::AudioContainer::wav;
        outputs::AudioFile file(rendered, 48000, "render file", {c.sample, as_file}, TAGS);
        file.write(samples.data(), 5000);
        file.finish();
    }
    // Raw samples carry no header, so sox has to be told the rate, channels, encoding and width
    // that the other streams state themselves.
    const std::string raw_options = c.container == outputs::AudioContainer::raw
                                        ? std::string(" -r 48000 -c 2 -e signed -b 16")
                                        : std::string();
    const std::string said =
        command_output("sox -t " + std::string(c.sox_type) + raw_options + " - '" +
                       from_sox.string() + "' < '" + stream.string() + "'");
    // Any text that command_output returns counts as a failure, such as a complaint about the
    // stream's header.
    EXPECT_EQ(said, "") << "sox said";
    SF_INFO a{}, b{};
    const std::vector<int> streamed = samples_of(from_sox, &a);
    const std::vector<int> filed = samples_of(rendered, &b);
    EXPECT_EQ(a.frames, 5000);
    // sox's copy must have kept the sample encoding; otherwise the two files would not be
    // comparable value by value.
    EXPECT_EQ(a.format & SF_FORMAT_SUBMASK, b.format & SF_FORMAT_SUBMASK);
    ASSERT_EQ(streamed.size(), filed.size());
    // Equality with no tolerance: the format's rounding is done in both renders, so it cannot make
    // them differ.
    for (size_t i = 0; i < filed.size(); ++i) ASSERT_EQ(streamed[i], filed[i]) << "sample " << i;
    for (const auto& path : {fifo, stream, from_sox, rendered}) std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(AudioFile, AudioFileStreams,
                         ::testing::Values(StreamCase{"WavS16", outputs::AudioContainer::wav,
                                                      outputs::SampleFormat::s16, ".wav", "wav"},
                                           StreamCase{"WavS24", outputs::AudioContainer::wav,
                                                      outputs::SampleFormat::s24, ".wav", "wav"},
                                           StreamCase{"WavF32", outputs::AudioContainer::wav,
                                                      outputs::SampleFormat::f32, ".wav", "wav"},
                                           StreamCase{"FlacS24", outputs::AudioContainer::flac,
                                                      outputs::SampleFormat::s24, ".flac", "flac"},
                                           StreamCase{"RawS16", outputs::AudioContainer::raw,
                                                      outputs::SampleFormat::s16, ".wav", "raw"}),
                         rig::FieldName{});

TEST(AudioFile, FlacTakesNoFloatAndStandardOutputWithoutAFormatIsWav) {
    // A problem is told in words the user can act on, and the test fixes the exact text. The empty
    // braces leave the container to the extension.
    EXPECT_EQ(outputs::audio_file_problem("x.flac", 48000, {outputs::SampleFormat::f32, {}}),
              "FLAC stores whole samples only (s16 or s24), not f32");
    EXPECT_EQ(outputs::audio_file_problem("-", 48000), "");
    // As a WAV: float is taken, as WAV takes it.
    EXPECT_EQ(outputs::audio_file_problem("-", 48000, {outputs::SampleFormat::f32, {}}), "");
    EXPECT_EQ(outputs::audio_file_problem("-", 48000, {{}, outputs::AudioContainer::raw}), "");
    // A container named outright wins over the extension, so .mp3 with a WAV container is no
    // conflict.
    EXPECT_EQ(outputs::audio_file_problem("x.mp3", 48000, {{}, outputs::AudioContainer::wav}), "");
}

// After finish() the file is complete, so a late frame must raise an error instead of being
// dropped silently.
TEST(AudioFile, WritingAfterFinishIsAnError) {
    const auto path = audio_test::scratch_file(".wav");
    outputs::AudioFile file(path, 48000);
    file.finish();
    const float frame[2] = {0, 0};
    EXPECT_THROW(file.write(frame, 1), std::runtime_error);
    std::filesystem::remove(path);
}

// ---- the lossy formats ----------------------------------------------------------------

struct LossyCase {
    const char* name;
    const char* extension;
    int format; // libsndfile's container and codec
    uint32_t rate_hz;
};

class LossyFiles : public ::testing::TestWithParam<LossyCase> {};

// A sine of 440 Hz on the left, 660 Hz on the right, at half scale.
std::vector<float> tones(size_t frames, uint32_t rate_hz) {
    std::vector<float> samples;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate_hz;
        samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t)));
        samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 660 * t)));
    }
    return samples;
}

// Each lossy format, by its extension and on a FIFO, reads back through
// libsndfile with its length to the frame, its tags, and the sound it was
// given (within what the codec changes: below -30 dB of it).
TEST_P(LossyFiles, ReadBackWithTheirLengthTagsAndSound) {
    const LossyCase& c = GetParam();
    // As many frames as the rate has per second, so the length differs from case to case.
    const size_t frames = c.rate_hz; // one second
    const std::vector<float> samples = tones(frames, c.rate_hz);
    const auto path = audio_test::scratch_file(c.extension);
    const auto fifo = audio_test::scratch_file(".fifo");
    const auto stream = audio_test::scratch_file(std::string(".stream") + c.extension);
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        outputs::AudioFile file(path, c.rate_hz, "render file", {}, TAGS);
        file.write(samples.data(), frames);
        file.finish();
    }
    std::thread reader(
        [&] { std::system(("cat '" + fifo.string() + "' > '" + stream.string() + "'").c_str()); });
    {
        // Turns an extension into the enum value by its place in AUDIO_CONTAINER_NAMES: ".ogg" + 1
        // is "ogg", and its index is cast. This relies on the names standing in the order of the
        // enum, so the two must be changed together.
        const auto container = static_cast<outputs::AudioContainer>(
            std::find(outputs::AUDIO_CONTAINER_NAMES.begin(), outputs::AUDIO_CONTAINER_NAMES.end(),
                      std::string_view(c.extension + 1)) -
            outputs::AUDIO_CONTAINER_NAMES.begin());
        outputs::AudioFile file(fifo, c.rate_hz, "render file", {{}, container}, TAGS);
        file.write(samples.data(), frames);
        file.finish();
    }
    reader.join();
    // The seekable file and the stream caught from the FIFO must pass the same checks.
    for (const auto& written : {path, stream}) {
        SCOPED_TRACE(written.string());
        SF_INFO info{};
        SNDFILE* in = sf_open(written.c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format);
        EXPECT_EQ(info.samplerate, static_cast<int>(c.rate_hz));
        EXPECT_EQ(info.channels, 2);
        // Exact, although these codecs work in blocks: padding at the start or end must not be
        // counted as sound.
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
        EXPECT_STREQ(sf_get_string(in, SF_STR_TITLE), "vorlek.mid");
        const char* comment = sf_get_string(in, SF_STR_COMMENT);
        ASSERT_NE(comment, nullptr);
        // For MP3 the software's name is expected at the front of the comment, so its own tag is
        // looked at for the other formats alone.
        if (c.format == (SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III)) {
            EXPECT_EQ(std::string(comment), "software=kestravon 9.8.7; " + TAGS.comment);
        } else {
            EXPECT_EQ(std::string(comment), TAGS.comment);
            EXPECT_EQ(std::string(sf_get_string(in, SF_STR_SOFTWARE)).rfind("kestravon 9.8.7", 0),
                      0U);
        }
        std::vector<float> back(samples.size());
        EXPECT_EQ(sf_readf_float(in, back.data(), static_cast<sf_count_t>(frames)),
                  static_cast<sf_count_t>(frames));
        sf_close(in);
        // The middle half second, away from the codecs' onsets and ends.
        double signal = 0;
        double error = 0;
        // The indices run over interleaved samples of both channels. At 48000 Hz they go from
        // 24000 up to 72000, which is frames 12000 to 36000.
        for (size_t i = samples.size() / 4; i < 3 * samples.size() / 4; ++i) {
            signal += double{samples[i]} * samples[i];
            error += (double{back[i]} - samples[i]) * (double{back[i]} - samples[i]);
        }
        // The power of the error must be below a thousandth of the signal's. This also catches a
        // shift in time: at 48000 Hz a delay of one frame turns the tones by 0.058 and 0.086
        // radians, an error of about -23 dB, which fails.
        EXPECT_LT(10 * std::log10(error / signal), -30.0);
    }
    for (const auto& f : {path, fifo, stream}) std::filesystem::remove(f);
}

// Vorbis also gets 49716 Hz, a rate that Opus and MP3 cannot store. MP3 runs at 44100 and at 22050
// Hz, since the lower rates belong to MPEG-2.
INSTANTIATE_TEST_SUITE_P(
    AudioFile, LossyFiles,
    ::testing::Values(
        LossyCase{"Ogg", ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000},
        LossyCase{"OggAtTheChipsRate", ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 49716},
        LossyCase{"Opus", ".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
        LossyCase{"Mp3", ".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
        LossyCase{"Mp3AtMpeg2sRate", ".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 22050}),
    rig::FieldName{});

TEST(AudioFile, LossyFormatsSayWhichRatesAndSamplesTheyTake) {
    EXPECT_EQ(outputs::audio_file_problem("x.opus", 44100),
              "Opus cannot store 44100 Hz (only 8000, 12000, 16000, 24000 or 48000 Hz)");
    EXPECT_EQ(outputs::audio_file_problem("x.mp3", 49716),
              "MP3 cannot store 49716 Hz (only 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
              "44100 or 48000 Hz)");
    // The name is in capitals to show that case does not matter here either, and the complaint is
    // about the sample format, not the 96000 Hz.
    EXPECT_EQ(outputs::audio_file_problem("x.OGG", 96000, {outputs::SampleFormat::s24, {}}),
              "ogg takes no sample format but s16, not s24");
    EXPECT_EQ(outputs::audio_file_problem("x.Mp3", 48000), "");
    EXPECT_EQ(outputs::audio_file_problem("-", 48000, {{}, outputs::AudioContainer::opus}), "");
    // Every rate a problem-free name takes, libsndfile takes.
    for (const uint32_t rate :
         {8000U, 11025U, 12000U, 16000U, 22050U, 24000U, 32000U, 44100U, 48000U, 96000U, 192000U}) {
        for (const char* ext : {".ogg", ".opus", ".mp3"}) {
            const auto path = audio_test::scratch_file(ext);
            // Goes one way: pairs that the rule refuses are left out, and those it lets through
            // must really encode.
            if (!outputs::audio_file_problem(path, rate).empty()) continue;
            SCOPED_TRACE(std::string(ext) + " at " + std::to_string(rate));
            const std::vector<float> samples = tones(4800, rate);
            // finish() belongs inside the check, as an encoder may hold back frames and report an
            // error when it is flushed.
            EXPECT_NO_THROW({
                outputs::AudioFile file(path, rate);
                file.write(samples.data(), 4800);
                file.finish();
            });
            std::filesystem::remove(path);
        }
    }
}

} // namespace
