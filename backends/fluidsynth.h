// The embedded synthesiser: the messages of the MIDI stream that leaves the
// MPU-401, played by FluidSynth with a General MIDI soundfont, into an
// AudioSink.
//
// Time: the renderer's position is a count of output frames since virtual
// clock 0; FluidSynth runs at the sink's rate, so frame k is virtual time
// k / rate_hz. The stream comes parsed (the player's one MidiReceiver, through
// its MidiTee); each whole message is applied at the frame of its last byte, f =
// pc::units_from_clocks(c, rate_hz): the synthesiser is rendered up to there (to the nearest block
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
// Channel Pressure and Pitch Bend; system-exclusive messages through
// fluid_synth_sysex (General MIDI and GS ones take effect, others are
// ignored); System Reset (FF) resets the synthesiser. Other real-time bytes
// and the system common messages are ignored.
//
// The map (SynthSettings::map) says which receiver the stream is for:
// - SynthMap::mt32 (default): the LAPC-I, an MT-32 family synthesiser (see
//   outputs/midi/mt32_map.h). Its melodic parts listen on MIDI channels 2 to 9 and
//   its rhythm part on channel 10; messages on channels 1 and 11 to 16 are
//   dropped. A Program Change on a part selects the General MIDI program
//   nearest the MT-32 instrument of that number; the rhythm part's keys play
//   the General MIDI kit's nearest sound, keys without one are dropped, and
//   its Program Changes are dropped (it has one set of sounds). Bank Select
//   is dropped (the LAPC-I has no banks). The parts bend by 12 semitones and
//   start with the LAPC-I's power-on instruments; so they do again after
//   each message on which FluidSynth resets its channels (System Reset,
//   General MIDI System On, General MIDI 2 System On). System-exclusive
//   messages addressed to the MT-32 family (F0 41 dd 16 ...) are ignored.
// - SynthMap::gm: a General MIDI synthesiser: the stream as it is, on all 16
//   channels (channel 10 plays the drum kit), bending by 2 semitones.
// Choice: a message the map drops does not start the synthesiser.
//
// Cost: the synthesiser starts at the first message that reaches it. Until
// then FluidSynth is not run: render_until and finish hand the sink zeros
// (the same frame counts as ever, stopping on block boundaries). From that
// message on every frame is FluidSynth's, so the same stream gives the same
// samples offline and live, wherever rendering is split and whenever the
// soundfont was loaded.
//
// Threads: the renderer belongs to one thread, the emulation thread: every
// member function is called there (the constructor and destructor included).
// The one other thread is the soundfont loader that preload_async() starts:
// it only loads the soundfont into FluidSynth, and while it runs the
// emulation thread does not touch FluidSynth (rendering before the first
// message does not need it); the first message, preload(), program_of() and
// the destructor wait for it. render_until, finish and halt never load the
// soundfont nor wait for its load. The sink's write does not wait.
// FluidSynth renders without threads of its own and without locks
// (synth.threadsafe-api off, synth.cpu-cores 1): a message costs its
// rendering and nothing else. Only its soundfont load runs an OpenMP loop on
// libgomp's worker threads, which stay parked once the load has returned.
// FluidSynth's own log (its handlers are process-wide) is silenced from the
// first renderer's construction or soundfont check on
// (backends/fluidsynth_log.h); load errors come back in the exception instead.
#pragma once

#include "outputs/audio/audio_sink.h"
#include "outputs/midi/midi_receiver.h"
#include "outputs/midi/synth.h"
#include "platform/clock.h"
#include "platform/machine.h"

#include <array>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace outputs {

class SynthRenderer : public Synth, public pc::IdleObserver {
    // An open descriptor, closed at the end; first of the members, so that
    // it outlives FluidSynth, which reads the soundfont through it.
    struct HeldFile {
        int fd = -1;
        HeldFile() = default;
        HeldFile(const HeldFile&) = delete;
        HeldFile& operator=(const HeldFile&) = delete;
        ~HeldFile();
    };
    HeldFile soundfont_file_;

public:
    // Lowest and highest rates FluidSynth runs at, in Hz.
    static constexpr uint32_t MIN_RATE_HZ = 8000;
    static constexpr uint32_t MAX_RATE_HZ = 96000;

    // Sets up FluidSynth at sink.rate_hz() and checks the soundfont; the
    // soundfont itself (all of it: nothing is read from disk later) is loaded
    // by preload() or preload_async() or, at the latest, with the first
    // message, so a run that never plays the Roland never pays for it. `sink`
    // must outlive the renderer. Throws SoundfontError when the soundfont
    // cannot be read or is not a SoundFont 2 file, std::invalid_argument for
    // a rate outside MIN_RATE_HZ..MAX_RATE_HZ or a setting out of range,
    // std::runtime_error when FluidSynth fails.
    explicit SynthRenderer(AudioSink& sink, const SynthSettings& settings = {});
    // Waits for a background load still running.
    ~SynthRenderer() override;
    SynthRenderer(const SynthRenderer&) = delete;
    SynthRenderer& operator=(const SynthRenderer&) = delete;

