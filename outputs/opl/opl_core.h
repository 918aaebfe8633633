// YM3812 (OPL2) sound generation, from the chip cores of Debian's libadplug.
//
// A core is a chip in a box: register writes in, samples out at the chip's
// native rate. It keeps no clock; whoever drives it decides how many samples
// pass between writes (outputs/opl/opl_renderer.h does that from virtual time).
//
// Every core runs at the native rate, so none resamples internally, and every
// core gives one 16-bit mono sample per native frame. The cores:
//
//   "nuked"   Nuked OPL3 1.7.4, cycle-exact; the default and the most
//             accurate. Run as an OPL2: only registers 0x00 to 0xFF are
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
// Threads: a core is used by one thread at a time (the emulation thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace outputs {

// Hardware: the chip's sample rate, its 3.579545 MHz clock divided by 72.
inline constexpr uint32_t OPL_NATIVE_RATE_HZ = 49716;

class OplCore {
public:
    virtual ~OplCore() = default;

    // Back to the power-on state: every register 0, every channel silent.
    virtual void reset() = 0;
    // One register write; it takes effect from the next generated frame.
    virtual void write(uint8_t reg, uint8_t value) = 0;
    // Generates the next `frames` native frames (OPL_NATIVE_RATE_HZ) into
    // `out`, one int16 mono sample each. Any count; does not allocate.
    virtual void generate(int16_t* out, size_t frames) = 0;
};

// The names make_opl_core knows, the default first.
inline constexpr std::array<std::string_view, 4> OPL_CORE_NAMES = {"nuked", "mame", "dosbox",
                                                                   "ken"};
inline constexpr std::string_view DEFAULT_OPL_CORE = OPL_CORE_NAMES[0];

// A fresh core in the power-on state. Throws std::invalid_argument for a name
// not in OPL_CORE_NAMES, std::runtime_error for "ken" while another "ken"
// core exists.
std::unique_ptr<OplCore> make_opl_core(std::string_view name);

} // namespace outputs
