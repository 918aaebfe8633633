/*
 * Outputs are attached before a run and afterwards either completed by finish_outputs or dropped
 * by discard_outputs, both at one clock read from the player. The two capture outputs differ
 * mainly in what attach hooks them to: the chip's writes or the MIDI messages.
 */
#include "run/run_outputs.h"

#include "run/provenance.h"

#include <exception>

namespace player {

RunOutput::~RunOutput() = default;

void RunOutput::discard(pc::Clock end) noexcept {
    try {
        finish(end);
    } catch (const std::exception&) {
        // The run's own error is the one to report.
    }
}

bool takes_audio(const RunOutputs& outputs) {
    for (const auto& piece : outputs) {
        if (piece->takes_audio()) return true;
    }
    return false;
}

void finish_outputs(Player& player, RunOutputs& outputs) {
    const pc::Clock end = player.now();
    std::exception_ptr first_error;
    // Each step runs under its own catch, so a failure does not keep the later outputs from being
    // finished; only the first error is kept.
    const auto attempt = [&first_error](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    };
    // What the stream left open reaches every MIDI output before it completes.
    attempt([&] { player.end_midi_stream(); });
    for (const auto& piece : outputs) {
        // This runs once for each output that takes sound, and once more after the loop for a set
        // with none, so Player::finish has to bear repeated calls.
        if (piece->takes_audio()) attempt([&] { player.finish(); });
        attempt([&] { piece->finish(end); });
    }
    attempt([&] { player.finish(); });
    if (first_error) std::rethrow_exception(first_error);
}

void discard_outputs(Player& player, RunOutputs& outputs) noexcept {
    const pc::Clock end = player.now();
    for (const auto& piece : outputs) piece->discard(end);
    try {
        player.finish();
    } catch (const std::exception&) {
        // The run's own error is the one to report.
    }
}

VgmOutput::VgmOutput(const std::string& path, const std::string& song_path,
                     std::optional<uint32_t> passes, const outputs::OutputRules& rules)
    : capture_(path, outputs::vgm_tags(song_path), rules), passes_(passes) {}

void VgmOutput::attach(Player& player) {
    player.opl().add_sink(capture_);
    // loop_ is given capture_ and is declared after it, so it is destroyed first.
    if (passes_) loop_.emplace(player, capture_, *passes_);
}

MidiCaptureOutput::MidiCaptureOutput(const std::string& path, bool as_gm,
                                     const outputs::OutputRules& rules)
    : capture_(path, rules) {
    if (as_gm) map_.emplace(capture_);
}

void MidiCaptureOutput::attach(Player& player) {
    // With a map only the map is added, since it was built on capture_; adding both would also
    // send the unmapped messages to the file.
    if (map_)
        player.midi_messages().add(*map_);
    else
        player.midi_messages().add(capture_);
}

} // namespace player
