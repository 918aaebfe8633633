#include "app/run.h"

#include "app/fx_schedule.h"
#include "app/input_files.h"
#include "app/keyboard.h"
#include "app/output_set.h"
#include "app/pacer.h"
#include "app/pass_stop.h"
#include "app/path_checks.h"
#include "app/player_settings.h"
#include "app/song_info.h"
#include "app/song_lookup.h"
#include "app/stats.h"
#include "app/status_line.h"
#include "app/stdout_console.h"
#include "backends/fluidsynth.h"
#include "backends/native_parts.h"
#include "backends/sndfile.h"
#include "outputs/name_text.h"
#include "platform/machine.h"
#include "player/player.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

namespace app {

namespace {

// Turns what the player reports into one-line messages.
class RunMessages : public player::Report {
public:
    // `roland_may_sound`: whether the Roland can be heard in this run.
    RunMessages(std::ostream& err, const Options& options, bool roland_may_sound)
        : err_(err), fx_named_(!options.fx_path.empty()), quiet_(options.messages.quiet),
          verbose_(options.messages.verbose),
          quiet_setup_(!roland_may_sound ||
                       (options.board == 'a' && options.sound.soundfont_path.empty())),
          adlib_warnings_(quiet_ ? std::vector<std::string>{} : adlib_song_warnings(options)) {}

    // The player whose loads these are, for the board they load for.
    void watch(const player::Player& player) { player_ = &player; }

    // The run checked the files first (refused_input), so these come only
    // when a file changed under the run, or on a reload by key "2".
    void open_failed(const std::string& dos_name, const std::string& host_path,
                     int error_number) override {
        // Without --fx a missing "0" is normal: the song has no effect data.
        if (dos_name == player::FX_DOS_NAME && !fx_named_) return;
        load_failed_ = true;
        err_ << "kestravon: " << open_failed_text(describe(dos_name), host_path, error_number)
             << '\n';
    }

    void not_a_file(const std::string& dos_name, const std::string& host_path,
                    pc::FileKind kind) override {
        if (dos_name == player::FX_DOS_NAME && !fx_named_) return;
        load_failed_ = true;
        err_ << "kestravon: " << not_a_file_text(describe(dos_name), host_path, kind) << '\n';
    }

    void opened(const std::string& dos_name, const std::string& host_path, uint64_t size) override {
        if (dos_name == player::SONG_DOS_NAME && player_ != nullptr &&
            player_->board() == player::Board::adlib) {
            for (const std::string& line : adlib_warnings_)
                err_ << "kestravon: warning: " << line << '\n';
            adlib_warnings_.clear();
        }
        if (!verbose_) return;
        err_ << "kestravon: " << describe(dos_name) << ' ' << outputs::quoted_name(host_path)
             << " loaded for \"" << dos_name << "\" (" << size
             << (size == 1 ? " byte)\n" : " bytes)\n");
    }

    // Choice: said once, at the first such note, and not offline before the
    // run, because only the notes the driver sends count (the song number,
    // the passes and the stop decide which).
    void notes_on_unheard_channel(int midi_channel) override {
        if (quiet_) return;
        err_ << "kestravon: warning: the song plays notes on MIDI channel " << midi_channel
             << ", which the LAPC-I leaves silent (its parts listen on 2 to 10); --synth-map gm "
                "plays every channel\n";
    }

