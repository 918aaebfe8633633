// The player: one emulated PC with both sound boards, the driver on it, and
// the sound of both boards. It is the one place where a run's machine is
// wired; a host (the command line program, a library) adds its outputs to
// what the player exposes and drives the driver through its methods.
//
//   machine: pc::Machine, the MPU-401 at 0x330 and the OPL2 at 0x388, bound
//            to platform.h for the player's lifetime
//   MIDI:    MPU-401 -> one MidiReceiver -> MidiTee -> the synthesiser and
//            the host's listeners (whole messages, each at its clock)
//   sound:   OPL2 -> OplRenderer (chip core, resampler) -> mixer input 0
//            MidiTee -> the synthesiser                  -> mixer input 1
//            mixer -> master stage (gain) -> skip (run_up_to) -> AudioTee
//                  -> the host's sinks, the pull buffer (render())
//   stems:   each voice's chip core, or the stem synthesiser's channel, ->
//            its own master stage and skip -> the host's stem sink (add_stems)
//
// Time: virtual time in PIT clocks (pc::Clock) since the machine started;
// audio frames at PlayerSettings::rate_hz, frame k being virtual time
// k / rate_hz. The driver's entry points run at the current virtual time and
// take virtual time themselves (every port access costs a clock).
//
// Threads: a Player is used from one thread at a time (the emulation
// thread); nothing in it locks. A host that calls it from several threads
// (a library's audio callback and its control calls) serialises the calls
// itself. The driver's data is one per process, so only one Player may live
// at a time.
//
// Parts: the chip core, the resampler and the synthesiser come from the host
// (SoundParts), so that the player needs no library of its own; the program
// and libkestravon hand in Debian's (backends/native_parts.h). At the chip's
// own rate (outputs::OPL_NATIVE_RATE_HZ) the AdLib needs no resampler.
//
// Ownership: the player owns the machine, the boards, the renderers, the
// mixer and the master stage. Sinks, observers, keyboards, consoles, pacers
// and the report are the host's and must outlive the player's use of them.
#pragma once

#include "outputs/audio/audio_mixer.h"
#include "outputs/audio/audio_sink.h"
#include "outputs/audio/audio_skip.h"
#include "outputs/audio/audio_tee.h"
#include "outputs/audio/master_stage.h"
#include "outputs/audio/pull_buffer.h"
#include "outputs/audio/resampler.h"
#include "outputs/midi/midi_receiver.h"
#include "outputs/midi/midi_tee.h"
#include "outputs/midi/synth.h"
#include "outputs/opl/opl_core.h"
#include "outputs/opl/opl_renderer.h"
#include "outputs/opl/opl_voices.h"
#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/machine.h"
#include "platform/mpu401.h"
#include "platform/opl2.h"
#include "player/pass_counter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace player {

// A file the driver opens by its DOS name: a host file (opened when the
// driver opens it) or bytes held in memory.
using FileSource = std::variant<std::filesystem::path, std::vector<uint8_t>>;

// The board LOAD_FILES loads for; the value is what BOARDFLG holds.
enum class Board : uint8_t { roland = 0, adlib = 1 };

// The names the driver opens its files by: the song, and the Roland's effect
// data.
inline constexpr const char* SONG_DOS_NAME = "vorlek.mid";
inline constexpr const char* FX_DOS_NAME = "0";
// The effect channels are 1..FX_CHANNELS; an effect's pattern starts at an
// offset below FX_DATA_SIZE, the bytes of effect data the driver holds.
inline constexpr uint8_t FX_CHANNELS = 2;
inline constexpr uint16_t FX_DATA_SIZE = 4096;
// The bytes of a song the driver loads: its song buffer's.
inline constexpr uint16_t SONG_BUFFER_BYTES = 3500;

// The driver's own timing, whatever the song file says: every song is timed
// at DRIVER_TICKS_PER_QUARTER ticks a quarter note at DRIVER_TEMPO_BPM beats
// a minute, and the timer ticks at driver_tick_hz() (about 256.10 Hz: the
// divisor the driver computes for that tempo, on the timer's input clock).
inline constexpr uint16_t DRIVER_TICKS_PER_QUARTER = 96;
inline constexpr uint16_t DRIVER_TEMPO_BPM = 160;
double driver_tick_hz();
// The MIDI channels whose notes the AdLib's configuration for `song_number`
// plays: bit k - 1 for channel k (song 1: channel 2; song 0: channels 2 and
// 3; a song number without a configuration plays as song 1). Any thread.
uint16_t adlib_note_channels(uint8_t song_number);

