#include "backends/fluidsynth.h"

#include <fluidsynth.h>

#include "backends/fluidsynth_log.h"
#include "outputs/midi/midi_bytes.h"
#include "outputs/midi/mt32_map.h"
#include "outputs/name_text.h"
#include "platform/dos_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

namespace outputs {

namespace {

struct SettingsDeleter {
    void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};
struct SynthDeleter {
    void operator()(fluid_synth_t* synth) const {
        GlibQuiet quiet;
        delete_fluid_synth(synth);
    }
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
    return SoundfontError("cannot load soundfont " + quoted_name(path) + ": " + reason);
}

} // namespace

struct SynthRenderer::Fluid {
    std::unique_ptr<fluid_settings_t, SettingsDeleter> settings;
    std::unique_ptr<fluid_synth_t, SynthDeleter> synth; // deleted before its settings
    // With one output per channel: planar buffers, left and right of each
    // channel in turn, and FluidSynth's views of them (dry: one pair a
    // channel; effects: the reverb's pair and the chorus's of each channel's
    // own effects unit, both on that channel's pair).
    std::vector<float> planar;
    std::array<float*, 2 * midi::CHANNELS> dry{};
    std::array<float*, 4 * midi::CHANNELS> effects{};
};

SynthRenderer::SynthRenderer(AudioSink& sink, const SynthSettings& settings)
    : fluid_(std::make_unique<Fluid>()), sink_(sink), map_(settings.map),
      unheard_(settings.unheard), muted_channels_(settings.muted_channels),
      channel_sinks_(settings.channel_sinks),
      per_channel_(std::any_of(channel_sinks_.begin(), channel_sinks_.end(),
                               [](const AudioSink* s) { return s != nullptr; })) {
    const uint32_t rate_hz = sink_.rate_hz();
    if (rate_hz < MIN_RATE_HZ || rate_hz > MAX_RATE_HZ)
        throw std::invalid_argument("the synthesiser runs at " + std::to_string(MIN_RATE_HZ) +
                                    ".." + std::to_string(MAX_RATE_HZ) + " Hz, not " +
                                    std::to_string(rate_hz) + " Hz");
    FluidLogCapture log;
    fluid_->settings.reset(new_fluid_settings());
    if (!fluid_->settings) throw std::runtime_error("cannot set up the synthesiser");
    fluid_settings_t* s = fluid_->settings.get();
    set_number(s, "synth.sample-rate", rate_hz);
    if (per_channel_) {
        // Each MIDI channel to its own stereo pair (audio group n takes
        // channel n + 1) and its own reverb and chorus unit (effects group
        // n), so a channel's effects hold its own sound only. Both effects
        // are linear in their input, and every unit runs with the same
        // parameters from the same start, so the sixteen pairs sum to one
        // synthesiser's mix to within float rounding.
        set_int(s, "synth.audio-channels", midi::CHANNELS);
        set_int(s, "synth.audio-groups", midi::CHANNELS);
        set_int(s, "synth.effects-groups", midi::CHANNELS);
        fluid_->planar.assign(CHUNK_FRAMES * 2 * midi::CHANNELS, 0.0F);
        for (size_t i = 0; i < fluid_->dry.size(); ++i)
            fluid_->dry[i] = fluid_->planar.data() + i * CHUNK_FRAMES;
        for (size_t i = 0; i < fluid_->effects.size(); ++i)
            fluid_->effects[i] = fluid_->dry[i / 4 * 2 + i % 2];
    } else {
        set_int(s, "synth.audio-channels", 1); // one stereo pair out
        set_int(s, "synth.audio-groups", 1);
    }
    set_int(s, "synth.midi-channels", midi::CHANNELS);
    set_int(s, "synth.polyphony", settings.polyphony);
    set_number(s, "synth.gain", settings.gain);
    set_int(s, "synth.reverb.active", settings.reverb ? 1 : 0);
    set_int(s, "synth.chorus.active", settings.chorus ? 1 : 0);
    // One thread, ours: no worker threads, no mutex around each call.
    set_int(s, "synth.cpu-cores", 1);
    set_int(s, "synth.threadsafe-api", 0);
    // Samples read when a preset that uses them is chosen (a program change
    // reads them from the soundfont on this thread) unless the settings ask
    // for all of them at the start; not locked into RAM (a user's lock limit
    // is far below a General MIDI soundfont).
    set_int(s, "synth.dynamic-sample-loading", settings.samples_on_use ? 1 : 0);
    set_int(s, "synth.lock-memory", 0);
    set_int(s, "synth.verbose", 0);

    fluid_->synth.reset(new_fluid_synth(s));
    if (!fluid_->synth)
        throw std::runtime_error("cannot set up the synthesiser: " +
                                 log.reason("FluidSynth failed"));

    soundfont_file_.fd = open_soundfont(settings.soundfont_path);
    soundfont_path_ = settings.soundfont_path;
    load_path_ = "/proc/self/fd/" + std::to_string(soundfont_file_.fd);
    if (::access(load_path_.c_str(), R_OK) != 0) load_path_ = soundfont_path_; // no /proc

    block_frames_ =
        static_cast<uint32_t>(std::max(1, fluid_synth_get_internal_bufsize(fluid_->synth.get())));
}

void SynthRenderer::load_soundfont() {
    FluidLogCapture log;
    GlibQuiet quiet;
    if (fluid_synth_sfload(fluid_->synth.get(), load_path_.c_str(), 1) == FLUID_FAILED)
        throw soundfont_error(soundfont_path_, log.reason("FluidSynth cannot read it"));
    loaded_ = true;
}

void SynthRenderer::end_background_load() {
    if (!loading_.valid()) return;
    try {
        loading_.get(); // and with it what the loader wrote
    } catch (...) {
        load_error_ = std::current_exception();
    }
}

void SynthRenderer::preload() {
    end_background_load();
    if (load_error_) std::rethrow_exception(load_error_);
    if (loaded_) return;
    try {
        load_soundfont();
    } catch (...) {
        load_error_ = std::current_exception();
        throw;
    }
}

void SynthRenderer::preload_async() {
    if (loading_.valid() || loaded_ || load_error_) return; // loaded_ is the loader's until then
    // The loader touches nothing but FluidSynth and loaded_, which this
    // thread leaves alone until it has waited for the loader.
    loading_ = std::async(std::launch::async, [this] { load_soundfont(); });
}

SynthRenderer::~SynthRenderer() {
    if (loading_.valid()) loading_.wait(); // FluidSynth outlives its loader
}

SynthRenderer::HeldFile::~HeldFile() {
    if (fd >= 0) ::close(fd);
}

void SynthRenderer::check_soundfont(const std::string& path) {
    ::close(open_soundfont(path));
}

int SynthRenderer::open_soundfont(const std::string& path) {
    FluidLogCapture log; // fluid_is_soundfont must not print either
    // Our own checks first: their reasons are clearer than the loader's. Only
    // a regular file is read, and the open never waits (a FIFO with no
    // writer would hold the load for ever).
    const pc::RegularFile file = pc::open_regular_file(path);
    if (file.fd < 0) throw soundfont_error(path, pc::open_failure_text(file));
    // The RIFF header's size against the file's, so that a cut file is
    // refused here and not when the first note asks for the soundfont.
    int read_error = 0;
    const std::vector<uint8_t> head_bytes = pc::read_start(file.fd, 8, read_error);
    HeldFile held;
    held.fd = file.fd;
    uint8_t head[8] = {};
    const bool got_head = head_bytes.size() == sizeof head;
    std::copy(head_bytes.begin(), head_bytes.end(), head);
    const auto file_size = static_cast<long long>(file.size);
    if (!fluid_is_soundfont(path.c_str())) throw soundfont_error(path, "not a SoundFont 2 file");
    const uint64_t riff_size = 8 + (static_cast<uint64_t>(head[4]) | (uint64_t{head[5]} << 8) |
                                    (uint64_t{head[6]} << 16) | (uint64_t{head[7]} << 24));
    if (!got_head || file_size < 0 || riff_size != static_cast<uint64_t>(file_size))
        throw soundfont_error(path, "RIFF size mismatch: the header gives " +
                                        std::to_string(riff_size) + " bytes, the file holds " +
                                        std::to_string(file_size));
    return std::exchange(held.fd, -1);
}

void SynthRenderer::render_until(pc::Clock now) {
    if (finished_) return;
    const uint64_t frame = pc::units_from_clocks(now, sink_.rate_hz());
    render_to_frame(frame / block_frames_ * block_frames_);
}

void SynthRenderer::halt(pc::Clock now) {
    if (finished_ || !started_) return;
    render_to_nearest_boundary(now);
    fluid_synth_t* synth = fluid_->synth.get();
    // Choice: All Sound Off last (midi::SYNTH_HALT_CONTROLLERS says why).
    for (int channel = 0; channel < midi::CHANNELS; ++channel)
        for (uint8_t controller : midi::SYNTH_HALT_CONTROLLERS)
            fluid_synth_cc(synth, channel, controller, 0);
}

void SynthRenderer::finish(pc::Clock end) {
    if (finished_) return;
    limit_frames_ = pc::units_from_clocks(end, sink_.rate_hz());
    finished_ = true;
    render_to_frame(limit_frames_);
    sink_.finish();
    for (AudioSink* channel : channel_sinks_)
        if (channel) channel->finish();
}

int SynthRenderer::program_of(int midi_channel) {
    end_background_load();
    int soundfont = 0;
    int bank = 0;
    int program = 0;
    fluid_synth_get_program(fluid_->synth.get(), midi_channel - 1, &soundfont, &bank, &program);
    return program;
}

void SynthRenderer::start() {
    if (started_) return;
    preload();
    started_ = true;
    if (map_ == SynthMap::mt32) set_up_parts();
}

void SynthRenderer::set_up_parts() {
    fluid_synth_t* synth = fluid_->synth.get();
    for (int channel = mt32::FIRST_PART_CHANNEL; channel <= mt32::LAST_PART_CHANNEL; ++channel) {
        fluid_synth_program_change(synth, channel,
                                   mt32::gm_program(mt32::power_on_program(channel)));
        fluid_synth_pitch_wheel_sens(synth, channel, mt32::BEND_RANGE_SEMITONES);
    }
}

void SynthRenderer::on_midi_message(const MidiMessage& message) {
    if (finished_) return;
    const MidiKind kind = message.kind;
    std::span<const uint8_t> bytes = message.bytes;
    if (kind == MidiKind::channel) {
        notice_unheard(bytes);
        if (muted_note(bytes)) return;
    }
    std::array<uint8_t, 3> mapped{};
    const std::optional<std::span<const uint8_t>> heard = heard_by_synth(map_, kind, bytes, mapped);
    if (!heard) return;
    bytes = *heard;

    render_to_nearest_boundary(message.clock);
    start();

    switch (kind) {
    case MidiKind::channel:
        apply_channel_message(bytes);
        break;
    case MidiKind::sysex:
        apply_sysex(bytes);
        break;
    case MidiKind::real_time:
        fluid_synth_system_reset(fluid_->synth.get());
        if (map_ == SynthMap::mt32) set_up_parts();
        break;
    case MidiKind::system_common:
        break;
    }
}

void SynthRenderer::notice_unheard(std::span<const uint8_t> bytes) const {
    if (map_ != SynthMap::mt32 || !unheard_) return;
    const int channel = bytes[0] & midi::CHANNEL_MASK;
    if (!mt32::listens_on(channel) && (bytes[0] & midi::STATUS_MASK) == midi::NOTE_ON &&
        bytes.size() == 3 && bytes[2] != 0)
        unheard_->note_on_unheard_channel(channel + 1);
}

bool SynthRenderer::muted_note(std::span<const uint8_t> bytes) const {
    const int channel = bytes[0] & midi::CHANNEL_MASK;
    return (muted_channels_ >> channel & 1U) != 0 &&
           (bytes[0] & midi::STATUS_MASK) == midi::NOTE_ON && bytes.size() == 3 && bytes[2] != 0;
}

void SynthRenderer::apply_sysex(std::span<const uint8_t> bytes) {
    // FluidSynth takes the bytes between F0 and F7. What it does not know it
    // ignores, as a receiver does.
    if (bytes.size() <= 2) return;
    fluid_synth_sysex(fluid_->synth.get(), reinterpret_cast<const char*>(bytes.data() + 1),
                      static_cast<int>(bytes.size() - 2), nullptr, nullptr, nullptr, 0);
    // FluidSynth resets its channels (programs, bend ranges) on General MIDI
    // (2) System On.
    if (map_ == SynthMap::mt32 && mt32::resets_gm_channels(bytes)) set_up_parts();
}

void SynthRenderer::apply_channel_message(std::span<const uint8_t> bytes) {
    fluid_synth_t* synth = fluid_->synth.get();
    const int channel = bytes[0] & midi::CHANNEL_MASK;
    const int first = bytes[1];
    const int second = bytes.size() > 2 ? bytes[2] : 0;
    // A message FluidSynth refuses (a program the soundfont lacks) changes
    // nothing, as on a receiver.
    switch (bytes[0] & midi::STATUS_MASK) {
    case midi::NOTE_OFF:
        fluid_synth_noteoff(synth, channel, first);
        break;
    case midi::NOTE_ON: // velocity 0 is a Note Off
        fluid_synth_noteon(synth, channel, first, second);
        break;
    case midi::KEY_PRESSURE:
        fluid_synth_key_pressure(synth, channel, first, second);
        break;
    case midi::CONTROL_CHANGE: // the channel mode messages (120..127) included
        fluid_synth_cc(synth, channel, first, second);
        break;
    case midi::PROGRAM_CHANGE:
        fluid_synth_program_change(synth, channel, first);
        break;
    case midi::CHANNEL_PRESSURE:
        fluid_synth_channel_pressure(synth, channel, first);
        break;
    case midi::PITCH_BEND:
        fluid_synth_pitch_bend(synth, channel, first | (second << 7));
        break;
    default:
        break;
    }
}

void SynthRenderer::render_to_nearest_boundary(pc::Clock clock) {
    // The block boundary nearest the message's frame (see the header).
    const uint64_t frame = pc::units_from_clocks(clock, sink_.rate_hz());
    render_to_frame((frame + block_frames_ / 2) / block_frames_ * block_frames_);
}

void SynthRenderer::render_to_frame(uint64_t frame) {
    frame = std::min(frame, limit_frames_);
    while (output_frames_ < frame) {
        const auto n =
            static_cast<size_t>(std::min<uint64_t>(frame - output_frames_, CHUNK_FRAMES));
        if (!started_) {
            // Choice: until its first message the synthesiser is not run;
            // it plays silence, and its own modulators (the chorus's) start
            // with that message. Silence stops on block boundaries, as
            // rendering does, so the blocks stay aligned.
            std::fill(chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(2 * n), 0.0f);
            if (per_channel_) std::fill(fluid_->planar.begin(), fluid_->planar.end(), 0.0F);
        } else if (per_channel_) {
            render_channels(n);
        } else if (fluid_synth_write_float(fluid_->synth.get(), static_cast<int>(n), chunk_.data(),
                                           0, 2, chunk_.data(), 1, 2) != FLUID_OK)
            throw std::runtime_error("the synthesiser failed to render");
        if (per_channel_) write_channels(n);
        sink_.write(chunk_.data(), n);
        output_frames_ += n;
    }
}

void SynthRenderer::render_channels(size_t frames) {
    // FluidSynth adds to the buffers: they start at zero.
    std::fill(fluid_->planar.begin(), fluid_->planar.end(), 0.0F);
    if (fluid_synth_process(fluid_->synth.get(), static_cast<int>(frames),
                            static_cast<int>(fluid_->effects.size()), fluid_->effects.data(),
                            static_cast<int>(fluid_->dry.size()), fluid_->dry.data()) != FLUID_OK)
        throw std::runtime_error("the synthesiser failed to render");
    // The mix: the channels' sum, in channel order.
    for (size_t f = 0; f < frames; ++f) {
        float left = 0.0F;
        float right = 0.0F;
        for (size_t c = 0; c < midi::CHANNELS; ++c) {
            left += fluid_->dry[2 * c][f];
            right += fluid_->dry[2 * c + 1][f];
        }
        chunk_[2 * f] = left;
        chunk_[2 * f + 1] = right;
    }
}

void SynthRenderer::write_channels(size_t frames) {
    for (size_t c = 0; c < midi::CHANNELS; ++c) {
        if (!channel_sinks_[c]) continue;
        for (size_t f = 0; f < frames; ++f) {
            channel_chunk_[2 * f] = fluid_->dry[2 * c][f];
            channel_chunk_[2 * f + 1] = fluid_->dry[2 * c + 1][f];
        }
        channel_sinks_[c]->write(channel_chunk_.data(), frames);
    }
}

} // namespace outputs
