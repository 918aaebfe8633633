/*
 * Tests MIDI output from the choice of a port down to the frame at which a JACK client receives
 * each message. Most tests start a JACK server, open a MidiPort towards a receiver on it, feed
 * timed messages, and then compare the received events with the list they expect. Problems come
 * back through a report callback on another thread, so Reports guards them with a mutex and has to
 * outlive the port. Later tests take the receiver or the server away in mid-run and expect a
 * single report and a finish() that returns. The last ones drive the bounded MidiQueue alone, with
 * a producer and a consumer thread.
 */
#include "backends/midi_port.h"

#include "tests/support/cpu_load.h"
#include "tests/support/jack_midi_receiver.h"
#include "tests/support/jack_server.h"
#include "tests/support/midi_halt.h"
#include "tests/support/midi_port_feed.h"
#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the calls in `body` write to standard error (file descriptor 2), the
// libraries' own writes included.
template <typename Body> std::string standard_error_of(Body body) {
    // Removed with its file when the function returns, by which time the text has been read into
    // the result.
    rig::TempDir dir;
    const std::string path = (dir.path() / "stderr").string();
    // Text still buffered belongs to the time before the call, so it is flushed to the old target
    // first.
    std::fflush(stderr);
    // Keeps the real standard error open under another number, so that it can be put back. The
    // redirection holds for the whole process, so writes by other threads land in the file as
    // well.
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Both ways out restore the descriptor. Without the catch, an exception from the body would
    // leave the rest of the run writing into a deleted file.
    try {
        body();
    } catch (...) {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        throw;
    }
    // Flushed before the descriptor goes back, or the last text would miss the file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Problems the port reports, gathered from the sender thread.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;
    outputs::MidiPort::Report callback() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    // Returns a copy made under the lock and leaves the lines in place, so a second call sees them
    // again.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Options for a port on JACK alone. The default of 50 ms is also written into the due frame that
// the frame test works out, so change both together; the other tests pass 5 ms to finish sooner.
outputs::MidiPort::Options jack_options(const std::string& port, Reports& reports,
                                        uint32_t latency_ms = 50) {
    outputs::MidiPort::Options options;
    options.port = port;
    options.api = outputs::MidiApi::jack;
    options.latency_ms = latency_ms;
    options.report = reports.callback();
    return options;
}

using rig::play;
using rig::TimedMessage;

// A few hundred messages, 3 to 40 ms apart: notes in running status and
// with their status, program changes, pitch bends, a system-exclusive message.
std::vector<TimedMessage> song_stream() {
    std::vector<TimedMessage> stream;
    pc::Clock clock = pc::clocks_from_ms(20);
    // A fixed seed gives the same stream on each run, so a failure at message 57 can be repeated.
    // Adding or moving a call of next() changes what comes after it.
    uint32_t seed = 12345;
    const auto next = [&] {
        // Unsigned arithmetic wraps at 32 bits, which the generator counts on. The upper bits are
        // handed out because the low ones of such a generator repeat quickly.
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) & 0x7FFF;
    };
    stream.push_back({clock, {0xF0, 0x41, 0x10, 0x16, 0x12, 0x7F, 0x00, 0x00, 0x01, 0xF7}});
    for (int i = 0; i < 300; ++i) {
        // next() % 38 is 0 to 37, which gives the gaps of 3 to 40 ms.
        clock += pc::clocks_from_ms(3 + next() % 38);
        const auto channel = static_cast<uint8_t>(i % 3);
        const auto note = static_cast<uint8_t>(36 + next() % 48);
        // The order of the cases matters. A message without a status byte takes the last one sent,
        // and 3 and 4 follow the note-on of case 2, 6 to 9 that of case 5, so each of them is a
        // note.
        switch (i % 10) {
        case 0:
            stream.push_back({clock, {static_cast<uint8_t>(0xC0 | channel), note}});
            break;
        case 1:
            stream.push_back({clock, {static_cast<uint8_t>(0xE0 | channel), 0x00, note}});
            break;
        case 2:
        case 5:
            stream.push_back({clock, {static_cast<uint8_t>(0x90 | channel), note, 0x64}});
            break;
        // Two data bytes without a status. Odd steps have velocity 0x40 and even ones 0, which
        // MIDI takes as a note-off.
        default:
            stream.push_back({clock, {note, static_cast<uint8_t>(i % 2 ? 0x40 : 0)}});
            break;
        }
    }
    return stream;
}

