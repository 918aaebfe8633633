// The end of a run as the options ask for it: by the song's passes
// (--passes), with the stop known in advance for a fade that ends on it
// (--fade), and the tail. The run itself, its dry run, the pass stop and the
// fade are the run layer's (run/program_run.h), shared with the web page.
//
// Everything here runs on the emulation thread.
#pragma once

#include "app/fx_schedule.h"
#include "app/options.h"
#include "player/player.h"
#include "run/program_run.h"
#include "run/run_keys.h"

#include <memory>
#include <vector>

namespace app {

using player::PASSES_BOUND_MS;

// The run the options ask for: the song number, the board's key, the length
// (--start, --seconds, --passes), the fade, the tail, offline or live.
player::RunRequest run_request(const Options& options);

// The run's end (player::RunEnd) for the options, planned by a dry run with
// the same effect cues as the run (which hold the song back while they
// play). Throws std::runtime_error when an offline run with --passes and no
// --seconds would not end: the song does not come to the end of its passes
// within PASSES_BOUND_MS; UsageError for a --start at or after the end of
// the passes.
std::unique_ptr<player::RunEnd> make_run_end(const Options& options,
                                             const std::vector<FxCue>& cues);

} // namespace app
