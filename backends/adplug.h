// The chip cores of Debian's libadplug, behind outputs::OplCore:
//
//   "nuked"   Nuked OPL3 1.7.4, cycle-exact, the most accurate; the default
//             core, "kestravon" (outputs/opl/opl2_core.h), makes exactly its
//             samples. Run as an OPL2: only registers 0x00 to 0xFF are
//             reachable, so the OPL3 mode bit stays clear and the chip keeps
//             to OPL2 behaviour; the adapter adds the OPL2's waveform-select
//             enable (register 0x01 bit 5), which an OPL3 lacks. Driven
//             through its own functions, one frame per call and writes taken
//             at once (libadplug's wrapper would delay and space the writes).
//             Its two outputs are equal in OPL2 mode; the left one is used.
//   "mame"    MAME's fmopl as a YM3812 clocked at 3579545 Hz, through
//             libadplug's CEmuopl set to a single OPL2 (it starts as a dual
//             OPL2 mixing two chips at half level), mono.
//   "dosbox"  DOSBox's OPL emulator (libadplug's CWemuopl), mono. At this
//             rate it plays about 0.03 % sharp.
//   "ken"     Ken Silverman's ADLIBEMU (libadplug's CKemuopl), mono. Its
//             fastest attack ramps up over a few samples where the chip
//             starts at once. The library keeps this core's state in
//             globals, so only one "ken" core can exist at a time.
//
// Level: the cores do not agree. One channel with a full-level sine carrier
// peaks near +/-4096 on nuked and dosbox (as on the chip) and near +/-8192
// on mame and ken; each core clips its sum of channels to 16 bits.
//
// Threads: make_opl_core may be called from any thread; a core is used by
// one thread at a time (the emulation thread).
#pragma once

#include "outputs/opl/opl_core.h"

#include <memory>
#include <string_view>

namespace outputs {

// A fresh core of a name in OPL_CORE_NAMES, in the power-on state: an
// OplCoreFactory; "kestravon" is our own (outputs/opl/opl2_core.h). Throws std::invalid_argument
// for a name not in OPL_CORE_NAMES, std::runtime_error for "ken" while another "ken" core exists.
std::unique_ptr<OplCore> make_opl_core(std::string_view name);

} // namespace outputs
