// The embedded synthesiser: the MIDI byte stream that leaves the MPU-401,
// played by FluidSynth with a General MIDI soundfont, into an AudioSink.
//
// Time: the renderer's position is a count of output frames since virtual
// clock 0; FluidSynth runs at the sink's rate, so frame k is virtual time
// k / rate_hz. The stream is parsed by a MidiReceiver; each complete message
// is applied at the frame of its last byte, f = pc::units_from_clocks(c,
// rate_hz): the synthesiser is rendered up to there (to the nearest block
// boundary, as follows), then the message is applied.
// Choice: FluidSynth takes messages in only between its blocks of
// block_frames() (64) frames. Rendering stops at the block boundary nearest
// f, so a message sounds at most half a block from its frame (32 frames:
// 0.67 ms at 48 kHz, 0.73 ms at 44.1 kHz), early or late, never more, and
// the same stream gives the same samples wherever rendering was split.
// Between messages the stream handed to the sink therefore stops on a block
// boundary (up to half a block behind or ahead of virtual time); finish()
// delivers it to its exact length.
//
// Messages: Note Off, Note On (velocity 0 is a Note Off), Key Pressure,
// Control Change (the channel mode messages included), Program Change,
// Channel Pressure and Pitch Bend on all 16 channels (channel 10 plays the
// drum kit), system-exclusive messages through fluid_synth_sysex (General MIDI
// and GS ones take effect, others are ignored), System Reset (FF) resets the
// synthesiser. Other real-time bytes and the system common messages are
// ignored.
// Choice: the sounds are General MIDI's. The LAPC-I is an MT-32: its program
// numbers name other instruments and its own system-exclusive messages
// (Roland's 41 10 16) set up timbres that FluidSynth ignores.
//
// Threads: everything on the emulation thread; the sink's write does not wait.
// FluidSynth is used without its own threads and without locks
// (synth.threadsafe-api off, synth.cpu-cores 1): a message costs its
// rendering and nothing else. FluidSynth's own log (its handlers are
// process-wide) is silenced from the first renderer's construction on; load
// errors come back in the exception instead.
#pragma once

#include "outputs/audio_sink.h"
#include "outputs/midi_receiver.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/mpu401.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace outputs {

inline constexpr const char* DEFAULT_SOUNDFONT_PATH = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// The synthesiser's settings, each passed to FluidSynth explicitly.
struct SynthSettings {
    // A SoundFont 2 file (Debian's fluid-soundfont-gm by default).
    std::string soundfont_path = DEFAULT_SOUNDFONT_PATH;
    // Voices sounding at once (FluidSynth's default); when they run out,
    // FluidSynth ends the quietest.
    int polyphony = 256;
    // Master gain, linear. Choice: 0.4, not FluidSynth's 0.2: the demo song
    // then plays about as loud on the Roland as on the AdLib (RMS near 0.05
    // of full scale on both), with room for the loudest chords.
    double gain = 0.4;
    // FluidSynth's reverb and chorus with its default parameters (reverb: room
    // size 0.2, damping 0, width 0.5, level 0.9; chorus: 3 voices, level 2,
    // 0.3 Hz, depth 8 ms, sine). The soundfont's presets send to them.
    bool reverb = true;
    bool chorus = true;
};

// The soundfont cannot be read or is not a SoundFont 2 file. The message
// names the path and the reason.
struct SoundfontError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SynthRenderer : public pc::MidiOut, public pc::IdleObserver, private MidiMessageHandler {
public:
    // Lowest and highest rates FluidSynth runs at, in Hz.
    static constexpr uint32_t MIN_RATE_HZ = 8000;
    static constexpr uint32_t MAX_RATE_HZ = 96000;

    // Sets up FluidSynth at sink.rate_hz() and checks the soundfont; the
    // soundfont itself (all of it: nothing is read from disk later) is loaded
    // by preload() or, at the latest, with the first message, so a run that
    // never plays the Roland never pays for it. `sink` must outlive the
    // renderer. Throws SoundfontError when the soundfont cannot be read or is
    // not a SoundFont 2 file, std::invalid_argument for a rate outside
    // MIN_RATE_HZ..MAX_RATE_HZ or a setting out of range, std::runtime_error
    // when FluidSynth fails.
    explicit SynthRenderer(AudioSink& sink, const SynthSettings& settings = {});
    ~SynthRenderer() override;
    SynthRenderer(const SynthRenderer&) = delete;
    SynthRenderer& operator=(const SynthRenderer&) = delete;

    // Whether `path` can serve as the soundfont, without loading it: it can be
    // read, is a SoundFont 2 file and is as long as its header says. Throws
    // SoundfontError naming the path and the reason.
    static void check_soundfont(const std::string& path);

    // Loads the soundfont now (a live run does, so that the first note does
    // not wait for it). Throws SoundfontError when FluidSynth cannot read it.
    void preload();

    // One byte of the MIDI stream at `now` (never earlier than the last).
    // The first message loads the soundfont if preload() has not.
    void on_midi_byte(pc::Clock now, uint8_t byte) override;
    // Renders up to the block boundary at or before `now` (no message). Hooked
    // to the machine's idle calls so the sound flows while no MIDI comes.
    void render_until(pc::Clock now);
    void on_idle(pc::Clock now) override { render_until(now); }
    // Renders up to exactly pc::units_from_clocks(end, rate_hz) frames (a
    // system-exclusive message still open is applied first) and calls
    // sink.finish(). Later calls and bytes do nothing.
    void finish(pc::Clock end);

    // Frames handed to the sink so far.
    uint64_t output_frames() const { return output_frames_; }
    // FluidSynth's block: messages take effect on multiples of it.
    uint32_t block_frames() const { return block_frames_; }

private:
    static constexpr size_t CHUNK_FRAMES = 1024;

    void on_midi_message(pc::Clock clock, MidiKind kind, std::span<const uint8_t> bytes) override;
    void apply_channel_message(std::span<const uint8_t> bytes);
    void render_to_frame(uint64_t frame);

    struct Fluid;
    std::unique_ptr<Fluid> fluid_;
    AudioSink& sink_;
    MidiReceiver receiver_{*this};
    uint32_t block_frames_ = 0;
    uint64_t output_frames_ = 0;
    uint64_t limit_frames_ = UINT64_MAX; // set by finish()
    bool finished_ = false;
    std::string soundfont_path_;
    bool loaded_ = false;
    bool sounding_ = false; // a message has been applied
    std::array<float, CHUNK_FRAMES * AudioSink::CHANNELS> chunk_{};
};

} // namespace outputs
