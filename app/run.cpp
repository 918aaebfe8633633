#include "app/run.h"

#include "app/device_list.h"
#include "app/fx_schedule.h"
#include "app/keyboard.h"
#include "app/output_set.h"
#include "app/pacer.h"
#include "app/pass_stop.h"
#include "app/path_checks.h"
#include "app/song_lookup.h"
#include "app/stats.h"
#include "app/status_line.h"
#include "app/stdout_console.h"
#include "driver/pcdriv.h"
#include "outputs/midi/synth_renderer.h"
#include "platform/machine.h"
#include "player/player.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

namespace app {

namespace {

// The names the driver opens its files by, from its own table.
const std::string SONG_DOS_NAME = SONGNAMES[1];
const std::string FX_DOS_NAME = SONGNAMES[2];

// Turns what the player reports into one-line messages.
class RunMessages : public player::Report {
public:
    // `roland_may_sound`: whether the Roland can be heard in this run.
    RunMessages(std::ostream& err, const Options& options, bool roland_may_sound)
        : err_(err), fx_named_(!options.fx_path.empty()), quiet_(options.quiet),
          quiet_setup_(!roland_may_sound ||
                       (options.board == 'a' && options.soundfont_path.empty())) {}

    void open_failed(const std::string& dos_name, const std::string& host_path,
                     int error_number) override {
        // Without --fx a missing "0" is normal: the song has no effect data.
        if (dos_name == FX_DOS_NAME && !fx_named_) return;
        load_failed_ = true;
        err_ << "kestravon: cannot open " << describe(dos_name) << " '" << host_path
             << "': " << std::strerror(error_number) << '\n';
    }

    void not_a_file(const std::string& dos_name, const std::string& host_path,
                    pc::FileKind kind) override {
        if (dos_name == FX_DOS_NAME && !fx_named_) return;
        load_failed_ = true;
        err_ << "kestravon: cannot open " << describe(dos_name) << " '" << host_path << "': it is "
             << pc::file_kind_text(kind) << ", and only a regular file can be loaded\n";
    }

    void partly_read(const std::string& dos_name, const std::string& host_path, uint64_t file_size,
                     uint64_t bytes_read) override {
        err_ << "kestravon: warning: " << describe(dos_name) << " '" << host_path << "' is "
             << file_size << " bytes; only the first " << bytes_read << " were loaded\n";
    }

    // A run in which the Roland cannot be heard, and an AdLib run with the
    // default soundfont, which does not need it, say nothing about a
    // synthesiser that cannot be set up.
    void roland_silent(const std::string& reason, player::SynthStage stage) override {
        if (quiet_ || (stage == player::SynthStage::setup && quiet_setup_)) return;
        err_ << "kestravon: " << reason << "; the Roland plays without sound\n";
    }

