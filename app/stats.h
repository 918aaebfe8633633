// The figures of a run (--stats): one line on standard error at its end.
// Everything here runs on the emulation thread.
#pragma once

#include "backends/ebur128.h"
#include "platform/clock.h"
#include "player/player.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace app {

// What the line tells.
struct RunFigures {
    pc::Clock played = 0;  // from the music's start to its stop
    pc::Clock tail = 0;    // the sound after the stop
    uint32_t passes = 0;   // the restarts of the song before the stop
    bool measured = false; // whether the run made sound (a render or live sound)
    double peak_dbfs = 0;
    double integrated_lufs = 0;
};

// "kestravon: played 36.000 s (tail 0.412 s), 1 pass, peak -3.2 dBFS,
// loudness -17.9 LUFS"; without sound the last two read "no sound measured".
// -infinity prints as "-inf".
std::string stats_line(const RunFigures& figures);

// A loudness meter on the player's sound after the master stage (what the
// run sounded: the render file and the sound card get the same frames).
class RunStats {
public:
    // Attaches its meter to the player's tee when `sound` (the run has an
    // output that takes audio); before the machine runs.
    RunStats(player::Player& player, bool sound);
    // The line, with the meter's figures.
    void report(std::ostream& err, pc::Clock played, pc::Clock tail, uint32_t passes) const;

private:
    std::unique_ptr<outputs::LoudnessMeter> meter_;
};

} // namespace app
