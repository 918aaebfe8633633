// The outside check: Debian's adplay plays the VGM capture of a run of the
// demo song, and its sound is compared with the program's own render of the
// same run, both through the Nuked OPL3 core at the chip's native rate.
//
// What adplay makes of a VGM file is modelled here (AdplaySchedule), so that
// each difference from the render can be put down to its cause: fed the
// capture on adplay's schedule, our chip core reproduces adplay's stream;
// fed the capture on the capture's own timeline, it reproduces the render.
// The two streams then differ only where adplay's schedule moves the notes,
// and the test prints by how much for each note.
#include "program.h"

#include "outputs/opl/opl_core.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/command_output.h"
#include "tests/support/opl_replay.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t RATE_HZ = outputs::OPL_NATIVE_RATE_HZ; // both streams, no resampling
constexpr double COMPARED_S = 10.0;                       // the first 10 s of the song
constexpr int RUN_SECONDS = 11;

bool is_key_on(const vgm::Command& c) {
    return c.kind == vgm::Command::Kind::write && c.reg >= 0xB0 && c.reg <= 0xB8 &&
           (c.value & 0x20) != 0;
}

// How adplay 1.8.1 (libadplug 2.3.3, disk writer, -e nuked) schedules the
// writes of a VGM file, in output frames at `rate_hz`:
// - its VGM player drops every wait shorter than 40 samples, so the writes
//   on either side of one come together;
// - it plays update periods of one wait (wait / 44100 s) each, rendered in
//   blocks of a multiple of 4 frames inside 512-frame buffers; what a block
//   overshoots is carried into the next period counted at that period's
//   refresh rate, so a change of period length moves the next start;
// - the Nuked core buffers writes: each takes effect at the later of its
//   arrival and 2 frames after the previous one, from the frame after;
// - its resampler, at equal rates, delays the output by one frame.
// Checked against adplay itself: the test below compares its output with
// our chip core fed this schedule.
struct AdplaySchedule {
    // Per write command, in order: the first output frame it affects; the
    // frame at which the player hands it to the core; and where that would
    // be with the short waits dropped but no rounding.
    std::vector<uint64_t> effective_frame;
    std::vector<uint64_t> arrival_frame;
    std::vector<uint64_t> ideal_frame;
    uint64_t total_frames = 0; // the stream's length

    explicit AdplaySchedule(const vgm::File& file, uint32_t rate_hz) {
        constexpr uint32_t SHORTEST_WAIT = 40;
        constexpr long BUFFER_FRAMES = 512;
        constexpr uint64_t WRITE_SPACING = 2;
        std::vector<uint64_t>& arrival = arrival_frame;
        size_t next = 0;
        uint32_t wait = 0;
        uint64_t long_waits = 0;
        bool ended = false;
        uint64_t frames = 0;
        long budget = 0; // rate_hz per period, spent at the refresh rate per frame
        auto update = [&] {
            wait = 0;
            while (wait == 0) {
                if (next >= file.commands.size()) {
                    ended = true;
                    return;
                }
                const vgm::Command& c = file.commands[next++];
                if (c.kind == vgm::Command::Kind::write) {
                    arrival.push_back(frames);
                    ideal_frame.push_back((long_waits * rate_hz + 22050) / 44100);
                } else if (c.samples >= SHORTEST_WAIT) {
                    wait = c.samples;
                    long_waits += c.samples;
                }
            }
        };
        auto refresh_hz = [&] { return 44100.0 / (wait > 0 ? wait : 44.1); };
        while (!ended) {
            for (long room = BUFFER_FRAMES; room > 0;) {
                while (budget < 0) {
                    budget += static_cast<long>(rate_hz);
                    update();
                }
                const long block =
                    std::min(room, static_cast<long>(budget / refresh_hz() + 4) & ~3L);
                frames += static_cast<uint64_t>(block);
                room -= block;
                budget -=
                    std::max(1L, static_cast<long>(refresh_hz() * static_cast<double>(block)));
            }
        }
        total_frames = frames;
        uint64_t last = 0;
        for (size_t i = 0; i < arrival.size(); ++i) {
            last = i == 0 ? arrival[i] : std::max(arrival[i], last + WRITE_SPACING);
            effective_frame.push_back(last + 2); // the frame after, then the resampler's frame
        }
    }
};

// Our chip core fed the capture's writes, each before the given frame.
std::vector<float> replay(const vgm::File& file, const std::vector<uint64_t>& write_frames,
                          size_t frames) {
    std::vector<rig::OplWrite> writes;
    for (const vgm::Command& c : file.commands)
        if (c.kind == vgm::Command::Kind::write)
            writes.push_back({write_frames[writes.size()], c.reg, c.value});
    return rig::replay_opl(writes, frames);
}