// A JACK server of the test's own for each test; skipped where there is none.
class MidiPortOnJack : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running at all.
        if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
    }
    rig::JackServer jack;
};

// --- Matching a PORT argument -------------------------------------------

TEST(MidiPortMatching, APortArgumentNamesThePortsTheRulesGiveInTheirOrder) {
    // The first four end in an address of client and port number, as ALSA names do; the others are
    // JACK's client:port. A case refers to a name by its index here.
    const std::vector<std::string> names = {
        "Midi Through:Midi Through Port-0 14:0",
        "FLUID Synth (1234):Synth input port (1234:0) 128:0",
        "TiMidity:TiMidity port 0 129:0",
        "TiMidity:TiMidity port 1 129:1",
        "fluidsynth:midi_00",
        "recv:in",
        "recv:in-2",
    };
    struct Case {
        const char* wanted;
        // Indices into names in the order of the list. One means a clear choice, several an
        // ambiguous argument, and none no match.
        std::vector<size_t> found;
    };
    const std::vector<Case> cases = {
        {"recv:in", {5}},                          // the whole name wins over names containing it
        {"recv", {5, 6}},                          // a part of several names: all of them
        {"14:0", {0}},                             // an ALSA address
        {"129:1", {3}},                            // the port number counts
        {"128:0", {1}},                            // not "1234:0" inside the name
        {"129", {2, 3}},                           // a client number alone is only a part of a name
        {"timidity port 0", {2}},                  // case is ignored
        {"fluid", {1, 4}},                         // in two back ends' styles of name
        {"midi_00", {4}},                          // the port part of a JACK name
        {"Through", {0}},                          //
        {"nothing", {}},                           // no port
        {"", {}},                                  // an empty argument names nothing
        {"15:0", {}},                              // an address no port has
        {"Midi Through:Midi Through Port-0", {0}}, // a part that is most of a name
    };
    for (const Case& c : cases)
        EXPECT_EQ(outputs::midi_port_candidates(c.wanted, names), c.found) << c.wanted;
}

TEST(MidiPortMatching, ApiNamesOfTheCommandLineRoundTrip) {
    EXPECT_EQ(outputs::midi_api_from_name("alsa"), outputs::MidiApi::alsa);
    EXPECT_EQ(outputs::midi_api_from_name("jack"), outputs::MidiApi::jack);
    // An unknown name gives an empty optional rather than an exception.
    EXPECT_EQ(outputs::midi_api_from_name("oss"), std::nullopt);
    EXPECT_EQ(outputs::MIDI_APIS[0], outputs::MidiApi::alsa); // ALSA is looked at first
}

// --- Back ends that cannot start -----------------------------------------

TEST(MidiPortListing, WithoutAnyBackEndEachSaysInOneLineWhyAndNothingElseReachesStandardError) {
    // The expected text says that ALSA is missing, so the test makes sense only where it is.
    if (rig::has_alsa_sequencer()) GTEST_SKIP() << "this machine has an ALSA sequencer";
    ::setenv("JACK_DEFAULT_SERVER", "kestravon-test-no-such-server", 1);
    std::ostringstream out, err;
    // Starts as true so that the EXPECT_FALSE below proves the call has returned false.
    bool any = true;
    // The list and its explanations go to the two string streams. What is caught here is therefore
    // what a library printed on its own, and there must be none.
    const std::string noise =
        standard_error_of([&] { any = outputs::write_midi_port_list(out, err); });
    EXPECT_FALSE(any);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "ALSA sequencer: not available (No such file or directory)\n"
                         "JACK: not available (no JACK server 'kestravon-test-no-such-server' "
                         "running)\n");
    EXPECT_EQ(noise, "");
}

