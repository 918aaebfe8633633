// The page's interface to the core, in C for JavaScript: a thin face over
// the calls libkestravon makes (library/kestravon.cpp: the player and the
// driver's commands of run/commands.h) and over the run layer's: one player
// at the chip's own rate (49716 Hz) whose sound the AudioWorklet pulls, as
// the library's host does with kv_render; the Roland's MIDI stream in two
// rings the page empties (the driver's messages for a Web MIDI port, and the
// same stream through the MT-32 map for the synthesiser in the page); the
// voices and the status line's facts for the page's picture (run/note_count.h,
// the status line's model); and the console program's offline run
// (run/program_run.h, the program's own) that makes the downloads (a WAV
// render, the VGM and MIDI captures) in memory, as the program makes them
// with --offline.
//
// Time: virtual time, as in the library: it starts at 0 when the player
// opens and moves on only as kvw_render pulls frames; frame k is virtual
// time k / 49716 s. A message's frame is the frame of its last byte.
//
// Threads: JavaScript has one thread per realm. The worklet's realm holds a
// live player; the page's realm runs the offline run. The driver's data is
// one per module instance, so each realm has its own instance.
//
// Allocation: kvw_render and the rings' calls allocate nothing; everything
// they use is allocated by kvw_open.
#ifdef KESTRAVON_WEB_ADPLUG
#include "backends/adplug.h"
#endif
#include "outputs/audio/audio_sink.h"
#include "outputs/midi/midi_bytes.h"
#include "outputs/midi/midi_receiver.h"
#include "outputs/midi/mt32_map.h"
#include "outputs/midi/synth.h"
#include "outputs/opl/opl2_core.h"
#include "outputs/opl/opl_core.h"
#include "platform/clock.h"
#include "platform/mpu401.h"
#include "player/player.h"
#include "run/commands.h"
#include "run/note_count.h"
#include "run/program_run.h"
#include "run/provenance.h"
#include "run/run_keys.h"
#include "run/run_outputs.h"
#include "run/silent_synth.h"
#include "run/song_digest.h"
#include "wav_file.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace midi = outputs::midi;

namespace {

constexpr uint32_t RATE_HZ = outputs::OPL_NATIVE_RATE_HZ;
// kvw_render's largest call; the worklet pulls 128 frames at a time.
constexpr size_t MAX_RENDER_FRAMES = 4096;

// Records in a ring: a message with its times and what it is for.
enum RecordKind : uint8_t {
    DRIVER = 0,     // a message of the driver's stream, as --capture-midi has it
    HALT = 1,       // the page's halt after a stop: not the driver's
    SYNTH = 2,      // a message for the synthesiser, through the map
    BEND_RANGE = 3, // bytes: channel, semitones (the map's parts bend by 12)
};

// A ring of records, each laid out for a DataView in the page:
//   0 double seconds  8 double frame  16 uint16 length  18 uint8 kind
//   19 uint8 0  20 the bytes; the next record at the next multiple of 8.
// A record that does not fit before the end starts at 0 after a wrap mark
// (length 0xFFFF). Choice: when the page does not empty the ring in time,
// a message that finds no room is dropped and counted (kvw_ring_dropped):
// the emulation never waits for the page.
class Ring {
public:
    static constexpr size_t BYTES = 1 << 16;
    static constexpr size_t HEADER = 20;
    static constexpr uint16_t WRAP = 0xFFFF;

    Ring() : bytes_(BYTES) {}