// The lowest normalised cross-correlation of any WINDOW_S window of the
// compared stretch, at a fixed lag: every note in place, not just most.
double worst_window_ncc(const std::vector<float>& a, const std::vector<float>& b, long lag) {
    constexpr double WINDOW_S = 0.25;
    double worst = 1;
    for (double t = 0; t + WINDOW_S <= COMPARED_S; t += WINDOW_S) {
        worst = std::min(worst, audio::ncc(a, b, static_cast<size_t>(t * RATE_HZ),
                                           static_cast<size_t>(WINDOW_S * RATE_HZ), lag));
    }
    return worst;
}

class AdplayPlaysTheCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!rig::on_path("adplay")) return;
        dir_ = std::make_unique<rig::TempDir>();
        const auto render = dir_->path() / "render.wav";
        const auto capture = dir_->path() / "run.vgm";
        const auto played = dir_->path() / "adplay.wav";
        const auto run =
            test_program::run({"--song", std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid",
                               "--board", "adlib", "--seconds", std::to_string(RUN_SECONDS),
                               "--offline", "--rate", std::to_string(RATE_HZ), "--render",
                               render.string(), "--capture-opl", capture.string()});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const auto log = dir_->path() / "adplay.log";
        const std::string command = "adplay -O disk -d '" + played.string() + "' -e nuked -f " +
                                    std::to_string(RATE_HZ) + " --stereo --16bit -o '" +
                                    capture.string() + "' > '" + log.string() + "' 2>&1";
        adplay_status_ = std::system(command.c_str());
        adplay_log_ = test_program::read_file(log);
        capture_ = std::make_unique<vgm::File>(vgm::read(capture));
        render_ = audio::read_first_channel(render);
        if (adplay_status_ == 0) played_ = audio::read_first_channel(played);
    }
    static void TearDownTestSuite() {
        capture_.reset();
        dir_.reset();
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "adplay is not installed (scripts/setup installs it)";
        ASSERT_EQ(adplay_status_, 0) << adplay_log_;
        ASSERT_EQ(render_.rate_hz, RATE_HZ);
        ASSERT_EQ(played_.rate_hz, RATE_HZ);
    }

    static size_t compared_frames() { return static_cast<size_t>(COMPARED_S * RATE_HZ); }

    static inline std::unique_ptr<rig::TempDir> dir_;
    static inline int adplay_status_ = -1;
    static inline std::string adplay_log_;
    static inline std::unique_ptr<vgm::File> capture_;
    static inline audio::Clip render_;
    static inline audio::Clip played_;
};

TEST_F(AdplayPlaysTheCapture, AdplayTakesItAsOneOpl2AndPlaysItToTheEnd) {
    EXPECT_NE(adplay_log_.find("Video Game Music 1.51 (OPL2)"), std::string::npos) << adplay_log_;
    const AdplaySchedule schedule(*capture_, RATE_HZ);
    EXPECT_EQ(played_.samples.size(), schedule.total_frames)
        << "adplay's stream is as long as its schedule of the capture";
    EXPECT_GT(audio::rms(played_.samples, 0, compared_frames()), 0.01);
}

TEST_F(AdplayPlaysTheCapture, AdplaysStreamIsOurChipCoreFedTheCaptureOnAdplaysSchedule) {
    const AdplaySchedule schedule(*capture_, RATE_HZ);
    const auto model = replay(*capture_, schedule.effective_frame, played_.samples.size());
    const auto aligned =
        audio::best_alignment(model, played_.samples, 0, compared_frames(), -20, 20);
    const double worst = worst_window_ncc(model, played_.samples, aligned.lag);
    std::printf("adplay vs our core on adplay's schedule, first %.0f s: lag %ld frames, "
                "NCC %.5f, worst 0.25 s window %.5f\n",
                COMPARED_S, aligned.lag, aligned.ncc, worst);
    EXPECT_EQ(aligned.lag, 0);
    EXPECT_GE(aligned.ncc, 0.95);
    EXPECT_GE(worst, 0.95) << "some notes are not where adplay's schedule puts them";
}

TEST_F(AdplayPlaysTheCapture, TheRenderIsOurChipCoreFedTheCaptureOnItsOwnTimeline) {
    std::vector<uint64_t> frames;
    for (const vgm::Command& c : capture_->commands)
        if (c.kind == vgm::Command::Kind::write) frames.push_back(rig::native_frame(c.sample));
    const auto model = replay(*capture_, frames, render_.samples.size());
    const auto aligned =
        audio::best_alignment(model, render_.samples, 0, compared_frames(), -20, 20);
    const double worst = worst_window_ncc(model, render_.samples, aligned.lag);
    std::printf("render vs our core on the capture's timeline, first %.0f s: lag %ld frames, "
                "NCC %.5f, worst 0.25 s window %.5f\n",
                COMPARED_S, aligned.lag, aligned.ncc, worst);
    EXPECT_EQ(aligned.lag, 0);
    EXPECT_GE(aligned.ncc, 0.95);
    EXPECT_GE(worst, 0.95) << "the capture's timing is not the render's";
}

