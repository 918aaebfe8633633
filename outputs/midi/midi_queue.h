// A bounded queue of timed MIDI messages from one producer thread to one
// consumer thread: the emulation thread hands messages to a MIDI port's
// sender thread, or to its JACK process callback, through it.
//
// A ring of bytes allocated once, at construction: each message is stored as
// its virtual time, its length and its bytes. push() never allocates and
// takes no lock (atomics only); pop() copies a message into the consumer's
// own buffer, which grows only when a longer message comes; front() and
// drop_front() neither block nor allocate nor lock, for a consumer that must
// not wait (a JACK process callback), and wake the producer only when it
// waits.
//
// Full queue: push() blocks the producer (futex wait, no spinning) until the
// consumer has taken enough; nothing is dropped. push_for() waits at most a
// given time and says whether the message went in. The consumer frees a
// message's space when it takes it, before it acts on it.
//
// Threads: push(), push_for(), wait_until_empty() and close() on the
// producer thread only; pop(), front() and drop_front() on the consumer
// thread only.
#pragma once

#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace outputs {

class MidiQueue {
public:
    // Bytes of a message's record besides its own bytes.
    static constexpr size_t RECORD_HEADER_BYTES = sizeof(pc::Clock) + sizeof(uint32_t);

    struct Message {
        pc::Clock clock = 0;        // virtual time, PIT clocks
        std::vector<uint8_t> bytes; // the message as it was pushed
    };

    // `capacity_bytes` is rounded up to a power of two (at least 64).
    explicit MidiQueue(size_t capacity_bytes);
    MidiQueue(const MidiQueue&) = delete;
    MidiQueue& operator=(const MidiQueue&) = delete;

    // The longest message push() takes.
    size_t max_message_bytes() const { return ring_.size() - RECORD_HEADER_BYTES; }

    // Appends a message (1 .. max_message_bytes() bytes, else std::length_error)
    // at virtual time `clock`. Blocks while the queue has no room for it.
    // Not after close().
    void push(pc::Clock clock, std::span<const uint8_t> bytes);
    // As push(), waiting at most `timeout` for room: false (nothing queued)
    // when there was none by then.
    bool push_for(pc::Clock clock, std::span<const uint8_t> bytes,
                  std::chrono::milliseconds timeout);

    // Waits at most `timeout` until the consumer has taken every message.
    // True when it has.
    bool wait_until_empty(std::chrono::milliseconds timeout) const;

    // No more messages come: pop() returns false once the queue is empty.
    void close();

    // Takes the oldest message into `out`, waiting (futex wait) until there
    // is one. False when the queue is closed and empty.
    bool pop(Message& out);

    // The oldest message, without taking it: its clock into `clock` and its
    // bytes into `out` (as many as fit). Returns its length in bytes, 0 when
    // the queue is empty. Never blocks.
    size_t front(pc::Clock& clock, std::span<uint8_t> out) const;
    // Takes the oldest message (the one front() showed). Never blocks.
    void drop_front();

private:
    void put(uint32_t position, const void* data, size_t size);
    void get(uint32_t position, void* data, size_t size) const;
    bool has_room(uint32_t write, size_t record) const;
    void taken(uint32_t read);

    std::vector<uint8_t> ring_;
    uint32_t mask_;
    // Positions count bytes since construction, modulo 2^32; the ring is far
    // smaller, so their difference is the fill.
    std::atomic<uint32_t> write_position_{0};         // written by the producer
    std::atomic<uint32_t> read_position_{0};          // written by the consumer
    std::atomic<uint32_t> doorbell_{0};               // bumped by push() and close()
    mutable std::atomic<uint32_t> producer_waits_{0}; // the producer waits on read_position_
    std::atomic<bool> closed_{false};
};

} // namespace outputs