    void push(RecordKind kind, pc::Clock clock, const uint8_t* data, size_t size) {
        const size_t need = (HEADER + size + 7) & ~size_t{7};
        if (need + 8 > BYTES) {
            ++dropped_;
            return;
        }
        size_t at = head_;
        if (at + need > BYTES) { // wrap: a mark here, the record at 0
            if (!room(BYTES - at + need)) {
                ++dropped_;
                return;
            }
            put_u16(at + 16, WRAP);
            used_ += BYTES - at;
            at = 0;
        } else if (!room(need)) {
            ++dropped_;
            return;
        }
        const double seconds = pc::seconds_from_clocks(clock);
        const auto frame = static_cast<double>(pc::units_from_clocks(clock, RATE_HZ));
        std::memcpy(&bytes_[at], &seconds, 8);
        std::memcpy(&bytes_[at + 8], &frame, 8);
        put_u16(at + 16, static_cast<uint16_t>(size));
        bytes_[at + 18] = kind;
        bytes_[at + 19] = 0;
        std::memcpy(&bytes_[at + HEADER], data, size);
        head_ = (at + need) % BYTES;
        used_ += need;
    }
    // The oldest record, or null.
    const uint8_t* front() {
        skip_wrap();
        return used_ == 0 ? nullptr : &bytes_[tail_];
    }
    void pop() {
        skip_wrap();
        if (used_ == 0) return;
        uint16_t size = 0;
        std::memcpy(&size, &bytes_[tail_ + 16], 2);
        const size_t need = (HEADER + size + 7) & ~size_t{7};
        tail_ = (tail_ + need) % BYTES;
        used_ -= need;
    }
    void clear() { head_ = tail_ = used_ = 0; }
    uint32_t dropped() const { return dropped_; }

private:
    bool room(size_t need) const { return used_ + need <= BYTES; }
    void put_u16(size_t at, uint16_t v) { std::memcpy(&bytes_[at], &v, 2); }
    void skip_wrap() {
        if (used_ == 0) return;
        uint16_t size = 0;
        std::memcpy(&size, &bytes_[tail_ + 16], 2);
        if (size == WRAP) {
            used_ -= BYTES - tail_;
            tail_ = 0;
        }
    }
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
    size_t tail_ = 0;
    size_t used_ = 0;
    uint32_t dropped_ = 0;
};

// What each voice does, for the page's picture, as the run layer's note
// count keeps it (run/note_count.h: the status line's model), laid out for
// the page: the AdLib's voices 0..8 the melodic channels' key-on bits,
// 9..13 the rhythm keys bass drum, snare, tom, cymbal, hi-hat while rhythm
// mode is on; the Roland's keys sounding on each of the 16 channels; and
// each voice's note starts, so a note struck again shows.
struct Voices {
    static constexpr int OPL_VOICES = player::OplNoteCount::VOICES;
    uint8_t opl_on[OPL_VOICES];
    uint8_t rhythm_mode;
    uint8_t midi_keys[midi::CHANNELS];
    uint32_t opl_starts[OPL_VOICES];
    uint32_t midi_starts[midi::CHANNELS];
};
static_assert(Voices::OPL_VOICES == 14 && offsetof(Voices, opl_starts) == 32,
              "the layout web/worklet.js reads");

// The voices as `notes` has them now.
void show_voices(const player::BoardNotes& notes, Voices& v) {
    for (int voice = 0; voice < Voices::OPL_VOICES; ++voice) {
        v.opl_on[voice] = notes.opl().voice_on(voice) ? 1 : 0;
        v.opl_starts[voice] = notes.opl().starts(voice);
    }
    v.rhythm_mode = notes.opl().rhythm_mode() ? 1 : 0;
    for (int channel = 0; channel < midi::CHANNELS; ++channel) {
        v.midi_keys[channel] = static_cast<uint8_t>(notes.midi().sounding(channel));
        v.midi_starts[channel] = notes.midi().starts(channel);
    }
}

// The Roland's stream as the MT-32 map hands it to a General MIDI
// synthesiser (backends/fluidsynth.h says the rules): the parts on
// MIDI channels 2 to 9, the rhythm part on 10, the nearest General MIDI
// instruments and kit keys, bend by 12 semitones, the LAPC-I's own
// system-exclusive messages dropped; the parts set up at the first message
// and after each reset of the synthesiser's channels.
class SynthFeed {
public:
    explicit SynthFeed(Ring& ring) : ring_(ring) {}

