// Whole runs of the program with the Roland on a MIDI port: against a JACK
// server of the test's own and a receiving client, and on this machine's
// back ends as they are (no ALSA sequencer, no JACK server unless a test
// starts one).
#include "child_process.h"
#include "live_program.h"
#include "program.h"

#include "backends/midi_port.h"
#include "outputs/midi/midi_receiver.h"
#include "platform/clock.h"

#include "tests/support/jack_midi_receiver.h"
#include "tests/support/jack_server.h"
#include "tests/support/midi_halt.h"
#include "tests/support/param_names.h"
#include "tests/support/smf_reader.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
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

// The MIDI messages of a port log: its writes to the MPU-401's data port,
// parsed as a receiver (and the port) parses them, each at the virtual time
// of its last byte.
struct Logged {
    pc::Clock clock;
    std::vector<uint8_t> bytes;
};

std::vector<Logged> logged_messages(const std::filesystem::path& path) {
    struct Collect : outputs::MidiMessageHandler {
        std::vector<Logged> messages;
        void on_midi_message(const outputs::MidiMessage& m) override {
            messages.push_back({m.clock, {m.bytes.begin(), m.bytes.end()}});
        }
    } collect;
    outputs::MidiReceiver receiver(collect);
    std::ifstream in(path);
    pc::Clock clock = 0;
    std::string port, value;
    while (in >> clock >> port >> value)
        if (port == "330")
            receiver.receive(clock, static_cast<uint8_t>(std::stoul(value, nullptr, 16)));
    return collect.messages;
}

// A JACK server of the test's own; skipped where there is none.
class MidiPortRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
    }
    rig::JackServer jack;
};

class MidiPortRunFrames : public ::testing::TestWithParam<unsigned> {};