TEST_F(MidiPortOnJack, APortThatMatchesNothingIsAUsageErrorThatListsThePortsAndTheMissingBackEnd) {
    if (rig::has_alsa_sequencer()) GTEST_SKIP() << "this machine has an ALSA sequencer";
    rig::JackMidiReceiver receiver("recv");
    // No back end is chosen, so both are looked at. That is why the message names JACK's port and
    // also says why ALSA has none to offer.
    outputs::MidiPort::Options options;
    options.port = "nothing";
    std::string message;
    const std::string noise = standard_error_of([&] {
        // Caught within the body, so that the message is kept while standard error is still being
        // watched. An exception of another type would pass through and fail the test.
        try {
            outputs::MidiPort port(options);
        } catch (const outputs::MidiPortError& e) {
            message = e.what();
        }
    });
    EXPECT_EQ(message, "MIDI port 'nothing' matches no port; the ports are 'recv:in'; "
                       "ALSA sequencer: not available (No such file or directory)");
    EXPECT_EQ(noise, "");
}

TEST_F(MidiPortOnJack, APortThatMatchesSeveralIsAUsageErrorThatListsThem) {
    // Neither name equals "recv" and both contain it, so no whole name can settle the choice.
    rig::JackMidiReceiver a("recv-a");
    rig::JackMidiReceiver b("recv-b");
    Reports reports;
    try {
        outputs::MidiPort port(jack_options("recv", reports));
        FAIL() << "opened " << port.port_name();
    } catch (const outputs::MidiPortError& e) {
        EXPECT_STREQ(e.what(),
                     "MIDI port 'recv' matches several JACK ports: 'recv-a:in', 'recv-b:in'");
    }
}

TEST_F(MidiPortOnJack, JackPortsAreListedOneALineBesideTheAlsaLine) {
    rig::JackMidiReceiver a("recv-a");
    rig::JackMidiReceiver b("recv-b");
    std::ostringstream out, err;
    // True although ALSA may be missing: a back end that cannot start does not spoil the listing
    // of the other.
    EXPECT_TRUE(outputs::write_midi_port_list(out, err));
    EXPECT_EQ(out.str(), "recv-a:in\nrecv-b:in\n");
    if (!rig::has_alsa_sequencer()) {
        EXPECT_EQ(err.str(), "ALSA sequencer: not available (No such file or directory)\n");
    }
}

// With the back end named in the options, its failure to start is an error of its own type, not a
// port that was not found.
TEST(MidiPortListing, ANamedBackEndThatCannotStartSaysSo) {
    ::setenv("JACK_DEFAULT_SERVER", "kestravon-test-no-such-server", 1);
    Reports reports;
    try {
        outputs::MidiPort port(jack_options("recv", reports));
        FAIL() << "opened " << port.port_name();
    } catch (const outputs::MidiApiUnavailable& e) {
        EXPECT_STREQ(
            e.what(),
            "JACK: not available (no JACK server 'kestravon-test-no-such-server' running)");
    }
}

// --- A run against a real JACK server ------------------------------------

// The stream as each JACK event carries it: a message in running status
// gets its status byte.
std::vector<std::vector<uint8_t>> with_status(const std::vector<TimedMessage>& stream) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t status = 0;
    for (const TimedMessage& m : stream) {
        std::vector<uint8_t> bytes = m.bytes;
        // A first byte below 0x80 is data, so the message relies on the status before it.
        if (bytes[0] < 0x80) bytes.insert(bytes.begin(), status);
        // Tested after the insertion, so a completed message leaves the status as it was. Bytes
        // from 0xF0 up are system messages and do not become a status to repeat.
        if (bytes[0] < 0xF0) status = bytes[0];
        out.push_back(std::move(bytes));
    }
    return out;
}

struct FrameCase {
    const char* name;
    unsigned period_frames;
    bool loaded; // CPU-bound processes on every core beside the run
};

// Not built on MidiPortOnJack, because each case starts its server with a period of its own.
class MidiPortFrames : public ::testing::TestWithParam<FrameCase> {};

