#include "outputs/synth_renderer.h"

#include <fluidsynth.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace outputs {

namespace {

// Channel message statuses (high nibble; the low nibble is the channel).
constexpr uint8_t NOTE_OFF = 0x80;
constexpr uint8_t NOTE_ON = 0x90;
constexpr uint8_t KEY_PRESSURE = 0xA0;
constexpr uint8_t CONTROL_CHANGE = 0xB0;
constexpr uint8_t PROGRAM_CHANGE = 0xC0;
constexpr uint8_t CHANNEL_PRESSURE = 0xD0;
constexpr uint8_t PITCH_BEND = 0xE0;
constexpr uint8_t STATUS_MASK = 0xF0;
constexpr uint8_t CHANNEL_MASK = 0x0F;
constexpr uint8_t SYSTEM_RESET = 0xFF;

constexpr int MIDI_CHANNELS = 16;

void drop_glib_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libinstpatch, whose loader FluidSynth tries when its own cannot read a
// file, reports through GLib (no log domain) straight to standard error,
// when the load fails and again when the synthesiser is deleted after such a
// failure. Those messages are dropped while one of these lives.
class GlibQuiet {
public:
    GlibQuiet()
        : handler_(g_log_set_handler(
              nullptr,
              static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                                          G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                          G_LOG_LEVEL_DEBUG),
              drop_glib_message, nullptr)) {}
    ~GlibQuiet() { g_log_remove_handler(nullptr, handler_); }
    GlibQuiet(const GlibQuiet&) = delete;
    GlibQuiet& operator=(const GlibQuiet&) = delete;

private:
    guint handler_;
};

struct SettingsDeleter {
    void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};
struct SynthDeleter {
    void operator()(fluid_synth_t* synth) const {
        GlibQuiet quiet;
        delete_fluid_synth(synth);
    }
};

void drop_message(int, const char*, void*) {}

void keep_first_error(int, const char* message, void* data) {
    auto* first = static_cast<std::string*>(data);
    if (first->empty() && message != nullptr) *first = message;
}

