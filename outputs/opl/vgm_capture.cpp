#include "outputs/opl/vgm_capture.h"

#include "outputs/name_text.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace outputs {
namespace {

// VGM commands.
constexpr uint8_t CMD_YM3812_WRITE = 0x5A; // register, value
constexpr uint8_t CMD_WAIT = 0x61;         // samples, 16-bit little-endian
constexpr uint8_t CMD_WAIT_SHORT = 0x70;   // 0x70 + n: n + 1 samples, n 0 to 15
constexpr uint8_t CMD_END = 0x66;
constexpr uint64_t WAIT_SHORT_MAX = 16;
constexpr uint64_t WAIT_MAX = 0xFFFF;

// Header fields (byte offsets); relative offsets count from their own field.
constexpr size_t OFF_EOF = 0x04;
constexpr size_t OFF_VERSION = 0x08;
constexpr size_t OFF_GD3 = 0x14;
constexpr size_t OFF_TOTAL_SAMPLES = 0x18;
constexpr size_t OFF_LOOP = 0x1C;
constexpr size_t OFF_LOOP_SAMPLES = 0x20;
constexpr size_t OFF_DATA = 0x34;
constexpr size_t OFF_YM3812_CLOCK = 0x50;

using Header = std::array<char, VgmCapture::HEADER_BYTES>;

void put32(Header& header, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) header[offset + i] = static_cast<char>(value >> (8 * i));
}

constexpr uint32_t GD3_VERSION = 0x100;

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A string as GD3 stores it: UTF-16LE (the bytes read by name_text.h's
// rule, so every unit is valid), then a 0 character.
void put_gd3_string(std::vector<uint8_t>& out, const std::string& text) {
    const std::string units = tag_utf16le(text);
    out.insert(out.end(), units.begin(), units.end());
    out.push_back(0);
    out.push_back(0);
}

} // namespace

VgmCapture::VgmCapture(const std::filesystem::path& path, Tags tags, OutputRules rules)
    : file_(path.string(), "VGM capture", binary(with_header_last(rules))), tags_(std::move(tags)) {
    const Header blank{};
    file_.write(blank.data(), blank.size()); // the real header comes at the end
}

void VgmCapture::put(std::initializer_list<uint8_t> bytes) {
    uint8_t command[3];
    std::copy(bytes.begin(), bytes.end(), command);
    file_.write(command, bytes.size());
    data_bytes_ += bytes.size();
}

void VgmCapture::on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) {
    if (finished_ || loop_ended_) return;
    if (held_) emit(*held_);
    held_ = Write{now, reg, value};
}

void VgmCapture::emit(const Write& write) {
    wait_until(pc::units_from_clocks(write.clock, VGM_RATE_HZ));
    put({CMD_YM3812_WRITE, write.reg, write.value});
}

// The held write goes into the file if it came before `clock`.
void VgmCapture::flush_before(pc::Clock clock) {
    if (held_ && held_->clock < clock) {
        emit(*held_);
        held_.reset();
    }
}

void VgmCapture::mark_loop_start(pc::Clock clock) {
    if (finished_ || loop_ended_ || loop_offset_) return;
    flush_before(clock);
    wait_until(pc::units_from_clocks(clock, VGM_RATE_HZ));
    loop_offset_ = data_bytes_;
    loop_start_samples_ = samples_;
}

void VgmCapture::end_loop(pc::Clock clock) {
    if (finished_ || loop_ended_ || !loop_offset_) return;
    flush_before(clock);
    held_.reset(); // at or after the loop's end
    wait_until(pc::units_from_clocks(clock, VGM_RATE_HZ));
    loop_ended_ = true;
}

void VgmCapture::discard() {
    finished_ = true;
    file_.discard();
}

void VgmCapture::wait_until(uint64_t sample) {
    while (samples_ < sample) {
        const uint64_t gap = sample - samples_;
        if (gap <= WAIT_SHORT_MAX) {
            put({static_cast<uint8_t>(CMD_WAIT_SHORT + (gap - 1))});
            samples_ += gap;
        } else {
            const uint64_t n = std::min(gap, WAIT_MAX);
            put({CMD_WAIT, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
            samples_ += n;
        }
    }
}

void VgmCapture::finish(pc::Clock end) {
    if (finished_) return;
    if (held_) emit(*held_);
    held_.reset();
    if (!loop_ended_) wait_until(pc::units_from_clocks(end, VGM_RATE_HZ));
    finished_ = true;
    put({CMD_END});
    const uint64_t total_samples = samples_;

    std::vector<uint8_t> strings;
    for (const std::string* english : {&tags_.title, &tags_.game, &tags_.system, &tags_.author}) {
        put_gd3_string(strings, *english);
        put_gd3_string(strings, {}); // its Japanese counterpart
    }
    put_gd3_string(strings, tags_.date);
    put_gd3_string(strings, tags_.creator);
    put_gd3_string(strings, tags_.notes);
    std::vector<uint8_t> gd3 = {'G', 'd', '3', ' '};
    put32(gd3, GD3_VERSION);
    put32(gd3, static_cast<uint32_t>(strings.size()));
    gd3.insert(gd3.end(), strings.begin(), strings.end());
    const uint64_t gd3_at = HEADER_BYTES + data_bytes_;
    file_.write(gd3.data(), gd3.size());

    Header header{};
    header[0] = 'V';
    header[1] = 'g';
    header[2] = 'm';
    header[3] = ' ';
    const uint64_t file_bytes = gd3_at + gd3.size();
    put32(header, OFF_EOF, static_cast<uint32_t>(file_bytes - OFF_EOF));
    put32(header, OFF_VERSION, VERSION);
    put32(header, OFF_GD3, static_cast<uint32_t>(gd3_at - OFF_GD3));
    put32(header, OFF_TOTAL_SAMPLES, static_cast<uint32_t>(total_samples));
    if (loop_offset_ && total_samples > loop_start_samples_) {
        put32(header, OFF_LOOP, static_cast<uint32_t>(HEADER_BYTES + *loop_offset_ - OFF_LOOP));
        put32(header, OFF_LOOP_SAMPLES, static_cast<uint32_t>(total_samples - loop_start_samples_));
    }
    put32(header, OFF_DATA, static_cast<uint32_t>(HEADER_BYTES - OFF_DATA));
    put32(header, OFF_YM3812_CLOCK, YM3812_CLOCK_HZ);
    file_.write_at(0, header.data(), header.size());
    file_.commit();
}

} // namespace outputs
