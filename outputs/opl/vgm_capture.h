// Captures the OPL2's register writes as a VGM file (version 1.51, one
// YM3812 at 3579545 Hz), which chip-music players play.
//
// Time: VGM counts 44100 Hz samples. Each write is placed at sample
// pc::units_from_clocks(clock, 44100) of the absolute virtual clock, and the
// wait before it is the difference from the previous position, so rounding
// never accumulates: the waits always add up to the position of the last
// event. Sample 0 of the file is virtual clock 0.
//
// File: a 128-byte header (no GD3 tag, no loop), then one command per write
// (0x5A register value), waits as 0x70-0x7F (1 to 16 samples) or 0x61 nn nn
// (up to 65535 samples, repeated for longer gaps), and the end mark 0x66.
//
// Threads: emulation thread only. on_opl_write appends to the output file's
// buffer (no allocation; the operating system write when the buffer fills).
// The header is written last, at offset 0, so the output must be seekable: a
// FIFO, pipe or terminal is refused before it is opened ("Illegal seek").
#pragma once

#include "outputs/output_file.h"
#include "platform/clock.h"
#include "platform/opl2.h"

#include <cstdint>
#include <filesystem>

namespace outputs {

class VgmCapture final : public pc::OplWriteSink {
public:
    static constexpr uint32_t VGM_RATE_HZ = 44100;
    static constexpr uint32_t VERSION = 0x151;
    static constexpr uint32_t YM3812_CLOCK_HZ = 3579545;
    static constexpr size_t HEADER_BYTES = 0x80;

    // Opens the output file `path` (outputs::OutputFile: the name gets the
    // capture when finish() completes it). Throws std::runtime_error, naming
    // the file and the reason, when it cannot be created.
    // `rules` as OutputFile takes them (the header is written last, always).
    explicit VgmCapture(const std::filesystem::path& path, OutputRules rules = {});
    // Without finish(), the capture is discarded: the name keeps what it held.
    ~VgmCapture() override = default;
    VgmCapture(const VgmCapture&) = delete;
    VgmCapture& operator=(const VgmCapture&) = delete;

    void on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) override;
    // Writes the wait up to `end` (none if `end` is before the last write),
    // the end mark and the header, and closes the file. Throws
    // std::runtime_error ("cannot write VGM capture '<path>': <reason>") if
    // the file could not be written; the name then keeps what it held. Later
    // writes and calls do nothing.
    void finish(pc::Clock end);
    // Drops the capture: the name keeps what it held. Never throws.
    void discard();

    // errno of the first write that failed, 0 while none has: the run can
    // stop at once instead of at finish().
    int error_number() const { return file_.error_number(); }
    // "cannot write VGM capture '<path>': <reason>" for error_number().
    std::string write_error() const { return file_.write_error(file_.error_number()); }

    // 44100 Hz samples written as waits so far.
    uint64_t samples() const { return samples_; }

private:
    void wait_until(uint64_t sample);
    void put(std::initializer_list<uint8_t> bytes);

    OutputFile file_;
    uint64_t samples_ = 0;
    uint64_t data_bytes_ = 0;
    bool finished_ = false;
};

} // namespace outputs