    // Whether `path` can serve as the soundfont, without loading it: it can be
    // read, is a SoundFont 2 file and is as long as its header says. Throws
    // SoundfontError naming the path and the reason. Any thread.
    static void check_soundfont(const std::string& path);

    // Loads the soundfont now, or waits for the background load to end.
    // Throws SoundfontError when FluidSynth cannot read it. A load that
    // failed is not tried again: every later need of the soundfont (this
    // call, the first message) throws the same error.
    void preload() override;
    // Starts loading the soundfont on a thread of its own and returns at
    // once (a live run calls it as soon as the Roland may be chosen, so the
    // first note need not wait). Does nothing when the soundfont is loaded or
    // loading, or its load failed. A failure comes out of preload() or the
    // first message. Throws std::system_error when no thread can be started.
    void preload_async() override;

    // One whole message at its clock (never earlier than the last one's).
    // The first message that reaches the synthesiser starts it: it waits for
    // a background load or loads the soundfont now (throwing SoundfontError
    // as preload() does). Ignored after finish().
    void on_midi_message(const MidiMessage& message) override;
    // Renders up to the block boundary at or before `now` (no message). Hooked
    // to the machine's idle calls so the sound flows while no MIDI comes.
    void render_until(pc::Clock now) override;
    void on_idle(pc::Clock now) override { render_until(now); }
    // Silences the synthesiser at `now` (not earlier than the last byte), from
    // outside the MIDI stream (the program calls it after the driver's stop,
    // which silences only some channels): All Notes Off, Reset All
    // Controllers and All Sound Off on all 16 channels, whatever the map,
    // applied as a message is (at the nearest block boundary). No voice
    // sounds after it, not even one the sustain pedal held; programs and bend
    // ranges stay. A message the stream has begun stays the receiver's. Before
    // the synthesiser has started nothing sounds and nothing is done.
    void halt(pc::Clock now) override;
    // Renders up to exactly pc::units_from_clocks(end, rate_hz) frames and
    // calls sink.finish(). Later calls and messages do nothing.
    void finish(pc::Clock end) override;

    // Frames handed to the sink so far.
    uint64_t output_frames() const { return output_frames_; }
    // FluidSynth's block: messages take effect on multiples of it.
    uint32_t block_frames() const { return block_frames_; }
    // Whether a message has reached the synthesiser, so that FluidSynth runs.
    bool started() const override { return started_; }
    // Whether the soundfont is loaded; on the emulation thread, with no
    // background load running.
    bool soundfont_loaded() const { return loaded_; }
    // The General MIDI program (0..127) that FluidSynth plays on MIDI channel
    // `midi_channel` (1..16), read back from it (tests see what a Program
    // Change selected). Waits for a background load.
    int program_of(int midi_channel);

private:
    static constexpr size_t CHUNK_FRAMES = 1024;

    // Tells `unheard_` of a channel message that is a Note On the mt32 map
    // drops for its channel.
    void notice_unheard(std::span<const uint8_t> bytes) const;
    // Whether the message is a Note On of a muted channel.
    bool muted_note(std::span<const uint8_t> bytes) const;
    // With one output per channel: renders `frames` frames into the planar
    // buffers and their sum into chunk_, and hands each channel's to its sink.
    void render_channels(size_t frames);
    void write_channels(size_t frames);
    void apply_channel_message(std::span<const uint8_t> bytes);
    void apply_sysex(std::span<const uint8_t> bytes);
    void set_up_parts();
    void start();
    void load_soundfont();
    void end_background_load();
    // check_soundfont's checks; the file open for reading, for the caller.
    static int open_soundfont(const std::string& path);
    void render_to_frame(uint64_t frame);
    void render_to_nearest_boundary(pc::Clock clock);

    struct Fluid;
    std::unique_ptr<Fluid> fluid_;
    AudioSink& sink_;
    SynthMap map_;
    UnheardNotes* unheard_;
    uint16_t muted_channels_;
    std::array<AudioSink*, 16> channel_sinks_;
    bool per_channel_;
    uint32_t block_frames_ = 0;
    uint64_t output_frames_ = 0;
    uint64_t limit_frames_ = UINT64_MAX; // set by finish()
    bool finished_ = false;
    std::string soundfont_path_;
    // FluidSynth opens the soundfont by this name at the load and again at
    // each preset whose samples it reads later: the file checked at the start,
    // through a descriptor held for the renderer's life, so that a soundfont
    // removed or replaced during the run is still the one it plays.
    std::string load_path_;
    bool loaded_ = false;           // written by the loader while loading_ runs
    std::exception_ptr load_error_; // the load failed with it
    std::future<void> loading_;     // the background load, until waited for
    bool started_ = false;          // a message has reached FluidSynth
    std::array<float, CHUNK_FRAMES * AudioSink::CHANNELS> chunk_{};
    std::array<float, CHUNK_FRAMES * AudioSink::CHANNELS> channel_chunk_{};
};

} // namespace outputs
