#include "outputs/vgm_capture.h"

#include <algorithm>
#include <array>
#include <stdexcept>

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

VgmCapture::VgmCapture(const std::filesystem::path& path)
    : path_(path), file_(path, std::ios::binary | std::ios::trunc) {
    if (!file_) throw std::runtime_error("cannot create VGM file " + path.string());
    const Header blank{};
    file_.write(blank.data(), blank.size()); // the real header comes at the end
}

VgmCapture::~VgmCapture() {
    if (finished_) return;
    try {
        complete(samples_);
    } catch (...) {
        // A destructor cannot report; finish() is the checked way.
    }
}

void VgmCapture::on_opl_write(pc::Clock now, uint8_t reg, uint8_t value) {
    if (finished_) return;
    wait_until(pc::units_from_clocks(now, VGM_RATE_HZ));
    const char command[3] = {static_cast<char>(CMD_YM3812_WRITE), static_cast<char>(reg),
                             static_cast<char>(value)};
    file_.write(command, sizeof command);
    data_bytes_ += sizeof command;
}

void VgmCapture::finish(pc::Clock end) {
    if (finished_) return;
    wait_until(pc::units_from_clocks(end, VGM_RATE_HZ));
    complete(samples_);
}

void VgmCapture::wait_until(uint64_t sample) {
    while (samples_ < sample) {
        const uint64_t gap = sample - samples_;
        if (gap <= WAIT_SHORT_MAX) {
            file_.put(static_cast<char>(CMD_WAIT_SHORT + (gap - 1)));
            data_bytes_ += 1;
            samples_ += gap;
        } else {
            const uint64_t n = std::min(gap, WAIT_MAX);
            const char command[3] = {static_cast<char>(CMD_WAIT), static_cast<char>(n & 0xFF),
                                     static_cast<char>(n >> 8)};
            file_.write(command, sizeof command);
            data_bytes_ += sizeof command;
            samples_ += n;
        }
    }
}

void VgmCapture::complete(uint64_t total_samples) {
    finished_ = true;
    file_.put(static_cast<char>(CMD_END));
    data_bytes_ += 1;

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
    file_.seekp(0);
    file_.write(header.data(), header.size());
    file_.close();
    if (!file_) throw std::runtime_error("cannot write VGM file " + path_.string());
}

} // namespace outputs