    // The song, or an effect file named with --fx, could not be loaded.
    bool load_failed() const { return load_failed_; }

private:
    static std::string describe(const std::string& dos_name) {
        if (dos_name == SONG_DOS_NAME) return "song file";
        if (dos_name == FX_DOS_NAME) return "effect file";
        return "file";
    }
    std::ostream& err_;
    bool fx_named_;
    bool quiet_; // --quiet: no word of a run that goes on without sound
    bool quiet_setup_;
    bool load_failed_ = false;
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

// What can be said about the named files before anything is opened: an
// output that would overwrite an input or share a file is refused
// (UsageError); a song that is not a whole Standard MIDI File and an effect
// cue after the run's end get a warning line each.
void check_named_files(const Options& options, const std::vector<FxCue>& cues, std::ostream& err) {
    check_files(options);
    if (options.quiet) return;
    if (const auto warning = song_file_warning(options.song_path))
        err << "kestravon: warning: " << *warning << '\n';
    for (const std::string& line : late_cue_warnings(cues, options))
        err << "kestravon: warning: " << line << '\n';
}

// Whether the Roland can be heard in this run. Live, either board may be
// chosen at any time. Offline the board question is answered once and no
// other key can come, so only that board can sound.
bool roland_may_sound(const Options& options, const OutputSet& outputs) {
    return takes_audio(outputs) && (!options.offline || options.board == 'r');
}

// The player the options ask for. Both boards are in the PC and both make
// sound, mixed, when an output takes it; a board that is never written to
// costs its renderer's silence. Choice: a render asked for a Roland run is
// worthless without the synthesiser, so that stops the run before it
// starts; otherwise the run goes on without the Roland's sound and says so
// in one line.
player::PlayerSettings player_settings(const Options& options, const OutputSet& outputs,
                                       player::Report& report) {
    player::PlayerSettings s;
    s.song = std::filesystem::path(options.song_path);
    if (!options.fx_path.empty()) s.fx = std::filesystem::path(options.fx_path);
    s.rate_hz = options.rate_hz;
    s.emulator = options.emulator;
    s.opl_output = options.opl_output;
    s.gain = std::pow(10.0, options.gain_db / 20.0);
    if (!options.soundfont_path.empty()) s.soundfont_path = options.soundfont_path;
    s.synth_map = options.synth_map;
    // With a MIDI port the Roland's stream plays there, not on the synthesiser.
    const bool roland_on_synth = options.midi_out.empty();
    s.adlib_sound = takes_audio(outputs);
    s.roland_sound = s.adlib_sound && roland_on_synth;
    s.synth_required = roland_on_synth && options.board == 'r' && !options.render_path.empty();
    s.report = &report;
    return s;
}

} // namespace

int run(const Options& given, std::ostream& run_err) {
    if (given.list_audio_devices) return list_audio_devices(std::cout, run_err);
    // The status line, on a terminal; the run's messages erase it first.
    StatusLine status_line(given, run_err);
    std::ostream& err = status_line.messages();
    const Options options = with_song_found(given, err);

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

    check_named_files(options, cues, err);

    // The stop, when known in advance, is planned before any output is opened.
    RunEnd run_end(options, cues);

    // Outputs are opened before the run, so one that cannot be written stops it at once.
    OutputSet outputs = make_outputs(options, err);
    const bool roland_heard = roland_may_sound(options, outputs);
    RunMessages messages(err, options, roland_heard);
    player::Player player(player_settings(options, outputs, messages));
    if (!roland_heard && !options.soundfont_path.empty()) {
        // Not needed in this run, but named: a mistake there is still worth a line.
        try {
            outputs::SynthRenderer::check_soundfont(options.soundfont_path);
        } catch (const outputs::SoundfontError& e) {
            err << "kestravon: " << e.what() << "; the Roland plays without sound\n";
        }
    }
    for (const auto& output : outputs) output->attach(player);
    std::optional<RunStats> stats;
    if (options.stats) stats.emplace(player, takes_audio(outputs));
    status_line.attach(player);
    pc::Machine& machine = player.machine();

    StdoutConsole console;

    ScriptedKeys script;
    if (options.board) script.at(0, static_cast<uint16_t>(*options.board));
    if (options.seconds_ms)
        script.after_first_key_test(pc::clocks_from_ms(*options.seconds_ms), KEY_STOP);
    StopSignals signals(&console);
    // Choice: the command line's board answers the question even when a stop
    // has come, so a run stopped as it starts still plays and stops whole
    // (its outputs hold the driver's start and stop); a stop comes before
    // keys typed ahead.
    KeyMux keys;
    keys.add(script);
    keys.add(signals);
    run_end.attach(player, keys);
    std::unique_ptr<TerminalKeys> typed;
    if (!options.offline) {
        typed = std::make_unique<TerminalKeys>(0);
        keys.add(*typed);
    }

    FxMessages fx_messages(err);
    FxSchedule effects(std::move(cues), &fx_messages);
    machine.add_foreground_task(effects);

    OfflinePacer offline;
    SteadyPacer steady;
    pc::Pacer* live = output_pacer(outputs);
    pc::Pacer* pacer = options.offline ? &offline : live ? live : &steady;
    machine.set_halt_when_keys_exhausted(options.offline);

    // Each output is closed with everything the run gave it, up to where the
    // run ended; a run that ends by an error leaves no output behind.
    player::ProgramEnd end;
    pc::Clock stopped = 0;
    pc::Clock tail = 0;
    try {
        end = player.run_program(options.song_number, &keys, &status_line.console(console), pacer);
        stopped = player.now();
        tail = run_end.run_tail(player, options.offline ? nullptr : pacer);
    } catch (...) {
        discard_outputs(player, outputs);
        throw;
    }
    if (end.halted && signals.status() == 0)
        err << "kestravon: the program waits for a key and none can come (input has ended)\n";
    if (console.error() != 0) err << "kestravon: " << stdout_error_message(console.error()) << '\n';
    finish_outputs(player, outputs);
    if (stats) {
        const pc::Clock start = effects.music_start().value_or(stopped);
        stats->report(err, stopped - start, tail, player.passes());
    }

    int status = end.halted ? end.halt_status : 0;
    if (status == 0 && end.exit_code) status = *end.exit_code;
    if (signals.status() != 0) status = signals.status();
    if (status == 0 && messages.load_failed()) status = 1;
    return status;
}

} // namespace app
