#include "app/output_set.h"

#include "app/pacer.h"
#include "app/path_checks.h"
#include "backends/midi_port.h"
#include "backends/sdl2.h"
#include "backends/sndfile.h"
#include "outputs/port_log.h"
#include "run/provenance.h"
#include "run/song_digest.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace app {

using player::write_failure;

namespace {

// Every port write, one line each.
class PortLogOutput final : public Output {
public:
    PortLogOutput(const std::string& path, const outputs::OutputRules& rules) : log_(path, rules) {}
    void attach(player::Player& player) override { player.machine().add_write_observer(log_); }
    void finish(pc::Clock) override { log_.finish(); }
    void discard(pc::Clock) noexcept override { log_.discard(); }
    std::optional<std::string> failure() const override { return write_failure(log_); }

private:
    outputs::PortLog log_;
};

// The run's sound as a WAV, FLAC or raw file (or on standard output), with
// the record of how it was made as its tags.
class RenderFileOutput final : public Output {
public:
    RenderFileOutput(const Options& o, const outputs::OutputRules& rules)
        : file_(o.outputs.render_path, o.sound.rate_hz, "render file",
                {o.outputs.sample_format, o.outputs.render_format}, tags(o), rules) {}
    void attach(player::Player& player) override { player.audio_out().add(file_); }
    // The chain completes the file as it finishes; this closes it if the
    // chain could not.
    void finish(pc::Clock) override { file_.finish(); }
    void discard(pc::Clock) noexcept override { file_.discard(); }
    bool takes_audio() const override { return true; }

