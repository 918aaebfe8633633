// Whole runs of the program with the Roland on a MIDI port: against a JACK
// server of the test's own and a receiving client, and on this machine's
// back ends as they are (no ALSA sequencer, no JACK server unless a test
// starts one).
#include "live_program.h"
#include "program.h"

#include "outputs/midi/midi_bytes.h"
#include "tests/support/jack_midi_receiver.h"
#include "tests/support/jack_server.h"
#include "tests/support/midi_halt.h"
#include "tests/support/smf_reader.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

// A message of the MIDI capture: its time in ms and its bytes, the status
// byte always there.
struct Captured {
    double ms;
    std::vector<uint8_t> bytes;
};

std::vector<Captured> capture_messages(const std::filesystem::path& path) {
    const smf::File file = smf::Reader(smf::read_bytes(path.string())).read();
    std::vector<Captured> messages;
    for (const smf::Event& e : file.tracks.at(0).events) {
        if (e.kind == smf::Kind::meta) continue;
        // One tick is 0.1 ms (outputs/midi/smf_capture.h).
        messages.push_back({static_cast<double>(e.tick) / 10.0, e.bytes});
    }
    return messages;
}

// What arrived, with the running status a MIDI receiver keeps: a channel
// message that came without its status byte gets the last one.
std::vector<std::vector<uint8_t>> with_status(const std::vector<rig::JackMidiReceiver::Event>& in) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t status = 0;
    for (const auto& e : in) {
        std::vector<uint8_t> bytes = e.bytes();
        if (!bytes.empty() && bytes[0] < outputs::midi::STATUS_BIT && status)
            bytes.insert(bytes.begin(), status);
        if (!bytes.empty() && outputs::midi::is_channel_status(bytes[0])) status = bytes[0];
        out.push_back(std::move(bytes));
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// A JACK server of the test's own; skipped where there is none.
class MidiPortRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
    }
    rig::JackServer jack;
};

