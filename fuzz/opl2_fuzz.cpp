// Our own OPL2 core ("kestravon") against libadplug's Nuked ("nuked") on a
// stream of register writes: both take every write at the same frame, and
// the first sample where they differ fails the check.
//
// Input: records of three bytes, gap, register, value. Before its write a
// record lets frames pass: the gap itself (0..239; 0 puts several writes at
// one frame), or (gap - 239) * 256 frames for 240 and above (up to about
// 0.08 s, for envelopes and the LFOs to move). After the last record
// 4096 frames more pass. A short record at the end is ignored.
#include "backends/adplug.h"
#include "outputs/opl/opl_core.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr unsigned LONG_GAP_FROM = 240;
constexpr size_t LONG_GAP_FRAMES = 256;
constexpr size_t TAIL_FRAMES = 4096;
constexpr size_t CHUNK_FRAMES = 256;

class Pair {
public:
    Pair()
        : ours_(outputs::make_opl_core("kestravon")), reference_(outputs::make_opl_core("nuked")) {}

    void write(uint8_t reg, uint8_t value) {
        ours_->write(reg, value);
        reference_->write(reg, value);
    }

    void run(size_t frames) {
        while (frames > 0) {
            const size_t n = frames < CHUNK_FRAMES ? frames : CHUNK_FRAMES;
            ours_->generate(a_.data(), n);
            reference_->generate(b_.data(), n);
            for (size_t i = 0; i < n; ++i) {
                if (a_[i] != b_[i]) {
                    std::fprintf(stderr,
                                 "fuzz check failed: the cores differ at frame %zu: kestravon %d, "
                                 "nuked %d\n",
                                 frame_ + i, a_[i], b_[i]);
                    std::abort();
                }
            }
            frame_ += n;
            frames -= n;
        }
    }

private:
    std::unique_ptr<outputs::OplCore> ours_;
    std::unique_ptr<outputs::OplCore> reference_;
    std::array<int16_t, CHUNK_FRAMES> a_{};
    std::array<int16_t, CHUNK_FRAMES> b_{};
    size_t frame_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pair pair;
    for (size_t at = 0; at + 3 <= size; at += 3) {
        const unsigned gap = data[at];
        pair.run(gap < LONG_GAP_FROM ? gap : (gap - LONG_GAP_FROM + 1) * LONG_GAP_FRAMES);
        pair.write(data[at + 1], data[at + 2]);
    }
    pair.run(TAIL_FRAMES);
    return 0;
}
