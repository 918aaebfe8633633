// A real chip core whose generated samples are kept, in the order generated,
// for inspection.
#pragma once

#include "outputs/opl/opl_core.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace rig {

class TappedCore final : public outputs::OplCore {
public:
    // `tap` must outlive the core.
    TappedCore(std::unique_ptr<outputs::OplCore> core, std::vector<int16_t>& tap)
        : core_(std::move(core)), tap_(tap) {}
    void reset() override { core_->reset(); }
    void write(uint8_t reg, uint8_t value) override { core_->write(reg, value); }
    void generate(int16_t* out, size_t frames) override {
        core_->generate(out, frames);
        tap_.insert(tap_.end(), out, out + frames);
    }

private:
    std::unique_ptr<outputs::OplCore> core_;
    std::vector<int16_t>& tap_;
};

} // namespace rig
