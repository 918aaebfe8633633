// The page's interface to the core, in C for JavaScript: one player at the
// chip's own rate (49716 Hz) whose sound the AudioWorklet pulls, as the
// library's host does with kv_render; the Roland's MIDI stream in two rings
// the page empties (the driver's messages for a Web MIDI port, and the same
// stream through the MT-32 map for the synthesiser in the page); the voices
// and the status line's facts for the page's picture; and the offline run
// of the console program that makes the downloads (a WAV render, the VGM and
// MIDI captures) in memory, as the program makes them with --offline.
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
#include "outputs/midi/smf_capture.h"
#include "outputs/midi/synth.h"
#include "outputs/opl/opl2_core.h"
#include "outputs/opl/opl_core.h"
#include "outputs/opl/opl_renderer.h"
#include "outputs/opl/vgm_capture.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/mpu401.h"
#include "platform/opl2.h"
#include "player/player.h"
#include "run/note_count.h"
#include "run/provenance.h"
#include "run/run_keys.h"
#include "run/song_digest.h"
#include "run/vgm_loop.h"
#include "silent_synth.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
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

// What each voice does, for the page's picture, from what the driver sends
// (nothing is read back from a board). The AdLib: voices 0..8 are the
// melodic channels' key-on bits (registers 0xB0..0xB8, bit 5); voices 9..13
// the rhythm keys bass drum, snare, tom, cymbal, hi-hat (register 0xBD bits
// 4..0) while rhythm mode (bit 5) is on, when channels 6..8 play them. The
// Roland: the keys sounding on each of the 16 channels. Each voice also
// counts its note starts, so a note struck again shows.
struct Voices {
    static constexpr int OPL_VOICES = 14;
    uint8_t opl_on[OPL_VOICES];
    uint8_t rhythm_mode;
    uint8_t midi_keys[16];
    uint32_t opl_starts[OPL_VOICES];
    uint32_t midi_starts[16];
};

class VoiceWatch final : public pc::OplWriteSink {
public:
    explicit VoiceWatch(Voices& v) : v_(v) { std::memset(&v_, 0, sizeof v_); }

    void on_opl_write(pc::Clock, uint8_t reg, uint8_t value) override {
        if (reg >= 0xB0 && reg <= 0xB8) set_opl(reg - 0xB0, (value & 0x20) != 0);
        if (reg == 0xBD) {
            v_.rhythm_mode = (value & 0x20) != 0;
            for (int k = 0; k < 5; ++k)
                set_opl(9 + k, v_.rhythm_mode && (value & (0x10 >> k)) != 0);
        }
    }
    void on_midi(std::span<const uint8_t> m) {
        if (m.size() < 2) {
            if (m.size() == 1 && m[0] == midi::SYSTEM_RESET) clear_midi();
            return;
        }
        const int status = m[0] & midi::STATUS_MASK;
        const int channel = m[0] & midi::CHANNEL_MASK;
        if (status == midi::NOTE_ON && m.size() == 3 && m[2] > 0) {
            if (!keys_[channel].test(m[1])) ++v_.midi_starts[channel];
            keys_[channel].set(m[1]);
        } else if ((status == midi::NOTE_OFF || status == midi::NOTE_ON) && m.size() == 3) {
            keys_[channel].reset(m[1]);
        } else if (status == midi::CONTROL_CHANGE && m.size() == 3 &&
                   (m[1] == midi::ALL_SOUND_OFF || m[1] == midi::ALL_NOTES_OFF)) {
            keys_[channel].reset();
        } else {
            return;
        }
        v_.midi_keys[channel] = static_cast<uint8_t>(keys_[channel].count());
    }
    void clear_midi() {
        for (int c = 0; c < 16; ++c) {
            keys_[c].reset();
            v_.midi_keys[c] = 0;
        }
    }

private:
    void set_opl(int voice, bool on) {
        if (on && !v_.opl_on[voice]) ++v_.opl_starts[voice];
        v_.opl_on[voice] = on;
    }
    Voices& v_;
    std::array<std::bitset<128>, 16> keys_{};
};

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

