// Captures the OPL2's register writes as a VGM file (version 1.51, one
// YM3812 at 3579545 Hz), which chip-music players play.
//
// Time: VGM counts 44100 Hz samples. Each write is placed at sample
// pc::units_from_clocks(clock, 44100) of the absolute virtual clock, and the
// wait before it is the difference from the previous position, so rounding
// never accumulates: the waits always add up to the position of the last
// event. Sample 0 of the file is virtual clock 0.
//
// File: a 128-byte header, then one command per write (0x5A register value),
// waits as 0x70-0x7F (1 to 16 samples) or 0x61 nn nn (up to 65535 samples,
// repeated for longer gaps), the end mark 0x66, and a GD3 tag (version 1.00:
// eleven UTF-16LE strings, each ending in a 0 character) with the Tags given.
//
// Loop: mark_loop_start() and end_loop() make a capture that loops: its data
// ends at the loop's end, and the header's loop offset (0x1C) and loop sample
// count (0x20) point a VGM player at the loop's start, so that it plays on
// from there as the driver does when it restarts the song. A write is held
// back until the next one comes (or finish()), so that a mark at a clock
// places the loop before a write of that clock already given.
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
#include <optional>
#include <string>

namespace outputs {

class VgmCapture final : public pc::OplWriteSink {
public:
    // The GD3 tag's English strings (its Japanese ones are left empty).
    struct Tags {
        std::string title;   // track name: the song file's name
        std::string game;    // game name
        std::string system;  // system name, e.g. "IBM PC with AdLib"
        std::string author;  // author name
        std::string date;    // release date
        std::string creator; // the program that made the file, with its version
        std::string notes;   // e.g. the chip
    };

    static constexpr uint32_t VGM_RATE_HZ = 44100;
    static constexpr uint32_t VERSION = 0x151;
    static constexpr uint32_t YM3812_CLOCK_HZ = 3579545;
    static constexpr size_t HEADER_BYTES = 0x80;

    // Opens the output file `path` (outputs::OutputFile: the name gets the
    // capture when finish() completes it). Throws std::runtime_error, naming
    // the file and the reason, when it cannot be created.
    // `rules` as OutputFile takes them (the header is written last, always).
    explicit VgmCapture(const std::filesystem::path& path, Tags tags = {},
                        OutputRules rules = {});
    // Without finish(), the capture is discarded: the name keeps what it held.
    ~VgmCapture() override = default;
    VgmCapture(const VgmCapture&) = delete;
    VgmCapture& operator=(const VgmCapture&) = delete;

    void on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) override;

    // The loop starts at virtual time `clock`: before every write at or
    // after it (a write of that clock already given included). Once only,
    // before end_loop().
    void mark_loop_start(pc::Clock clock);
    // The loop, and the capture's data, end at virtual time `clock`: writes
    // at or after it are left out, and finish() adds no wait beyond it.
    // After mark_loop_start(); once only.
    void end_loop(pc::Clock clock);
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
    struct Write {
        pc::Clock clock;
        uint8_t reg;
        uint8_t value;
    };
    void emit(const Write& write);
    void flush_before(pc::Clock clock);
    void wait_until(uint64_t sample);
    void put(std::initializer_list<uint8_t> bytes);

    OutputFile file_;
    Tags tags_;
    std::optional<Write> held_; // the latest write, not yet in the file
    uint64_t samples_ = 0;
    uint64_t data_bytes_ = 0;
    std::optional<uint64_t> loop_offset_; // of the loop's first command, in the data
    uint64_t loop_start_samples_ = 0;
    bool loop_ended_ = false;
    bool finished_ = false;
};

} // namespace outputs
