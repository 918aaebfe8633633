// One parse of the MPU-401's stream for every listener: a hostile byte
// stream, written to the data port in UART mode, reaches the synthesiser, a
// MIDI capture, the library's tap, the note count and a MIDI port as the same
// whole messages at the same clocks, the ones a receiver makes of it.
#include "player/player.h"

#include "backends/midi_port.h"
#include "backends/native_parts.h"
#include "library/midi_tap.h"
#include "outputs/midi/smf_capture.h"
#include "run/note_count.h"
#include "tests/support/jack_midi_receiver.h"
#include "tests/support/jack_server.h"
#include "tests/support/midi_halt.h"
#include "tests/support/smf_reader.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using outputs::MidiKind;
using namespace std::chrono_literals;

// A message as a listener got it.
struct Heard {
    pc::Clock clock;
    MidiKind kind;
    std::vector<uint8_t> bytes;
    bool running_status;
    bool operator==(const Heard&) const = default;
};

void PrintTo(const Heard& h, std::ostream* os) {
    *os << "{clock " << h.clock << ", kind " << static_cast<int>(h.kind) << ",";
    for (uint8_t b : h.bytes) *os << ' ' << std::hex << int{b} << std::dec;
    *os << (h.running_status ? ", running}" : "}");
}

// Records what reaches a listener, then hands it on to the listener itself
// (when there is one).
class Recorder final : public outputs::MidiMessageHandler {
public:
    explicit Recorder(outputs::MidiMessageHandler* next = nullptr) : next_(next) {}
    void on_midi_message(const outputs::MidiMessage& m) override {
        heard.push_back({m.clock, m.kind, {m.bytes.begin(), m.bytes.end()}, m.running_status});
        if (next_) next_->on_midi_message(m);
    }
    std::vector<Heard> heard;

private:
    outputs::MidiMessageHandler* next_;
};

// The player's synthesiser, FluidSynth, with what it is fed recorded.
class RecordedSynth final : public outputs::Synth {
public:
    RecordedSynth(std::unique_ptr<outputs::Synth> synth, Recorder& feed)
        : synth_(std::move(synth)), feed_(feed) {}
    void on_midi_message(const outputs::MidiMessage& m) override {
        feed_.on_midi_message(m);
        synth_->on_midi_message(m);
    }
    bool started() const override { return synth_->started(); }
    void render_until(pc::Clock now) override { synth_->render_until(now); }
    void halt(pc::Clock now) override { synth_->halt(now); }
    void finish(pc::Clock end) override { synth_->finish(end); }
    void preload() override { synth_->preload(); }
    void preload_async() override { synth_->preload_async(); }

private:
    std::unique_ptr<outputs::Synth> synth_;
    Recorder& feed_;
};

struct Expected {
    MidiKind kind;
    std::vector<uint8_t> bytes;
    bool running_status = false;
};

// The stream in pieces, each written 2 ms after the last, its bytes one
// clock apart; the messages each piece completes with its last byte, and the
// keys that sound after it.
struct Piece {
    std::vector<uint8_t> bytes;
    std::vector<Expected> completes;
    int sounding;
};

const MidiKind CH = MidiKind::channel;
const MidiKind RT = MidiKind::real_time;
const MidiKind SX = MidiKind::sysex;
const MidiKind SC = MidiKind::system_common;