void write_line(const std::string& line, char* error, size_t size) {
    if (error == nullptr || size == 0) return;
    const size_t n = std::min(line.size(), size - 1);
    std::memcpy(error, line.data(), n);
    error[n] = '\0';
}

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
    // The page's parts: its chip cores; no resampler, as the page plays at
    // the chip's own rate; the silent synthesiser where the Roland is in the
    // mix.
    s.parts.opl_cores = page_opl_core;
    s.parts.synths = [](outputs::AudioSink& sink, const outputs::SynthSettings& settings) {
        return std::make_unique<web::SilentSynth>(sink, settings.map);
    };
    s.report = &report;
    return s;
}

} // namespace

// ---- the live player ---------------------------------------------------------------------

struct kvw_live final : private pc::MidiOut,
                        private outputs::MidiMessageHandler,
                        private player::StopHook {
    QuietReport report;
    Ring port;  // DRIVER and HALT records
    Ring synth; // SYNTH, BEND_RANGE and HALT records
    Voices voices{};
    VoiceWatch watch{voices};
    SynthFeed feed{synth};
    app::MidiNoteCount midi_notes;
    app::OplNoteCount opl_notes;
    outputs::MidiReceiver receiver{*this};
    std::unique_ptr<player::Player> player;
    std::vector<float> interleaved = std::vector<float>(2 * MAX_RENDER_FRAMES);
    std::vector<float> left = std::vector<float>(MAX_RENDER_FRAMES);
    std::vector<float> right = std::vector<float>(MAX_RENDER_FRAMES);
    std::vector<float> fade = std::vector<float>(MAX_RENDER_FRAMES);
    double synth_gain = player::Player::ROLAND_SYNTH_GAIN;
    bool failed = false;

    void attach() {
        player->mpu().add_midi_out(*this);
        player->mpu().add_midi_out(midi_notes);
        player->opl().add_sink(watch);
        player->opl().add_sink(opl_notes);
        player->add_stop_hook(*this);
    }

private:
    void on_midi_byte(pc::Clock now, uint8_t byte) override { receiver.receive(now, byte); }
    void on_midi_message(pc::Clock clock, outputs::MidiKind kind,
                         std::span<const uint8_t> bytes) override {
        port.push(DRIVER, clock, bytes.data(), bytes.size());
        feed.on_message(clock, kind, bytes);
        watch.on_midi(bytes);
    }
    void on_roland_stop(pc::Clock now) override {
        halt_messages(midi::PORT_HALT_CONTROLLERS, [&](const std::array<uint8_t, 3>& m) {
            port.push(HALT, now, m.data(), m.size());
        });
        halt_messages(midi::SYNTH_HALT_CONTROLLERS, [&](const std::array<uint8_t, 3>& m) {
            synth.push(HALT, now, m.data(), m.size());
        });
        watch.clear_midi();
    }
};

namespace {

template <typename Command> int guarded(kvw_live* p, Command command) {
    if (p == nullptr || !p->player) return -1;
    if (p->failed) return -11;
    try {
        return command(*p->player);
    } catch (const std::exception&) {
        p->failed = true;
        return -11;
    }
}

int code_of(player::Status s) {
    switch (s) {
    case player::Status::ok:
        return 0;
    case player::Status::playing:
        return -2;
    case player::Status::not_loaded:
        return -3;
    case player::Status::not_playing:
        return -4;
    case player::Status::not_roland:
        return -5;
    case player::Status::bad_channel:
        return -6;
    case player::Status::bad_offset:
        return -7;
    }
    return -11;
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
        p->player = std::make_unique<player::Player>(s);
        p->attach();
        return p.release();
    } catch (const std::exception& e) {
        write_line(e.what(), error, error_size);
        return nullptr;
    }
}

EMSCRIPTEN_KEEPALIVE void kvw_close(kvw_live* p) {
    delete p;
}