// Each message is written at its own frame: the receiver, a client of the
// same server, sees it at the JACK frame anchor + virtual time + latency,
// to the frame, whatever the period and the machine's load.
TEST_P(MidiPortFrames, EveryMessageArrivesInOrderWithItsStatusAtItsDueFrameAndTheHaltComesLast) {
    if (rig::UNDER_THREAD_SANITIZER) GTEST_SKIP() << rig::TIMING_UNDER_THREAD_SANITIZER;
    rig::JackServer jack(GetParam().period_frames);
    if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
    rig::JackMidiReceiver receiver("recv");
    // Makes sure that the server took the period asked for; otherwise the case would test another
    // one than its name says.
    ASSERT_EQ(receiver.period_frames(), GetParam().period_frames);
    Reports reports;
    const std::vector<TimedMessage> stream = song_stream();
    const std::vector<std::vector<uint8_t>> expected = with_status(stream);
    const std::vector<std::vector<uint8_t>> halt = rig::midi_halt_messages();
    // Optional, so that the load starts for the loaded cases alone and can be ended early, before
    // the wait for the last messages.
    std::optional<rig::CpuLoad> load;
    if (GetParam().loaded) load.emplace();

    outputs::MidiPort port(jack_options("recv:in", reports));
    // The run's clock starts once the port is open, as in a live run.
    const Clock::time_point anchor = Clock::now() + 20ms;
    port.set_anchor(anchor);
    const jack_nframes_t rate = receiver.rate_hz();
    // Read after set_anchor(), as the frame is derived from that anchor. All due frames below
    // count from it.
    const jack_nframes_t anchor_frame = *port.jack_anchor_frame();
    // The anchor's frame is JACK's own estimate of the steady-clock anchor.
    EXPECT_LE(std::abs(static_cast<int32_t>(anchor_frame - receiver.frame_at(anchor))),
              static_cast<int32_t>(receiver.period_frames()));
    play(port, stream, anchor);
    // 10 ms past the last message, so the halt has a due time of its own.
    const pc::Clock end = stream.back().clock + pc::clocks_from_ms(10);
    // halt() puts the silencing messages at this clock and finish() then waits until what was
    // queued has been sent, so their order matters.
    port.halt(end);
    port.finish(end);
    load.reset();

    // Waiting by count with a limit lets a lost message fail with the server's log instead of
    // hanging the run.
    ASSERT_TRUE(receiver.wait_for(stream.size() + halt.size(), 10s))
        << receiver.count() << " messages came; jackd said:\n"
        << jack.log();
    const std::vector<rig::JackMidiReceiver::Event> got = receiver.events();
    ASSERT_EQ(got.size(), stream.size() + halt.size());
    for (size_t i = 0; i < stream.size(); ++i)
        ASSERT_EQ(got[i].bytes(), expected[i]) << "message " << i;
    for (size_t i = 0; i < halt.size(); ++i)
        ASSERT_EQ(got[stream.size() + i].bytes(), halt[i]) << "halt message " << i;

    // Anchor frame, plus the message's clock turned into frames, plus the latency: at 48000 Hz the
    // 50 ms are 2400 frames. The cast wraps at 32 bits, as JACK's own frame counter does.
    const auto due_frame = [&](pc::Clock clock) {
        return static_cast<jack_nframes_t>(anchor_frame + pc::units_from_clocks(clock, rate) +
                                           uint64_t{50} * rate / 1000);
    };
    std::vector<int32_t> off;
    for (size_t i = 0; i < got.size(); ++i) {
        // Events beyond the stream are the halt's, and they share one due time.
        const pc::Clock clock = i < stream.size() ? stream[i].clock : end;
        // The unsigned difference read as signed stays right when the frame counter wraps:
        // negative is early, positive is late.
        off.push_back(static_cast<int32_t>(got[i].frame - due_frame(clock)));
    }
    const auto [low, high] = std::minmax_element(off.begin(), off.end());
    const auto on_frame = std::count(off.begin(), off.end(), 0);
    std::printf("MIDI port at %u frames a period%s, %zu messages: frame against the due frame "
                "min %d, max %d; %ld at their due frame\n",
                GetParam().period_frames, GetParam().loaded ? " under load" : "", off.size(), *low,
                *high, static_cast<long>(on_frame));
    // Lists each message that missed its frame, with its place within the JACK period, which shows
    // whether misses gather at the edge of a cycle.
    std::string which;
    for (size_t i = 0; i < off.size(); ++i)
        if (off[i] != 0)
            which += " message " + std::to_string(i) + " at " + std::to_string(off[i]) +
                     " frames (cycle offset " +
                     std::to_string((got[i].frame - anchor_frame) % receiver.period_frames()) +
                     ");";
    EXPECT_EQ(on_frame, static_cast<long>(off.size())) << which;
    EXPECT_THAT(reports.taken(), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(MidiPortOnJack, MidiPortFrames,
                         ::testing::Values(FrameCase{"Period64", 64, false},
                                           FrameCase{"Period256", 256, false},
                                           FrameCase{"Period1024", 1024, false},
                                           FrameCase{"Period64UnderLoad", 64, true},
                                           FrameCase{"Period1024UnderLoad", 1024, true}),
                         rig::FieldName{});

// Leaving the scope is all that ends this run: the destructor must still deliver the notes and
// then silence the synthesizer.
TEST_F(MidiPortOnJack, APortLeftWithoutHaltOrFinishStillSendsTheHaltLast) {
    rig::JackMidiReceiver receiver("recv");
    Reports reports;
    {
        outputs::MidiPort port(jack_options("recv", reports, 5));
        // Five bytes make two notes, the second in running status.
        rig::MidiFeed(port).bytes(0, {0x90, 0x40, 0x7F, 0x41, 0x7F});
    }
    // Two notes and the 48 messages of the halt, 50 events in all, so the halt's last one has
    // index 49.
    ASSERT_TRUE(receiver.wait_for(2 + 48, 10s)) << receiver.count();
    const auto got = receiver.events();
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got[0].bytes(), (std::vector<uint8_t>{0x90, 0x40, 0x7F}));
    EXPECT_EQ(got[1].bytes(), (std::vector<uint8_t>{0x90, 0x41, 0x7F})); // its status expanded
    // Controller 121, reset all controllers, on the sixteenth channel.
    EXPECT_EQ(got[49].bytes(), (std::vector<uint8_t>{0xBF, 121, 0}));
}

TEST_F(MidiPortOnJack, MusicAfterAHaltIsSentAgainAndAHaltWithNothingBetweenIsNotRepeated) {
    rig::JackMidiReceiver receiver("recv");
    Reports reports;
    const std::vector<std::vector<uint8_t>> halt = rig::midi_halt_messages();
    {
        outputs::MidiPort port(jack_options("recv", reports, 5));
        // A note, the stop's halt, a second halt at once; then the music
        // starts anew (a running status from before the halt counts no more).
        rig::MidiFeed feed(port);
        // The clocks 0, 10, 20, 30 and 40 put the steps in order without making the test slow.
        feed.bytes(0, {0x90, 0x40, 0x7F});
        port.halt(10);
        port.halt(20);
        // 41 7F has no status to lean on, since the halt cleared it, and must vanish. 91 42 7F
        // brings its own and is sent.
        feed.bytes(30, {0x41, 0x7F, 0x91, 0x42, 0x7F});
        port.finish(40); // no halt: that is the destructor's or the caller's
    }
    // One note, 48 halt messages, one note. A repeated halt would make 98 events, and the bytes
    // without a status would add another.
    ASSERT_TRUE(receiver.wait_for(1 + 48 + 1, 10s)) << receiver.count();
    // wait_for() is content once the count is reached, so events too many need a moment to show
    // up.
    std::this_thread::sleep_for(50ms); // nothing more comes
    const auto got = receiver.events();
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got[0].bytes(), (std::vector<uint8_t>{0x90, 0x40, 0x7F}));
    for (size_t i = 0; i < halt.size(); ++i) EXPECT_EQ(got[1 + i].bytes(), halt[i]) << i;
    EXPECT_EQ(got[49].bytes(), (std::vector<uint8_t>{0x91, 0x42, 0x7F}));
    EXPECT_THAT(reports.taken(), ElementsAre());
}

