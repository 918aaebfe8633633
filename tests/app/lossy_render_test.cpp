// Renders to Ogg Vorbis, Opus and MP3, by the name's extension and on
// standard output with --render-format: read back by libsndfile and by
// Debian's ffmpeg (and sox, for Ogg Vorbis), each with the run's tags and
// the WAV render's length to the frame.
#include "outputs/opl/opl_core.h"
#include "tests/app/program.h"
#include "tests/support/command_output.h"
#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rig::command_output;

// The path is pasted between single quotes into shell commands below, so it must hold no single
// quote itself. Its last part, vorlek.mid, is the title the tests expect in the tags.
const std::string DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

struct LossyCase {
    const char* name;
    const char* format; // --render-format, and the extension
    const char* codec;  // as ffprobe names it
    // Kept as text because it goes unchanged onto the command line and into the expected comment;
    // std::stoi turns it into a number for the sample rate check.
    const char* rate;
};

// Gives no --rate: each caller appends its own. The two seconds here must agree with the piped
// command and with "seconds=2.000" in the expected comment.
std::vector<std::string> render_run(const std::string& render) {
    return {"--song",    DEMO_SONG, "--board",  "adlib", "--offline",
            "--seconds", "2",       "--render", render};
}

// Returns -1 for a file libsndfile cannot open, which the caller's lower bound on the WAV length
// then rejects.
sf_count_t frames_of(const std::string& path) {
    SF_INFO info{};
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading.
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    if (in == nullptr) return -1;
    sf_close(in);
    return info.frames;
}

class LossyRender : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyRender, ReadsBackWithItsTagsAndTheWavRendersLength) {
    const LossyCase& c = GetParam();
    rig::TempDir dir;
    const std::string wav = (dir.path() / "r.wav").string();
    const std::string named = (dir.path() / (std::string("r.") + c.format)).string();
    // A stem of its own keeps this file beside the named one. cat writes it, so the program sees a
    // pipe, where it cannot seek back to fill in a header.
    const std::string piped = (dir.path() / (std::string("p.") + c.format)).string();
    auto args = render_run(wav);
    args.insert(args.end(), {"--rate", c.rate});
    ASSERT_EQ(test_program::run(args).exit_status, 0);
    args = render_run(named);
    args.insert(args.end(), {"--rate", c.rate});
    const auto r = test_program::run(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Standard output, on a pipe.
    const auto p =
        rig::run_command(std::string(KESTRAVON_BINARY) + " --song '" + DEMO_SONG +
                         "' --board adlib --offline --seconds 2 -q --rate " + c.rate +
                         " --render - --render-format " + c.format + " | cat > '" + piped + "'");
    ASSERT_TRUE(p.ok) << p.output;

    const sf_count_t frames = frames_of(wav);
    // A floor of 16000 frames, two seconds at 8000 Hz, so that an empty or unreadable WAV cannot
    // serve as the reference length.
    ASSERT_GT(frames, 2 * 8000);
    // sha256sum prints the digest as 64 hex digits, then the file's name; only the digits are
    // kept.
    const std::string sha = command_output("sha256sum '" + DEMO_SONG + "'").substr(0, 64);
    // Several of these values, such as the output stage and the gain, are not set by the command
    // line, so a changed default shows up here.
    const std::string comment =
        "board=adlib; chip core=" + std::string(outputs::DEFAULT_OPL_CORE) +
        "; output stage=card; synth map=mt32; rate=" + c.rate +
        " Hz; passes=not set; seconds=2.000; gain=+0.00 dB; song sha256=" + sha;
    for (const std::string& path : {named, piped}) {
        SCOPED_TRACE(path);
        SF_INFO info{};
        SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.frames, frames);
        EXPECT_EQ(info.samplerate, std::stoi(c.rate));
        EXPECT_STREQ(sf_get_string(in, SF_STR_TITLE), "vorlek.mid");
        // Copied before sf_close, since the text belongs to the open handle.
        const std::string said_comment = sf_get_string(in, SF_STR_COMMENT);
        sf_close(in);
        if (std::string(c.format) == "mp3")
            EXPECT_EQ(said_comment, "software=kestravon 0.1.0; " + comment);
        else
            EXPECT_EQ(said_comment, comment);

        if (!rig::on_path("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed (scripts/test installs it)";
        // The title is asked of both the stream and the container because formats differ in where
        // they keep it. Each value comes on its own line, so the searches below end in a newline
        // to match whole values.
        const std::string probe =
            command_output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:"
                           "stream_tags=title:format_tags=title -of default=nw=1 '" +
                           path + "'");
        EXPECT_NE(probe.find(std::string("codec_name=") + c.codec + "\n"), std::string::npos)
            << probe;
        EXPECT_NE(probe.find("channels=2\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("=vorlek.mid\n"), std::string::npos) << probe;
        // ffmpeg's own decoder: the same frames (two channels of 16 bits each).
        const std::string bytes =
            command_output("ffmpeg -v error -i '" + path + "' -f s16le - | wc -c");
        // With 96000 frames, for example, wc must count 384000 bytes. std::stoll stops at the
        // newline after the number.
        EXPECT_EQ(std::stoll(bytes), frames * 4) << bytes;
    }
    if (std::string(c.format) == "ogg" && rig::on_path("sox")) {
        // sox counts samples per channel, so the figure is compared with the frames directly,
        // without a factor for stereo.
        EXPECT_EQ(command_output("sox --i -s '" + named + "'"), std::to_string(frames) + "\n");
        EXPECT_NE(command_output("sox --i -a '" + named + "'").find("TITLE=vorlek.mid\n"),
                  std::string::npos);
    }
}

// MP3 runs at 44100 Hz, the rate that the last test shows Opus refusing.
INSTANTIATE_TEST_SUITE_P(Archive, LossyRender,
                         ::testing::Values(LossyCase{"Ogg", "ogg", "vorbis", "48000"},
                                           LossyCase{"Opus", "opus", "opus", "48000"},
                                           LossyCase{"Mp3", "mp3", "mp3", "44100"}),
                         rig::FieldName{});

TEST(LossyRender, ARateTheCodecCannotStoreIsABadCommandLineAndMakesNothing) {
    rig::TempDir dir;
    const std::string opus = (dir.path() / "r.opus").string();
    auto args = render_run(opus);
    args.insert(args.end(), {"--rate", "44100"});
    const auto r = test_program::run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "kestravon: --render '" + opus +
                         "': Opus cannot store 44100 Hz (only 8000, 12000, 16000, 24000 or 48000 "
                         "Hz)\nTry 'kestravon --help'.\n");
    // The rate has to be refused before the output is opened, or an empty file would be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(opus));
}

} // namespace