    void on_message(pc::Clock clock, outputs::MidiKind kind, std::span<const uint8_t> bytes) {
        using outputs::MidiKind;
        std::array<uint8_t, 3> mapped{};
        const std::optional<std::span<const uint8_t>> heard =
            outputs::heard_by_synth(outputs::SynthMap::mt32, kind, bytes, mapped);
        if (!heard) return;
        bytes = *heard;
        if (!started_) {
            started_ = true;
            set_up_parts(clock);
        }
        ring_.push(SYNTH, clock, bytes.data(), bytes.size());
        if (kind == MidiKind::real_time ||
            (kind == MidiKind::sysex && outputs::mt32::resets_gm_channels(bytes)))
            set_up_parts(clock);
    }

private:
    void set_up_parts(pc::Clock clock) {
        namespace mt32 = outputs::mt32;
        for (int channel = mt32::FIRST_PART_CHANNEL; channel <= mt32::LAST_PART_CHANNEL;
             ++channel) {
            const std::array<uint8_t, 2> program = {
                midi::channel_status(midi::PROGRAM_CHANGE, channel),
                mt32::gm_program(mt32::power_on_program(channel))};
            ring_.push(SYNTH, clock, program.data(), program.size());
            const std::array<uint8_t, 2> bend = {static_cast<uint8_t>(channel),
                                                 mt32::BEND_RANGE_SEMITONES};
            ring_.push(BEND_RANGE, clock, bend.data(), bend.size());
        }
    }
    Ring& ring_;
    bool started_ = false;
};

// The halt after the Roland's stop: `controllers` (a port's or the
// synthesiser's order, outputs/midi/midi_bytes.h) on each of the 16 channels.
template <typename Send> void halt_messages(const std::array<uint8_t, 3>& controllers, Send send) {
    for (int channel = 0; channel < midi::CHANNELS; ++channel)
        for (uint8_t controller : controllers) {
            const std::array<uint8_t, 3> m = {midi::channel_status(midi::CONTROL_CHANGE, channel),
                                              controller, 0};
            send(m);
        }
}

// A player's report: the page has the song in memory, so the only report
// that can come is a song the driver cannot read whole.
class QuietReport final : public player::Report {
public:
    void open_failed(const std::string&, const std::string&, int) override { song_failed = true; }
    void partly_read(const std::string&, const std::string&, uint64_t, uint64_t) override {}
    void roland_silent(const std::string&, player::SynthStage) override {}
    bool song_failed = false;
};

// The page's chip cores: our own, and libadplug's where the page is built
// with them (KESTRAVON_WEB_ADPLUG: scripts/web with Debian's adplug source).
#ifdef KESTRAVON_WEB_ADPLUG
constexpr bool ADPLUG_CORES = true;
#else
constexpr bool ADPLUG_CORES = false;
#endif
std::unique_ptr<outputs::OplCore> page_opl_core(std::string_view name) {
#ifdef KESTRAVON_WEB_ADPLUG
    return outputs::make_opl_core(name);
#else
    if (name == outputs::OWN_OPL_CORE) return outputs::make_opl2_core();
    throw std::runtime_error("the \"" + std::string(name) +
                             "\" OPL core is not in this build of the page");
#endif
}

player::PlayerSettings base_settings(const uint8_t* song, size_t song_size, const char* emulator,
                                     int opl_raw, double gain_db, QuietReport& report) {
    player::PlayerSettings s;
    s.song = std::vector<uint8_t>(song, song + song_size);
    s.fx = std::vector<uint8_t>{};
    s.rate_hz = RATE_HZ;
    if (emulator != nullptr && *emulator != '\0') s.emulator = emulator;
    s.opl_output = opl_raw ? outputs::OplOutput::raw : outputs::OplOutput::card;
    s.gain = std::pow(10.0, gain_db / 20.0);
    s.roland_sound = false; // the page plays the Roland's stream itself (web/worklet.js)
    // The page's parts: its chip cores (our own, and libadplug's
    // where the page is built with them); no resampler, as the page
    // plays at the chip's own rate; the silent synthesiser where the Roland
    // is in the mix.
    s.parts.opl_cores = page_opl_core;
    s.parts.synths = player::silent_synths();
    s.report = &report;
    return s;
}

} // namespace

// ---- the live player ---------------------------------------------------------------------