TEST_F(MidiPortOnJack, ADestinationThatGoesAwayIsReportedOnceAndTheRunGoesOn) {
    rig::JackMidiReceiver receiver("recv");
    Reports reports;
    const std::vector<TimedMessage> stream = song_stream();
    const Clock::time_point anchor = Clock::now() + 50ms;
    outputs::MidiPort port(jack_options("recv:in", reports, 5), anchor);
    // Messages 0 to 19 are played while the receiver is there, and 20 to 59 after it has gone.
    const std::vector<TimedMessage> first(stream.begin(), stream.begin() + 20);
    const std::vector<TimedMessage> rest(stream.begin() + 20, stream.begin() + 60);
    play(port, first, anchor, 0ms);
    // The first part must have arrived before the receiver closes, or the test would not show that
    // the port had worked until then.
    ASSERT_TRUE(receiver.wait_for(first.size(), 10s));
    receiver.close();
    play(port, rest, anchor, 0ms);
    port.halt(rest.back().clock);
    port.finish(rest.back().clock);
    // Exactly one line, although 40 messages and a halt were meant for the missing port.
    EXPECT_THAT(reports.taken(),
                ElementsAre("MIDI port 'recv:in': the port went away; the run goes on without it"));
}

TEST_F(MidiPortOnJack, AJackServerThatStopsIsReportedOnceAndFinishDoesNotHang) {
    // Held by pointer so that it can be destroyed in mid-test, before its server stops.
    auto receiver = std::make_unique<rig::JackMidiReceiver>("recv");
    Reports reports;
    const std::vector<TimedMessage> stream = song_stream();
    const Clock::time_point anchor = Clock::now() + 50ms;
    outputs::MidiPort port(jack_options("recv:in", reports, 5), anchor);
    play(port, {stream.begin(), stream.begin() + 10}, anchor, 0ms);
    ASSERT_TRUE(receiver->wait_for(10, 10s));
    receiver.reset();
    jack.stop();
    play(port, {stream.begin() + 10, stream.begin() + 40}, anchor, 0ms);
    port.halt(stream[39].clock);
    port.finish(stream[39].clock);
    const std::vector<std::string> lines = reports.taken();
    // An ASSERT, as lines[0] is read next. The stop of the server takes the destination away too,
    // and still one line is allowed.
    ASSERT_EQ(lines.size(), 1u);
    // The middle of the line, which gives the reason, is left open; its start and end are fixed.
    EXPECT_THAT(lines[0], HasSubstr("MIDI port 'recv:in': "));
    EXPECT_THAT(lines[0], HasSubstr("; the run goes on without it"));
}