// While it lives, FluidSynth's errors are kept (the first one) instead of
// printed; everything else FluidSynth would print is dropped, then and after.
class LogCapture {
public:
    LogCapture() {
        for (int level : {FLUID_WARN, FLUID_INFO, FLUID_DBG})
            fluid_set_log_function(level, drop_message, nullptr);
        for (int level : {FLUID_PANIC, FLUID_ERR})
            fluid_set_log_function(level, keep_first_error, &first_error);
    }
    ~LogCapture() {
        for (int level : {FLUID_PANIC, FLUID_ERR})
            fluid_set_log_function(level, drop_message, nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string reason(const char* otherwise) const {
        return first_error.empty() ? otherwise : first_error;
    }

    std::string first_error;
};

void set_int(fluid_settings_t* settings, const char* name, int value) {
    if (fluid_settings_setint(settings, name, value) != FLUID_OK)
        throw std::invalid_argument(std::string("synthesiser setting ") + name + " cannot be " +
                                    std::to_string(value));
}

void set_number(fluid_settings_t* settings, const char* name, double value) {
    if (fluid_settings_setnum(settings, name, value) != FLUID_OK)
        throw std::invalid_argument(std::string("synthesiser setting ") + name + " cannot be " +
                                    std::to_string(value));
}

SoundfontError soundfont_error(const std::string& path, const std::string& reason) {
    return SoundfontError("cannot load soundfont '" + path + "': " + reason);
}

} // namespace

struct SynthRenderer::Fluid {
    std::unique_ptr<fluid_settings_t, SettingsDeleter> settings;
    std::unique_ptr<fluid_synth_t, SynthDeleter> synth; // deleted before its settings
};

SynthRenderer::SynthRenderer(AudioSink& sink, const SynthSettings& settings)
    : fluid_(std::make_unique<Fluid>()), sink_(sink) {
    const uint32_t rate_hz = sink_.rate_hz();
    if (rate_hz < MIN_RATE_HZ || rate_hz > MAX_RATE_HZ)
        throw std::invalid_argument("the synthesiser runs at " + std::to_string(MIN_RATE_HZ) +
                                    ".." + std::to_string(MAX_RATE_HZ) + " Hz, not " +
                                    std::to_string(rate_hz) + " Hz");
    LogCapture log;
    fluid_->settings.reset(new_fluid_settings());
    if (!fluid_->settings) throw std::runtime_error("cannot set up the synthesiser");
    fluid_settings_t* s = fluid_->settings.get();
    set_number(s, "synth.sample-rate", rate_hz);
    set_int(s, "synth.audio-channels", 1); // one stereo pair out
    set_int(s, "synth.audio-groups", 1);
    set_int(s, "synth.midi-channels", MIDI_CHANNELS);
    set_int(s, "synth.polyphony", settings.polyphony);
    set_number(s, "synth.gain", settings.gain);
    set_int(s, "synth.reverb.active", settings.reverb ? 1 : 0);
    set_int(s, "synth.chorus.active", settings.chorus ? 1 : 0);
    // One thread, ours: no worker threads, no mutex around each call.
    set_int(s, "synth.cpu-cores", 1);
    set_int(s, "synth.threadsafe-api", 0);
    // Choice: every sample in memory from the start (nothing read from disk
    // on a program change), not locked into RAM (a user's lock limit is far
    // below a General MIDI soundfont).
    set_int(s, "synth.dynamic-sample-loading", 0);
    set_int(s, "synth.lock-memory", 0);
    set_int(s, "synth.verbose", 0);

    fluid_->synth.reset(new_fluid_synth(s));
    if (!fluid_->synth)
        throw std::runtime_error("cannot set up the synthesiser: " +
                                 log.reason("FluidSynth failed"));

    check_soundfont(settings.soundfont_path);
    soundfont_path_ = settings.soundfont_path;

    block_frames_ =
        static_cast<uint32_t>(std::max(1, fluid_synth_get_internal_bufsize(fluid_->synth.get())));
}

void SynthRenderer::preload() {
    if (loaded_) return;
    LogCapture log;
    GlibQuiet quiet;
    if (fluid_synth_sfload(fluid_->synth.get(), soundfont_path_.c_str(), 1) == FLUID_FAILED)
        throw soundfont_error(soundfont_path_, log.reason("FluidSynth cannot read it"));
    loaded_ = true;
}

SynthRenderer::~SynthRenderer() = default;

void SynthRenderer::check_soundfont(const std::string& path) {
    LogCapture log; // fluid_is_soundfont must not print either
    // Our own checks first: their reasons are clearer than the loader's.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw soundfont_error(path, std::strerror(errno != 0 ? errno : ENOENT));
    // The RIFF header's size against the file's, so that a cut file is
    // refused here and not when the first note asks for the soundfont.
    uint8_t head[8] = {};
    const bool got_head = std::fread(head, 1, sizeof head, file) == sizeof head;
    std::fseek(file, 0, SEEK_END);
    const long file_size = std::ftell(file);
    std::fclose(file);
    if (!fluid_is_soundfont(path.c_str())) throw soundfont_error(path, "not a SoundFont 2 file");
    const uint64_t riff_size = 8 + (static_cast<uint64_t>(head[4]) | (uint64_t{head[5]} << 8) |
                                    (uint64_t{head[6]} << 16) | (uint64_t{head[7]} << 24));
    if (!got_head || file_size < 0 || riff_size != static_cast<uint64_t>(file_size))
        throw soundfont_error(path, "RIFF size mismatch: the header gives " +
                                        std::to_string(riff_size) + " bytes, the file holds " +
                                        std::to_string(file_size));
}

void SynthRenderer::on_midi_byte(pc::Clock now, uint8_t byte) {
    if (finished_) return;
    receiver_.receive(now, byte);
}

void SynthRenderer::render_until(pc::Clock now) {
    if (finished_) return;
    const uint64_t frame = pc::units_from_clocks(now, sink_.rate_hz());
    render_to_frame(frame / block_frames_ * block_frames_);
}

void SynthRenderer::finish(pc::Clock end) {
    if (finished_) return;
    limit_frames_ = pc::units_from_clocks(end, sink_.rate_hz());
    // A system-exclusive message still open is applied, unless the
    // synthesiser never sounded: then it would only load the soundfont.
    if (sounding_) receiver_.finish();
    finished_ = true;
    render_to_frame(limit_frames_);
    sink_.finish();
}

void SynthRenderer::on_midi_message(pc::Clock clock, MidiKind kind,
                                    std::span<const uint8_t> bytes) {
    if (kind == MidiKind::system_common) return;
    if (kind == MidiKind::real_time && bytes[0] != SYSTEM_RESET) return;

    // The block boundary nearest the message's frame (see the header).
    const uint64_t frame = pc::units_from_clocks(clock, sink_.rate_hz());
    render_to_frame((frame + block_frames_ / 2) / block_frames_ * block_frames_);
    preload();
    sounding_ = true;

    fluid_synth_t* synth = fluid_->synth.get();
    switch (kind) {
    case MidiKind::channel:
        apply_channel_message(bytes);
        break;
    case MidiKind::sysex:
        // FluidSynth takes the bytes between F0 and F7. What it does not
        // know it ignores, as a receiver does.
        if (bytes.size() > 2)
            fluid_synth_sysex(synth, reinterpret_cast<const char*>(bytes.data() + 1),
                              static_cast<int>(bytes.size() - 2), nullptr, nullptr, nullptr, 0);
        break;
    case MidiKind::real_time:
        fluid_synth_system_reset(synth);
        break;
    case MidiKind::system_common:
        break;
    }
}

void SynthRenderer::apply_channel_message(std::span<const uint8_t> bytes) {
    fluid_synth_t* synth = fluid_->synth.get();
    const int channel = bytes[0] & CHANNEL_MASK;
    const int first = bytes[1];
    const int second = bytes.size() > 2 ? bytes[2] : 0;
    // A message FluidSynth refuses (a program the soundfont lacks) changes
    // nothing, as on a receiver.
    switch (bytes[0] & STATUS_MASK) {
    case NOTE_OFF:
        fluid_synth_noteoff(synth, channel, first);
        break;
    case NOTE_ON: // velocity 0 is a Note Off
        fluid_synth_noteon(synth, channel, first, second);
        break;
    case KEY_PRESSURE:
        fluid_synth_key_pressure(synth, channel, first, second);
        break;
    case CONTROL_CHANGE: // the channel mode messages (120..127) included
        fluid_synth_cc(synth, channel, first, second);
        break;
    case PROGRAM_CHANGE:
        fluid_synth_program_change(synth, channel, first);
        break;
    case CHANNEL_PRESSURE:
        fluid_synth_channel_pressure(synth, channel, first);
        break;
    case PITCH_BEND:
        fluid_synth_pitch_bend(synth, channel, first | (second << 7));
        break;
    default:
        break;
    }
}

void SynthRenderer::render_to_frame(uint64_t frame) {
    frame = std::min(frame, limit_frames_);
    while (output_frames_ < frame) {
        const auto n =
            static_cast<size_t>(std::min<uint64_t>(frame - output_frames_, CHUNK_FRAMES));
        if (!sounding_) {
            // Choice: until its first message the synthesiser is not run;
            // it plays silence, and its own modulators (the chorus's) start
            // with that message. Silence stops on block boundaries, as
            // rendering does, so the blocks stay aligned.
            std::fill(chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(2 * n), 0.0f);
        } else if (fluid_synth_write_float(fluid_->synth.get(), static_cast<int>(n), chunk_.data(),
                                           0, 2, chunk_.data(), 1, 2) != FLUID_OK)
            throw std::runtime_error("the synthesiser failed to render");
        sink_.write(chunk_.data(), n);
        output_frames_ += n;
    }
}

} // namespace outputs
