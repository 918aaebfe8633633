// Two chip cores fed the same writes at the same frames, sample for sample
// compared: our own core ("kestravon") against libadplug's Nuked ("nuked"),
// as the player drives a core or as a list of writes at native frames.
#pragma once

#include "backends/adplug.h"
#include "outputs/opl/opl_core.h"
#include "tests/support/opl_replay.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace rig {

// What a comparison found: how far it ran, where the cores first differed
// (nothing: never), and how many frames sounded.
struct TwinResult {
    uint64_t frames = 0;
    std::optional<uint64_t> first_difference;
    int16_t ours = 0; // the samples at the first difference
    int16_t reference = 0;
    uint64_t sounding = 0; // frames whose sample is not 0
    uint64_t writes = 0;
};

// An OplCore that is two: what it generates is the first core's (ours); the
// second's (the reference) is generated alongside and compared.
class TwinCore final : public outputs::OplCore {
public:
    // `result` must outlive the core.
    explicit TwinCore(TwinResult& result, std::string_view ours = "kestravon",
                      std::string_view reference = "nuked")
        : ours_(outputs::make_opl_core(ours)), reference_(outputs::make_opl_core(reference)),
          result_(result) {}

    void reset() override {
        ours_->reset();
        reference_->reset();
    }
    void write(uint8_t reg, uint8_t value) override {
        ours_->write(reg, value);
        reference_->write(reg, value);
        ++result_.writes;
    }
    void generate(int16_t* out, size_t frames) override {
        ours_->generate(out, frames);
        scratch_.resize(frames);
        reference_->generate(scratch_.data(), frames);
        for (size_t i = 0; i < frames; ++i) {
            if (out[i] != 0) ++result_.sounding;
            if (!result_.first_difference && out[i] != scratch_[i]) {
                result_.first_difference = result_.frames + i;
                result_.ours = out[i];
                result_.reference = scratch_[i];
            }
        }
        result_.frames += frames;
    }

private:
    std::unique_ptr<outputs::OplCore> ours_;
    std::unique_ptr<outputs::OplCore> reference_;
    std::vector<int16_t> scratch_;
    TwinResult& result_;
};

// Both cores fed `writes` in order, each just before its frame, and run to
// `frames` frames; generated in pieces from one write to the next, as a
// renderer does.
inline TwinResult compare_cores(const std::vector<OplWrite>& writes, uint64_t frames) {
    TwinResult result;
    TwinCore twin(result);
    std::vector<int16_t> out;
    uint64_t at = 0;
    const auto generate_to = [&](uint64_t frame) {
        frame = std::min(frame, frames);
        if (frame <= at) return;
        out.resize(static_cast<size_t>(frame - at));
        twin.generate(out.data(), out.size());
        at = frame;
    };
    for (const OplWrite& w : writes) {
        generate_to(w.frame);
        twin.write(w.reg, w.value);
    }
    generate_to(frames);
    return result;
}

} // namespace rig