// The driver's commands at the current virtual time, as kv_load_files,
// kv_do_music, kv_terminate and kv_fx_start: 0 or the library's KV_E_ code.
EMSCRIPTEN_KEEPALIVE int kvw_load_files(kvw_live* p, int board) {
    if (board != 0 && board != 1) return -1;
    return guarded(p, [board](player::Player& pl) {
        return code_of(pl.load_files(board ? player::Board::adlib : player::Board::roland));
    });
}
EMSCRIPTEN_KEEPALIVE int kvw_do_music(kvw_live* p, int song_number) {
    if (song_number < 0 || song_number > 255) return -1;
    return guarded(p, [song_number](player::Player& pl) {
        return code_of(pl.do_music(static_cast<uint8_t>(song_number)));
    });
}
EMSCRIPTEN_KEEPALIVE int kvw_terminate(kvw_live* p) {
    return guarded(p, [](player::Player& pl) { return code_of(pl.terminate()); });
}
EMSCRIPTEN_KEEPALIVE int kvw_fx_start(kvw_live* p, int channel, unsigned offset, unsigned delay) {
    if (delay > UINT16_MAX) return -1;
    return guarded(p, [=](player::Player& pl) {
        if (channel != 1 && channel != 2) return code_of(player::Status::bad_channel);
        if (offset > UINT16_MAX) return code_of(player::Status::bad_offset);
        return code_of(pl.fx_start(static_cast<uint8_t>(channel), static_cast<uint16_t>(offset),
                                   static_cast<uint16_t>(delay)));
    });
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
        const uint64_t start = pl.pulled_frames();
        done = pl.render(p->interleaved.data(), frames);
        for (size_t i = 0; i < frames; ++i) p->fade[i] = pl.fade_gain(start + i);
        return 0;
    });
    if (p->failed) {
        std::fill(p->interleaved.begin(), p->interleaved.end(), 0.0F);
        std::fill(p->fade.begin(), p->fade.end(), 0.0F);
    }
    for (size_t i = 0; i < frames; ++i) {
        p->left[i] = p->interleaved[2 * i];
        p->right[i] = p->interleaved[2 * i + 1];
    }
    return p->failed ? 0 : done;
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
// that board, the virtual time in seconds, and the pulled frames.
EMSCRIPTEN_KEEPALIVE int kvw_board(kvw_live* p) {
    return static_cast<int>(p->player->board());
}
EMSCRIPTEN_KEEPALIVE uint32_t kvw_passes(kvw_live* p) {
    return p->player->passes();
}
// Whether the music plays: the driver's own flag (Player::music_playing).
EMSCRIPTEN_KEEPALIVE int kvw_playing(kvw_live* p) {
    return p->player->music_playing() ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int kvw_notes(kvw_live* p) {
    return p->player->board() == player::Board::roland ? p->midi_notes.sounding()
                                                       : p->opl_notes.sounding();
}
EMSCRIPTEN_KEEPALIVE double kvw_seconds(kvw_live* p) {
    return static_cast<double>(p->player->now()) / pc::PIT_HZ;
}
EMSCRIPTEN_KEEPALIVE double kvw_pulled_frames(kvw_live* p) {
    return static_cast<double>(p->player->pulled_frames());
}
// The voices (the Voices structure above).
EMSCRIPTEN_KEEPALIVE const Voices* kvw_voices(kvw_live* p) {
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

namespace {

// A WAV file of 16-bit stereo frames with its tags, as libsndfile 1.2.0
// writes it for the program's --render: the RIFF header, the fmt chunk, the
// tags as a LIST INFO chunk (INAM title, ISFT software with libsndfile's
// " (libsndfile-1.2.0)" after it, ICMT comment; each a 0-terminated string
// whose length, as libsndfile writes it, counts the pad byte that makes it
// even; an empty tag is left out, and no tags, no chunk), the data chunk's
// header (the sizes filled in at the end), then the samples, each float
// scaled by 2^31, rounded to the nearest integer, its upper 16 bits kept,
// and saturated at full scale. Written as it comes to a file of the
// module's memory file system, which keeps it outside the core's heap.
class WavSink final : public outputs::AudioSink {
public:
    WavSink(const std::string& path, const outputs::AudioTags& tags)
        : file_(path, std::ios::binary), info_(info_chunk(tags)) {
        if (!file_) throw std::runtime_error("cannot create the render");
        const std::vector<uint8_t> blank = header();
        file_.write(reinterpret_cast<const char*>(blank.data()),
                    static_cast<std::streamsize>(blank.size()));
    }
    uint32_t rate_hz() const override { return RATE_HZ; }
    void write(const float* interleaved, size_t frames) override {
        while (frames > 0) {
            const size_t n = std::min(frames, CHUNK_FRAMES);
            for (size_t i = 0; i < n * CHANNELS; ++i) {
                const auto v = static_cast<uint16_t>(to_int16(interleaved[i]));
                chunk_[2 * i] = static_cast<uint8_t>(v);
                chunk_[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            }
            file_.write(reinterpret_cast<const char*>(chunk_.data()),
                        static_cast<std::streamsize>(n * CHANNELS * 2));
            data_bytes_ += n * CHANNELS * 2;
            interleaved += n * CHANNELS;
            frames -= n;
        }
    }
    void finish() override {
        const std::vector<uint8_t> out = header();
        file_.seekp(0);
        file_.write(reinterpret_cast<const char*>(out.data()),
                    static_cast<std::streamsize>(out.size()));
        file_.close();
        if (!file_) throw std::runtime_error("cannot write the render");
    }

private:
    static constexpr size_t CHUNK_FRAMES = 1024;
    // What libsndfile 1.2.0 puts after the software tag it is given.
    static constexpr const char* SNDFILE_SIGNATURE = " (libsndfile-1.2.0)";

    static void put32(std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void put16(std::vector<uint8_t>& out, uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    static void put_id(std::vector<uint8_t>& out, const char* id) {
        out.insert(out.end(), id, id + 4);
    }
    static std::vector<uint8_t> info_chunk(const outputs::AudioTags& tags) {
        std::vector<uint8_t> items;
        const auto item = [&items](const char* id, const std::string& text) {
            if (text.empty()) return;
            const size_t size = text.size() + 1;
            put_id(items, id);
            put32(items, static_cast<uint32_t>(size + (size & 1)));
            items.insert(items.end(), text.begin(), text.end());
            items.push_back(0);
            if (size & 1) items.push_back(0);
        };
        item("INAM", tags.title);
        item("ISFT", tags.software.empty() ? std::string() : tags.software + SNDFILE_SIGNATURE);
        item("ICMT", tags.comment);
        std::vector<uint8_t> chunk;
        if (items.empty()) return chunk;
        put_id(chunk, "LIST");
        put32(chunk, static_cast<uint32_t>(4 + items.size()));
        put_id(chunk, "INFO");
        chunk.insert(chunk.end(), items.begin(), items.end());
        return chunk;
    }
    // Everything before the samples, with the sizes of data_bytes_ of them.
    std::vector<uint8_t> header() const {
        std::vector<uint8_t> out;
        const auto data = static_cast<uint32_t>(data_bytes_);
        put_id(out, "RIFF");
        put32(out, static_cast<uint32_t>(4 + 8 + 16 + info_.size() + 8) + data);
        put_id(out, "WAVE");
        put_id(out, "fmt ");
        put32(out, 16);
        put16(out, 1); // PCM
        put16(out, CHANNELS);
        put32(out, RATE_HZ);
        put32(out, RATE_HZ * CHANNELS * 2);
        put16(out, CHANNELS * 2);
        put16(out, 16);
        out.insert(out.end(), info_.begin(), info_.end());
        put_id(out, "data");
        put32(out, data);
        return out;
    }
    static int16_t to_int16(float x) {
        const float scaled = x * 2147483648.0F;
        if (scaled >= 2147483647.0) return INT16_MAX;
        if (scaled <= -2147483648.0) return INT16_MIN;
        return static_cast<int16_t>(std::lrintf(scaled) >> 16);
    }
    std::ofstream file_;
    std::vector<uint8_t> info_;
    uint64_t data_bytes_ = 0;
    std::array<uint8_t, CHUNK_FRAMES * CHANNELS * 2> chunk_{};
};

} // namespace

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
    if (passes == 0 || song_number < 0 || song_number > 255) return -1;
    try {
        QuietReport report;
        player::PassPlanner planner(
            base_settings(song, song_size, emulator, opl_raw, gain_db, report));
        const auto stop = planner.run(static_cast<uint8_t>(song_number),
                                      static_cast<uint16_t>(board_key), passes, std::nullopt);
        if (!stop || report.song_failed) return -1;
        return static_cast<double>(*stop) / pc::PIT_HZ;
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
        std::optional<pc::Clock> stop;
        if (seconds_ms >= 0) stop = clocks_ms(seconds_ms);
        if (!stop && passes == 0) throw std::runtime_error("give a length or a number of passes");
        const std::optional<pc::Clock> seconds_stop = stop;
        const auto key = static_cast<uint16_t>(board_key);

        if (passes > 0) {
            // The dry run, without sound: where the passes end.
            QuietReport dry_report;
            player::PassPlanner planner(
                base_settings(song, song_size, emulator, opl_raw, gain_db, dry_report));
            if (const auto planned =
                    planner.run(static_cast<uint8_t>(song_number), key, passes, stop))
                stop = planned;
            else if (!stop)
                throw std::runtime_error("the song does not come to the end of its passes within "
                                         "an hour of music");
        }

        QuietReport report;
        player::PlayerSettings s =
            base_settings(song, song_size, emulator, opl_raw, gain_db, report);
        // As in the program: without an audio output no board makes sound,
        // and the tail after the stop is then empty; with one, both boards
        // are in the mix (the Roland's synthesiser silent, with its timing).
        s.adlib_sound = wav_path != nullptr;
        s.roland_sound = s.adlib_sound;
        player::Player player(s);
        std::unique_ptr<WavSink> wav;
        const std::string song_path = song_name != nullptr ? song_name : "";
        if (wav_path != nullptr) {
            outputs::RenderRecord record;
            record.song_path = song_path;
            record.board = static_cast<char>(board_key);
            record.chip_core = s.emulator;
            record.output_stage = s.opl_output;
            record.synth_map = s.synth_map;
            record.rate_hz = RATE_HZ;
            if (passes > 0) record.passes = passes;
            if (seconds_ms >= 0)
                record.seconds_ms = static_cast<uint64_t>(std::llround(seconds_ms));
            record.gain_db = gain_db;
            record.song_sha256 = outputs::sha256_hex(std::span<const uint8_t>(song, song_size));
            wav = std::make_unique<WavSink>(wav_path, outputs::render_tags(record));
            player.audio_out().add(*wav);
        }
        std::unique_ptr<outputs::VgmCapture> vgm;
        std::optional<player::VgmLoop> vgm_loop;
        if (vgm_path != nullptr) {
            vgm = std::make_unique<outputs::VgmCapture>(vgm_path, outputs::vgm_tags(song_path));
            player.opl().add_sink(*vgm);
            if (passes > 0) vgm_loop.emplace(player, *vgm, passes);
        }
        std::unique_ptr<outputs::SmfCapture> mid;
        if (mid_path != nullptr) {
            mid = std::make_unique<outputs::SmfCapture>(mid_path);
            player.mpu().add_midi_out(*mid);
        }
        // The keys of the run, as the program's (app/run.cpp): the board's
        // key at clock 0, the stop key `seconds_stop` clocks after the first
        // key test (the music's start), then the stop by the passes.
        player::ScriptedKeys script;
        script.at(0, key);
        if (seconds_stop) script.after_first_key_test(*seconds_stop, player::KEY_STOP);
        player::KeyMux keys;
        keys.add(script);
        player::PassEnd pass_end(passes, stop, fade_ms > 0 ? clocks_ms(fade_ms) : 0);
        pass_end.attach(player, keys);
        player::OfflinePacer pacer;
        player.machine().set_halt_when_keys_exhausted(true);
        const player::ProgramEnd end =
            player.run_program(static_cast<uint8_t>(song_number), &keys, nullptr, &pacer);
        if (end.halted) throw std::runtime_error("the program waits for a key and none can come");
        player.run_tail(clocks_ms(tail_ms), nullptr);
        const pc::Clock at = player.now();
        if (wav) player.finish();
        if (vgm) vgm->finish(at);
        if (mid) mid->finish(at);
        player.finish();
        return report.song_failed ? 1 : 0;
    } catch (const std::exception& e) {
        write_line(e.what(), error, error_size);
        return 1;
    }
}

} // extern "C"