    void partly_read(const std::string& dos_name, const std::string& host_path, uint64_t file_size,
                     uint64_t bytes_read) override {
        if (quiet_) return;
        err_ << "kestravon: warning: "
             << player::partly_loaded_text(describe(dos_name), host_path, file_size, bytes_read)
             << '\n';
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
        if (dos_name == player::SONG_DOS_NAME) return "song file";
        if (dos_name == player::FX_DOS_NAME) return "effect file";
        return "file";
    }
    std::ostream& err_;
    bool fx_named_;
    bool quiet_;   // --quiet: no word of a run that goes on without sound
    bool verbose_; // --verbose: each file loaded
    bool quiet_setup_;
    // Said once, at the AdLib's first load of the song.
    std::vector<std::string> adlib_warnings_;
    const player::Player* player_ = nullptr;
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

// The --fx-at cues, read.
std::vector<FxCue> fx_cues(const Options& options) {
    std::vector<FxCue> cues;
    for (const std::string& text : options.fx_at) {
        try {
            cues.push_back(parse_fx_cue(text));
        } catch (const FxCueError& e) {
            throw UsageError("--fx-at " + text + ": " + e.what());
        }
    }
    return cues;
}

// What can be said before anything is opened: an output that would
// overwrite an input or share a file is refused (UsageError); a song number
// the AdLib does not have, a song that is not a whole Standard MIDI File and
// an effect cue after the run's end get a warning line each.
void check_run(const Options& options, const std::vector<FxCue>& cues, std::ostream& err) {
    check_files(options);
    if (options.messages.quiet) return;
    if (options.song_number > 1 && options.board != 'r') {
        err << "kestravon: warning: song number " << int{options.song_number}
            << " has no AdLib configuration; the AdLib plays it as song 1\n";
    }
    for (const std::string& line : song_file_warnings(options))
        err << "kestravon: warning: " << line << '\n';
    for (const std::string& line : late_cue_warnings(cues, options))
        err << "kestravon: warning: " << line << '\n';
}

// A song the driver cannot load, or an effect file named with --fx that it
// cannot, stops the run before the dialogue and before any output is opened
// (std::runtime_error: one line, exit status 1). Choice: the driver's own
// LOAD_FILES would go on with the buffer as it was, silence; for a user
// that was a silent hour of render under the name asked for.
void refuse_unloadable_input(const Options& options) {
    if (const auto problem = input_file_problem("song file", options.song_path))
        throw std::runtime_error(*problem + song_search_note(options));
    if (options.fx_path.empty()) return; // a missing "0" is normal
    if (const auto problem = input_file_problem("effect file", options.fx_path))
        throw std::runtime_error(*problem);
}

// Whether the run makes sound: an output takes it, or --stats measures it.
bool makes_sound(const Options& options, const OutputSet& outputs) {
    return takes_audio(outputs) || options.messages.stats;
}

// Whether the Roland can be heard in this run. Live, either board may be
// chosen at any time. Offline the board question is answered once and no
// other key can come, so only that board can sound.
bool roland_may_sound(const Options& options, const OutputSet& outputs) {
    return makes_sound(options, outputs) && (!options.offline || options.board == 'r');
}

// The player the options ask for (player_settings), making sound only when
// the run does (makes_sound). Both boards are in the PC and both make sound,
// mixed; a board that is never written to costs its renderer's silence.
player::PlayerSettings heard_settings(const Options& options, const OutputSet& outputs,
                                      player::Report& report) {
    player::PlayerSettings s = player_settings(options);
    s.adlib_sound = makes_sound(options, outputs);
    s.roland_sound = s.roland_sound && s.adlib_sound;
    s.report = &report;
    s.parts = player::native_sound_parts();
    return s;
}

// A soundfont named for a run in which the Roland cannot be heard: a mistake
// there is still worth a line.
void check_unheard_soundfont(const Options& options, std::ostream& err) {
    if (options.sound.soundfont_path.empty()) return;
    try {
        outputs::SynthRenderer::check_soundfont(options.sound.soundfont_path);
    } catch (const outputs::SoundfontError& e) {
        err << "kestravon: " << e.what() << "; the Roland plays without sound\n";
    }
}

// --verbose: what the run is set up to do, before it starts.
void say_setup(const Options& options, const player::Player& player, bool roland_heard,
               std::ostream& err) {
    const SoundOptions& sound = options.sound;
    const std::string board = !options.board         ? "asked at the board question"
                              : options.board == 'a' ? "AdLib"
                                                     : "Roland";
    err << "kestravon: board: " << board << '\n';
    err << "kestravon: chip core: " << sound.emulator << ", "
        << (sound.opl_output == outputs::OplOutput::card ? "after the card's output stage"
                                                         : "the bare chip")
        << '\n';
    err << "kestravon: rate: " << player.rate_hz() << " Hz (the chip at "
        << outputs::OPL_NATIVE_RATE_HZ << " Hz, resampled";
    if (player.roland_sounds()) err << "; the synthesiser at " << player.rate_hz() << " Hz";
    err << ")\n";
    if (options.offline) {
        err << "kestravon: offline: as fast as the host can, no live output\n";
    } else {
        err << "kestravon: latency: " << options.midi_port.latency_ms
            << " ms ahead of the sound card (or the clock)\n";
    }
    if (!options.midi_port.name.empty()) {
        err << "kestravon: MIDI port: " << outputs::quoted_name(options.midi_port.name)
            << " takes the Roland's MIDI, not the synthesiser\n";
    } else if (!roland_heard || !player.roland_sounds()) {
        err << "kestravon: soundfont: none loaded: the Roland is not heard in this run\n";
    } else {
        err << "kestravon: soundfont: "
            << outputs::quoted_name(sound.soundfont_path.empty()
                                        ? std::string(outputs::DEFAULT_SOUNDFONT_PATH)
                                        : sound.soundfont_path)
            << " (loaded when the Roland is chosen), map "
            << choice_name(synth_map_choices(), sound.synth_map) << '\n';
    }
}

// What the console program's run came to.
struct Played {
    player::ProgramEnd end;
    pc::Clock music = 0; // from the music's start to its stop
    pc::Clock tail = 0;  // the sound after the stop
};

// The console program's surroundings for one run (player::ProgramRun): its
// screen, its keys (the stops asked by signals, the terminal's), the effect
// cues and the live pace. The machine keeps them, so they live as long as
// the run.
class ConsoleRun {
public:
    ConsoleRun(const Options& options, std::vector<FxCue> cues, player::Player& player,
               player::RunEnd& run_end, pc::Pacer* output_pacer, std::ostream& err);

