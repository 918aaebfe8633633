#include "player/player.h"

#include "driver/adlib/song.h"
#include "driver/console.h"
#include "driver/driver_data.h"
#include "driver/driver_state.h"
#include "driver/pcdriv.h"
#include "driver/roland/fx.h"
#include "driver/sequencer/timer.h"
#include "outputs/name_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

namespace player {

// Choice: measured on the demo song, one pass and its tail (integrated
// loudness after EBU R128, sample peak; FluidR3_GM, the mt32 map; Nuked OPL3
// through the card's output stage). The AdLib keeps the chip's own level:
// -23.0 LUFS, peak -13.0 dBFS. The synthesiser at 0.37 (FluidSynth's own
// default is 0.2) comes to -22.9 LUFS, peak -11.2 dBFS.
const double Player::ROLAND_SYNTH_GAIN = 0.37;

namespace {

// Where each board's sound enters the mixer.
constexpr size_t OPL_INPUT = 0;
constexpr size_t SYNTH_INPUT = 1;

// The host's names for the driver's own.
static_assert(std::string_view(SONG_DOS_NAME) == SONGNAMES[1]);
static_assert(std::string_view(FX_DOS_NAME) == SONGNAMES[2]);
static_assert(FX_DATA_SIZE == FXD_SIZE);
static_assert(SONG_BUFFER_BYTES == SONG_BUFFER_SIZE);

// render() makes a call's frames in pieces of at most this many.
constexpr uint64_t PIECE_FRAMES = 4096;

// What the chip's resampler holds back (libsoxr, high quality, linear
// phase), measured on the demo song: about 19.5 ms at 44100 Hz and above,
// about 820 frames from 11025 to 48000 Hz, 1223 frames (153 ms) at 8000 Hz.
// The bound is the larger of 25 ms and 1300 frames.
constexpr uint64_t RESAMPLER_HOLD_MS = 25;
constexpr uint64_t RESAMPLER_HOLD_FRAMES = 1300;
// FluidSynth's block: the synthesiser renders up to a block boundary.
constexpr uint64_t SYNTH_BLOCK_FRAMES_MAX = 64;

// Player::TAIL_QUIET_DBFS as a linear level.
constexpr float QUIET_LEVEL = 3.1622777e-5F; // 10^(-90 / 20)

} // namespace

static_assert(SONGTEMPOS[1] == DRIVER_TEMPO_BPM && SONGTEMPOS[0] == DRIVER_TEMPO_BPM);

double driver_tick_hz() {
    // As SETTIMERTEMPO computes the divisor for the driver's tempo.
    const uint32_t ticks_per_second = uint32_t{DRIVER_TEMPO_BPM} * DRIVER_TICKS_PER_QUARTER / 60;
    const uint32_t divisor = (TIMER_TEMPO_DIVIDEND / ticks_per_second) | 1U;
    return static_cast<double>(pc::PIT_HZ) / divisor;
}

uint16_t adlib_note_channels(uint8_t song_number) {
    const int song = song_number < SONG_CONFIGS ? song_number : 1;
    uint16_t channels = 0;
    for (int k = 0; k < 8; ++k)
        if (SONGADCONFIG[SONGADNVOICES[song] + k] != 0) channels |= 1U << k;
    // Rhythm mode strikes the rhythm instruments from channel 10.
    if (SONGADPERCS[song] != 0) channels |= 1U << 9;
    return channels;
}

const char* console_text(ConsoleText which) {
    switch (which) {
    case ConsoleText::board_question:
        return BOARD_MESS;
    case ConsoleText::loading:
        return LOAD_MESS;
    case ConsoleText::roland_playing:
        return ROLAND_MESS;
    case ConsoleText::adlib_playing:
        return ADLIB_MESS;
    case ConsoleText::keys:
        return FIN_MESS;
    }
    return "";
}

const char* status_name(Status status) {
    switch (status) {
    case Status::ok:
        return "ok";
    case Status::playing:
        return "playing";
    case Status::not_loaded:
        return "not_loaded";
    case Status::not_playing:
        return "not_playing";
    case Status::not_roland:
        return "not_roland";
    case Status::bad_channel:
        return "bad_channel";
    case Status::bad_offset:
        return "bad_offset";
    }
    return "unknown";
}

// The MPU-401's bytes into the player's one receiver, whose messages the
// tee hands to every listener.
class Player::MidiIn final : public pc::MidiOut {
public:
    explicit MidiIn(outputs::MidiReceiver& receiver) : receiver_(receiver) {}
    void on_midi_byte(pc::Clock now, uint8_t byte) override { receiver_.receive(now, byte); }

private:
    outputs::MidiReceiver& receiver_;
};

// The stem synthesiser's own mix, which the whole does not need.
class Player::NullSink final : public outputs::AudioSink {
public:
    explicit NullSink(uint32_t rate_hz) : rate_hz_(rate_hz) {}
    uint32_t rate_hz() const override { return rate_hz_; }
    void write(const float*, size_t) override {}
    void finish() override {}

private:
    uint32_t rate_hz_;
};

// The whole sound with every voice heard, which nobody hears: made only
// while voices are muted, so that the tail ends where it ends with every
// voice heard (it rings out until this sound is quiet), and with it the
// port log and the captures.
struct Player::LevelChain {
    std::unique_ptr<NullSink> sink;
    std::unique_ptr<outputs::MasterStage> master;
    std::unique_ptr<outputs::AudioMixer> mixer;
    std::unique_ptr<outputs::OplRenderer> opl;
};

// The synthesiser as the message tee and the idle calls see it: it may be
// dropped after the wiring (a soundfont that cannot be loaded), so both
// reach it through the player.
class Player::SynthTap final : public outputs::MidiMessageHandler, public pc::IdleObserver {
public:
    explicit SynthTap(Player& player) : player_(player) {}
    void on_midi_message(const outputs::MidiMessage& message) override {
        if (takes(player_.synth_.get())) {
            try {
                player_.synth_->on_midi_message(message);
            } catch (const outputs::SoundfontError& e) {
                // The first message met a soundfont that could not be loaded.
                if (player_.settings_.synth_required) throw SoundError(e.what());
                player_.drop_synth(e.what());
            }
        }
        // The stems need their synthesiser: it fails the run.
        if (takes(player_.stem_synth_.get())) {
            try {
                player_.stem_synth_->on_midi_message(message);
            } catch (const outputs::SoundfontError& e) {
                throw SoundError(e.what());
            }
        }
        if (!takes(player_.level_synth_.get())) return;
        try {
            player_.level_synth_->on_midi_message(message);
        } catch (const outputs::SoundfontError&) {
            player_.level_synth_.reset(); // the run's own synthesiser said why
            player_.level_->mixer->input(SYNTH_INPUT).finish();
        }
    }
    void on_idle(pc::Clock now) override {
        if (player_.synth_) player_.synth_->render_until(now);
        if (player_.stem_synth_) player_.stem_synth_->render_until(now);
        if (player_.level_synth_) player_.level_synth_->render_until(now);
    }

private:
    // Whether `synth` is there and takes the message: the stream's end
    // closes a message only for a synthesiser that has started.
    bool takes(const outputs::Synth* synth) const {
        return synth != nullptr && !(player_.midi_ending_ && !synth->started());
    }
    Player& player_;
};

// Watches the MPU-401's command port: its first command, which only the
// Roland's start gives (the AdLib's songs send their system-exclusive bytes
// to the data port, never a command), starts a load of the soundfont that
// was asked for then; and the stop's reset command ends the Roland's music.
//
// The end of the Roland's stop, seen from outside the driver. Choice: the
// sign is the reset command 0xFF on the MPU-401's command port. The driver
// writes it in one place only, as the stop's last act, after its All Notes
// Off messages and with the timer handler removed, so it comes once per
// stop, at the right clock, on every path to TERMINATE (the console
// program's keys, a host's terminate()); it is what the interface itself
// sees, so nothing is read back from the driver's data and nothing polls.
// Watching MUSICPLAYFLG would need a look at the driver's data after every
// write, and it falls to 0 before the stop's last messages.
class Player::MpuCommandWatch final : public pc::PortWriteObserver {
public:
    explicit MpuCommandWatch(Player& player) : player_(player) {}
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override {
        if (port != pc::Mpu401::STATUS_PORT) return;
        if (player_.preload_at_roland_start_) {
            player_.preload_at_roland_start_ = false;
            player_.preload_soundfont_async();
        }
        if (value != pc::Mpu401::CMD_RESET) return;
        if (player_.synth_) player_.synth_->halt(now);
        if (player_.stem_synth_) player_.stem_synth_->halt(now);
        if (player_.level_synth_) player_.level_synth_->halt(now);
        for (StopHook* hook : player_.stop_hooks_) hook->on_roland_stop(now);
    }

private:
    Player& player_;
};

// Effect mode's end in the console program: a foreground task that switches
// it off at the first idle call after both channels have ended, as
// run_until does after each step.
class Player::EffectsEnd final : public pc::ForegroundTask {
public:
    explicit EffectsEnd(Player& player) : player_(player) {}
    pc::Clock next_due(pc::Clock now) override { return player_.effects_over() ? now : pc::NEVER; }
    void run_due(pc::Clock) override { player_.end_effects_when_over(); }

private:
    Player& player_;
};

// The program's pacer while a start point is run up to: no wait until the
// run-up's end, then the host's pacer on the clock less the time run up, the
// clock of the frames the host's sinks have had.
class Player::RunUpPacer final : public pc::Pacer {
public:
    explicit RunUpPacer(Player& player) : player_(player) {}
    void set_host(pc::Pacer* host) { host_ = host; }
    pc::Clock idle(pc::Clock now, pc::Clock next, int wake_fd) override {
        if (now < player_.run_up_end_) return std::min(next, player_.run_up_end_);
        if (!host_) return next;
        const pc::Clock run_up = player_.run_up_clocks_;
        const pc::Clock heard_next = next == pc::NEVER ? pc::NEVER : next - run_up;
        const pc::Clock to = host_->idle(now - run_up, heard_next, wake_fd);
        return to == pc::NEVER ? pc::NEVER : to + run_up;
    }

private:
    Player& player_;
    pc::Pacer* host_ = nullptr;
};

// One stem's way out: its gain and fade, and the start point's run-up left
// out, as the whole's; the chip renderer of an AdLib stem before them.
struct Player::StemChain {
    std::unique_ptr<outputs::AudioSkip> skip;
    std::unique_ptr<outputs::MasterStage> master;
    std::unique_ptr<outputs::OplRenderer> opl;
};

Player::Player(const PlayerSettings& settings)
    : settings_(settings), midi_in_(std::make_unique<MidiIn>(midi_receiver_)),
      tee_(settings.rate_hz), synth_tap_(std::make_unique<SynthTap>(*this)),
      mpu_watch_(std::make_unique<MpuCommandWatch>(*this)),
      effects_end_(std::make_unique<EffectsEnd>(*this)),
      run_up_pacer_(std::make_unique<RunUpPacer>(*this)) {
    check_settings();
    settings_.emulator =
        std::string(*outputs::opl_core_named(settings_.emulator)); // an alias's core
    try {
        binding_ = std::make_unique<pc::Binding>(machine_);
    } catch (const std::logic_error&) {
        throw PlayerInUse("a player already runs in this process (the driver is one per process)");
    }
    reset_driver_data();
    machine_.attach(pc::Mpu401::DATA_PORT, pc::Mpu401::STATUS_PORT, mpu_);
    mpu_.add_midi_out(*midi_in_);
    machine_.attach(pc::Opl2::ADDRESS_PORT, pc::Opl2::DATA_PORT, opl_);
    machine_.add_write_observer(passes_);
    machine_.add_write_observer(*mpu_watch_);
    machine_.add_foreground_task(*effects_end_);
    machine_.dos().set_report(settings_.report);
    map_file(SONG_DOS_NAME, settings_.song);
    if (settings_.fx) map_file(FX_DOS_NAME, *settings_.fx);
    set_up_sound();
}

Player::~Player() = default;

void Player::check_settings() const {
    const PlayerSettings& s = settings_;
    if (!outputs::valid_output_rate(s.rate_hz))
        throw SettingsError("output rate " + std::to_string(s.rate_hz) + " Hz is outside " +
                            std::to_string(outputs::MIN_OUTPUT_RATE_HZ) + ".." +
                            std::to_string(outputs::MAX_OUTPUT_RATE_HZ) + " Hz");
    if (!outputs::opl_core_named(s.emulator))
        throw SettingsError("unknown chip core " + outputs::quoted_name(s.emulator));
    if (s.adlib_sound && !s.parts.opl_cores)
        throw SettingsError("no chip cores to make the AdLib's sound with");
    if (s.adlib_sound && !s.parts.resamplers && s.rate_hz != outputs::OPL_NATIVE_RATE_HZ)
        throw SettingsError("no resampler to take the AdLib's sound to " +
                            std::to_string(s.rate_hz) + " Hz");
    if (!std::isfinite(s.gain) || s.gain < 0)
        throw SettingsError("gain " + std::to_string(s.gain) +
                            " is not a finite value of 0 or more");
    if (s.soundfont_path.empty()) throw SettingsError("the soundfont path is empty");
    const auto empty_path = [](const FileSource& f) {
        const auto* path = std::get_if<std::filesystem::path>(&f);
        return path && path->empty();
    };
    if (empty_path(s.song)) throw SettingsError("the song path is empty");
    if (s.fx && empty_path(*s.fx)) throw SettingsError("the effect data path is empty");
}

void Player::map_file(const char* dos_name, const FileSource& source) {
    if (const auto* path = std::get_if<std::filesystem::path>(&source))
        machine_.dos().map(dos_name, path->string());
    else
        machine_.dos().map_data(dos_name, std::get<std::vector<uint8_t>>(source));
}

void Player::set_up_sound() {
    // Both boards are always in the chain; a board that makes no sound has
    // its input finished at once: silence that holds the other back no longer.
    skip_ = std::make_unique<outputs::AudioSkip>(tee_);
    master_ = std::make_unique<outputs::MasterStage>(*skip_, settings_.gain);
    if (settings_.pull) {
        // A piece and whatever the step that completed it brought beyond it.
        pull_ = std::make_unique<outputs::PullBuffer>(settings_.rate_hz,
                                                      PIECE_FRAMES + 2 * max_lead_frames());
        tee_.add(*pull_);
    }
    mixer_ = std::make_unique<outputs::AudioMixer>(*master_, 2);
    if (settings_.adlib_sound) {
        std::unique_ptr<outputs::OplCore> core = settings_.parts.opl_cores(settings_.emulator);
        if (!settings_.opl_heard.all())
            core = std::make_unique<outputs::VoiceMaskCore>(std::move(core), settings_.opl_heard);
        opl_renderer_ = std::make_unique<outputs::OplRenderer>(
            std::move(core), settings_.parts.resamplers, mixer_->input(OPL_INPUT),
            settings_.opl_output, outputs::opl_core_level_gain(settings_.emulator));
        opl_.add_sink(*opl_renderer_);
        machine_.add_idle_observer(*opl_renderer_);
    } else {
        mixer_->input(OPL_INPUT).finish();
    }
    if (settings_.roland_sound) make_synth();
    if (synth_) {
        midi_tee_.add(*synth_tap_);
        machine_.add_idle_observer(*synth_tap_);
        if (settings_.pull) preload_soundfont();
    } else {
        mixer_->input(SYNTH_INPUT).finish();
    }
    if (!settings_.opl_heard.all() || settings_.muted_midi_channels != 0) make_level_chain();
}

void Player::make_level_chain() {
    level_ = std::make_unique<LevelChain>();
    level_->sink = std::make_unique<NullSink>(settings_.rate_hz);
    level_->master = std::make_unique<outputs::MasterStage>(*level_->sink, settings_.gain);
    level_->mixer = std::make_unique<outputs::AudioMixer>(*level_->master, 2);
    if (opl_renderer_) {
        level_->opl = std::make_unique<outputs::OplRenderer>(
            settings_.parts.opl_cores(settings_.emulator), settings_.parts.resamplers,
            level_->mixer->input(OPL_INPUT), settings_.opl_output,
            outputs::opl_core_level_gain(settings_.emulator));
        opl_.add_sink(*level_->opl);
        machine_.add_idle_observer(*level_->opl);
    } else {
        level_->mixer->input(OPL_INPUT).finish();
    }
    if (synth_) {
        outputs::SynthSettings every_channel = synth_settings();
        every_channel.muted_channels = 0;
        try {
            level_synth_ = settings_.parts.synths(level_->mixer->input(SYNTH_INPUT), every_channel);
        } catch (const std::exception&) {
            // The run's own synthesiser came up with the same settings.
        }
        if (level_synth_ && settings_.pull) level_synth_->preload();
    }
    if (!level_synth_) level_->mixer->input(SYNTH_INPUT).finish();
}

outputs::SynthSettings Player::synth_settings() const {
    outputs::SynthSettings synth_settings;
    synth_settings.soundfont_path = settings_.soundfont_path;
    synth_settings.gain = ROLAND_SYNTH_GAIN;
    synth_settings.map = settings_.synth_map;
    synth_settings.muted_channels = settings_.muted_midi_channels;
    return synth_settings;
}

void Player::make_synth() {
    outputs::SynthSettings synth_settings = this->synth_settings();
    unheard_ = FirstUnheardNote(settings_.report);
    synth_settings.unheard = &unheard_;
    try {
        if (!settings_.parts.synths) throw std::runtime_error("no synthesiser in this host");
        synth_ = settings_.parts.synths(mixer_->input(SYNTH_INPUT), synth_settings);
    } catch (const std::exception& e) {
        if (settings_.synth_required) throw SoundError(e.what());
        if (settings_.report) settings_.report->roland_silent(e.what(), SynthStage::setup);
    }
}

std::unique_ptr<Player::StemChain> Player::stem_chain(outputs::AudioSink& sink) {
    auto chain = std::make_unique<StemChain>();
    chain->skip = std::make_unique<outputs::AudioSkip>(sink);
    chain->master = std::make_unique<outputs::MasterStage>(*chain->skip, settings_.gain);
    return chain;
}

void Player::add_stems(const Stems& stems) {
    for (size_t voice = 0; voice < outputs::OPL_VOICES; ++voice) {
        if (!stems.opl[voice]) continue;
        if (!settings_.parts.opl_cores)
            throw SettingsError("no chip cores to make the AdLib's stems with");
        auto chain = stem_chain(*stems.opl[voice]);
        outputs::OplVoiceSet heard;
        heard.set(voice);
        heard &= settings_.opl_heard; // a muted voice's stem is silence
        chain->opl = std::make_unique<outputs::OplRenderer>(
            std::make_unique<outputs::VoiceMaskCore>(settings_.parts.opl_cores(settings_.emulator),
                                                     heard),
            settings_.parts.resamplers, *chain->master, settings_.opl_output,
            outputs::opl_core_level_gain(settings_.emulator));
        opl_.add_sink(*chain->opl);
        machine_.add_idle_observer(*chain->opl);
        stems_.push_back(std::move(chain));
    }
    outputs::SynthSettings channels = synth_settings();
    bool any_channel = false;
    for (size_t channel = 0; channel < stems.midi.size(); ++channel) {
        if (!stems.midi[channel]) continue;
        auto chain = stem_chain(*stems.midi[channel]);
        channels.channel_sinks[channel] = chain->master.get();
        stems_.push_back(std::move(chain));
        any_channel = true;
    }
    if (!any_channel) return;
    if (!settings_.parts.synths) throw SoundError("no synthesiser to make the Roland's stems with");
    stem_synth_mix_ = std::make_unique<NullSink>(settings_.rate_hz);
    try {
        stem_synth_ = settings_.parts.synths(*stem_synth_mix_, channels);
    } catch (const std::exception& e) {
        throw SoundError(e.what());
    }
    if (!synth_) {
        midi_tee_.add(*synth_tap_);
        machine_.add_idle_observer(*synth_tap_);
    }
    if (settings_.pull) stem_synth_->preload();
}

void Player::preload_soundfont() {
    if (!synth_) return;
    try {
        synth_->preload();
    } catch (const std::exception& e) {
        drop_synth(e.what());
    }
}

void Player::preload_soundfont_async() {
    if (!synth_) return;
    try {
        synth_->preload_async();
    } catch (const std::system_error&) {
        preload_soundfont(); // no thread to be had: the load happens now
    }
}

void Player::drop_synth(const std::string& reason) {
    synth_.reset();
    mixer_->input(SYNTH_INPUT).finish();
    if (settings_.report) settings_.report->roland_silent(reason, SynthStage::soundfont_load);
}

// ---- the driver's entry points ---------------------------------------------------------

Status Player::load_files(Board board) {
    if (music_playing()) return Status::playing;
    set_board_flag(static_cast<uint8_t>(board));
    LOAD_FILES();
    loaded_ = true;
    return Status::ok;
}

Status Player::do_music(uint8_t song_number) {
    if (!loaded_) return Status::not_loaded;
    if (music_playing()) return Status::playing;
    set_song_number(song_number);
    DO_MUSIC();
    return Status::ok;
}

Status Player::terminate() {
    if (!music_playing()) return Status::not_playing;
    TERMINATE();
    return Status::ok;
}

Status Player::fx_start(uint8_t channel, uint16_t offset, uint16_t delay_ticks) {
    if (!music_playing()) return Status::not_playing;
    if (channel != 1 && channel != 2) return Status::bad_channel;
    if (offset >= FXD_SIZE) return Status::bad_offset;
    if (!FX_ENABLE(true)) return Status::not_roland;
    FX_START(channel, offset, delay_ticks); // cannot fail: checked above
    return Status::ok;
}

bool Player::effects_over() const {
    return effects_on() && !FX_PLAYING(1) && !FX_PLAYING(2);
}

void Player::end_effects_when_over() {
    if (effects_over()) {
        FX_ENABLE(false);
    }
}

bool Player::effects_on() const {
    return ::fx_mode_on();
}

bool Player::music_playing() const {
    return ::music_playing();
}

Board Player::board() const {
    return ::board_flag() == 0 ? Board::roland : Board::adlib;
}

// ---- the console program ----------------------------------------------------------------

ProgramEnd Player::run_program(uint8_t song_number, pc::KeySource* keys, pc::ConsoleSink* console,
                               pc::Pacer* pacer) {
    machine_.set_keyboard(keys);
    machine_.set_console(console);
    run_up_pacer_->set_host(pacer);
    machine_.set_pacer(run_up_pacer_.get());
    ProgramEnd end;
    in_program_ = true;
    try {
        START(song_number);
    } catch (const pc::MachineHalt& halt) {
        end.halted = true;
        end.halt_status = halt.exit_status;
    } catch (...) {
        in_program_ = false;
        throw;
    }
    in_program_ = false;
    end.exit_code = machine_.exit_code();
    loaded_ = machine_.dos().open_count(SONG_DOS_NAME) > 0;
    return end;
}

// ---- time and sound ------------------------------------------------------------------------

void Player::render_to_now() {
    const pc::Clock now = machine_.now();
    if (opl_renderer_) opl_renderer_->render_until(now);
    for (const auto& stem : stems_)
        if (stem->opl) stem->opl->render_until(now);
    if (level_ && level_->opl) level_->opl->render_until(now);
    synth_tap_->on_idle(now);
}

void Player::run_up_to(pc::Clock clock) {
    const pc::Clock from = std::max(machine_.now(), run_up_end_);
    if (finished_ || clock <= from) return;
    const uint32_t rate = settings_.rate_hz;
    const uint64_t first = pc::units_from_clocks(from, rate);
    const uint64_t end = pc::units_from_clocks(clock, rate);
    skip_->skip(first, end);
    for (const auto& stem : stems_) stem->skip->skip(first, end);
    if (end > first) {
        run_ups_.push_back({first - run_up_frames_, end - first});
        run_up_frames_ += end - first;
    }
    run_up_clocks_ += clock - from;
    run_up_end_ = clock;
    if (!in_program_) run_until(clock);
}

uint64_t Player::frames_before_run_up() const {
    if (run_ups_.empty()) return 0;
    const uint64_t heard_from = run_ups_.back().heard_from;
    return heard_from > pulled_frames_ ? heard_from - pulled_frames_ : 0;
}

uint64_t Player::machine_frame(uint64_t heard) const {
    uint64_t frame = heard;
    for (const RunUp& run_up : run_ups_)
        if (heard >= run_up.heard_from) frame += run_up.frames;
    return frame;
}

void Player::run_until(pc::Clock clock) {
    if (finished_) return;
    while (machine_.now() < clock) {
        machine_.run_until(std::min(clock, machine_.now() + STEP_CLOCKS));
        render_to_now();
        end_effects_when_over();
    }
}

size_t Player::render(float* stereo, size_t frames) {
    if (!pull_ || finished_) {
        std::fill(stereo, stereo + frames * outputs::AudioSink::CHANNELS, 0.0F);
        return 0;
    }
    const uint32_t rate = settings_.rate_hz;
    size_t done = 0;
    while (done < frames) {
        const auto piece = static_cast<size_t>(std::min<uint64_t>(frames - done, PIECE_FRAMES));
        // First to the clock of the piece's last frame, then step by step
        // until the chain has released it.
        const pc::Clock target =
            pc::clocks_from_units(machine_frame(pulled_frames_ + piece - 1) + 1, rate);
        run_until(target);
        while (pull_->held() < piece && !pull_->ended()) run_until(machine_.now() + STEP_CLOCKS);
        const size_t n = pull_->take(stereo + done * outputs::AudioSink::CHANNELS, piece);
        pulled_frames_ += n;
        done += n;
        if (n < piece) break; // the chain has ended: silence from here
    }
    std::fill(stereo + done * outputs::AudioSink::CHANNELS,
              stereo + frames * outputs::AudioSink::CHANNELS, 0.0F);
    return done;
}

uint64_t Player::lead_frames() const {
    const uint64_t machine_frames = pc::units_from_clocks(machine_.now(), settings_.rate_hz);
    const uint64_t pulled = machine_frame(pulled_frames_);
    return machine_frames > pulled ? machine_frames - pulled : 0;
}

uint64_t Player::max_lead_frames() const {
    const uint64_t rate = settings_.rate_hz;
    return std::max(rate * RESAMPLER_HOLD_MS / 1000, RESAMPLER_HOLD_FRAMES) +
           pc::units_from_clocks(STEP_CLOCKS, rate) + SYNTH_BLOCK_FRAMES_MAX;
}

void Player::end_midi_stream() {
    midi_ending_ = true;
    try {
        midi_receiver_.finish();
    } catch (...) {
        midi_ending_ = false;
        throw;
    }
    midi_ending_ = false;
}

void Player::finish() {
    if (finished_) return;
    finished_ = true;
    end_midi_stream();
    const pc::Clock end = machine_.now();
    if (opl_renderer_) opl_renderer_->finish(end);
    if (synth_) synth_->finish(end);
    for (const auto& stem : stems_)
        if (stem->opl) stem->opl->finish(end);
    if (stem_synth_) stem_synth_->finish(end);
    if (level_ && level_->opl) level_->opl->finish(end);
    if (level_synth_) level_synth_->finish(end);
}

void Player::set_fade(pc::Clock start, pc::Clock end) {
    const uint32_t rate = settings_.rate_hz;
    master_->set_fade(pc::units_from_clocks(start, rate), pc::units_from_clocks(end, rate));
    for (const auto& stem : stems_)
        stem->master->set_fade(pc::units_from_clocks(start, rate),
                               pc::units_from_clocks(end, rate));
}

float Player::fade_gain(uint64_t frame) const {
    return master_->fade_gain(frame);
}

pc::Clock Player::run_tail(pc::Clock max_clocks, pc::Pacer* pacer) {
    const pc::Clock start = machine_.now();
    if (finished_ || (!opl_renderer_ && !synth_)) return 0;
    const pc::Clock limit = start + max_clocks;
    const uint32_t rate = settings_.rate_hz;
    const uint64_t from = pc::units_from_clocks(start, rate);
    const uint64_t quiet_needed = rate * TAIL_QUIET_MS / 1000;
    const pc::Clock fade = std::min(max_clocks, pc::clocks_from_ms(TAIL_FADE_MS));
    master_->fade_by(pc::units_from_clocks(limit - fade, rate), pc::units_from_clocks(limit, rate));
    for (const auto& stem : stems_)
        stem->master->fade_by(pc::units_from_clocks(limit - fade, rate),
                              pc::units_from_clocks(limit, rate));
    // With voices muted, the tail is as long as with every voice heard.
    outputs::MasterStage& heard_all = level_ ? *level_->master : *master_;
    if (level_)
        level_->master->fade_by(pc::units_from_clocks(limit - fade, rate),
                                pc::units_from_clocks(limit, rate));
    heard_all.watch_level(QUIET_LEVEL);
    run_up_pacer_->set_host(pacer);
    while (machine_.now() < limit && heard_all.quiet_frames_since(from) < quiet_needed) {
        const pc::Clock next = std::min(limit, machine_.now() + STEP_CLOCKS);
        run_until(run_up_pacer_->idle(machine_.now(), next, -1));
    }
    return machine_.now() - start;
}

} // namespace player
