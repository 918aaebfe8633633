#include "outputs/midi/smf_capture.h"

#include "outputs/midi/midi_bytes.h"
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace outputs {

namespace {

// Meta events: FF, type, length, data.
constexpr uint8_t META = 0xFF;
constexpr uint8_t META_TEXT = 0x01;
constexpr uint8_t META_TEMPO = 0x51;
constexpr uint8_t META_END_OF_TRACK = 0x2F;

// The largest delta time a file can hold (four bytes of seven bits).
constexpr uint64_t MAX_DELTA_TICKS = 0x0FFFFFFF;

void put_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

SmfCapture::SmfCapture(const std::string& path) : file_(path, "MIDI capture") {
    track_ = {0x00, META, META_TEMPO, 0x03};
    put_be(track_, MICROSECONDS_PER_QUARTER, 3);
}

void SmfCapture::on_midi_byte(pc::Clock now, uint8_t byte) {
    if (!file_.is_open()) return;
    receiver_.receive(now, byte);
}

void SmfCapture::on_midi_message(pc::Clock clock, MidiKind kind, std::span<const uint8_t> bytes) {
    switch (kind) {
    case MidiKind::channel:
        delta_to(clock);
        track_.insert(track_.end(), bytes.begin(), bytes.end());
        break;
    case MidiKind::sysex: // the F0 event holds the bytes after F0, F7 included
        delta_to(clock);
        track_.push_back(midi::SYSEX);
        put_length(bytes.size() - 1);
        track_.insert(track_.end(), bytes.begin() + 1, bytes.end());
        break;
    case MidiKind::system_common:
    case MidiKind::real_time: // not kept: see the header
        break;
    }
}

void SmfCapture::discard() {
    file_.discard();
    track_.clear();
}

void SmfCapture::delta_to(pc::Clock now) {
    const uint64_t tick = pc::units_from_clocks(now, TICKS_PER_SECOND);
    uint64_t delta = tick > last_tick_ ? tick - last_tick_ : 0;
    // Choice: a pause longer than a delta time can hold (7.4 hours) is bridged
    // by empty text events.
    while (delta > MAX_DELTA_TICKS) {
        put_length(MAX_DELTA_TICKS);
        track_.insert(track_.end(), {META, META_TEXT, 0x00});
        delta -= MAX_DELTA_TICKS;
    }
    put_length(delta);
    last_tick_ = std::max(tick, last_tick_);
}

void SmfCapture::put_length(uint64_t value) {
    uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) track_.push_back(groups[--count] | 0x80);
    track_.push_back(groups[0]);
}

void SmfCapture::finish(pc::Clock end_clock) {
    if (!file_.is_open()) return;
    receiver_.finish();  // an open system-exclusive message is written closed
    delta_to(end_clock); // no earlier than the last message
    if (track_.size() + 3 > UINT32_MAX) {
        file_.discard();
        throw std::runtime_error(file_.write_error(EFBIG) + " (more than 4 GiB of messages)");
    }
    track_.insert(track_.end(), {META, META_END_OF_TRACK, 0x00});

    std::vector<uint8_t> head = {'M', 'T', 'h', 'd'};
    put_be(head, 6, 4);
    put_be(head, 0, 2); // format 0
    put_be(head, 1, 2); // one track
    put_be(head, TICKS_PER_QUARTER, 2);
    head.insert(head.end(), {'M', 'T', 'r', 'k'});
    put_be(head, track_.size(), 4);

    file_.write(head.data(), head.size());
    file_.write(track_.data(), track_.size());
    track_.clear();
    file_.commit();
}

} // namespace outputs
