#include "outputs/opl/vgm_capture.h"

#include <algorithm>
#include <array>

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
constexpr size_t OFF_DATA = 0x34;
constexpr size_t OFF_YM3812_CLOCK = 0x50;

using Header = std::array<char, VgmCapture::HEADER_BYTES>;

void put32(Header& header, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) header[offset + i] = static_cast<char>(value >> (8 * i));
}

} // namespace

VgmCapture::VgmCapture(const std::filesystem::path& path, OutputRules rules)
    : file_(path.string(), "VGM capture", with_header_last(rules)) {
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
    if (finished_) return;
    wait_until(pc::units_from_clocks(now, VGM_RATE_HZ));
    put({CMD_YM3812_WRITE, reg, value});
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
    wait_until(pc::units_from_clocks(end, VGM_RATE_HZ));
    finished_ = true;
    put({CMD_END});
    const uint64_t total_samples = samples_;

    Header header{};
    header[0] = 'V';
    header[1] = 'g';
    header[2] = 'm';
    header[3] = ' ';
    const uint64_t file_bytes = HEADER_BYTES + data_bytes_;
    put32(header, OFF_EOF, static_cast<uint32_t>(file_bytes - OFF_EOF));
    put32(header, OFF_VERSION, VERSION);
    put32(header, OFF_GD3, 0);
    put32(header, OFF_TOTAL_SAMPLES, static_cast<uint32_t>(total_samples));
    put32(header, OFF_DATA, static_cast<uint32_t>(HEADER_BYTES - OFF_DATA));
    put32(header, OFF_YM3812_CLOCK, YM3812_CLOCK_HZ);
    file_.write_at(0, header.data(), header.size());
    file_.commit();
}

} // namespace outputs