TEST_F(MidiPortRun, EveryMessageOfTheCaptureArrivesInOrderByteForByteAtItsSpacingThenTheHalt) {
    if (rig::UNDER_THREAD_SANITIZER) GTEST_SKIP() << rig::TIMING_UNDER_THREAD_SANITIZER;
    rig::JackMidiReceiver receiver("recv");
    rig::TempDir dir;
    const auto capture = dir.path() / "c.mid";
    // No sound card: the port's own steady clock paces the run. (SDL's dummy
    // driver takes its periods later than real time, a few per cent, so a
    // run paced by it falls behind the wall clock the port sends on; a real
    // card's clock keeps to within parts per million.)
    const auto r = live_program::run_piped({"--song", DEMO_SONG, "--board", "roland", "--seconds",
                                            "3", "--midi-out", receiver.port_name(), "--midi-api",
                                            "jack", "--capture-midi", capture.string(), "--quiet"},
                                           {{"SDL_AUDIODRIVER", "no-such-driver"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::vector<Captured> captured = capture_messages(capture);
    const std::vector<std::vector<uint8_t>> halt = rig::midi_halt_messages();
    ASSERT_GT(captured.size(), 50u); // the song's first three seconds, then the driver's stop
    ASSERT_TRUE(receiver.wait_for(captured.size() + halt.size(), 10s))
        << receiver.count() << " of " << captured.size() + halt.size() << " came; jackd said:\n"
        << jack.log();
    const auto events = receiver.events();
    const auto got = with_status(events);
    ASSERT_EQ(got.size(), captured.size() + halt.size());
    for (size_t i = 0; i < captured.size(); ++i)
        ASSERT_EQ(got[i], captured[i].bytes)
            << "message " << i << " at " << captured[i].ms << " ms";
    // The halt is the port's own: last on the port, in no capture.
    for (size_t i = 0; i < halt.size(); ++i)
        ASSERT_EQ(got[captured.size() + i], halt[i]) << "halt message " << i;
    EXPECT_EQ(captured.back().bytes, (std::vector<uint8_t>{0xB7, 0x7B, 0x00}));

    // Each message's offset: its arrival against its time in the capture.
    // The run's anchor is its own, so the offsets are taken against their
    // median; what is left is each message's error against its due time.
    std::vector<double> offsets_ms;
    for (size_t i = 0; i < captured.size(); ++i)
        offsets_ms.push_back(
            std::chrono::duration<double, std::milli>(events[i].arrival - events[0].arrival)
                .count() -
            (captured[i].ms - captured[0].ms));
    const double anchor_ms = percentile(offsets_ms, 0.5);
    std::vector<double> errors_ms;
    for (double offset : offsets_ms) errors_ms.push_back(offset - anchor_ms);
    std::vector<double> sizes(errors_ms.size());
    std::transform(errors_ms.begin(), errors_ms.end(), sizes.begin(),
                   [](double e) { return std::abs(e); });
    const auto within_2ms =
        std::count_if(sizes.begin(), sizes.end(), [](double e) { return e <= 2.0; });
    // Drift: the typical offset of the run's second half against its first.
    const auto half = static_cast<long>(offsets_ms.size() / 2);
    const double drift_ms = percentile({offsets_ms.begin() + half, offsets_ms.end()}, 0.5) -
                            percentile({offsets_ms.begin(), offsets_ms.begin() + half}, 0.5);
    std::printf("MIDI port run over %zu messages: error against the due time min %.3f ms, "
                "median %.3f ms, max %.3f ms; %ld of %zu within 2 ms; drift %.3f ms\n",
                errors_ms.size(), percentile(errors_ms, 0), percentile(errors_ms, 0.5),
                percentile(errors_ms, 1), static_cast<long>(within_2ms), errors_ms.size(),
                drift_ms);
    // What stays true where wake-ups come late by ten milliseconds or more,
    // as on a small virtual machine whose cores sit idle while this test
    // runs alone (a late message only ever comes late): the typical message
    // is on time to a JACK cycle (1.3 ms), none comes before the typical one
    // by more than a cycle or two (a message sent as it is made would), and
    // the run does not drift (a wrong rate or unit piles up tens of
    // milliseconds). The spread itself depends on the machine; it is printed
    // above, and bench/midi_port_bench measures it. The port's own tests
    // check, against a known anchor, that nothing leaves before it is due.
    EXPECT_LE(percentile(sizes, 0.5), 2.0);
    EXPECT_GE(percentile(errors_ms, 0), -3.0);
    EXPECT_LE(std::abs(drift_ms), 5.0);
}

struct PortCase {
    const char* name;
    std::vector<std::string> args; // RECV: the receiver's port
    int exit_status;
    std::vector<std::string> out;          // standard output's lines, exactly
    std::vector<std::string> err_contains; // each on standard error
};

class MidiPortArguments : public MidiPortRun, public ::testing::WithParamInterface<PortCase> {};

TEST_P(MidiPortArguments, ListsOrRefusesWithTheDocumentedExitStatus) {
    rig::JackMidiReceiver a("recv-a");
    rig::JackMidiReceiver b("recv-b");
    rig::TempDir dir;
    const auto capture = dir.path() / "c.mid";
    std::vector<std::string> args = GetParam().args;
    if (args.front() != "--list-midi-ports")
        args.insert(args.end(), {"--song", DEMO_SONG, "--board", "roland", "--seconds", "1",
                                 "--capture-midi", capture.string()});
    const auto r = test_program::run(args);
    EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    if (GetParam().exit_status == 0 && args.front() != "--list-midi-ports") {
        EXPECT_TRUE(std::filesystem::exists(capture));
    } else {
        EXPECT_EQ(lines, GetParam().out);
        // Refused before any output was opened.
        EXPECT_FALSE(std::filesystem::exists(capture));
    }
    for (const std::string& part : GetParam().err_contains) EXPECT_THAT(r.err, HasSubstr(part));
}

INSTANTIATE_TEST_SUITE_P(
    MidiPortRun, MidiPortArguments,
    ::testing::Values(PortCase{"ListingGivesEveryJackPortOneALine",
                               {"--list-midi-ports"},
                               0,
                               {"recv-a:in", "recv-b:in"},
                               {}},
                      PortCase{
                          "APortThatMatchesSeveralIsAUsageErrorNamingThem",
                          {"--midi-out", "recv", "--midi-api", "jack"},
                          2,
                          {},
                          {"kestravon: --midi-out: MIDI port 'recv' matches several JACK ports: "
                           "'recv-a:in', 'recv-b:in'\n",
                           "Try 'kestravon --help'."}},
                      PortCase{"APortThatMatchesNothingIsAUsageErrorListingThePorts",
                               {"--midi-out", "MT-32", "--midi-api", "jack"},
                               2,
                               {},
                               {"matches no port; the ports are 'recv-a:in', 'recv-b:in'"}},
                      PortCase{"APortThatMatchesOneIsPlayed",
                               {"--midi-out", "recv-b", "--midi-api", "jack"},
                               0,
                               {},
                               {}}),
    [](const auto& p) { return std::string(p.param.name); });

// No JACK server under the name this test gives, and (skipped otherwise) no
// ALSA sequencer.
class WithoutMidiBackEnds : public ::testing::Test {
protected:
    void SetUp() override {
        if (rig::has_alsa_sequencer()) GTEST_SKIP() << "this machine has an ALSA sequencer";
        ::setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("JACK_DEFAULT_SERVER"); }
    const std::string server_ = "kestravon-none-" + std::to_string(::getpid());
    const std::string no_jack_ = "JACK: not available (no JACK server '" + server_ + "' running)";
};

TEST_F(WithoutMidiBackEnds, ListingSaysForEachBackEndWhyInOneLineAndEndsWithStatus1) {
    const auto r = test_program::run({"--list-midi-ports"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const auto newline = r.err.find('\n');
    ASSERT_NE(newline, std::string::npos) << r.err;
    EXPECT_THAT(r.err.substr(0, newline), StartsWith("kestravon: ALSA sequencer: not available ("));
    EXPECT_EQ(r.err.substr(newline + 1), "kestravon: " + no_jack_ + "\n");
}

TEST_F(WithoutMidiBackEnds, APortIsAUsageErrorSayingThereAreNoPortsAndWhyBeforeAnyOutputOpens) {
    rig::TempDir dir;
    const auto capture = dir.path() / "c.mid";
    const auto r = test_program::run({"--song", DEMO_SONG, "--board", "roland", "--seconds", "1",
                                      "--midi-out", "MT-32", "--capture-midi", capture.string()});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, StartsWith("kestravon: --midi-out: MIDI port 'MT-32' matches no port; "
                                  "there are no MIDI ports; ALSA sequencer: not available ("));
    EXPECT_THAT(r.err, HasSubstr("; " + no_jack_ + "\nTry 'kestravon --help'.\n"));
    EXPECT_FALSE(std::filesystem::exists(capture));
}

TEST_F(WithoutMidiBackEnds, ANamedBackEndThatCannotStartIsAFailureOfOneLine) {
    rig::TempDir dir;
    const auto capture = dir.path() / "c.mid";
    const auto r =
        test_program::run({"--song", DEMO_SONG, "--board", "roland", "--seconds", "1", "--midi-out",
                           "MT-32", "--midi-api", "jack", "--capture-midi", capture.string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "kestravon: " + no_jack_ + "\n");
    EXPECT_FALSE(std::filesystem::exists(capture));
}

} // namespace
