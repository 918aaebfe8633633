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
#include "run/run_outputs.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace app {

// A piece of the run's outputs: the run layer's (run/run_outputs.h), which
// the web page's offline run shares.
using Output = player::RunOutput;
using OutputSet = player::RunOutputs;
using player::discard_outputs;
using player::finish_outputs;
using player::takes_audio;

// The outputs the options ask for, in this order: port log, render file,
// stems, sound card (live only), VGM capture, MIDI capture, MIDI port. Each is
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

// The first pace an output sets, or null.
pc::Pacer* output_pacer(const OutputSet& outputs);

} // namespace app
