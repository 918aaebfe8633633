#include "outputs/midi/midi_queue.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace outputs {

MidiQueue::MidiQueue(size_t capacity_bytes)
    : ring_(std::bit_ceil(std::max<size_t>(capacity_bytes, 64))),
      mask_(static_cast<uint32_t>(ring_.size() - 1)) {
    if (ring_.size() > (size_t{1} << 30)) throw std::length_error("MIDI queue too large");
}

void MidiQueue::put(uint32_t position, const void* data, size_t size) {
    const auto* from = static_cast<const uint8_t*>(data);
    const size_t start = position & mask_;
    const size_t first = std::min(size, ring_.size() - start);
    std::memcpy(ring_.data() + start, from, first);
    std::memcpy(ring_.data(), from + first, size - first);
}

void MidiQueue::get(uint32_t position, void* data, size_t size) const {
    auto* to = static_cast<uint8_t*>(data);
    const size_t start = position & mask_;
    const size_t first = std::min(size, ring_.size() - start);
    std::memcpy(to, ring_.data() + start, first);
    std::memcpy(to + first, ring_.data(), size - first);
}

void MidiQueue::push(pc::Clock clock, std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > max_message_bytes())
        throw std::length_error("MIDI message does not fit the queue");
    const uint32_t write = write_position_.load(std::memory_order_relaxed);
    const size_t record = RECORD_HEADER_BYTES + bytes.size();
    for (;;) {
        const uint32_t read = read_position_.load(std::memory_order_acquire);
        if (ring_.size() - (write - read) >= record) break;
        read_position_.wait(read, std::memory_order_acquire);
    }
    const auto size = static_cast<uint32_t>(bytes.size());
    put(write, &clock, sizeof clock);
    put(write + sizeof clock, &size, sizeof size);
    put(write + RECORD_HEADER_BYTES, bytes.data(), bytes.size());
    write_position_.store(write + static_cast<uint32_t>(record), std::memory_order_release);
    doorbell_.fetch_add(1, std::memory_order_release);
    doorbell_.notify_one();
}

void MidiQueue::close() {
    closed_.store(true, std::memory_order_release);
    doorbell_.fetch_add(1, std::memory_order_release);
    doorbell_.notify_one();
}

bool MidiQueue::pop(Message& out) {
    const uint32_t read = read_position_.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t bell = doorbell_.load(std::memory_order_acquire);
        if (write_position_.load(std::memory_order_acquire) != read) break;
        if (closed_.load(std::memory_order_acquire)) return false;
        doorbell_.wait(bell, std::memory_order_acquire);
    }
    uint32_t size = 0;
    get(read, &out.clock, sizeof out.clock);
    get(read + sizeof out.clock, &size, sizeof size);
    out.bytes.resize(size);
    get(read + RECORD_HEADER_BYTES, out.bytes.data(), size);
    read_position_.store(read + static_cast<uint32_t>(RECORD_HEADER_BYTES + size),
                         std::memory_order_release);
    read_position_.notify_one();
    return true;
}

} // namespace outputs
