// The embedded synthesiser as the player sees it: the whole messages of the
// MIDI stream that leaves the MPU-401 in (parsed once, by the player's
// receiver, outputs/midi/midi_tee.h), stereo audio into an AudioSink out, at
// frame k for virtual time k / rate_hz. The program's is FluidSynth with a General MIDI
// soundfont (backends/fluidsynth.h, whose header says how it keeps
// time and what it costs); another host may bring its own.
//
// Threads: the emulation thread, for every call; a synthesiser may load its
// soundfont on a thread of its own (preload_async).
#pragma once

#include "outputs/audio/audio_sink.h"
#include "outputs/midi/midi_receiver.h"
#include "platform/clock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace outputs {

inline constexpr const char* DEFAULT_SOUNDFONT_PATH = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Which receiver the MIDI stream is played as: the LAPC-I, an MT-32 family
// synthesiser (outputs/midi/mt32_map.h), or a General MIDI synthesiser
// (backends/fluidsynth.h says how FluidSynth hears each).
enum class SynthMap { mt32, gm };

// The names of the maps, in the order of SynthMap, the default first.
inline constexpr std::array<std::string_view, 2> SYNTH_MAP_NAMES = {"mt32", "gm"};

// The map of that name, or nothing for a name not in SYNTH_MAP_NAMES.
std::optional<SynthMap> synth_map_named(std::string_view name);

// A message of the stream (outputs/midi/midi_receiver.h) as a synthesiser
// playing it as `map` hears it: system common messages never reach it, nor
// real-time bytes other than System Reset; under SynthMap::mt32 a channel
// message is changed or dropped as mt32::map_to_gm() says, and the LAPC-I's
// own system-exclusive messages (mt32::is_own_sysex()) are dropped. Nothing
// when it does not reach the synthesiser; otherwise its bytes: a channel
// message's copied into `mapped` (as many bytes as it has), any other
// message's `bytes` themselves. Pure; any thread.
std::optional<std::span<const uint8_t>> heard_by_synth(SynthMap map, MidiKind kind,
                                                       std::span<const uint8_t> bytes,
                                                       std::array<uint8_t, 3>& mapped);

// Told of the notes the mt32 map keeps from the synthesiser because the
// LAPC-I does not listen on their channel.
class UnheardNotes {
public:
    virtual ~UnheardNotes() = default;
    // A Note On with a velocity above 0 on `midi_channel` (1 or 11..16) was
    // dropped. Called for every such note, on the thread of on_midi_message.
    virtual void note_on_unheard_channel(int midi_channel) = 0;
};

// The synthesiser's settings (FluidSynth's take each explicitly).
struct SynthSettings {
    // The receiver the stream is meant for.
    SynthMap map = SynthMap::mt32;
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
    // The soundfont's samples loaded when a preset that uses them is chosen
    // (FluidSynth's dynamic sample loading), not all at the start: a General
    // MIDI soundfont's 141 MB shrink to what the song plays. FluidSynth then
    // plays some samples a hair apart from a whole load (1.1e-6 of full scale
    // at most, a 30th of a 16-bit step: one step on 34 of the 11.7 million
    // 16-bit samples of the demo song's two minutes).
    bool samples_on_use = true;
    // Told of each note the map drops for its channel; none: nobody is.
    UnheardNotes* unheard = nullptr;
    // MIDI channels not heard (bit n: channel n + 1, as the stream has it,
    // before the map): their Note Ons are dropped, every other message
    // plays, so a channel muted so makes no sound and the others sound as
    // they would.
    uint16_t muted_channels = 0;
    // One output per MIDI channel (the stems), each at the sink's rate: a
    // channel's sound alone, its dry voices with its own reverb and chorus,
    // into channel_sinks[channel - 1]; a channel without a sink is made and
    // dropped. The main sink then gets the sum of all sixteen. With none
    // (the default) the synthesiser renders one stereo mix.
    std::array<AudioSink*, 16> channel_sinks{};
};

// The soundfont cannot be read or is not a SoundFont 2 file. The message
// names the path and the reason.
struct SoundfontError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Synth : public MidiMessageHandler {
public:
    // One whole message of the stream at its clock (never earlier than the
    // last): MidiMessageHandler::on_midi_message. A synthesiser that needs its
    // soundfont for it and cannot load it throws SoundfontError.

    // Whether a message has reached the synthesiser, so that it runs.
    virtual bool started() const = 0;
    // Renders up to `now` (no message), so the sound flows while no MIDI comes.
    virtual void render_until(pc::Clock now) = 0;
    // Silences every channel at `now`, from outside the MIDI stream (after
    // the driver's stop): no voice sounds after it; programs stay.
    virtual void halt(pc::Clock now) = 0;
    // Renders up to exactly pc::units_from_clocks(end, rate_hz) frames and
    // calls the sink's finish(). Later calls and messages do nothing. (A
    // system-exclusive message still open at the stream's end comes before
    // it, closed, from the receiver: Player::finish ends the stream first;
    // the player hands it on only to a synthesiser that has started, since
    // one that has not would only load its soundfont for it.)
    virtual void finish(pc::Clock end) = 0;
    // Loads the soundfont now (or waits for a load under way). Throws
    // SoundfontError when it cannot be loaded.
    virtual void preload() = 0;
    // Starts loading the soundfont in the background and returns at once;
    // a failure comes out of preload() or the first message. Throws
    // std::system_error when no thread can be started.
    virtual void preload_async() = 0;
};

// Makes a synthesiser that plays into `sink` (which outlives it) with
// `settings`. Throws SoundfontError for a soundfont that cannot serve,
// std::invalid_argument for a rate or setting it cannot take,
// std::runtime_error when it fails otherwise.
using SynthFactory =
    std::function<std::unique_ptr<Synth>(AudioSink& sink, const SynthSettings& settings)>;

} // namespace outputs