// clang-format off
const std::vector<Piece> HOSTILE = {
    {{0x3C, 0x40}, {}, 0},                                          // data bytes before any status
    {{0xC1, 0x05}, {{CH, {0xC1, 0x05}}}, 0},                        // Program Change, part 1
    {{0x91, 0x3C, 0x64}, {{CH, {0x91, 0x3C, 0x64}}}, 1},            // Note On
    {{0xF8}, {{RT, {0xF8}}}, 1},                                    // a clock between messages
    {{0x3E, 0xF8}, {{RT, {0xF8}}}, 1},                              // ... and inside one
    {{0x64}, {{CH, {0x91, 0x3E, 0x64}, true}}, 2},                  // running status across it
    {{0xFE}, {{RT, {0xFE}}}, 2},                                    // active sensing
    {{0x40, 0x50}, {{CH, {0x91, 0x40, 0x50}, true}}, 3},            // running status after it
    {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0x81},                          // GM System On, ended by a status
     {{SX, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}}, 3},
    {{0x3C, 0x40}, {{CH, {0x81, 0x3C, 0x40}}}, 2},                  // the Note Off that ended it
    {{0x3E, 0x00}, {{CH, {0x81, 0x3E, 0x00}, true}}, 1},            // running status
    {{0xF0, 0x41, 0x10, 0x16, 0x12, 0xF8}, {{RT, {0xF8}}}, 1},      // a clock inside a sysex
    {{0x20, 0x00, 0x00, 0x00, 0x60, 0xF7},
     {{SX, {0xF0, 0x41, 0x10, 0x16, 0x12, 0x20, 0x00, 0x00, 0x00, 0x60, 0xF7}}}, 1},
    {{0x40, 0x00}, {}, 1},                                          // stray: the sysex ended the running status
    {{0xF3, 0x01}, {{SC, {0xF3, 0x01}}}, 1},                        // Song Select
    {{0x92, 0x30, 0x40}, {{CH, {0x92, 0x30, 0x40}}}, 2},            // Note On, channel 3
    {{0xB2, 0x07, 0xFF}, {{RT, {0xFF}}}, 0},                        // System Reset inside a message
    {{0x64}, {{CH, {0xB2, 0x07, 0x64}}}, 0},                        // ... which it leaves as it was
    {{0x92, 0x31, 0x40}, {{CH, {0x92, 0x31, 0x40}}}, 1},
    {{0x90, 0x3C, 0xF6}, {{SC, {0xF6}}}, 1},                        // a Note On cut by Tune Request
    {{0x45}, {}, 1},                                                // stray after it
};
// clang-format on

// Writes HOSTILE to the MPU-401 in UART mode; calls `after_piece` after each
// piece. Returns the messages a receiver makes of it, at their clocks.
std::vector<Heard> play_hostile(player::Player& p, const std::function<void(size_t)>& after_piece) {
    p.machine().out(pc::Mpu401::STATUS_PORT, pc::Mpu401::CMD_UART);
    std::vector<Heard> expected;
    for (size_t i = 0; i < HOSTILE.size(); ++i) {
        p.run_until(p.now() + pc::clocks_from_ms(2));
        pc::Clock last = 0;
        for (uint8_t b : HOSTILE[i].bytes) {
            last = p.now();
            p.machine().out(pc::Mpu401::DATA_PORT, b);
        }
        for (const Expected& e : HOSTILE[i].completes)
            expected.push_back({last, e.kind, e.bytes, e.running_status});
        after_piece(i);
    }
    p.run_until(p.now() + pc::clocks_from_ms(2));
    return expected;
}

// What the library's tap hands the host's callback.
struct Tapped {
    std::vector<uint8_t> bytes;
    double seconds;
    bool operator==(const Tapped&) const = default;
};

void collect_tapped(void* user, const unsigned char* message, size_t length, double seconds) {
    static_cast<std::vector<Tapped>*>(user)->push_back({{message, message + length}, seconds});
}

bool default_soundfont_present() {
    return std::ifstream(outputs::DEFAULT_SOUNDFONT_PATH).good();
}

player::PlayerSettings settings_with_synth_feed(Recorder& feed) {
    player::PlayerSettings s;
    s.adlib_sound = false;
    s.synth_required = true;
    s.parts = player::native_sound_parts();
    s.parts.synths = [&feed, real = s.parts.synths](outputs::AudioSink& sink,
                                                    const outputs::SynthSettings& settings) {
        return std::make_unique<RecordedSynth>(real(sink, settings), feed);
    };
    return s;
}

TEST(OneParse, TheSynthesiserTheCaptureTheLibrarysTapAndTheNoteCountHearTheSameMessages) {
    if (!default_soundfont_present())
        GTEST_SKIP() << outputs::DEFAULT_SOUNDFONT_PATH << " is not installed";
    rig::TempDir dir;
    const std::string capture_path = dir.missing("hostile.mid");
    Recorder synth_feed;
    player::Player p(settings_with_synth_feed(synth_feed));

    outputs::SmfCapture capture(capture_path);
    Recorder capture_feed(&capture);
    library::MidiTap tap;
    std::vector<Tapped> tapped;
    tap.set(collect_tapped, &tapped);
    player::MidiNoteCount notes;
    Recorder notes_feed(&notes);
    for (outputs::MidiMessageHandler* l :
         std::initializer_list<outputs::MidiMessageHandler*>{&capture_feed, &tap, &notes_feed})
        p.midi_messages().add(*l);

    std::vector<int> sounding;
    const std::vector<Heard> expected =
        play_hostile(p, [&](size_t) { sounding.push_back(notes.sounding()); });
    p.finish();
    capture.finish(p.now());

    EXPECT_EQ(synth_feed.heard, expected);
    EXPECT_EQ(capture_feed.heard, expected);
    EXPECT_EQ(notes_feed.heard, expected);
    std::vector<Tapped> expected_taps;
    for (const Heard& h : expected)
        expected_taps.push_back({h.bytes, pc::seconds_from_clocks(h.clock)});
    EXPECT_EQ(tapped, expected_taps);
    for (size_t i = 0; i < HOSTILE.size(); ++i)
        EXPECT_EQ(sounding[i], HOSTILE[i].sounding) << "after piece " << i;

    // The file keeps the channel and system-exclusive messages, each at the
    // tenth of a millisecond of its clock.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> in_file;
    const smf::File file = smf::parse(smf::read_bytes(capture_path));
    for (const smf::Event& e : file.tracks.at(0).events)
        if (e.kind == smf::Kind::channel || e.kind == smf::Kind::sysex)
            in_file.emplace_back(e.tick, e.bytes);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> kept;
    for (const Heard& h : expected)
        if (h.kind == CH || h.kind == SX)
            kept.emplace_back(pc::units_from_clocks(h.clock, outputs::SmfCapture::TICKS_PER_SECOND),
                              h.bytes);
    EXPECT_EQ(in_file, kept);
}