struct kvw_live final : private outputs::MidiMessageHandler, private player::StopHook {
    QuietReport report;
    Ring port;  // DRIVER and HALT records
    Ring synth; // SYNTH, BEND_RANGE and HALT records
    Voices voices{};
    SynthFeed feed{synth};
    player::BoardNotes notes;
    // The player, as libkestravon holds it; spent once it has thrown.
    std::unique_ptr<player::FacePlayer> face;
    std::vector<float> interleaved = std::vector<float>(2 * MAX_RENDER_FRAMES);
    std::vector<float> left = std::vector<float>(MAX_RENDER_FRAMES);
    std::vector<float> right = std::vector<float>(MAX_RENDER_FRAMES);
    std::vector<float> fade = std::vector<float>(MAX_RENDER_FRAMES);
    double synth_gain = player::Player::ROLAND_SYNTH_GAIN;
    player::Player& player() { return face->player(); }
    bool failed() const { return face->failed(); }
    void attach() {
        player().midi_messages().add(*this);
        notes.attach(player());
        player().add_stop_hook(*this);
    }

private:
    void on_midi_message(const outputs::MidiMessage& m) override {
        port.push(DRIVER, m.clock, m.bytes.data(), m.bytes.size());
        feed.on_message(m.clock, m.kind, m.bytes);
    }
    void on_roland_stop(pc::Clock now) override {
        halt_messages(midi::PORT_HALT_CONTROLLERS, [&](const std::array<uint8_t, 3>& m) {
            port.push(HALT, now, m.data(), m.size());
        });
        halt_messages(midi::SYNTH_HALT_CONTROLLERS, [&](const std::array<uint8_t, 3>& m) {
            synth.push(HALT, now, m.data(), m.size());
        });
        // The page's halt ends every key, in the picture and the count.
        notes.midi().end_all();
    }
};

namespace {

// Runs `command` on an open player, as a result code, and shows the voices
// as it left them; as the library's calls, without the lock (one thread).
template <typename Command> int guarded(kvw_live* p, Command command) {
    if (p == nullptr || !p->face) return player::RESULT_INVALID;
    const int result = p->face->call(command);
    show_voices(p->notes, p->voices);
    return result;
}

} // namespace