// A whole run at 64, 256 and 1024 frames a period: every message of the
// run's MIDI capture arrives, in order, byte for byte, each a complete
// message with its status byte; then the port's halt. Each message is at
// its own frame: against the first, the frames lie exactly as far apart as
// the messages' virtual times (the port log's clocks) in frames.
TEST_P(MidiPortRunFrames, EveryMessageOfTheCaptureArrivesInOrderAtItsFrameThenTheHalt) {
    if (rig::UNDER_THREAD_SANITIZER) GTEST_SKIP() << rig::TIMING_UNDER_THREAD_SANITIZER;
    rig::JackServer jack(GetParam());
    if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
    rig::JackMidiReceiver receiver("recv");
    rig::TempDir dir;
    const auto capture = dir.path() / "c.mid";
    const auto log = dir.path() / "ports.log";
    // No sound card: the port's own steady clock paces the run.
    const auto r = live_program::run_piped({"--song", DEMO_SONG, "--board", "roland", "--seconds",
                                            "3", "--midi-out", receiver.port_name(), "--midi-api",
                                            "jack", "--capture-midi", capture.string(),
                                            "--port-log", log.string(), "--quiet"},
                                           {{"SDL_AUDIODRIVER", "no-such-driver"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::vector<Captured> captured = capture_messages(capture);
    const std::vector<Logged> logged = logged_messages(log);
    const std::vector<std::vector<uint8_t>> halt = rig::midi_halt_messages();
    ASSERT_GT(captured.size(), 50u); // the song's first three seconds, then the driver's stop
    ASSERT_EQ(logged.size(), captured.size()); // the song sends channel messages and sysex only
    ASSERT_TRUE(receiver.wait_for(captured.size() + halt.size(), 10s))
        << receiver.count() << " of " << captured.size() + halt.size() << " came; jackd said:\n"
        << jack.log();
    const auto events = receiver.events();
    ASSERT_EQ(events.size(), captured.size() + halt.size());
    for (size_t i = 0; i < captured.size(); ++i) {
        ASSERT_EQ(events[i].bytes(), captured[i].bytes)
            << "message " << i << " at " << captured[i].ms << " ms";
        ASSERT_EQ(logged[i].bytes, captured[i].bytes) << "message " << i;
    }
    // The halt is the port's own: last on the port, in no capture, whole.
    for (size_t i = 0; i < halt.size(); ++i)
        ASSERT_EQ(events[captured.size() + i].bytes(), halt[i]) << "halt message " << i;
    EXPECT_EQ(captured.back().bytes, (std::vector<uint8_t>{0xB7, 0x7B, 0x00}));

    // Every message is at its own frame, those of the first latency too
    // (made at once as the run starts, they are due from the start of the
    // port's schedule, which comes late enough for the cycle that holds
    // them): against the first message, each lies exactly as far from it as
    // their virtual times (the port log's clocks) in frames.
    const jack_nframes_t rate = receiver.rate_hz();
    const pc::Clock made_ahead = pc::clocks_from_ms(outputs::MidiPort::DEFAULT_LATENCY_MS);
    const size_t at_start =
        static_cast<size_t>(std::find_if(logged.begin(), logged.end(),
                                         [&](const Logged& m) { return m.clock >= made_ahead; }) -
                            logged.begin());
    ASSERT_GT(at_start, 0u) << "the song sends nothing in its first latency";
    std::vector<int32_t> off;
    for (size_t i = 0; i < captured.size(); ++i) {
        const auto due_apart = static_cast<int64_t>(pc::units_from_clocks(logged[i].clock, rate)) -
                               static_cast<int64_t>(pc::units_from_clocks(logged[0].clock, rate));
        off.push_back(static_cast<int32_t>(
            static_cast<int64_t>(static_cast<int32_t>(events[i].frame - events[0].frame)) -
            due_apart));
    }
    const auto [low, high] = std::minmax_element(off.begin(), off.end());
    std::printf("MIDI port run at %u frames a period over %zu messages (%zu made at the start): "
                "frame against the due frame min %d, max %d\n",
                GetParam(), off.size(), at_start, *low, *high);
    for (size_t i = 0; i < off.size(); ++i)
        EXPECT_EQ(off[i], 0) << "message " << i << " at " << captured[i].ms << " ms";
    for (size_t i = captured.size(); i < events.size(); ++i) {
        EXPECT_EQ(events[i].frame, events[captured.size()].frame) << "halt message " << i;
        EXPECT_GE(static_cast<int32_t>(events[i].frame - events[captured.size() - 1].frame), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(MidiPortRun, MidiPortRunFrames, ::testing::Values(64u, 256u, 1024u),
                         [](const auto& p) { return "Period" + std::to_string(p.param); });

// A server stopped where it stands (SIGSTOP) answers no client: the run
// says so once and goes on, and one SIGTERM ends it, with no thread of the
// program spinning meanwhile.
TEST(MidiPortRunFrozen, AJackServerStoppedBySigstopDoesNotHoldTheRunAndOneSigtermEndsIt) {
    rig::JackServer jack;
    if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
    rig::JackMidiReceiver receiver("recv");
    rig::TempDir dir;
    const auto err_path = dir.path() / "err";
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, STDIN_FILENO);
        child_process::exec_program({"--song", DEMO_SONG, "--board", "roland", "--midi-out",
                                     receiver.port_name(), "--midi-api", "jack"},
                                    {{"SDL_AUDIODRIVER", "no-such-driver"}});
    }
    ASSERT_GT(child, 0);
    const auto cpu_seconds = [child] {
        const std::string text =
            test_program::read_file("/proc/" + std::to_string(child) + "/stat");
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        // utime and stime, fields 14 and 15 of the line (11 and 12 after the name)
        return f.size() > 12 ? static_cast<double>(std::stoul(f[11]) + std::stoul(f[12])) /
                                   static_cast<double>(::sysconf(_SC_CLK_TCK))
                             : 0.0;
    };
    const bool played = receiver.wait_for(5, 20s);
    jack.freeze();
    std::this_thread::sleep_for(1500ms); // the port finds that no cycle runs
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(2s);
    const double cpu_frozen = cpu_seconds() - cpu_before;
    ::kill(child, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    const bool ended = std::chrono::steady_clock::now() < until;
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    jack.thaw();
    const std::string err = test_program::read_file(err_path);
    ASSERT_TRUE(played) << err;
    EXPECT_TRUE(ended) << "still running 20 s after one SIGTERM";
    EXPECT_EQ(child_process::exit_status_of(status), 128 + SIGTERM) << err;
    std::printf("with the JACK server frozen: %.2f s of CPU in 2 s\n", cpu_frozen);
    EXPECT_LT(cpu_frozen, 1.0) << "a thread spins";
    EXPECT_THAT(err, HasSubstr("kestravon: MIDI port 'recv:in': the JACK server runs no cycles; "
                               "the run goes on without it\n"));
}

// A server stopped (SIGSTOP) before the program asks anything of it
// answers no client, and libjack would wait for it for ever. Each case
// freezes the server, starts the program and, when the case says so, sends
// one SIGTERM half a second later.
struct FrozenCase {
    const char* name;
    std::vector<std::string> args;
    bool sigterm;    // one SIGTERM half a second after the start
    int exit_status; // expected
    const char* err; // standard error contains it (empty: says nothing of JACK)
    double within_s; // from the signal (or the start) to the end
};

class MidiPortRunFrozenFirst : public ::testing::TestWithParam<FrozenCase> {};

TEST_P(MidiPortRunFrozenFirst, TheWaitForTheServerIsBoundedAndASignalEndsItAtOnce) {
    rig::JackServer jack;
    if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
    rig::JackMidiReceiver receiver("recv");
    rig::TempDir dir;
    const auto err_path = dir.path() / "err";
    const auto capture = dir.path() / "c.mid";
    std::vector<std::string> args = GetParam().args;
    if (args.front() != "--list-midi-ports")
        args.insert(args.end(),
                    {"--song", DEMO_SONG, "--board", "roland", "--seconds", "1", "--midi-out",
                     "recv:in", "--midi-api", "jack", "--capture-midi", capture.string()});
    jack.freeze();
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, STDIN_FILENO);
        child_process::exec_program(args, {{"SDL_AUDIODRIVER", "no-such-driver"}});
    }
    ASSERT_GT(child, 0);
    auto from = started;
    if (GetParam().sigterm) {
        std::this_thread::sleep_for(500ms);
        from = std::chrono::steady_clock::now();
        ::kill(child, SIGTERM);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const bool ended = std::chrono::steady_clock::now() < until;
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    jack.thaw();
    const std::string err = test_program::read_file(err_path);
    ASSERT_TRUE(ended) << "still running 20 s on";
    std::printf("frozen JACK server, %s: ended after %.3f s\n", GetParam().name, took);
    EXPECT_EQ(child_process::exit_status_of(status), GetParam().exit_status) << err;
    EXPECT_LT(took, GetParam().within_s) << err;
    if (*GetParam().err != '\0')
        EXPECT_THAT(err, HasSubstr(GetParam().err));
    else
        EXPECT_THAT(err, Not(HasSubstr("JACK"))) << err;
    EXPECT_FALSE(std::filesystem::exists(capture)) << "an output was opened";
}

// The bound is 3 s: each run without a signal ends after it, well within 10 s.
INSTANTIATE_TEST_SUITE_P(
    MidiPortRun, MidiPortRunFrozenFirst,
    ::testing::Values(
        FrozenCase{"ListingEndsAfterTheBoundWithOneLine",
                   {"--list-midi-ports", "--midi-api", "jack"},
                   false,
                   1,
                   "JACK: not available (JACK server '",
                   10.0},
        FrozenCase{
            "ListingEndsAtOnceOnSigterm", {"--list-midi-ports"}, true, 128 + SIGTERM, "", 1.0},
        FrozenCase{"ARunOnTheServerIsAFailureOfOneLineAfterTheBound",
                   {"--quiet"},
                   false,
                   1,
                   "' does not answer within 3 s)\n",
                   10.0},
        FrozenCase{
            "ARunOnTheServerEndsAtOnceOnSigterm", {"--quiet"}, true, 128 + SIGTERM, "", 1.0}),
    rig::FieldName{});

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
    rig::FieldName{});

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