    static outputs::AudioTags tags(const Options& o) {
        outputs::RenderRecord r;
        r.song_path = o.song_path;
        r.board = o.board;
        r.chip_core = o.sound.emulator;
        r.output_stage = o.sound.opl_output;
        r.synth_map = o.sound.synth_map;
        r.rate_hz = o.sound.rate_hz;
        r.passes = o.length.passes;
        r.seconds_ms = o.length.seconds_ms;
        r.gain_db = o.sound.gain_db;
        const outputs::SongDigest song = outputs::song_digest_of_file(o.song_path);
        r.song_sha256 = song.sha256;
        r.song_file_bytes = song.file_bytes;
        r.song_loaded_bytes = song.loaded_bytes;
        return outputs::render_tags(r);
    }

private:
    outputs::AudioFile file_;
};

// The stems (--stems DIR): one file per voice of the AdLib or MIDI channel
// of the Roland, in the render's format and with its tags, each the sound of
// that voice alone (player::Stems). A stem that stays silence all through
// (a voice the song never sounds, or muted) is dropped at the end: only the
// voices that sound are written. Choice: silence is below -120 dBFS
// throughout, not exact zeros: FluidSynth's reverb and chorus keep a
// standing residue of about -150 dBFS on a channel that never plays.
class StemsOutput final : public Output {
public:
    StemsOutput(const Options& o, const outputs::OutputRules& rules) : board_(*o.board) {
        const outputs::AudioTags tags = RenderFileOutput::tags(o);
        for (const StemFile& file : stem_files(o))
            stems_.push_back(std::make_unique<Stem>(file, o, tags, rules));
    }
    void attach(player::Player& player) override {
        player::Stems stems;
        for (const auto& stem : stems_) {
            if (board_ == 'a')
                stems.opl.at(stem->voice) = stem.get();
            else
                stems.midi.at(stem->voice) = stem.get();
        }
        player.add_stems(stems);
    }
    void finish(pc::Clock) override {
        for (const auto& stem : stems_) stem->finish();
    }
    void discard(pc::Clock) noexcept override {
        for (const auto& stem : stems_) stem->file.discard();
    }
    bool takes_audio() const override { return true; }

private:
    static constexpr float SILENCE = 1e-6F; // -120 dBFS
    struct Stem final : outputs::AudioSink {
        Stem(const StemFile& f, const Options& o, const outputs::AudioTags& tags,
             const outputs::OutputRules& rules)
            : voice(f.voice),
              file(f.path, o.sound.rate_hz, "stem file",
                   {o.outputs.sample_format, o.outputs.render_format}, tags, rules) {}
        uint32_t rate_hz() const override { return file.rate_hz(); }
        void write(const float* interleaved, size_t frames) override {
            if (!sounded)
                sounded = std::any_of(interleaved, interleaved + frames * CHANNELS,
                                      [](float sample) { return std::fabs(sample) >= SILENCE; });
            file.write(interleaved, frames);
        }
        void finish() override {
            if (done) return;
            done = true;
            if (sounded)
                file.finish();
            else
                file.discard();
        }
        size_t voice;
        outputs::AudioFile file;
        bool sounded = false;
        bool done = false;
    };
    char board_;
    std::vector<std::unique_ptr<Stem>> stems_;
};

// The sound card, and the pace of a live run with it. Choice: the soundfont
// is loaded only when the Roland is chosen, so a live AdLib run starts at
// once and costs what its own sound costs.
class AudioDeviceOutput final : public Output {
public:
    AudioDeviceOutput(uint32_t rate_hz, const std::string& device_name, pc::Clock latency_clocks)
        : device_(rate_hz, device_name), pacer_(device_, latency_clocks) {}
    void attach(player::Player& player) override {
        player.audio_out().add(device_);
        pacer_.hold_back(player.max_lead_frames());
        // Once the Roland starts (the board question answered "r"); its
        // first note comes a tick later.
        player.preload_soundfont_at_roland_start();
    }
    void finish(pc::Clock) override { device_.finish(); }
    bool takes_audio() const override { return true; }
    DevicePacer* pacer() override { return &pacer_; }

private:
    outputs::AudioDevice device_;
    DevicePacer pacer_;
};

using player::MidiCaptureOutput;

// The Roland's MIDI stream to a MIDI port, each message at its virtual time
// plus the run's latency, and after each stop of the Roland and at the end a
// halt of all 16 channels of its own (in no capture or log: it is not the
// driver's). Its clock is the run's pace: the sound card's when there is
// one (pace_by), otherwise its own steady pacer, which then paces the run.
class MidiPortOutput final : public Output,
                             private outputs::MidiMessageHandler,
                             private player::StopHook {
public:
    MidiPortOutput(const MidiPortOptions& o, std::ostream& err, bool (*stop_requested)())
        : steady_(pc::clocks_from_ms(o.latency_ms)), latency_(o.latency_ms),
          port_(open(o, err, stop_requested)) {}
    void pace_by(ClockPacer& pacer) { clock_ = &pacer; }
    // See outputs::MidiPort::start_delay().
    std::chrono::microseconds start_delay() const { return port_->start_delay(); }

    void attach(player::Player& player) override {
        player.midi_messages().add(*this);
        player.add_stop_hook(*this);
    }
    void finish(pc::Clock end) override {
        port_->halt(end); // nothing if the driver's stop was the last thing
        port_->finish(end);
    }
    pc::Pacer* pacer() override { return clock_ == &steady_ ? &steady_ : nullptr; }

private:
    static std::unique_ptr<outputs::MidiPort> open(const MidiPortOptions& o, std::ostream& err,
                                                   bool (*stop_requested)()) {
        outputs::MidiPort::Options port;
        port.port = o.name;
        port.api = o.api;
        port.latency_ms = o.latency_ms;
        port.stop_requested = stop_requested;
        // On the sender thread: one write of the whole line.
        port.report = [&err](const std::string& line) {
            const std::string text = "kestravon: " + line + '\n';
            err.write(text.data(), static_cast<std::streamsize>(text.size()));
        };
        try {
            return std::make_unique<outputs::MidiPort>(port);
        } catch (const outputs::MidiPortError& e) {
            throw UsageError(std::string("--midi-out: ") + e.what());
        }
    }
    // The anchor is taken at the first message, when the run's pace has started.
    // The run plays virtual time t at start() + t on its clock (the card's
    // frames, or the steady clock) and computes it up to one latency earlier;
    // the port sends at anchor + t + latency, so the anchor is start() less
    // the latency, and later by the port's start delay, which a card's
    // sound starts with too (make_outputs): a message leaves when the card
    // plays the same moment, and a key is heard after the same delay on both.
    // After a stop by Ctrl-Z the anchor moves on by the time stood, so that
    // the music goes on where it stopped.
    void on_midi_message(const outputs::MidiMessage& message) override {
        const std::chrono::nanoseconds stopped = clock_->stopped_since_start();
        if (!anchored_ || stopped != anchored_stopped_)
            port_->set_anchor(clock_->start() - latency_ +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  port_->start_delay() + stopped));
        anchored_ = true;
        anchored_stopped_ = stopped;
        port_->on_midi_message(message);
    }
    void on_roland_stop(pc::Clock now) override { port_->halt(now); }