// A system-exclusive message the stream leaves open is closed at its end, at
// the clock of its last byte, for every listener; for the synthesiser only
// once it has started (before that it would only load its soundfont).
TEST(OneParse, TheStreamsEndClosesAnOpenSysexForEveryListenerAndAStartedSynthesiser) {
    if (!default_soundfont_present())
        GTEST_SKIP() << outputs::DEFAULT_SOUNDFONT_PATH << " is not installed";
    for (const bool note_first : {false, true}) {
        SCOPED_TRACE(note_first ? "after a note" : "alone");
        Recorder synth_feed;
        Recorder listener;
        pc::Clock last = 0;
        {
            player::Player p(settings_with_synth_feed(synth_feed));
            p.midi_messages().add(listener);
            p.machine().out(pc::Mpu401::STATUS_PORT, pc::Mpu401::CMD_UART);
            std::vector<uint8_t> bytes = {0xF0, 0x7E, 0x7F, 0x09, 0x01};
            if (note_first) bytes.insert(bytes.begin(), {0x91, 0x3C, 0x64});
            for (uint8_t b : bytes) {
                last = p.now();
                p.machine().out(pc::Mpu401::DATA_PORT, b);
            }
            p.run_until(p.now() + pc::clocks_from_ms(5));
            p.finish();
        }
        const Heard closed{last, SX, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, false};
        ASSERT_FALSE(listener.heard.empty());
        EXPECT_EQ(listener.heard.back(), closed);
        EXPECT_EQ(synth_feed.heard.size(), note_first ? 2U : 0U);
        if (note_first) {
            EXPECT_EQ(synth_feed.heard.back(), closed);
        }
    }
}

// The same stream to a MIDI port on a JACK server of the test's own: the
// port is fed the same messages at the same clocks, and the port's client
// sends each of them whole, with its status byte, then the halt.
TEST(OneParse, AMidiPortIsFedTheSameMessagesAndSendsEachWhole) {
    rig::JackServer jack;
    if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
    if (!default_soundfont_present())
        GTEST_SKIP() << outputs::DEFAULT_SOUNDFONT_PATH << " is not installed";
    rig::JackMidiReceiver receiver("recv");
    Recorder synth_feed;
    std::vector<Heard> expected;
    std::vector<Heard> port_fed;
    {
        player::Player p(settings_with_synth_feed(synth_feed));
        outputs::MidiPort::Options options;
        options.port = "recv:in";
        options.api = outputs::MidiApi::jack;
        options.latency_ms = 5;
        outputs::MidiPort port(options);
        Recorder port_feed(&port);
        p.midi_messages().add(port_feed);
        expected = play_hostile(p, [](size_t) {});
        p.finish();
        port.halt(p.now());
        port.finish(p.now());
        port_fed = port_feed.heard;
    }
    EXPECT_EQ(port_fed, expected);
    EXPECT_EQ(synth_feed.heard, expected);

    const std::vector<std::vector<uint8_t>> halt = rig::midi_halt_messages();
    ASSERT_TRUE(receiver.wait_for(expected.size() + halt.size(), 10s)) << receiver.count();
    std::vector<std::vector<uint8_t>> got;
    for (const rig::JackMidiReceiver::Event& e : receiver.events()) got.push_back(e.bytes());
    std::vector<std::vector<uint8_t>> sent;
    for (const Heard& h : expected) sent.push_back(h.bytes);
    sent.insert(sent.end(), halt.begin(), halt.end());
    EXPECT_EQ(got, sent);
}

} // namespace