// A server stopped where it stands (SIGSTOP, as a debugger or a job control
// stop does) runs no cycles and answers no client: the port says so once,
// drops what comes, and finish() returns instead of waiting for the server,
// with no thread of ours spinning meanwhile.
TEST_F(MidiPortOnJack, AFrozenServerIsReportedOnceAndFinishReturnsWithoutSpinning) {
    rig::JackMidiReceiver receiver("recv");
    Reports reports;
    const std::vector<TimedMessage> stream = song_stream();
    const Clock::time_point anchor = Clock::now() + 50ms;
    outputs::MidiPort port(jack_options("recv:in", reports, 5), anchor);
    play(port, {stream.begin(), stream.begin() + 10}, anchor, 0ms);
    ASSERT_TRUE(receiver.wait_for(10, 10s));
    jack.freeze();
    // Processor time of this whole process, all its threads included. The server is a process of
    // its own and does not count.
    const auto cpu_seconds = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    const double cpu_before = cpu_seconds();
    const Clock::time_point before = Clock::now();
    // More than the queue holds: the emulation waits for room, then goes on.
    const pc::Clock at = stream[10].clock;
    // Six system-exclusive messages of 12002 bytes each, 72012 bytes in all, given at one and the
    // same clock.
    for (int i = 0; i < 6; ++i) {
        rig::MidiFeed feed(port);
        feed.byte(at, 0xF0);
        for (int b = 0; b < 12000; ++b) feed.byte(at, 0x10);
        feed.byte(at, 0xF7);
    }
    port.halt(at);
    port.finish(at);
    const double wall_s = std::chrono::duration<double>(Clock::now() - before).count();
    const double cpu_s = cpu_seconds() - cpu_before;
    // Comes before the checks and the end of the scope, where the port and the receiver leave the
    // server and need it to answer.
    jack.thaw();
    std::printf("with the server frozen: %.3f s to finish, %.3f s of CPU\n", wall_s, cpu_s);
    EXPECT_LT(wall_s, 10.0);
    EXPECT_GT(wall_s, 0.5);       // it did wait for the server first
    // A single thread spinning all the time would use about as much processor time as wall time,
    // far above this quarter.
    EXPECT_LT(cpu_s, wall_s / 4); // waits, no spinning
    EXPECT_THAT(reports.taken(), ElementsAre("MIDI port 'recv:in': the JACK server runs no "
                                             "cycles; the run goes on without it"));
}

