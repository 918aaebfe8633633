// What a run writes for an archive: renders in each sample format with the
// record of how they were made, renders on a pipe and a FIFO, and the
// Roland's MIDI capture as a General MIDI player should hear it.
#include "program.h"

#include "backends/fluidsynth.h"
#include "outputs/midi/mt32_map.h"
#include "outputs/midi/synth.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/command_output.h"
#include "tests/support/param_names.h"
#include "tests/support/smf_reader.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

using rig::command_output;

struct Sound {
    SF_INFO info{};
    std::vector<int> samples;
    std::map<int, std::string> tags;
};

Sound read_sound(const std::filesystem::path& path) {
    Sound s;
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &s.info);
    if (in == nullptr) return s;
    for (int which : {SF_STR_TITLE, SF_STR_SOFTWARE, SF_STR_COMMENT})
        if (const char* text = sf_get_string(in, which)) s.tags[which] = text;
    s.samples.resize(static_cast<size_t>(s.info.frames * s.info.channels));
    sf_read_int(in, s.samples.data(), static_cast<sf_count_t>(s.samples.size()));
    sf_close(in);
    return s;
}

const std::vector<std::string> RUN = {"--song",    DEMO_SONG,   "--board", "adlib",
                                      "--offline", "--seconds", "3",       "--quiet"};