    // Runs the program, then the tail, and says how a program that waits for
    // a key or a console that cannot be written ended. A run that ends by an
    // error discards the outputs.
    Played play(OutputSet& outputs, StatusLine& status_line);
    // The exit status of a stop asked from outside the keyboard, or 0.
    int stop_status() const { return signals_.status(); }

private:
    std::ostream& err_;
    StdoutConsole console_;
    StopSignals signals_{&console_};
    std::unique_ptr<TerminalKeys> typed_;
    FxMessages fx_messages_;
    FxSchedule effects_;
    uint64_t start_ms_;
    SteadyPacer steady_;
    pc::Pacer* pacer_;
    player::ProgramRun run_;
};

// Whether a file output is named "-", standard output.
bool any_output_on_stdout(const OutputOptions& o) {
    for (const std::string* path :
         {&o.render_path, &o.port_log_path, &o.capture_opl_path, &o.capture_midi_path}) {
        if (*path == outputs::STANDARD_OUTPUT) return true;
    }
    return false;
}

// Choice: with an output on standard output ("-"), the console's screen goes
// to standard error, so the output's stream holds nothing else.
ConsoleRun::ConsoleRun(const Options& options, std::vector<FxCue> cues, player::Player& player,
                       player::RunEnd& run_end, pc::Pacer* output_pacer, std::ostream& err)
    : err_(err), console_(any_output_on_stdout(options.outputs) ? 2 : 1),
      typed_(options.offline ? nullptr : std::make_unique<TerminalKeys>(0)), fx_messages_(err),
      effects_(player, std::move(cues), &fx_messages_), start_ms_(options.length.start_ms),
      pacer_(output_pacer ? output_pacer : &steady_),
      run_(player, run_request(options), run_end, {.stops = &signals_, .typed = typed_.get()}) {
    player.machine().add_foreground_task(effects_);
}

Played ConsoleRun::play(OutputSet& outputs, StatusLine& status_line) {
    const player::Played ran = run_.play(&status_line.console(console_), pacer_, outputs,
                                         [&status_line] { status_line.show_stopping(); });
    if (ran.end.halted && signals_.status() == 0)
        err_ << "kestravon: " << player::KEY_WAIT_HALT_TEXT << " (input has ended)\n";
    if (console_.error() != 0)
        err_ << "kestravon: " << stdout_error_message(console_.error()) << '\n';
    Played played;
    played.end = ran.end;
    played.tail = ran.tail;
    // The music heard: from the start point on.
    played.music =
        ran.stopped - std::min(ran.stopped, effects_.music_start().value_or(ran.stopped) +
                                                pc::clocks_from_ms(start_ms_));
    return played;
}

// The program's exit status, from how the program ended, a stop asked from
// outside the keyboard and the files that could not be loaded.
int exit_status(const Played& played, int stop_status, const RunMessages& messages) {
    int status = played.end.halted ? played.end.halt_status : 0;
    if (status == 0 && played.end.exit_code) status = *played.end.exit_code;
    if (stop_status != 0) status = stop_status;
    if (status == 0 && messages.load_failed()) status = 1;
    return status;
}

} // namespace

int run(const Options& given, std::ostream& run_err) {
    // The status line, on a terminal; the run's messages erase it first.
    StatusLine status_line(given, run_err);
    std::ostream& err = status_line.messages();
    const Options options = with_song_found(given, err);

    // Everything the command line says is read and checked before any output
    // is opened, and the stop, when known in advance, is planned.
    std::vector<FxCue> cues = fx_cues(options);
    check_run(options, cues, err);
    refuse_unloadable_input(options);
    const std::unique_ptr<player::RunEnd> run_end = make_run_end(options, cues);

    // The outputs are opened before the run, so one that cannot be written
    // stops it at once; they take their names together at its end, and the
    // first that cannot be written meanwhile stops the run (OutputWatch).
    outputs::CommitGroup files;
    OutputSet outputs =
        make_outputs(options, err, {.stop_requested = StopSignals::requested, .group = &files});
    const bool roland_heard = roland_may_sound(options, outputs);
    RunMessages messages(err, options, roland_heard);
    player::Player player(heard_settings(options, outputs, messages));
    messages.watch(player);
    if (!roland_heard) check_unheard_soundfont(options, err);
    for (const auto& output : outputs) output->attach(player);
    const OutputWatch watch(player, outputs);
    std::optional<RunStats> stats;
    if (options.messages.stats) stats.emplace(player, makes_sound(options, outputs));
    if (options.messages.verbose) say_setup(options, player, roland_heard, err);
    status_line.attach(player);

    // The run, then its outputs finished with everything it gave them.
    ConsoleRun console(options, std::move(cues), player, *run_end, output_pacer(outputs), err);
    const Played played = console.play(outputs, status_line);
    finish_outputs(player, outputs);
    files.publish();
    if (stats) stats->report(err, played.music, played.tail, player.passes());
    if (options.messages.verbose && player.run_up_end() != 0) {
        char at[32];
        std::snprintf(at, sizeof at, "%.6f",
                      static_cast<double>(player.run_up_end()) / static_cast<double>(pc::PIT_HZ));
        err << "kestravon: start point: PIT clock " << player.run_up_end() << " (" << at
            << " s of virtual time), where the port log and the captures reach it\n";
    }
    return exit_status(played, console.stop_status(), messages);
}

} // namespace app
