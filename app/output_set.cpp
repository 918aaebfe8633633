#include "app/output_set.h"

#include "app/pacer.h"
#include "outputs/audio_device.h"
#include "outputs/audio_file.h"
#include "outputs/port_log.h"
#include "outputs/smf_capture.h"
#include "outputs/vgm_capture.h"

#include <exception>
#include <optional>
#include <stdexcept>

namespace app {

Output::~Output() = default;

void Output::discard(pc::Clock end) noexcept {
    try {
        finish(end);
    } catch (const std::exception&) {
        // The run's own error is the one to report.
    }
}

namespace {

// Every port write, one line each.
class PortLogOutput final : public Output {
public:
    explicit PortLogOutput(const std::string& path) : log_(path) {}
    void attach(player::Player& player) override { player.machine().add_write_observer(log_); }
    void finish(pc::Clock) override { log_.finish(); }
    void discard(pc::Clock) noexcept override { log_.discard(); }

private:
    outputs::PortLog log_;
};

// The run's sound as a WAV or FLAC file.
class RenderFileOutput final : public Output {
public:
    RenderFileOutput(const std::string& path, uint32_t rate_hz)
        : file_(path, rate_hz, "render file") {}
    void attach(player::Player& player) override { player.audio_out().add(file_); }
    // The chain completes the file as it finishes; this closes it if the
    // chain could not.
    void finish(pc::Clock) override { file_.finish(); }
    void discard(pc::Clock) noexcept override { file_.discard(); }
    bool takes_audio() const override { return true; }

private:
    outputs::AudioFile file_;
};

// The sound card, and the pace of a live run with it.
class AudioDeviceOutput final : public Output {
public:
    explicit AudioDeviceOutput(uint32_t rate_hz) : device_(rate_hz), pacer_(device_) {}
    void attach(player::Player& player) override {
        player.audio_out().add(device_);
        player.preload_soundfont(); // live, the first note must not wait for the soundfont
    }
    void finish(pc::Clock) override { device_.finish(); }
    bool takes_audio() const override { return true; }
    pc::Pacer* pacer() override { return &pacer_; }

private:
    outputs::AudioDevice device_;
    DevicePacer pacer_;
};

// The chip's register writes as a VGM file.
class VgmOutput final : public Output {
public:
    explicit VgmOutput(const std::string& path) : capture_(path) {}
    void attach(player::Player& player) override { player.opl().add_sink(capture_); }
    void finish(pc::Clock end) override { capture_.finish(end); }
    void discard(pc::Clock) noexcept override { capture_.discard(); }

private:
    outputs::VgmCapture capture_;
};

// The MPU-401's MIDI output as a Standard MIDI File.
class MidiCaptureOutput final : public Output {
public:
    explicit MidiCaptureOutput(const std::string& path) : capture_(path) {}
    void attach(player::Player& player) override { player.mpu().add_midi_out(capture_); }
    void finish(pc::Clock end) override { capture_.finish(end); }
    void discard(pc::Clock) noexcept override { capture_.discard(); }

private:
    outputs::SmfCapture capture_;
};

// The sound card, or null (and one line, unless quiet) when there is none.
std::unique_ptr<Output> open_audio_device(uint32_t rate_hz, bool quiet, std::ostream& err) {
    try {
        return std::make_unique<AudioDeviceOutput>(rate_hz);
    } catch (const std::runtime_error& e) {
        if (!quiet) err << "kestravon: " << e.what() << "; playing without live sound\n";
        return nullptr;
    }
}

} // namespace

OutputSet make_outputs(const Options& o, std::ostream& err) {
    OutputSet set;
    const auto add = [&set](std::unique_ptr<Output> piece) {
        if (piece) set.push_back(std::move(piece));
    };
    if (!o.port_log_path.empty()) add(std::make_unique<PortLogOutput>(o.port_log_path));
    if (!o.render_path.empty()) add(std::make_unique<RenderFileOutput>(o.render_path, o.rate_hz));
    if (!o.offline) add(open_audio_device(o.rate_hz, o.quiet, err));
    if (!o.capture_opl_path.empty()) add(std::make_unique<VgmOutput>(o.capture_opl_path));
    if (!o.capture_midi_path.empty()) add(std::make_unique<MidiCaptureOutput>(o.capture_midi_path));
    return set;
}

bool takes_audio(const OutputSet& outputs) {
    for (const auto& piece : outputs) {
        if (piece->takes_audio()) return true;
    }
    return false;
}

pc::Pacer* output_pacer(const OutputSet& outputs) {
    for (const auto& piece : outputs) {
        if (pc::Pacer* pacer = piece->pacer()) return pacer;
    }
    return nullptr;
}

void finish_outputs(player::Player& player, OutputSet& outputs) {
    const pc::Clock end = player.now();
    std::exception_ptr first_error;
    const auto attempt = [&first_error](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    };
    for (const auto& piece : outputs) {
        if (piece->takes_audio()) attempt([&] { player.finish(); });
        attempt([&] { piece->finish(end); });
    }
    attempt([&] { player.finish(); });
    if (first_error) std::rethrow_exception(first_error);
}

void discard_outputs(player::Player& player, OutputSet& outputs) noexcept {
    const pc::Clock end = player.now();
    for (const auto& piece : outputs) piece->discard(end);
    try {
        player.finish();
    } catch (const std::exception&) {
        // The run's own error is the one to report.
    }
}

} // namespace app