// --- The queue between the emulation and the sender ----------------------

TEST(MidiQueue, MessagesComeOutInOrderWithTheirClocksAcrossTheRingsEnd) {
    // Tiny on purpose: 500 messages pass through 64 bytes, so the ring wraps many times and at
    // changing offsets.
    outputs::MidiQueue queue(64);
    std::thread consumer_thread;
    std::vector<outputs::MidiQueue::Message> got;
    // Takes messages until pop() returns false. The test reads got after the join, so the vector
    // needs no lock.
    consumer_thread = std::thread([&] {
        outputs::MidiQueue::Message m;
        while (queue.pop(m)) got.push_back(m);
    });
    std::vector<TimedMessage> sent;
    for (int i = 0; i < 500; ++i) {
        // Lengths go from 1 to 7 bytes and the fill value follows i, so a record that is cut,
        // mixed up or read from the wrong place differs from the one sent.
        std::vector<uint8_t> bytes(1 + i % 7, static_cast<uint8_t>(i));
        sent.push_back({static_cast<pc::Clock>(i) * 1000, bytes});
        queue.push(sent.back().clock, bytes);
    }
    // Tells the consumer that no more will come. It still gets what is queued, and then its loop
    // ends; without this the join would wait for ever.
    queue.close();
    consumer_thread.join();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].clock, sent[i].clock);
        EXPECT_EQ(got[i].bytes, sent[i].bytes);
    }
}

TEST(MidiQueue, AFullQueueHoldsTheProducerUntilTheConsumerTakesAMessage) {
    outputs::MidiQueue queue(64); // four records of a 3-byte message
    const std::vector<uint8_t> note = {0x90, 0x40, 0x7F};
    // Counts pushes that have returned, so a push that is still waiting does not show in it.
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < 5; ++i) {
            queue.push(static_cast<pc::Clock>(i), note);
            pushed.fetch_add(1);
        }
    });
    while (pushed.load() < 4) std::this_thread::yield();
    // Gives the producer time to finish the fifth push, should the queue wrongly let it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pushed.load(), 4); // the fifth waits: nothing was dropped or overwritten
    outputs::MidiQueue::Message m;
    // Taking one message frees the room of one record, which is what the fifth push waits for; the
    // join below depends on it.
    ASSERT_TRUE(queue.pop(m));
    EXPECT_EQ(m.clock, 0u);
    producer.join();
    EXPECT_EQ(pushed.load(), 5);
    // The remaining clocks 1 to 4 come out in order, the delayed message last.
    for (pc::Clock expected = 1; expected < 5; ++expected) {
        ASSERT_TRUE(queue.pop(m));
        EXPECT_EQ(m.clock, expected);
    }
    queue.close();
    // Once closed and empty, the queue returns false at once instead of waiting.
    EXPECT_FALSE(queue.pop(m));
}

TEST(MidiQueue, AMessageLongerThanTheQueueIsRefused) {
    outputs::MidiQueue queue(64);
    // One byte over the limit. Such a message could not fit even in an empty queue, so waiting for
    // room would not end; it has to be refused with an exception.
    const std::vector<uint8_t> too_long(queue.max_message_bytes() + 1, 0x10);
    EXPECT_THROW(queue.push(0, too_long), std::length_error);
}

} // namespace