    SteadyPacer steady_;
    std::chrono::milliseconds latency_;
    ClockPacer* clock_ = &steady_;
    std::unique_ptr<outputs::MidiPort> port_;
    bool anchored_ = false;
    std::chrono::nanoseconds anchored_stopped_{0}; // the stopped time the anchor allows for
};

// The sound card, or null (and one line, unless quiet) when there is none. A
// device name the driver does not offer is a bad command line.
std::unique_ptr<AudioDeviceOutput> open_audio_device(const Options& o, pc::Clock latency_clocks,
                                                     std::ostream& err) {
    const std::string& device = o.outputs.audio_device;
    try {
        return std::make_unique<AudioDeviceOutput>(o.sound.rate_hz, device, latency_clocks);
    } catch (const outputs::UnknownAudioDevice& e) {
        throw UsageError("--audio-device " + device + ": " + e.what());
    } catch (const std::runtime_error& e) {
        if (!o.messages.quiet) err << "kestravon: " << e.what() << "; playing without live sound\n";
        return nullptr;
    }
}

// A device name is checked before any output is opened.
void check_audio_device(const Options& o) {
    const std::string& device = o.outputs.audio_device;
    if (o.offline || device.empty()) return;
    try {
        outputs::AudioDevice::check_device(device);
    } catch (const outputs::UnknownAudioDevice& e) {
        throw UsageError("--audio-device " + device + ": " + e.what());
    } catch (const std::runtime_error&) {
        // No audio at all: said once when the device is opened.
    }
}

} // namespace

OutputSet make_outputs(const Options& o, std::ostream& err, const outputs::OutputRules& rules) {
    check_audio_device(o);
    OutputSet set;
    const auto add = [&set](std::unique_ptr<Output> piece) {
        if (piece) set.push_back(std::move(piece));
    };
    // The MIDI port is looked up first: a PORT that names no port stops the
    // run before any file is created.
    const OutputOptions& files = o.outputs;
    auto midi_port = o.midi_port.name.empty()
                         ? nullptr
                         : std::make_unique<MidiPortOutput>(o.midi_port, err, rules.stop_requested);
    const pc::Clock latency_clocks = pc::clocks_from_ms(o.midi_port.latency_ms);
    if (!files.port_log_path.empty())
        add(std::make_unique<PortLogOutput>(files.port_log_path, rules));
    if (!files.render_path.empty()) add(std::make_unique<RenderFileOutput>(o, rules));
    if (!files.stems_dir.empty()) add(std::make_unique<StemsOutput>(o, rules));
    if (!o.offline) {
        auto card = open_audio_device(o, latency_clocks, err);
        if (card && midi_port) {
            midi_port->pace_by(*card->pacer());
            card->pacer()->delay_start(midi_port->start_delay());
        }
        add(std::move(card));
    }
    if (!files.capture_opl_path.empty())
        add(std::make_unique<player::VgmOutput>(files.capture_opl_path, o.song_path,
                                                o.length.passes, rules));
    if (!files.capture_midi_path.empty())
        add(std::make_unique<MidiCaptureOutput>(files.capture_midi_path, files.capture_midi_gm,
                                                rules));
    add(std::move(midi_port));
    return set;
}

OutputWatch::OutputWatch(player::Player& player, const OutputSet& outputs) : outputs_(outputs) {
    player.machine().add_idle_observer(*this);
}

void OutputWatch::on_idle(pc::Clock) {
    for (const auto& piece : outputs_) {
        if (auto line = piece->failure()) throw std::runtime_error(*line);
    }
}

pc::Pacer* output_pacer(const OutputSet& outputs) {
    for (const auto& piece : outputs) {
        if (pc::Pacer* pacer = piece->pacer()) return pacer;
    }
    return nullptr;
}

} // namespace app