std::vector<std::string> run_with(std::vector<std::string> more) {
    std::vector<std::string> args = RUN;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct FormatCase {
    const char* name;
    const char* file;
    const char* sample_format;
    int subtype;
};

class ArchiveRenders : public ::testing::TestWithParam<FormatCase> {};

// Each sample format, read back by libsndfile with the render's record of
// itself, and by sox.
TEST_P(ArchiveRenders, ARenderInEachSampleFormatReadsBackWithItsProvenance) {
    rig::TempDir dir;
    const auto path = dir.path() / GetParam().file;
    const auto r = test_program::run(run_with(
        {"--render", path.string(), "--sample-format", GetParam().sample_format, "--gain", "-3"}));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Sound s = read_sound(path);
    EXPECT_EQ(s.info.format & SF_FORMAT_SUBMASK, GetParam().subtype);
    EXPECT_GT(s.info.frames, 3 * 48000);
    EXPECT_EQ(s.tags.at(SF_STR_TITLE), "vorlek.mid");
    EXPECT_EQ(s.tags.at(SF_STR_SOFTWARE).rfind("kestravon ", 0), 0u);
    const std::string sha =
        command_output("sha256sum '" + std::string(DEMO_SONG) + "'").substr(0, 64);
    EXPECT_EQ(s.tags.at(SF_STR_COMMENT),
              "board=adlib; chip core=kestravon; output stage=card; synth map=mt32; rate=48000 Hz; "
              "passes=not set; seconds=3.000; gain=-3.00 dB; song sha256=" +
                  sha);
    if (!rig::on_path("sox")) GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
    const std::string said = command_output("sox --i '" + path.string() + "'");
    EXPECT_NE(said.find("Sample Rate    : 48000"), std::string::npos) << said;
    const bool flac = std::string(GetParam().file).ends_with(".flac");
    const std::string encoding =
        GetParam().subtype == SF_FORMAT_FLOAT
            ? "32-bit Floating Point PCM"
            : std::string(GetParam().subtype == SF_FORMAT_PCM_16 ? "16" : "24") +
                  (flac ? "-bit FLAC" : "-bit Signed Integer PCM");
    EXPECT_NE(said.find("Sample Encoding: " + encoding), std::string::npos) << said;
    if (std::string(GetParam().file).ends_with(".flac")) {
        EXPECT_NE(said.find("comment=board=adlib; chip core=kestravon"), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Archive, ArchiveRenders,
                         ::testing::Values(FormatCase{"WavS16", "r.wav", "s16", SF_FORMAT_PCM_16},
                                           FormatCase{"WavS24", "r.wav", "s24", SF_FORMAT_PCM_24},
                                           FormatCase{"WavF32", "r.wav", "f32", SF_FORMAT_FLOAT},
                                           FormatCase{"FlacS16", "r.flac", "s16", SF_FORMAT_PCM_16},
                                           FormatCase{"FlacS24", "r.flac", "s24",
                                                      SF_FORMAT_PCM_24}),
                         rig::FieldName{});

TEST(Archive, FloatInFlacIsAUsageErrorAndStandardOutputWithoutAFormatIsWav) {
    rig::TempDir dir;
    const auto flac = test_program::run(
        run_with({"--render", (dir.path() / "r.flac").string(), "--sample-format", "f32"}));
    EXPECT_EQ(flac.exit_status, 2);
    EXPECT_NE(flac.err.find("FLAC stores whole samples only (s16 or s24), not f32"),
              std::string::npos)
        << flac.err;
    // As the peers (sox -t wav -, ffmpeg's pipes) take it; it was a usage error.
    const auto out = test_program::run(run_with({"--render", "-"}));
    EXPECT_EQ(out.exit_status, 0) << out.err;
    ASSERT_GE(out.out.size(), 44u);
    EXPECT_EQ(out.out.substr(0, 4), "RIFF");
    EXPECT_EQ(out.out.substr(8, 4), "WAVE");
}

struct StreamCase {
    const char* name;
    const char* sample_format;
    const char* render_format;
    const char* sox_type;
};

class ArchiveStreams : public ::testing::TestWithParam<StreamCase> {};

// `--render - | sox -t wav - out.wav` holds the file render, sample for
// sample; so does a FIFO's reader.
TEST_P(ArchiveStreams, ARenderOnAPipeAndOnAFifoIsTheFileRenderSampleForSample) {
    if (!rig::on_path("sox")) GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
    const StreamCase& c = GetParam();
    rig::TempDir dir;
    const std::string ext = std::string(c.render_format) == "flac" ? ".flac" : ".wav";
    const auto file = dir.path() / ("file" + ext);
    const auto piped = dir.path() / ("piped" + ext);
    const auto fifo = dir.path() / "fifo";
    const auto from_fifo = dir.path() / ("fifo" + ext);
    ASSERT_EQ(test_program::run(
                  run_with({"--render", file.string(), "--sample-format", c.sample_format,
                            "--render-format",
                            std::string(c.render_format) == "raw" ? "wav" : c.render_format}))
                  .exit_status,
              0);
    const std::string raw =
        std::string(c.render_format) == "raw" ? " -r 48000 -c 2 -e signed -b 16" : std::string();
    std::string command = std::string(KESTRAVON_BINARY);
    for (const std::string& a : run_with({"--render", "-", "--sample-format", c.sample_format,
                                          "--render-format", c.render_format}))
        command += " '" + a + "'";
    const std::string said =
        command_output(command + " | sox -t " + c.sox_type + raw + " - '" + piped.string() + "'");
    EXPECT_EQ(said, "") << "the run and sox said";

    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string fifo_said;
    std::thread reader([&] {
        fifo_said = command_output("sox -t " + std::string(c.sox_type) + raw + " '" +
                                   fifo.string() + "' '" + from_fifo.string() + "'");
    });
    const auto r =
        test_program::run(run_with({"--render", fifo.string(), "--sample-format", c.sample_format,
                                    "--render-format", c.render_format}));
    reader.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fifo_said, "");

    const Sound a = read_sound(file);
    ASSERT_GT(a.samples.size(), 0u);
    for (const auto& path : {piped, from_fifo}) {
        const Sound b = read_sound(path);
        EXPECT_EQ(b.info.frames, a.info.frames) << path;
        EXPECT_TRUE(b.samples == a.samples) << path << " differs from the file render";
    }
}

INSTANTIATE_TEST_SUITE_P(Archive, ArchiveStreams,
                         ::testing::Values(StreamCase{"WavS16", "s16", "wav", "wav"},
                                           StreamCase{"WavS24", "s24", "wav", "wav"},
                                           StreamCase{"WavF32", "f32", "wav", "wav"},
                                           StreamCase{"FlacS16", "s16", "flac", "flac"},
                                           StreamCase{"RawS16", "s16", "raw", "raw"}),
                         rig::FieldName{});

// --- The MIDI capture as General MIDI -------------------------------------

// Each channel's programs, in order, as the capture's Program Changes.
std::map<int, std::vector<int>> programs(const smf::File& file) {
    std::map<int, std::vector<int>> out;
    for (const smf::Event& e : file.tracks.at(0).events)
        if (e.kind == smf::Kind::channel && (e.bytes[0] & 0xF0) == 0xC0)
            out[e.bytes[0] & 0x0F].push_back(e.bytes[1]);
    return out;
}

TEST(Archive, TheMappedMidiCapturePlayedByFluidsynthSoundsAsTheProgramsOwnRender) {
    rig::TempDir dir;
    const auto plain = dir.path() / "plain.mid";
    const auto mapped = dir.path() / "mapped.mid";
    const auto render = dir.path() / "render.wav";
    const std::vector<std::string> roland = {"--song",    DEMO_SONG,   "--board", "roland",
                                             "--offline", "--seconds", "12",      "--tail",
                                             "0",         "--quiet",   "--rate",  "44100"};
    auto args = roland;
    args.insert(args.end(), {"--capture-midi", plain.string(), "--render", render.string()});
    ASSERT_EQ(test_program::run(args).exit_status, 0);
    args = roland;
    args.insert(args.end(), {"--capture-midi", mapped.string(), "--capture-midi-map", "gm"});
    ASSERT_EQ(test_program::run(args).exit_status, 0);

    // The programs chosen, channel by channel: the mapped capture's are the
    // ones the synthesiser chose, each part's power-on instrument first.
    const smf::File driver = smf::Reader(smf::read_bytes(plain.string())).read();
    const smf::File gm = smf::Reader(smf::read_bytes(mapped.string())).read();
    std::map<int, std::vector<int>> expected;
    for (int ch = outputs::mt32::FIRST_PART_CHANNEL; ch <= outputs::mt32::LAST_PART_CHANNEL; ++ch)
        expected[ch].push_back(outputs::mt32::gm_program(outputs::mt32::power_on_program(ch)));
    for (const auto& [ch, list] : programs(driver)) {
        if (!outputs::mt32::is_part_channel(ch)) continue;
        for (int p : list)
            expected[ch].push_back(outputs::mt32::gm_program(static_cast<uint8_t>(p)));
    }
    const auto chosen = programs(gm);
    for (const auto& [ch, list] : chosen) {
        std::string line = "channel " + std::to_string(ch + 1) + ":";
        for (int p : list) line += " " + std::to_string(p + 1);
        std::printf("GM programs on %s\n", line.c_str());
    }
    EXPECT_EQ(chosen, expected);
    for (const smf::Event& e : gm.tracks.at(0).events) {
        if (e.kind == smf::Kind::channel) {
            ASSERT_TRUE(outputs::mt32::listens_on(e.bytes[0] & 0x0F)) << "a channel nothing hears";
        }
    }

    if (!rig::on_path("fluidsynth"))
        GTEST_SKIP() << "fluidsynth is not installed (scripts/setup installs it)";
    const auto played = dir.path() / "fluidsynth.wav";
    const std::string said =
        command_output("fluidsynth -n -i -q -g 0.4 -r 44100 -F '" + played.string() + "' '" +
                       outputs::DEFAULT_SOUNDFONT_PATH + "' '" + mapped.string() + "'");
    const audio::Clip ours = audio::read_first_channel(render);
    const audio::Clip theirs = audio::read_first_channel(played);
    ASSERT_GT(theirs.samples.size(), 44100u * 10) << said;
    // Each half second: the same partials in the same proportions.
    const size_t window = 44100 / 2;
    double worst = 1, sum = 0;
    int windows = 0;
    for (size_t at = 0; at + window <= 44100 * 11; at += window) {
        if (audio::rms(ours.samples, at, at + window) < 1e-3) continue;
        const double s =
            audio::spectral_similarity(audio::magnitude_spectrum(ours.samples, at, window),
                                       audio::magnitude_spectrum(theirs.samples, at, window));
        worst = std::min(worst, s);
        sum += s;
        ++windows;
    }
    std::printf("fluidsynth playing the mapped capture against the program's render, %d half "
                "seconds: spectra alike %.3f on average, %.3f at worst\n",
                windows, sum / windows, worst);
    EXPECT_GE(sum / windows, 0.9);
    EXPECT_GE(worst, 0.7);
}

} // namespace
