// YM3812 (OPL2) sound generation: the chip core's interface, and the names
// of the cores a host may offer.
//
// A core is a chip in a box: register writes in, samples out at the chip's
// native rate. It keeps no clock; whoever drives it decides how many samples
// pass between writes (outputs/opl/opl_renderer.h does that from virtual time).
// Every core runs at the native rate, so none resamples internally, and every
// core gives one 16-bit mono sample per native frame. The default,
// "kestravon", is our own (outputs/opl/opl2_core.h), part of the portable
// core, and makes exactly the samples of "nuked"; the others come
// from Debian's libadplug (backends/adplug.h, which describes each);
// another host may bring its own behind the same interface.
//
// Threads: a core is used by one thread at a time (the emulation thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// Our own core's name (outputs/opl/opl2_core.h).
inline constexpr std::string_view OWN_OPL_CORE = "kestravon";

// The names of the cores, the default first: the names the command line and
// the library take, and what an OplCoreFactory is asked for.
inline constexpr std::array<std::string_view, 5> OPL_CORE_NAMES = {OWN_OPL_CORE, "nuked", "mame",
                                                                   "dosbox", "ken"};
inline constexpr std::string_view DEFAULT_OPL_CORE = OPL_CORE_NAMES[0];

// AdPlug's own names for the same cores, as adplay's --emulator takes them
// (adplay --help: "Available emulators: satoh ken woody nuked"): each alias
// and the core of OPL_CORE_NAMES it is. "satoh" is Tatsuyuki Satoh's fmopl,
// the MAME core (adplug/emuopl.h); "woody" is woodyopl, the DOSBox core
// (adplug/wemuopl.h, "the DOSBox OPL3 emulator"); "ken" and "nuked" are
// our names already.
struct OplCoreAlias {
    std::string_view alias;
    std::string_view core;
};
inline constexpr std::array<OplCoreAlias, 2> OPL_CORE_ALIASES = {{
    {"satoh", "mame"},
    {"woody", "dosbox"},
}};

// The core of OPL_CORE_NAMES that `name` is, or is an alias of
// (OPL_CORE_ALIASES); none for any other name. Every host takes these names.
constexpr std::optional<std::string_view> opl_core_named(std::string_view name) {
    for (const std::string_view core : OPL_CORE_NAMES)
        if (core == name) return core;
    for (const OplCoreAlias& a : OPL_CORE_ALIASES)
        if (a.alias == name) return a.core;
    return std::nullopt;
}

// Choice: the cores do not agree on level (backends/adplug.h), so the card's
// output stage (OplRenderer) brings each to nuked's. Measured as the
// integrated loudness (EBU R128) of one pass of song 1 through the card's
// output stage against nuked's, on the demo song and eight melodies of the
// flugelhorn's range (eighth to half notes, keys 45 to 86): ken +5.7 to +6.4
// LU (-6.4 dB: the demo song's); dosbox +0.1 LU (left as it is); mame -0.5
// to +2.2 LU, the middle taken (-1.1 dB), since its level moves with the
// music: its sustain differs with pitch and its attack with note length, so
// short high notes sound up to 1.6 LU below nuked's and long low ones up to
// 1.1 LU above. Song 0's clarinet sits about 1.3 LU lower still on mame.
struct OplCoreLevel {
    std::string_view core;
    double gain_db;
};
inline constexpr std::array<OplCoreLevel, 2> OPL_CORE_LEVELS = {{
    {"mame", -1.1},
    {"ken", -6.4},
}};
// The linear gain that brings the core of `name` (a name of OPL_CORE_NAMES or
// an alias) to nuked's level: 1 for nuked, for our own (OWN_OPL_CORE, which
// equals nuked sample for sample), for dosbox, and for any other name not in
// OPL_CORE_LEVELS. Any thread.
double opl_core_level_gain(std::string_view name);

// Makes a fresh core of a name in OPL_CORE_NAMES, in the power-on state.
// Throws std::invalid_argument for a name it has no core of, and may throw
// std::runtime_error for a core it cannot make now.
using OplCoreFactory = std::function<std::unique_ptr<OplCore>(std::string_view name)>;

} // namespace outputs
