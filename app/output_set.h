// The outputs of one run of the program, each one small piece that opens
// itself, attaches itself to the player and finishes itself. Adding an
// output is one piece in output_set.cpp and one line in make_outputs.
// Everything here runs on the emulation thread.
#pragma once

#include "app/options.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"

#include <memory>
#include <ostream>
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
OutputSet make_outputs(const Options& options, std::ostream& err);

// Whether any output takes the run's sound.
bool takes_audio(const OutputSet& outputs);
// The first pace an output sets, or null.
pc::Pacer* output_pacer(const OutputSet& outputs);

// Finishes the player's sound chain and every output at the player's clock,
// in the set's order, the chain just before the first output that takes its
// sound. Every piece is finished even when one fails; the first error is
// thrown after all of them.
void finish_outputs(player::Player& player, OutputSet& outputs);

// After a run that ended by an error: discards every output, then finishes
// the player's sound chain, ignoring its errors. Never throws.
void discard_outputs(player::Player& player, OutputSet& outputs) noexcept;

} // namespace app