extern "C" {

// Opens the live player on the song's `song_size` bytes at `song` (copied)
// and the effect data's `fx_size` bytes at `fx` (may be 0), with the chip
// core `emulator` ("" or null: the default, kestravon), the bare chip (`opl_raw` 1) or the
// card's stage (0), and the master gain in dB. Null and one line in `error`
// when it cannot be opened.
EMSCRIPTEN_KEEPALIVE kvw_live* kvw_open(const uint8_t* song, size_t song_size, const uint8_t* fx,
                                        size_t fx_size, const char* emulator, int opl_raw,
                                        double gain_db, char* error, size_t error_size) {
    try {
        auto p = std::make_unique<kvw_live>();
        player::PlayerSettings s =
            base_settings(song, song_size, emulator, opl_raw, gain_db, p->report);
        if (fx != nullptr && fx_size > 0) s.fx = std::vector<uint8_t>(fx, fx + fx_size);
        s.pull = true;
        p->synth_gain = player::Player::ROLAND_SYNTH_GAIN * s.gain;
        p->face = std::make_unique<player::FacePlayer>(s);
        p->attach();
        return p.release();
    } catch (const std::exception& e) {
        player::write_line(e.what(), error, error_size);
        return nullptr;
    }
}

EMSCRIPTEN_KEEPALIVE void kvw_close(kvw_live* p) {
    delete p;
}

// The driver's commands at the current virtual time, as kv_load_files,
// kv_do_music, kv_terminate and kv_fx_start make them (run/commands.h): 0
// or the library's KV_E_ code.
EMSCRIPTEN_KEEPALIVE int kvw_load_files(kvw_live* p, int board) {
    if (player::check_board(board) != player::RESULT_OK) return player::RESULT_INVALID;
    return guarded(p, [board](player::Player& pl) { return player::load_files(pl, board); });
}
EMSCRIPTEN_KEEPALIVE int kvw_do_music(kvw_live* p, int song_number) {
    if (player::check_song_number(song_number) != player::RESULT_OK) return player::RESULT_INVALID;
    return guarded(p,
                   [song_number](player::Player& pl) { return player::do_music(pl, song_number); });
}
EMSCRIPTEN_KEEPALIVE int kvw_terminate(kvw_live* p) {
    return guarded(p, [](player::Player& pl) { return player::terminate(pl); });
}
EMSCRIPTEN_KEEPALIVE int kvw_fx_start(kvw_live* p, int channel, unsigned offset, unsigned delay) {
    if (player::check_fx_delay(delay) != player::RESULT_OK) return player::RESULT_INVALID;
    return guarded(
        p, [=](player::Player& pl) { return player::fx_start(pl, channel, offset, delay); });
}
// Fades the sound out from `start_s` to `end_s` (virtual seconds), as
// Player::set_fade; silence from `end_s` on.
EMSCRIPTEN_KEEPALIVE void kvw_set_fade(kvw_live* p, double start_s, double end_s) {
    guarded(p, [=](player::Player& pl) {
        pl.set_fade(static_cast<pc::Clock>(std::llround(start_s * pc::PIT_HZ)),
                    static_cast<pc::Clock>(std::llround(end_s * pc::PIT_HZ)));
        return 0;
    });
}

// The fade of a run whose stop is known in advance (kvw_plan_passes), set
// as the music starts, as the program's run sets it at its first key test
// (run/run_keys.h, fade_before_stop): over `fade_s` (at most `stop_s`)
// ending `stop_s` virtual seconds from now.
EMSCRIPTEN_KEEPALIVE void kvw_fade_before_stop(kvw_live* p, double stop_s, double fade_s) {
    guarded(p, [=](player::Player& pl) {
        player::fade_before_stop(pl, pl.now(),
                                 static_cast<pc::Clock>(std::llround(stop_s * pc::PIT_HZ)),
                                 static_cast<pc::Clock>(std::llround(fade_s * pc::PIT_HZ)));
        return 0;
    });
}

// The seek: the run-up to frame `frame` of the run (virtual time
// frame / 49716 s), as the program's --start makes it (Player::run_up_to):
// the machine and the whole sound chain run there now, as fast as they can,
// and the sound of the frames run up is thrown away, so that render() goes
// on with the uninterrupted run's frames from `frame`. The rings get every
// message on the way, at its frame of the run. A page may go there in steps,
// with no render between them. Returns the frames render() still hands out
// before the run's frame `frame` (those the machine had run before the
// run-up, heard as they were), or -1 after a failure.
EMSCRIPTEN_KEEPALIVE double kvw_run_up_to(kvw_live* p, double frame) {
    if (p == nullptr || !p->face || frame < 0) return -1;
    const int result = guarded(p, [&](player::Player& pl) {
        pl.run_up_to(pc::clocks_from_units(static_cast<uint64_t>(frame), RATE_HZ));
        return 0;
    });
    if (result != player::RESULT_OK || p->failed()) return -1;
    return static_cast<double>(p->player().frames_before_run_up());
}

// Moves virtual time on by `frames` (at most 4096) and leaves that many
// frames of both boards mixed in kvw_left and kvw_right (mono AdLib: both the
// same), and in kvw_fade the fade's gain at each of them (1 where no fade
// falls), for the synthesiser the page mixes in after the core's master
// stage. Returns `frames`, or 0 after a failure (silence, gain 0).
// Allocates nothing.
EMSCRIPTEN_KEEPALIVE size_t kvw_render(kvw_live* p, size_t frames) {
    if (p == nullptr) return 0;
    frames = std::min(frames, MAX_RENDER_FRAMES);
    size_t done = 0;
    guarded(p, [&](player::Player& pl) {
        // No run-up falls inside a render: its frames are the run's from here on.
        const uint64_t start = pl.machine_frame(pl.pulled_frames());
        done = pl.render(p->interleaved.data(), frames);
        for (size_t i = 0; i < frames; ++i) p->fade[i] = pl.fade_gain(start + i);
        return 0;
    });
    if (p->failed()) {
        std::fill(p->interleaved.begin(), p->interleaved.end(), 0.0F);
        std::fill(p->fade.begin(), p->fade.end(), 0.0F);
    }
    for (size_t i = 0; i < frames; ++i) {
        p->left[i] = p->interleaved[2 * i];
        p->right[i] = p->interleaved[2 * i + 1];
    }
    return p->failed() ? 0 : done;
}
EMSCRIPTEN_KEEPALIVE float* kvw_left(kvw_live* p) {
    return p->left.data();
}
EMSCRIPTEN_KEEPALIVE float* kvw_right(kvw_live* p) {
    return p->right.data();
}
EMSCRIPTEN_KEEPALIVE float* kvw_fade(kvw_live* p) {
    return p->fade.data();
}

// The page's synthesiser's level (linear), which it sets once: the boards'
// matched level (Player::ROLAND_SYNTH_GAIN) times the master gain, since its
// sound is mixed in after the core's master stage, where the program's
// synthesiser meets that gain.
EMSCRIPTEN_KEEPALIVE double kvw_synth_gain(kvw_live* p) {
    return p->synth_gain;
}

// The rings: 0 the port's (the driver's messages and the halts), 1 the
// synthesiser's. front: the oldest record (layout at Ring) or 0; pop drops it.
EMSCRIPTEN_KEEPALIVE const uint8_t* kvw_ring_front(kvw_live* p, int which) {
    return (which ? p->synth : p->port).front();
}
EMSCRIPTEN_KEEPALIVE void kvw_ring_pop(kvw_live* p, int which) {
    (which ? p->synth : p->port).pop();
}
EMSCRIPTEN_KEEPALIVE uint32_t kvw_ring_dropped(kvw_live* p, int which) {
    return (which ? p->synth : p->port).dropped();
}

// The status line's facts: the board (0 Roland, 1 AdLib, BOARDFLG), the
// restarts since the music started, whether it plays, the notes sounding on
// that board, the virtual time in seconds, and the frame of the run the
// next render() starts at (the frames pulled and those run up).
EMSCRIPTEN_KEEPALIVE int kvw_board(kvw_live* p) {
    return static_cast<int>(p->player().board());
}
EMSCRIPTEN_KEEPALIVE uint32_t kvw_passes(kvw_live* p) {
    return p->player().passes();
}
// Whether the music plays: the driver's own flag (Player::music_playing).
EMSCRIPTEN_KEEPALIVE int kvw_playing(kvw_live* p) {
    return p->player().music_playing() ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int kvw_notes(kvw_live* p) {
    return p->notes.sounding(p->player().board());
}
EMSCRIPTEN_KEEPALIVE double kvw_seconds(kvw_live* p) {
    return static_cast<double>(p->player().now()) / pc::PIT_HZ;
}
EMSCRIPTEN_KEEPALIVE double kvw_pulled_frames(kvw_live* p) {
    return static_cast<double>(p->player().machine_frame(p->player().pulled_frames()));
}
// The voices (the Voices structure above), as every call of the player
// left them.
EMSCRIPTEN_KEEPALIVE const Voices* kvw_voices(kvw_live* p) {
    show_voices(p->notes, p->voices);
    return &p->voices;
}

// The chip cores this build has, by their names, comma-separated, the
// default first: what the page's core list offers.
EMSCRIPTEN_KEEPALIVE const char* kvw_opl_cores() {
    static const std::string names = [] {
        std::string list;
        for (std::string_view name : outputs::OPL_CORE_NAMES)
            if (ADPLUG_CORES || name == outputs::OWN_OPL_CORE)
                list += (list.empty() ? "" : ",") + std::string(name);
        return list;
    }();
    return names.c_str();
}

// "select which board..R/A" and the console's other messages, as the
// driver's console prints them (without the "$"): 0 the question, 1 the
// Roland's load, 2 the Roland's, 3 the AdLib's, 4 the keys while it plays.
EMSCRIPTEN_KEEPALIVE const char* kvw_message(int which) {
    if (which < 0 || which > static_cast<int>(player::ConsoleText::keys)) return "";
    return player::console_text(static_cast<player::ConsoleText>(which));
}

} // extern "C"

// ---- the offline run -----------------------------------------------------------------------

extern "C" {

// Where a run of the song by `passes` passes (1 or more) stops: the
// program's dry run (player::PassPlanner) with the board key `board_key`
// ('a' or 'r'), song `song_number`, and the chip core, output stage and
// master gain as kvw_open takes them. Returns the virtual seconds from the
// music's start (the first key test) to the stop, or -1 when the song does
// not come to the end of its passes within an hour of music or cannot be
// read. Runs the whole dry run before it returns, at many thousand times real
// time, in a module instance with no other player open.
EMSCRIPTEN_KEEPALIVE double kvw_plan_passes(const uint8_t* song, size_t song_size, int board_key,
                                            int song_number, uint32_t passes, const char* emulator,
                                            int opl_raw, double gain_db) {
    if (passes == 0 || player::check_song_number(song_number) != player::RESULT_OK) return -1;
    try {
        QuietReport report;
        const player::PassPlan plan =
            player::plan_passes(base_settings(song, song_size, emulator, opl_raw, gain_db, report),
                                static_cast<uint8_t>(song_number), static_cast<uint16_t>(board_key),
                                passes, std::nullopt);
        if (!plan.passes_stop || plan.song_failed) return -1;
        return static_cast<double>(*plan.passes_stop) / pc::PIT_HZ;
    } catch (const std::exception&) {
        return -1;
    }
}

// The program's offline run of the console program, as
//   kestravon --song SONG --offline --rate 49716 --board B --song-number N
//             [--seconds S] [--passes P] [--fade F] [--tail T] [--gain G]
//             [--opl-output raw] [--emulator E]
//             [--render WAV] [--capture-opl VGM] [--capture-midi MID]
// makes it: the board key at 0, the stop S seconds after the music starts
// or at the end of P passes, the fade before the stop, the tail after it;
// the files tagged as the program tags them (run/provenance.h), with
// `song_name` as the song file's name (SONG's last part), and the VGM
// capture looped by the passes (run/vgm_loop.h).
// Each output path may be null (not made); they are files of the module's
// memory file system. seconds_ms < 0: none. Returns 0, or 1 with one line
// in `error`.
EMSCRIPTEN_KEEPALIVE int kvw_offline(const uint8_t* song, size_t song_size, const char* song_name,
                                     int board_key, int song_number, double seconds_ms,
                                     uint32_t passes, double fade_ms, double tail_ms,
                                     double gain_db, const char* emulator, int opl_raw,
                                     const char* wav_path, const char* vgm_path,
                                     const char* mid_path, char* error, size_t error_size) {
    try {
        const auto clocks_ms = [](double ms) {
            return pc::clocks_from_ms(static_cast<uint64_t>(std::llround(ms)));
        };
        if (player::check_song_number(song_number) != player::RESULT_OK)
            throw std::runtime_error("the song number is not 0 to 255");
        player::RunRequest request;
        request.song_number = static_cast<uint8_t>(song_number);
        request.board_key = static_cast<uint16_t>(board_key);
        if (seconds_ms >= 0) request.seconds = clocks_ms(seconds_ms);
        if (passes > 0) request.passes = passes;
        if (!request.seconds && !request.passes)
            throw std::runtime_error("give a length or a number of passes");
        request.fade = fade_ms > 0 ? clocks_ms(fade_ms) : 0;
        request.tail = clocks_ms(tail_ms);
        request.offline = true;

        QuietReport report;
        player::PlayerSettings s =
            base_settings(song, song_size, emulator, opl_raw, gain_db, report);
        player::RunEnd end(s, request); // the dry run, without sound: where the passes end
        // As in the program: without an audio output no board makes sound,
        // and the tail after the stop is then empty; with one, both boards
        // are in the mix (the Roland's synthesiser silent, with its timing).
        s.adlib_sound = wav_path != nullptr;
        s.roland_sound = s.adlib_sound;
        player::Player player(s);

        const std::string song_path = song_name != nullptr ? song_name : "";
        player::RunOutputs outputs;
        if (wav_path != nullptr) {
            outputs::RenderRecord record;
            record.song_path = song_path;
            record.board = static_cast<char>(board_key);
            record.chip_core = s.emulator;
            record.output_stage = s.opl_output;
            record.synth_map = s.synth_map;
            record.rate_hz = RATE_HZ;
            record.passes = request.passes;
            if (seconds_ms >= 0)
                record.seconds_ms = static_cast<uint64_t>(std::llround(seconds_ms));
            record.gain_db = gain_db;
            const outputs::SongDigest digest =
                outputs::song_digest(std::span<const uint8_t>(song, song_size));
            record.song_sha256 = digest.sha256;
            record.song_file_bytes = digest.file_bytes;
            record.song_loaded_bytes = digest.loaded_bytes;
            outputs.push_back(
                std::make_unique<web::WavOutput>(wav_path, outputs::render_tags(record)));
        }
        if (vgm_path != nullptr)
            outputs.push_back(
                std::make_unique<player::VgmOutput>(vgm_path, song_path, request.passes));
        if (mid_path != nullptr)
            outputs.push_back(std::make_unique<player::MidiCaptureOutput>(mid_path, false));
        for (const auto& output : outputs) output->attach(player);

        player::ProgramRun run(player, request, end);
        const player::Played played = run.play(nullptr, nullptr, outputs);
        if (played.end.halted) throw std::runtime_error(player::KEY_WAIT_HALT_TEXT);
        player::finish_outputs(player, outputs);
        if (report.song_failed) throw std::runtime_error("the driver cannot open the song");
        return 0;
    } catch (const std::exception& e) {
        player::write_line(e.what(), error, error_size);
        return 1;
    }
}

} // extern "C"
