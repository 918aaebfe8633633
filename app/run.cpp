#include "app/run.h"

#include "app/fx_schedule.h"
#include "app/keyboard.h"
#include "app/pacer.h"
#include "driver/console.h"
#include "driver/driver_data.h"
#include "driver/pcdriv.h"
#include "outputs/audio_device.h"
#include "outputs/audio_file.h"
#include "outputs/audio_mixer.h"
#include "outputs/audio_tee.h"
#include "outputs/opl_core.h"
#include "outputs/opl_renderer.h"
#include "outputs/port_log.h"
#include "outputs/smf_capture.h"
#include "outputs/synth_renderer.h"
#include "outputs/vgm_capture.h"
#include "platform/machine.h"
#include "platform/mpu401.h"
#include "platform/opl2.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace app {

namespace {

// The names the driver opens its files by, from its own table.
const std::string SONG_DOS_NAME = SONGNAMES[1];
const std::string FX_DOS_NAME = SONGNAMES[2];

// Console output goes to standard output as it comes.
class StdoutConsole : public pc::ConsoleSink {
public:
    void write(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
};

// Turns what the DOS file services saw into one-line messages.
class FileMessages : public pc::FileReport {
public:
    FileMessages(std::ostream& err, bool fx_named) : err_(err), fx_named_(fx_named) {}

    void open_failed(const std::string& dos_name, const std::string& host_path,
                     int error_number) override {
        // Without --fx a missing "0" is normal: the song has no effect data.
        if (dos_name == FX_DOS_NAME && !fx_named_) return;
        if (dos_name == SONG_DOS_NAME) song_failed_ = true;
        err_ << "kestravon: cannot open " << describe(dos_name) << " '" << host_path
             << "': " << std::strerror(error_number) << '\n';
    }

    void partly_read(const std::string& dos_name, const std::string& host_path, uint64_t file_size,
                     uint64_t bytes_read) override {
        err_ << "kestravon: warning: " << describe(dos_name) << " '" << host_path << "' is "
             << file_size << " bytes; only the first " << bytes_read << " were loaded\n";
    }

