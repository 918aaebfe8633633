// The program's own YM3812 (OPL2) core, OWN_OPL_CORE ("kestravon") in
// OPL_CORE_NAMES and the default: part of the portable core, no host library
// behind it.
//
// What it makes: exactly the samples of libadplug's Nuked OPL3 1.7.4 as the
// "nuked" core drives it (backends/adplug.h): an OPL3 held in OPL2
// mode, one frame per call, each write taken at once, the left output, the
// OPL2's waveform-select enable added. Every register the OPL2 decodes acts
// as it does there, including what that core leaves out: the timers
// (0x02 to 0x04) and CSM (0x08 bit 7) make no sound and are ignored, as the
// chip's timers are the PC's business (platform/opl2.h).
//
// How it gets there for less: only the 18 operators an OPL2 has; an
// operator whose envelope is off (keyed off and fully released) skips its
// envelope, whose state cannot change until its next key-on, while its phase
// runs on (its sign still reaches the output and the rhythm voices); the
// phase step of every operator is kept from the writes that change it
// rather than worked out each frame; the waveforms are one table.
//
// Threads: make_opl2_core may be called from any thread; a core is used by
// one thread at a time. A core holds no pointers into itself and allocates
// nothing after construction.
#pragma once

#include "outputs/opl/opl_core.h"

#include <memory>

namespace outputs {

// A fresh core of our own, in the power-on state.
std::unique_ptr<OplCore> make_opl2_core();

} // namespace outputs
