// The outputs of one run of the program, each one small piece that opens
// itself, attaches itself to the player and finishes itself. Adding an
// output is one piece in output_set.cpp and one line in make_outputs.
// Everything here runs on the emulation thread.
#pragma once

#include "app/options.h"
#include "outputs/output_file.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace app {

class Output {
public:
    virtual ~Output();
    // Hooks the piece to the player's machine, boards or sound; once, before
    // the machine runs.
    virtual void attach(player::Player& player) = 0;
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

using OutputSet = std::vector<std::unique_ptr<Output>>;

// The outputs the options ask for, in this order: port log, render file,
// sound card (live only), VGM capture, MIDI capture, MIDI port. Each is
// opened here, so one that cannot be written stops the run before it starts
// (it throws, naming the file); the MIDI port is looked up before any other
// is opened, and a PORT that names no port or several is a UsageError. A file
// output is written to a temporary beside its name and takes the name when it
// is finished (outputs::OutputFile). No sound card is one line on `err` (none
// with --quiet); the run goes on without live sound. A MIDI port that goes
// away is one line on `err`, written whole from the port's sender thread
// (std::cerr takes that).
// The file outputs are opened with `rules`: the run's commit group, so that
// they take their names together, and the stop a signal asks for, which
// ends a wait for a FIFO's reader.
OutputSet make_outputs(const Options& options, std::ostream& err,
                       const outputs::OutputRules& rules = {});

// Stops the run at the first output that cannot be written, as "1" stops it
// but at once: at each idle step of the machine, a piece's failure() is
// thrown as std::runtime_error (the run then discards every output).
class OutputWatch final : public pc::IdleObserver {
public:
    OutputWatch(player::Player& player, const OutputSet& outputs);
    void on_idle(pc::Clock now) override;

private:
    const OutputSet& outputs_;
};

// Whether any output takes the run's sound.
bool takes_audio(const OutputSet& outputs);
// The first pace an output sets, or null.
pc::Pacer* output_pacer(const OutputSet& outputs);

// Finishes the player's sound chain and every output at the player's clock,
// in the set's order, the chain just before the first output that takes its
// sound. Every piece is finished even when one fails; the first error is
// thrown after all of them. With a commit group (make_outputs' rules) the
// file outputs then wait in it for their names: the caller publishes it, or
// after an error lets it discard them all.
void finish_outputs(player::Player& player, OutputSet& outputs);

// After a run that ended by an error: discards every output, then finishes
// the player's sound chain, ignoring its errors. Never throws.
void discard_outputs(player::Player& player, OutputSet& outputs) noexcept;

} // namespace app
