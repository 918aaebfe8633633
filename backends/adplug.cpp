#include "backends/adplug.h"

#include "outputs/opl/opl2_core.h"
#include "outputs/opl/opl_registers.h"

#include <adplug/emuopl.h>
#include <adplug/kemuopl.h>
#include <adplug/wemuopl.h>
extern "C" {
#include <adplug/nukedopl.h>
}

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

namespace outputs {
namespace {

// The test register's waveform select and the waveform registers
// (outputs/opl/opl_registers.h).
using opl::REG_FIRST_SOUND;
using opl::REG_TEST;
using opl::REG_WAVEFORM_FIRST;
using opl::REG_WAVEFORM_LAST;
using opl::TEST_WSE;

// The cores are fed in chunks of at most this many frames, which bounds the
// scratch space a library sizes from the largest request it has seen.
constexpr size_t CHUNK_FRAMES = 512;

class NukedCore final : public OplCore {
public:
    NukedCore() : chip_(std::make_unique<opl3_chip>()) { reset(); }

    void reset() override {
        OPL3_Reset(chip_.get(), OPL_NATIVE_RATE_HZ);
        waveforms_.fill(0);
        wse_ = false;
    }

    void write(uint8_t reg, uint8_t value) override {
        if (reg >= REG_WAVEFORM_FIRST && reg <= REG_WAVEFORM_LAST) {
            waveforms_[reg - REG_WAVEFORM_FIRST] = value;
            OPL3_WriteReg(chip_.get(), reg, wse_ ? value : 0);
            return;
        }
        OPL3_WriteReg(chip_.get(), reg, value);
        if (reg == REG_TEST) set_wse((value & TEST_WSE) != 0);
    }

    void generate(int16_t* out, size_t frames) override {
        int16_t stereo[2];
        for (size_t i = 0; i < frames; ++i) {
            // At the native rate this is one chip sample, no interpolation.
            OPL3_Generate(chip_.get(), stereo);
            out[i] = stereo[0];
        }
    }

private:
    // Hardware: on the OPL2, while WSE is clear every operator plays a sine
    // whatever its waveform register holds; the registers keep their values
    // and count again once WSE is set. The OPL3 has no such gate, so the
    // waveforms the chip sees are composed here.
    void set_wse(bool enabled) {
        if (enabled == wse_) return;
        wse_ = enabled;
        for (size_t i = 0; i < waveforms_.size(); ++i) {
            const auto reg = static_cast<uint16_t>(REG_WAVEFORM_FIRST + i);
            OPL3_WriteReg(chip_.get(), reg, wse_ ? waveforms_[i] : 0);
        }
    }

    std::unique_ptr<opl3_chip> chip_; // about 20 KiB: kept off the stack
    std::array<uint8_t, REG_WAVEFORM_LAST - REG_WAVEFORM_FIRST + 1> waveforms_{};
    bool wse_ = false;
};

// libadplug's emulator classes share one shape: write(reg, val), init() to
// reset, update(buf, frames) for 16-bit mono at the rate they were made for.
template <class Emulator> class AdplugCore : public OplCore {
public:
    explicit AdplugCore(std::unique_ptr<Emulator> emulator) : emulator_(std::move(emulator)) {
        // Let the library size its scratch space now, not in the timer path.
        std::array<int16_t, CHUNK_FRAMES> scratch{};
        emulator_->update(scratch.data(), static_cast<int>(scratch.size()));
        emulator_->init();
    }

    void reset() override { emulator_->init(); }
    void write(uint8_t reg, uint8_t value) override { emulator_->write(reg, value); }

    void generate(int16_t* out, size_t frames) override {
        while (frames > 0) {
            const size_t n = std::min(frames, CHUNK_FRAMES);
            emulator_->update(out, static_cast<int>(n));
            out += n;
            frames -= n;
        }
    }

private:
    std::unique_ptr<Emulator> emulator_;
};

// Choice: ADLIBEMU keeps its state in the library's globals, so a second
// live instance would silently share (and reset) the first one's chip. The
// factory refuses it instead.
std::atomic<bool> ken_in_use{false};

// Quirk: ADLIBEMU fixes a note's release at its key-on and ignores later
// writes to it. When the driver stops the music it writes 0 to every
// register: the notes are keyed off, their F-numbers are 0 (the phase stands
// still) and their release rates 0 (the level holds). A chip then puts out
// one steady value, which the card's output stage takes away within a second,
// as it does on the other cores; ADLIBEMU instead lets that steady value fall
// at the old release rate for over a second, a slope the output stage passes,
// so the tail rang on above -90 dBFS. While every sound register (0x20 on)
// is 0, this core therefore holds the value it put out when the last of them
// became 0. The emulator still runs meanwhile, so its time goes on as a
// chip's would; the first write of a non-zero value lets its sound through
// again.
class KenCore final : public AdplugCore<CKemuopl> {
public:
    KenCore() : AdplugCore(claim()) {}
    ~KenCore() override { ken_in_use = false; }
    KenCore(const KenCore&) = delete;
    KenCore& operator=(const KenCore&) = delete;

    void reset() override {
        AdplugCore::reset();
        registers_.fill(0);
        nonzero_ = 0;
        last_ = 0;
    }

    void write(uint8_t reg, uint8_t value) override {
        AdplugCore::write(reg, value);
        if (reg < REG_FIRST_SOUND) return;
        nonzero_ += (value != 0) - (registers_[reg] != 0);
        registers_[reg] = value;
    }

    void generate(int16_t* out, size_t frames) override {
        AdplugCore::generate(out, frames);
        if (frames == 0) return;
        if (nonzero_ == 0) std::fill(out, out + frames, last_);
        last_ = out[frames - 1];
    }

private:
    std::array<uint8_t, 256> registers_{};
    int nonzero_ = 0;  // sound registers (0x20 on) that hold a value other than 0
    int16_t last_ = 0; // the last sample put out

    static std::unique_ptr<CKemuopl> claim() {
        if (ken_in_use.exchange(true))
            throw std::runtime_error("the \"ken\" OPL core can be used only once at a time");
        return std::make_unique<CKemuopl>(OPL_NATIVE_RATE_HZ, true, false);
    }
};

} // namespace

std::unique_ptr<OplCore> make_opl_core(std::string_view name) {
    constexpr bool BITS16 = true;
    constexpr bool STEREO = false;
    if (name == OWN_OPL_CORE) return make_opl2_core();
    if (name == "nuked") return std::make_unique<NukedCore>();
    if (name == "mame") {
        auto mame = std::make_unique<CEmuopl>(OPL_NATIVE_RATE_HZ, BITS16, STEREO);
        // CEmuopl starts as a dual OPL2 and mixes both chips at half level;
        // one chip is what the AdLib has.
        mame->settype(Copl::TYPE_OPL2);
        return std::make_unique<AdplugCore<CEmuopl>>(std::move(mame));
    }
    if (name == "dosbox")
        return std::make_unique<AdplugCore<CWemuopl>>(
            std::make_unique<CWemuopl>(OPL_NATIVE_RATE_HZ, BITS16, STEREO));
    if (name == "ken") return std::make_unique<KenCore>();
    std::string known;
    for (std::string_view n : OPL_CORE_NAMES) known += (known.empty() ? "" : ", ") + std::string(n);
    throw std::invalid_argument("unknown OPL emulator \"" + std::string(name) +
                                "\" (known: " + known + ")");
}

} // namespace outputs