    bool song_failed() const { return song_failed_; }

private:
    static std::string describe(const std::string& dos_name) {
        if (dos_name == SONG_DOS_NAME) return "song file";
        if (dos_name == FX_DOS_NAME) return "effect file";
        return "file";
    }
    std::ostream& err_;
    bool fx_named_;
    bool song_failed_ = false;
};

// Says when a cue could not fire.
class FxMessages : public FxScheduleObserver {
public:
    explicit FxMessages(std::ostream& err) : err_(err) {}
    void cue_refused(const FxCue& cue, pc::Clock) override {
        err_ << "kestravon: effect at " << cue.after_start_ms / 1000.0
             << " s not started: effects play only while the Roland plays the music\n";
    }

private:
    std::ostream& err_;
};

// Where each board's sound enters the mixer.
constexpr size_t OPL_INPUT = 0;
constexpr size_t SYNTH_INPUT = 1;

// The Roland's synthesiser, or null when it cannot be set up. Choice: a
// render asked for a Roland run is worthless without it, so that stops the
// run before it starts; otherwise the run goes on without the Roland's sound
// and says so in one line (an AdLib run with the default soundfont, which
// does not need it, says nothing).
std::unique_ptr<outputs::SynthRenderer> make_synth(const Options& options, outputs::AudioSink& sink,
                                                   std::ostream& err) {
    outputs::SynthSettings settings;
    if (!options.soundfont_path.empty()) settings.soundfont_path = options.soundfont_path;
    try {
        return std::make_unique<outputs::SynthRenderer>(sink, settings);
    } catch (const std::exception& e) {
        if (options.board == 'r' && !options.render_path.empty()) throw;
        if (options.board != 'a' || !options.soundfont_path.empty())
            err << "kestravon: " << e.what() << "; the Roland plays without sound\n";
        return nullptr;
    }
}

} // namespace

int run(const Options& options, std::ostream& err) {
    // Everything the command line says is checked before any output is opened.
    std::vector<FxCue> cues;
    for (const std::string& text : options.fx_at) {
        try {
            cues.push_back(parse_fx_cue(text));
        } catch (const FxCueError& e) {
            throw UsageError("--fx-at " + text + ": " + e.what());
        }
    }
    if (options.song_number > 1 && options.board != 'r') {
        err << "kestravon: warning: song number " << int{options.song_number}
            << " has no AdLib configuration; the AdLib plays it as song 1\n";
    }

    pc::Machine machine;
    pc::Mpu401 mpu;
    machine.attach(pc::Mpu401::DATA_PORT, pc::Mpu401::STATUS_PORT, mpu);
    pc::Opl2 opl;
    machine.attach(pc::Opl2::ADDRESS_PORT, pc::Opl2::DATA_PORT, opl);

    // Outputs are opened before the run, so one that cannot be written stops it at once.
    std::unique_ptr<outputs::PortLog> port_log;
    if (!options.port_log_path.empty()) {
        port_log = std::make_unique<outputs::PortLog>(options.port_log_path);
        machine.add_write_observer(*port_log);
    }
    // The chip's sound goes to the file asked for and, live, to the sound card.
    outputs::AudioTee audio(options.rate_hz);
    std::unique_ptr<outputs::AudioFile> render_file;
    if (!options.render_path.empty()) {
        render_file = std::make_unique<outputs::AudioFile>(options.render_path, options.rate_hz);
        audio.add(*render_file);
    }
    std::unique_ptr<outputs::AudioDevice> device;
    if (!options.offline) {
        try {
            device = std::make_unique<outputs::AudioDevice>(options.rate_hz);
            audio.add(*device);
        } catch (const std::runtime_error& e) {
            err << "kestravon: " << e.what() << "; playing without live sound\n";
        }
    }
    // Both boards are in the PC. Live, either may be chosen at any time, so
    // the AdLib's renderer and the Roland's synthesiser both play, mixed; both
    // render up to the current virtual time in every idle call, so neither
    // runs far ahead of the other in the mixer. Offline the board question is
    // answered once and no other key can come, so only that board can sound
    // and only its sound is made (the other board is never written to).
    const bool adlib_may_sound = !options.offline || options.board == 'a';
    const bool roland_may_sound = !options.offline || options.board == 'r';
    std::unique_ptr<outputs::AudioMixer> mixer;
    outputs::AudioSink* opl_out = nullptr;
    outputs::AudioSink* synth_out = nullptr;
    if (!audio.empty()) {
        if (adlib_may_sound && roland_may_sound) {
            mixer = std::make_unique<outputs::AudioMixer>(audio, 2);
            opl_out = &mixer->input(OPL_INPUT);
            synth_out = &mixer->input(SYNTH_INPUT);
        } else if (adlib_may_sound) {
            opl_out = &audio;
        } else {
            synth_out = &audio;
        }
    }
    std::unique_ptr<outputs::OplRenderer> renderer;
    if (opl_out) {
        renderer = std::make_unique<outputs::OplRenderer>(outputs::make_opl_core(options.emulator),
                                                          *opl_out);
        opl.add_sink(*renderer);
        machine.add_idle_observer(*renderer);
    }
    std::unique_ptr<outputs::SynthRenderer> synth;
    if (!synth_out && !options.soundfont_path.empty()) {
        // Not needed in this run, but named: a mistake there is still worth a line.
        try {
            outputs::SynthRenderer::check_soundfont(options.soundfont_path);
        } catch (const outputs::SoundfontError& e) {
            err << "kestravon: " << e.what() << "; the Roland plays without sound\n";
        }
    }
    if (synth_out) {
        synth = make_synth(options, *synth_out, err);
        if (synth && device) {
            try {
                synth->preload(); // live, the first note must not wait for the soundfont
            } catch (const std::exception& e) {
                err << "kestravon: " << e.what() << "; the Roland plays without sound\n";
                synth.reset();
            }
        }
        if (synth) {
            mpu.add_midi_out(*synth);
            machine.add_idle_observer(*synth);
        } else {
            synth_out->finish(); // silence that holds nothing back
        }
    }
    std::unique_ptr<outputs::VgmCapture> opl_capture;
    if (!options.capture_opl_path.empty()) {
        opl_capture = std::make_unique<outputs::VgmCapture>(options.capture_opl_path);
        opl.add_sink(*opl_capture);
    }
    std::unique_ptr<outputs::SmfCapture> midi_capture;
    if (!options.capture_midi_path.empty()) {
        midi_capture = std::make_unique<outputs::SmfCapture>(options.capture_midi_path);
        mpu.add_midi_out(*midi_capture);
    }

    FileMessages files(err, !options.fx_path.empty());
    machine.dos().set_report(&files);
    machine.dos().map(SONG_DOS_NAME, options.song_path);
    if (!options.fx_path.empty()) machine.dos().map(FX_DOS_NAME, options.fx_path);

    StdoutConsole console;
    machine.set_console(&console);

    ScriptedKeys script;
    if (options.board) script.at(0, static_cast<uint16_t>(*options.board));
    if (options.seconds_ms)
        script.after_first_key_test(pc::clocks_from_ms(*options.seconds_ms), '1');
    StopSignals signals; // first: a stop comes before keys typed ahead
    KeyMux keys;
    keys.add(signals);
    keys.add(script);
    std::unique_ptr<TerminalKeys> typed;
    if (!options.offline) {
        typed = std::make_unique<TerminalKeys>(0);
        keys.add(*typed);
    }
    machine.set_keyboard(&keys);

    FxMessages fx_messages(err);
    FxSchedule effects(std::move(cues), &fx_messages);
    machine.add_foreground_task(effects);

    OfflinePacer offline;
    SteadyPacer steady;
    std::unique_ptr<DevicePacer> live;
    if (device) live = std::make_unique<DevicePacer>(*device);
    machine.set_pacer(options.offline ? static_cast<pc::Pacer*>(&offline)
                      : live          ? static_cast<pc::Pacer*>(live.get())
                                      : &steady);
    machine.set_halt_when_keys_exhausted(options.offline);

    // Each output is closed with everything the run gave it, up to where the
    // run ended, also when the run ended by an error.
    auto finish_outputs = [&] {
        const pc::Clock end = machine.now();
        if (port_log) port_log->finish();
        if (renderer) renderer->finish(end);
        if (synth) synth->finish(end);
        if (opl_capture) opl_capture->finish(end);
        if (midi_capture) midi_capture->finish(end);
    };

    int status = 0;
    reset_driver_data();
    {
        pc::Binding bind(machine);
        try {
            START(options.song_number);
        } catch (const pc::MachineHalt& halt) {
            status = halt.exit_status;
            if (StopSignals::received() == 0) {
                err << "kestravon: the program waits for a key and none can come (input has "
                       "ended)\n";
            }
        } catch (...) {
            try {
                finish_outputs();
            } catch (const std::exception&) {
                // The first error is the one to report.
            }
            throw;
        }
    }
    finish_outputs();

    if (status == 0 && machine.exit_code()) status = *machine.exit_code();
    if (StopSignals::received() != 0) status = 128 + StopSignals::received();
    if (status == 0 && files.song_failed()) status = 1;
    return status;
}

} // namespace app