// The console program's messages, as its dialogue prints them (each ended by
// the DOS print service's "$"), for a host that shows the dialogue itself.
enum class ConsoleText : uint8_t { board_question, loading, roland_playing, adlib_playing, keys };
const char* console_text(ConsoleText which);

// Where the synthesiser failed.
enum class SynthStage {
    setup,          // setting it up or checking the soundfont
    soundfont_load, // loading the soundfont ahead of the music
};

// What the player wants the host to hear about: the DOS file services'
// reports (pc::FileReport) and the sound that could not be made. Called on
// the player's thread, inside the call that met the problem.
class Report : public pc::FileReport {
public:
    // The Roland's synthesiser cannot play: the Roland plays without sound.
    // `reason` is one line naming the soundfont or the setting.
    virtual void roland_silent(const std::string& reason, SynthStage stage) = 0;
    // The synthesiser, hearing the stream as the LAPC-I (SynthMap::mt32),
    // dropped a note on `midi_channel` (1 or 11..16), where the LAPC-I does not
    // listen: the song has notes that are not heard. Told once a player, at
    // the first such note, on the player's thread.
    virtual void notes_on_unheard_channel(int midi_channel) { (void)midi_channel; }
};

// Told when the Roland's music has stopped: the driver's stop has sent its
// last MIDI byte and reset the MPU-401 (TERMINATE, called by the host or by
// the console program on a key). Called on the player's thread, inside the
// driver's stop, at the clock of the reset command; an output that must
// silence what the driver's stop leaves sounding does it here.
class StopHook {
public:
    virtual ~StopHook() = default;
    virtual void on_roland_stop(pc::Clock now) = 0;
};

// The parts of the sound chain that come from the host's libraries. A part
// left empty is one the host does not have: the AdLib cannot sound without
// chip cores and a resampler (the player refuses it, SettingsError), the
// Roland without a synthesiser plays silently (Report::roland_silent, or
// SoundError with PlayerSettings::synth_required).
struct SoundParts {
    // Chip cores by the names of outputs::OPL_CORE_NAMES.
    outputs::OplCoreFactory opl_cores;
    // From the chip's outputs::OPL_NATIVE_RATE_HZ to the output rate; not
    // needed at that rate itself, where the chip's samples pass untouched.
    outputs::ResamplerFactory resamplers;
    // The Roland's synthesiser, at the output rate.
    outputs::SynthFactory synths;
};

struct PlayerSettings {
    // The song, opened for the driver's "vorlek.mid".
    FileSource song = std::filesystem::path("vorlek.mid");
    // The Roland's effect data, opened for the driver's "0"; none: the
    // driver opens "0" in the current directory, as it always did.
    std::optional<FileSource> fx;
    // Output rate in Hz, outputs::MIN_OUTPUT_RATE_HZ..MAX_OUTPUT_RATE_HZ. The
    // synthesiser plays at 8000..96000 Hz only; at other rates the Roland is
    // silent (reported).
    uint32_t rate_hz = outputs::DEFAULT_OUTPUT_RATE_HZ;
    // The YM3812 core, one of outputs::OPL_CORE_NAMES or an alias of one
    // (outputs::opl_core_named).
    std::string emulator{outputs::DEFAULT_OPL_CORE};
    // Where the AdLib's sound is taken: after the card's output stage, or the bare chip.
    outputs::OplOutput opl_output = outputs::OplOutput::card;
    // The Roland's SoundFont 2 file.
    std::string soundfont_path = outputs::DEFAULT_SOUNDFONT_PATH;
    // How the synthesiser hears the Roland's stream (outputs/midi/synth.h).
    outputs::SynthMap synth_map = outputs::SynthMap::mt32;
    // Master gain, linear, finite, 0 or more (1: unity), on top of the
    // boards' matched levels (ROLAND_SYNTH_GAIN).
    double gain = 1.0;
    // Which board's sound is made. Both are always in the chain; a board that
    // makes no sound counts as silence there and costs nothing (a host with
    // no audio output, or one that knows a board will never be written).
    bool adlib_sound = true;
    bool roland_sound = true;
    // The voices heard (mute and solo), sound only: every byte still reaches
    // the boards, the captures and the port log, and the tail after the stop
    // is as long as with every voice heard (the player makes that sound too,
    // for the tail's level alone). The AdLib's voices the
    // chip's sound keeps (outputs/opl/opl_voices.h: a voice left out adds
    // exact zeros, the others sound as in the whole chip); the MIDI
    // channels (bit n: channel n + 1) whose Note Ons the synthesiser drops.
    outputs::OplVoiceSet opl_heard = outputs::OplVoiceSet().set();
    uint16_t muted_midi_channels = 0;
    // The synthesiser must come up: if it cannot, the constructor throws
    // SoundError instead of reporting roland_silent (a render of the Roland).
    bool synth_required = false;
    // Audio leaves through render(): a pull buffer sits on the tee, and the
    // soundfont is loaded in the constructor so that render() reads no file.
    bool pull = false;
    // Told about files and sound; may be null.
    Report* report = nullptr;
    // What the sound is made with (see SoundParts); only the boards that make
    // sound need theirs.
    SoundParts parts;
};