// The two streams as they are. Each note of the render comes in adplay's
// stream moved by its schedule shift (pinned by the two tests above): this
// prints that shift for each note, split by cause, and how far the streams
// are from matching as they stand. Moved back by the median shift, every
// quarter second of adplay's stream holds the render's notes: the same
// partials in about the same proportions.
TEST_F(AdplayPlaysTheCapture, EveryQuarterSecondHoldsTheSameNotesMovedByAdplaysSchedule) {
    const AdplaySchedule schedule(*capture_, RATE_HZ);
    struct Note {
        double at_s;
        double shift_ms, skipped_ms, rounding_ms, buffered_ms;
    };
    auto ms = [](double frames) { return frames * 1000.0 / RATE_HZ; };
    auto diff = [](uint64_t a, uint64_t b) {
        return static_cast<double>(a) - static_cast<double>(b);
    };
    std::vector<Note> notes;
    size_t w = 0;
    for (const vgm::Command& c : capture_->commands) {
        if (c.kind != vgm::Command::Kind::write) continue;
        const size_t i = w++;
        if (!is_key_on(c)) continue;
        const uint64_t ours = rig::native_frame(c.sample); // the render's first frame with it
        if (ours >= compared_frames()) break;
        notes.push_back({static_cast<double>(c.sample) / 44100.0,
                         ms(diff(schedule.effective_frame[i], ours)),
                         ms(diff(schedule.ideal_frame[i], ours)),
                         ms(diff(schedule.arrival_frame[i], schedule.ideal_frame[i])),
                         ms(diff(schedule.effective_frame[i], schedule.arrival_frame[i]))});
    }
    ASSERT_GT(notes.size(), 40u) << "the song's first 10 s hold over 40 notes";
    for (const Note& n : notes)
        std::printf("note at %7.4f s: adplay %+7.2f ms = skipped waits %+7.2f, period rounding "
                    "%+6.2f, write buffer %+6.2f\n",
                    n.at_s, n.shift_ms, n.skipped_ms, n.rounding_ms, n.buffered_ms);

    std::vector<double> shifts;
    for (const Note& n : notes) shifts.push_back(n.shift_ms);
    std::sort(shifts.begin(), shifts.end());
    const double median_ms = shifts[shifts.size() / 2];
    const long median_lag = std::lround(median_ms * RATE_HZ / 1000.0);
    double worst_onset_ms = 0;
    double worst_later_onset_ms = 0; // past the first chord, which the write buffer holds back
    for (const Note& n : notes) {
        const double off = std::abs(n.shift_ms - median_ms);
        worst_onset_ms = std::max(worst_onset_ms, off);
        if (n.at_s > notes.front().at_s + 0.1)
            worst_later_onset_ms = std::max(worst_later_onset_ms, off);
    }

    constexpr double WINDOW_S = 0.25;
    const auto window = static_cast<size_t>(WINDOW_S * RATE_HZ);
    double worst_similarity = 1;
    for (double t = 0; t + WINDOW_S <= COMPARED_S; t += WINDOW_S) {
        const auto from = static_cast<long>(t * RATE_HZ);
        const double similarity = audio::spectral_similarity(
            audio::magnitude_spectrum(render_.samples, static_cast<size_t>(from), window),
            audio::magnitude_spectrum(
                played_.samples, static_cast<size_t>(std::max(0L, from + median_lag)), window));
        EXPECT_GE(similarity, 0.85) << "the quarter second from " << t << " s";
        worst_similarity = std::min(worst_similarity, similarity);
    }

    const auto best =
        audio::best_alignment(render_.samples, played_.samples, 0, compared_frames(), -2500, 500);
    const double at_median =
        audio::ncc(render_.samples, played_.samples, 0, compared_frames(), median_lag);
    std::printf(
        "render vs adplay as they are, first %.0f s: notes moved %+.2f to %+.2f ms "
        "(median %+.2f); aligned on the median, onsets off by up to %.2f ms (%.2f ms past the "
        "first chord); NCC %.4f "
        "there, %.4f at the best single lag (%+.2f ms); spectra of quarter seconds "
        "alike to at least %.4f\n",
        COMPARED_S, shifts.front(), shifts.back(), median_ms, worst_onset_ms, worst_later_onset_ms,
        at_median, best.ncc, ms(static_cast<double>(best.lag)), worst_similarity);
    RecordProperty("render_vs_adplay_best_ncc", std::to_string(best.ncc));
    RecordProperty("render_vs_adplay_worst_onset_ms", std::to_string(worst_onset_ms));
}

} // namespace
