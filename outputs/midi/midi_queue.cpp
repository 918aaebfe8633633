/*
 * Stores variable-length records in a byte ring and passes them between two threads by advancing
 * two 32-bit positions. push_for() copies a record in past the write position, then publishes it
 * by storing the new position; pop() and drop_front() give the space back through taken(). The
 * consumer sleeps on the doorbell counter, the producer on the read position with a timeout. Each
 * position has a single writer, which lets the copies run without a lock.
 */
#include "outputs/midi/midi_queue.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace outputs {

namespace {

// The producer's waits on the read position are the kernel's futex calls
// themselves, with a timeout (std::atomic's wait has none), woken by the
// consumer only while the producer says it waits.
uint32_t* futex_word(const std::atomic<uint32_t>& word) {
    // The kernel compares a plain 32-bit word at this address, so the atomic must have no extra
    // members.
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

// Sleeps only if the word still equals `seen`, and may return early, for instance on a signal. The
// result is ignored, so callers must loop and test their condition again. The timeout is relative.
void futex_wait(const std::atomic<uint32_t>& word, uint32_t seen,
                std::chrono::nanoseconds timeout) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void futex_wake(const std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

// A power-of-two size lets a mask replace the modulo: 100 bytes become a ring of 128 with mask
// 127. mask_ is computed from ring_, which must therefore stay declared before it.
MidiQueue::MidiQueue(size_t capacity_bytes)
    : ring_(std::bit_ceil(std::max<size_t>(capacity_bytes, 64))),
      mask_(static_cast<uint32_t>(ring_.size() - 1)) {
    if (ring_.size() > (size_t{1} << 30)) throw std::length_error("MIDI queue too large");
}

// Copies in two parts when the record crosses the end of the ring. With 64 bytes, 12 bytes at
// position 60 put 4 at offsets 60 to 63 and 8 at 0 to 7; without a crossing the second copy has
// size 0.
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

bool MidiQueue::has_room(uint32_t write, size_t record) const {
    // The unsigned difference stays right when the positions wrap: write 5 and read 4294967290
    // give a fill of 11.
    return ring_.size() - (write - read_position_.load()) >= record;
}

void MidiQueue::push(pc::Clock clock, std::span<const uint8_t> bytes) {
    // A false return has queued nothing, so trying again cannot duplicate the message.
    while (!push_for(clock, bytes, std::chrono::hours(1))) {
    }
}

bool MidiQueue::push_for(pc::Clock clock, std::span<const uint8_t> bytes,
                         std::chrono::milliseconds timeout) {
    // A message longer than the ring holds would wait for room that can never come, and a length
    // of 0 would look like an empty queue to front().
    if (bytes.empty() || bytes.size() > max_message_bytes())
        throw std::length_error("MIDI message does not fit the queue");
    const uint32_t write = write_position_.load(std::memory_order_relaxed);
    const size_t record = RECORD_HEADER_BYTES + bytes.size();
    if (!has_room(write, record)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Raised before the read position is loaded again, while taken() stores the position
        // before it loads this count. In the sequentially consistent order at least one side sees
        // the other, so the wake-up is not missed.
        producer_waits_.fetch_add(1);
        for (;;) {
            // Loaded before the room test: if the consumer advances after this load, the word
            // differs from `read` and the futex wait returns at once.
            const uint32_t read = read_position_.load();
            if (has_room(write, record)) break;
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds(0)) {
                producer_waits_.fetch_sub(1);
                return false;
            }
            futex_wait(read_position_, read, left);
        }
        producer_waits_.fetch_sub(1);
    }
    const auto size = static_cast<uint32_t>(bytes.size());
    put(write, &clock, sizeof clock);
    put(write + sizeof clock, &size, sizeof size);
    put(write + RECORD_HEADER_BYTES, bytes.data(), bytes.size());
    // The release store comes after the three copies, so a consumer that sees the new position
    // also sees the whole record.
    write_position_.store(write + static_cast<uint32_t>(record), std::memory_order_release);
    doorbell_.fetch_add(1, std::memory_order_release);
    doorbell_.notify_one();
    return true;
}

bool MidiQueue::wait_until_empty(std::chrono::milliseconds timeout) const {
    // This thread is the only writer of the write position, so the target cannot move during the
    // wait. The test precedes the deadline check, so a zero timeout still gives a correct answer.
    const uint32_t write = write_position_.load(std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + timeout;
    producer_waits_.fetch_add(1);
    bool empty = false;
    for (;;) {
        const uint32_t read = read_position_.load();
        if ((empty = read == write)) break;
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) break;
        futex_wait(read_position_, read, left);
    }
    producer_waits_.fetch_sub(1);
    return empty;
}

void MidiQueue::close() {
    closed_.store(true, std::memory_order_release);
    doorbell_.fetch_add(1, std::memory_order_release);
    doorbell_.notify_one();
}

void MidiQueue::taken(uint32_t read) {
    read_position_.store(read); // sequentially consistent with the producer's count of waits
    if (producer_waits_.load() != 0) futex_wake(read_position_);
}

bool MidiQueue::pop(Message& out) {
    const uint32_t read = read_position_.load(std::memory_order_relaxed);
    for (;;) {
        // Read before the write position is checked: a push after that check changes the bell, and
        // the wait below returns at once instead of sleeping through it.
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
    // Only after the copies, since the producer may overwrite the space as soon as the position
    // moves.
    taken(read + static_cast<uint32_t>(RECORD_HEADER_BYTES + size));
    return true;
}

size_t MidiQueue::front(pc::Clock& clock, std::span<uint8_t> out) const {
    const uint32_t read = read_position_.load(std::memory_order_relaxed);
    if (write_position_.load(std::memory_order_acquire) == read) return 0;
    uint32_t size = 0;
    get(read, &clock, sizeof clock);
    get(read + sizeof clock, &size, sizeof size);
    get(read + RECORD_HEADER_BYTES, out.data(), std::min<size_t>(size, out.size()));
    // The stored length, even if `out` was shorter, so the caller can tell that the bytes were cut
    // off.
    return size;
}

void MidiQueue::drop_front() {
    const uint32_t read = read_position_.load(std::memory_order_relaxed);
    if (write_position_.load(std::memory_order_acquire) == read) return;
    // Only the length is needed to step over the record; its bytes are not copied.
    uint32_t size = 0;
    get(read + sizeof(pc::Clock), &size, sizeof size);
    taken(read + static_cast<uint32_t>(RECORD_HEADER_BYTES + size));
}

} // namespace outputs