// A setting the player cannot take; the message says which and why.
struct SettingsError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// The synthesiser cannot be set up and PlayerSettings::synth_required is set.
struct SoundError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A Player already lives in this process (the driver's data is one per process).
struct PlayerInUse : std::logic_error {
    using std::logic_error::logic_error;
};

// What a driver command came to. Order errors are results, not exceptions.
enum class Status {
    ok,
    playing,     // refused: the music plays (TERMINATE first)
    not_loaded,  // refused: no LOAD_FILES yet
    not_playing, // refused: the music does not play
    not_roland,  // refused: effects play only while the Roland plays the music
    bad_channel, // refused: the effect channel is not 1 or 2
    bad_offset,  // refused: the offset lies beyond the effect data
};
// "ok", "playing", ...: the enumerator's name.
const char* status_name(Status status);

// The stems: one sink per voice of the AdLib or MIDI channel of the
// Roland, each at the player's rate, the sound of that voice or channel
// alone through the same gain, fade and start point as the whole (null: no
// stem). The AdLib's come from a chip core each, fed every write, sounding
// only its voice (outputs/opl/opl_voices.h), so where the whole does not
// clip they sum to it to within the float rounding of the output stage and
// the resampler. The Roland's come from a second synthesiser that renders
// each channel to its own pair with its own reverb and chorus
// (outputs::SynthSettings::channel_sinks): they sum to the whole to within
// the rounding of FluidSynth's sums, the two synthesisers running the same
// stream in the same blocks.
struct Stems {
    std::array<outputs::AudioSink*, outputs::OPL_VOICES> opl{};
    std::array<outputs::AudioSink*, 16> midi{};
};

// How the console program ended.
struct ProgramEnd {
    // The machine halted (pc::MachineHalt): the program waited for a key
    // that no source could give, or the keyboard ended the run.
    bool halted = false;
    int halt_status = 0;
    // The return code the program gave the DOS exit service, if it ended so.
    std::optional<uint8_t> exit_code;
};

class Player {
public:
    // Builds and wires the machine and the sound chain, with the driver's
    // data fresh. Throws SettingsError for a setting out of range,
    // PlayerInUse while another Player lives, SoundError (see
    // synth_required), std::runtime_error when the resampler cannot be set up.
    // A setting out of range includes a part missing that the AdLib's sound
    // needs (SoundParts).
    explicit Player(const PlayerSettings& settings);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // ---- the driver's entry points, at the current virtual time -------------------
    // BOARDFLG = board, LOAD_FILES. Refused (playing) while the music plays.
    Status load_files(Board board);
    // SONG_NUMBER = song_number, DO_MUSIC. Refused unless loaded (not_loaded)
    // and not playing (playing).
    Status do_music(uint8_t song_number);
    // TERMINATE. Refused unless playing (not_playing).
    Status terminate();
    // Starts effect channel `channel` (1 or 2) on the pattern at `offset` of
    // the effect data, its first event `delay_ticks` ticks after the
    // channel's first tick (driver/roland/fx.h), switching effect mode on. Refused
    // unless playing (not_playing), on the Roland (not_roland), with a
    // channel of 1 or 2 (bad_channel) and an offset below FX_DATA_SIZE
    // (bad_offset). Effect mode goes off again once both channels have ended
    // (checked as run_until and render() move time on, and in the console
    // program's idle calls), and the song goes on. A host may call it while
    // the console program runs, from a foreground task of the machine.
    Status fx_start(uint8_t channel, uint16_t offset, uint16_t delay_ticks);

    // ---- the driver's state, for the host to show ----------------------------------
    // Whether the music plays: from the end of DO_MUSIC to the start of
    // TERMINATE, whoever calls them (the host or the console program).
    bool music_playing() const;
    // The board the driver was last loaded for; the Roland before any load.
    Board board() const;
    // Whether effect mode is on (the driver's own flag): from fx_start until
    // both effect channels have ended or the music has stopped.
    bool effects_on() const;

    // ---- the console program ------------------------------------------------------
    // Runs the driver's console program START(song_number) on the machine
    // with these keys, console and pacer (all may be null; they stay set
    // afterwards) until it returns or the machine halts. The program calls
    // the entry points itself; afterwards the order rules above start from
    // where it left the driver. Other exceptions pass through.
    ProgramEnd run_program(uint8_t song_number, pc::KeySource* keys, pc::ConsoleSink* console,
                           pc::Pacer* pacer);

    // ---- the start point ------------------------------------------------------------
    // The run-up to a start point (a host's --start, the page's seek): from
    // the current clock to `clock` the machine runs as fast as the host can
    // and every part of the sound chain runs (the chip cores, the card's
    // output stage, the resampler, the synthesiser), so that at `clock` they
    // all stand where the uninterrupted run stands; the sound they make
    // there is thrown away (outputs::AudioSkip, after the master stage), so
    // the host's sinks and render() go on from the frame of `clock`, the
    // uninterrupted run's samples from there, sample for sample. The boards
    // still get every byte: the captures and the port log hold the whole run.
    // Called outside the console program, it runs the machine to `clock`
    // now (run_until). Called while the program runs (from a foreground
    // task, such as the music's first key test), it returns at once and the
    // program's idle calls get to `clock` without waiting for the host's
    // pacer; after it the host's pacer sees the clock less the time run up,
    // so a live output's clock (the card's frames) still matches. A clock
    // at or before the current one, or before the end of a run-up under way,
    // does nothing there. Emulation thread.
    void run_up_to(pc::Clock clock);
    // The frames thrown away by run-ups so far (asked for: those of a
    // run-up under way count already).
    uint64_t run_up_frames() const { return run_up_frames_; }
    // The clock the last run-up went to (0: none yet): the start point.
    pc::Clock run_up_end() const { return run_up_end_; }
    // Frame `heard` of the host's sinks (the frames render() hands out) as a
    // frame of the machine's time: the frames run up before it added.
    uint64_t machine_frame(uint64_t heard) const;
    // The frames render() still hands out before the last run-up's point:
    // those the machine had made before the run-up, heard as they were (0
    // without a run-up, or once they are pulled).
    uint64_t frames_before_run_up() const;

    // ---- time and sound -------------------------------------------------------------
    // Moves virtual time on to `clock` (never back) in steps of STEP_CLOCKS,
    // delivering the driver's interrupts and rendering both boards up to the
    // current time after each step, as the idle calls of a running program do.
    void run_until(pc::Clock clock);
    static constexpr pc::Clock STEP_CLOCKS = pc::PIT_HZ / 1000; // 1 ms

    // Pulled audio (PlayerSettings::pull): writes exactly `frames` stereo
    // frames (2 * frames floats, interleaved left, right) of the chain, the
    // frames that follow the last ones pulled, and moves virtual time on as
    // far as they need. Returns the frames that came from the chain: all of
    // them, except after finish() or in a player made without pull (0); the
    // rest of the buffer is then silence.
    //
    // Latency: the chain holds back what the chip's resampler has not
    // released yet, so the machine runs ahead of the pulled position until
    // the frames are there; after a call it leads the position by at most
    // max_lead_frames(): the resampler's hold (measured: about 19.5 ms at
    // 44100 Hz and above, 37 ms at 22050 Hz, 74 ms at 11025 Hz, 153 ms at
    // 8000 Hz), one step and one block of the synthesiser. A command given
    // between two calls takes effect at the pulled position plus that lead;
    // the commands themselves take virtual time (their port accesses), which
    // adds to the lead until it is pulled.
    // Never allocates, never reads a file (the soundfont is loaded in the
    // constructor); the pull buffer is allocated there too, and grows only
    // inside commands that run the machine further ahead than it holds.
    size_t render(float* stereo, size_t frames);
    // Frames handed out by render() so far.
    uint64_t pulled_frames() const { return pulled_frames_; }
    // The machine's lead over the pulled position, in frames, now.
    uint64_t lead_frames() const;
    // The bound on lead_frames() after a call of render().
    uint64_t max_lead_frames() const;

    // Loads the soundfont now, so that the first note does not wait for it (a
    // live host does). If it fails, the Roland plays without sound
    // (Report::roland_silent with SynthStage::soundfont_load).
    void preload_soundfont();
    // Starts loading the soundfont on a thread of its own and returns at once
    // (a live host calls it when the Roland is chosen, so that a run that
    // never plays it never pays for it, and its first note waits for what is
    // left of the load only). If the load fails, the first message that
    // needs the soundfont finds out: the Roland then plays without sound
    // (Report::roland_silent with SynthStage::soundfont_load), or, with
    // synth_required, SoundError passes out of the call that played it.
    void preload_soundfont_async();
    // preload_soundfont_async() at the Roland's start: the driver's first
    // command to the MPU-401 (a live host that lets the user choose the
    // board, so that a run that never plays the Roland never pays for it).
    void preload_soundfont_at_roland_start() { preload_at_roland_start_ = true; }

    // Ends the MPU-401's MIDI stream: a system-exclusive message still open
    // goes to every listener of midi_messages() closed with F7, at the clock
    // of its last byte (outputs::MidiReceiver::finish). finish() calls it
    // first; a host that completes a listener (a capture) before the player's
    // finish() calls it before that. Later calls find nothing open. The
    // synthesiser hears that message only if it has started (a message had
    // reached it): otherwise it would load its soundfont for it alone.
    void end_midi_stream();

    // Ends the MIDI stream (end_midi_stream), then finishes the chain at the
    // current clock: renders both boards to it,
    // drains the resampler, mixes the rest, and finishes the host's sinks
    // through the tee (each then holds pc::units_from_clocks(now(),
    // rate_hz) frames). Later calls do nothing.
    void finish();

    // Fades the sound out in the master stage, after the gain: the frames
    // from virtual time `start` to `end` (PIT clocks) fall along a smooth
    // curve to silence at `end`, and every frame from `end` on is silence.
    // Frames the master stage has passed already stay as they were. The
    // driver's bytes do not change. A later call replaces the fade.
    void set_fade(pc::Clock start, pc::Clock end);
    // The fade's gain (0 to 1) at frame `frame` of the master stage (frames
    // at rate_hz from virtual time 0), as set_fade and run_tail set it: for
    // a host that mixes sound of its own after the stage. Emulation thread;
    // allocates nothing.
    float fade_gain(uint64_t frame) const;

    // The tail after the music's stop: moves virtual time on, as run_until
    // does (the machine runs, the boards ring out), until the sound after
    // the master stage has stayed below TAIL_QUIET_DBFS for TAIL_QUIET_MS
    // since the call, or `max_clocks` have passed. So that a tail cut at its
    // bound ends in silence, not with a click, its last TAIL_FADE_MS (all of
    // it, when shorter) fade out as set_fade does, unless a fade already
    // ends earlier. `pacer` (may be null: as fast as the host can) sets the
    // pace, as it does in the idle calls; it may block. A player that makes
    // no sound returns at once. Returns the clocks the tail took.
    // Choice: a whole second below -90 dBFS, so that the last second of a
    // render is silence: the card's output stage takes about 0.9 s to settle
    // from the step of a chip cleared mid-note to -90 dBFS, and a shorter
    // wait would end the sound with the rest of that settling in its mean.
    pc::Clock run_tail(pc::Clock max_clocks, pc::Pacer* pacer);
    static constexpr double TAIL_QUIET_DBFS = -90.0;
    static constexpr uint64_t TAIL_QUIET_MS = 1000;
    static constexpr uint64_t TAIL_FADE_MS = 1000;

    // The boards' levels, matched so that the demo song sounds equally loud on
    // both (integrated loudness within 1 LU) with its peaks at -1 dBFS or
    // below at unity gain: the AdLib keeps the chip's own level, and the
    // synthesiser's master gain (outputs::SynthSettings::gain) meets it.
    static const double ROLAND_SYNTH_GAIN;

    // ---- what outputs attach to ------------------------------------------------------
    // The stems (see Stems), once, before the machine runs. Each sink gets
    // as many frames as the host's sinks and is finished with them. Throws
    // as the constructor does for a part that cannot be made.
    void add_stems(const Stems& stems);
    // Called after each stop of the Roland's music, after the player has
    // silenced its own synthesiser (all 16 channels, outputs::Synth::halt).
    void add_stop_hook(StopHook& hook) { stop_hooks_.push_back(&hook); }
    pc::Machine& machine() { return machine_; }
    pc::Opl2& opl() { return opl_; }
    // The MPU-401's bytes (a tap that needs the bytes themselves).
    pc::Mpu401& mpu() { return mpu_; }
    // The MPU-401's MIDI stream parsed once, as whole messages, each at the
    // clock of its last byte (outputs/midi/midi_receiver.h): add listeners
    // before the machine runs. The synthesiser is its first listener; the
    // others hear each message after it, in the order they were added.
    outputs::MidiTee& midi_messages() { return midi_tee_; }
    // The mixed sound after the master stage: add sinks at rate_hz() before
    // the machine runs.
    outputs::AudioTee& audio_out() { return tee_; }
    pc::Clock now() const { return machine_.now(); }
    uint32_t rate_hz() const { return settings_.rate_hz; }
    // Whether the Roland's synthesiser is up (false: the Roland is silent).
    bool roland_sounds() const { return synth_ != nullptr; }
    bool finished() const { return finished_; }
    // How many times the driver has restarted the song since the music last
    // started (player/pass_counter.h).
    uint32_t passes() const { return passes_.passes(); }
    const PassCounter& pass_counter() const { return passes_; }

private:
    class MidiIn;
    class SynthTap;
    class MpuCommandWatch;
    class EffectsEnd;
    class RunUpPacer;
    struct StemChain;
    struct LevelChain;
    class NullSink;

    std::unique_ptr<StemChain> stem_chain(outputs::AudioSink& sink);

    void check_settings() const;
    void set_up_sound();
    void make_synth();
    outputs::SynthSettings synth_settings() const;
    void make_level_chain();
    // The synthesiser cannot play: the Roland goes on without sound.
    void drop_synth(const std::string& reason);
    void map_file(const char* dos_name, const FileSource& source);
    void render_to_now();
    bool effects_over() const;
    void end_effects_when_over();

    PlayerSettings settings_;
    pc::Machine machine_;
    pc::Mpu401 mpu_;
    pc::Opl2 opl_;
    std::unique_ptr<pc::Binding> binding_;
    outputs::MidiTee midi_tee_;
    outputs::MidiReceiver midi_receiver_{midi_tee_};
    std::unique_ptr<MidiIn> midi_in_;
    outputs::AudioTee tee_;
    std::unique_ptr<outputs::AudioSkip> skip_;
    std::unique_ptr<outputs::MasterStage> master_;
    std::unique_ptr<outputs::PullBuffer> pull_;
    std::unique_ptr<outputs::AudioMixer> mixer_;
    std::unique_ptr<outputs::OplRenderer> opl_renderer_;
    // Passes the synthesiser's first note on an unheard channel to the report.
    class FirstUnheardNote final : public outputs::UnheardNotes {
    public:
        explicit FirstUnheardNote(Report* report) : report_(report) {}
        void note_on_unheard_channel(int midi_channel) override {
            if (told_ || !report_) return;
            told_ = true;
            report_->notes_on_unheard_channel(midi_channel);
        }

    private:
        Report* report_;
        bool told_ = false;
    };
    FirstUnheardNote unheard_{nullptr};
    std::unique_ptr<outputs::Synth> synth_;
    std::unique_ptr<SynthTap> synth_tap_;
    std::unique_ptr<MpuCommandWatch> mpu_watch_;
    std::unique_ptr<EffectsEnd> effects_end_;
    std::vector<StopHook*> stop_hooks_;
    std::vector<std::unique_ptr<StemChain>> stems_;
    std::unique_ptr<NullSink> stem_synth_mix_;
    std::unique_ptr<outputs::Synth> stem_synth_;
    std::unique_ptr<LevelChain> level_;
    std::unique_ptr<outputs::Synth> level_synth_;
    std::unique_ptr<RunUpPacer> run_up_pacer_;
    // The run-ups: where each began among the heard frames, and its frames.
    struct RunUp {
        uint64_t heard_from;
        uint64_t frames;
    };
    std::vector<RunUp> run_ups_;
    uint64_t run_up_frames_ = 0;
    pc::Clock run_up_end_ = 0;    // the clock the last run-up goes to
    pc::Clock run_up_clocks_ = 0; // the clocks run up so far, for the host's pacer
    bool in_program_ = false;
    PassCounter passes_;
    uint64_t pulled_frames_ = 0;
    bool loaded_ = false;
    bool preload_at_roland_start_ = false;
    bool midi_ending_ = false; // inside end_midi_stream()
    bool finished_ = false;
};

} // namespace player
