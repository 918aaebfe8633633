// The outputs of one run, as every host hands them to the run
// (run/program_run.h): each one small piece that attaches itself to the
// player and finishes itself, and the captures both the program and the web
// page make (the chip's writes as VGM, the MIDI stream as a Standard MIDI
// File).
//
// Everything here runs on the emulation thread.
#pragma once

#include "outputs/midi/mt32_as_gm.h"
#include "outputs/midi/smf_capture.h"
#include "outputs/opl/vgm_capture.h"
#include "outputs/output_file.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"
#include "run/vgm_loop.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace player {

class RunOutput {
public:
    virtual ~RunOutput();
    // Hooks the piece to the player's machine, boards or sound; once, before
    // the machine runs.
    virtual void attach(Player& player) = 0;
    // Completes the piece with everything the run gave it, up to `end` (PIT
    // clocks); throws if it cannot be completed (a file output then leaves
    // its name as it was). A second call does nothing.
    virtual void finish(pc::Clock end) = 0;
    // Drops what the piece made, because the run ended by an error: a file
    // output leaves its name as it was, so no file looks whole that is not.
    // The default, for pieces that are not files, is finish(end) with its
    // errors ignored. Never throws; after it, finish() does nothing.
    virtual void discard(pc::Clock end) noexcept;

    // Whether the run's mixed sound comes to this piece (a render file, the
    // sound card): the player then makes sound.
    virtual bool takes_audio() const { return false; }
    // The pace this piece sets for a live run (the sound card's), or null.
    virtual pc::Pacer* pacer() { return nullptr; }
    // The line of a write that has failed ("cannot write port log 'x':
    // Broken pipe"), or nullopt: the run then stops at once.
    virtual std::optional<std::string> failure() const { return std::nullopt; }
};

using RunOutputs = std::vector<std::unique_ptr<RunOutput>>;

// Whether any output takes the run's sound.
bool takes_audio(const RunOutputs& outputs);

// Ends the player's MIDI stream (Player::end_midi_stream), then finishes the
// player's sound chain and every output at the player's clock, in the set's
// order, the chain just before the first output that takes its sound. Every
// piece is finished even when one fails; the first error is thrown after all
// of them. File outputs made with a commit group then wait in it for their
// names: the caller publishes it, or after an error lets it discard them all.
void finish_outputs(Player& player, RunOutputs& outputs);

// After a run that ended by an error: discards every output, then finishes
// the player's sound chain, ignoring its errors. Never throws.
void discard_outputs(Player& player, RunOutputs& outputs) noexcept;

// The line of a file output's failed write, or nullopt while none has failed.
template <typename File> std::optional<std::string> write_failure(const File& file) {
    if (file.error_number() == 0) return std::nullopt;
    return file.write_error();
}

// The chip's register writes as a VGM file, tagged with the song
// (`song_path`, as the song was opened) and the program; by `passes` it
// loops as the driver does (run/vgm_loop.h).
class VgmOutput final : public RunOutput {
public:
    VgmOutput(const std::string& path, const std::string& song_path, std::optional<uint32_t> passes,
              const outputs::OutputRules& rules = {});
    void attach(Player& player) override;
    void finish(pc::Clock end) override { capture_.finish(end); }
    void discard(pc::Clock) noexcept override { capture_.discard(); }
    std::optional<std::string> failure() const override { return write_failure(capture_); }

private:
    outputs::VgmCapture capture_;
    std::optional<uint32_t> passes_;
    std::optional<VgmLoop> loop_;
};

// The MPU-401's MIDI output as a Standard MIDI File: the driver's messages, or
// with `as_gm` the stream as the embedded synthesiser hears it under the
// mt32 map.
class MidiCaptureOutput final : public RunOutput {
public:
    MidiCaptureOutput(const std::string& path, bool as_gm, const outputs::OutputRules& rules = {});
    void attach(Player& player) override;
    void finish(pc::Clock end) override { capture_.finish(end); }
    void discard(pc::Clock) noexcept override { capture_.discard(); }
    std::optional<std::string> failure() const override { return write_failure(capture_); }

private:
    outputs::SmfCapture capture_;
    std::optional<outputs::Mt32AsGm> map_;
};

} // namespace player
