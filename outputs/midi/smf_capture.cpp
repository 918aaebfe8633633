#include "outputs/midi/smf_capture.h"

#include "outputs/midi/midi_bytes.h"
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace outputs {

namespace {

using midi::META_END_OF_TRACK;
using midi::META_EVENT;
using midi::META_SET_TEMPO;
using midi::META_TEXT;

// The largest delta time a file can hold (four bytes of seven bits).
constexpr uint64_t MAX_DELTA_TICKS = 0x0FFFFFFF;
// An End of Track at the last event's time: delta 0, FF 2F 00.
constexpr uint64_t END_OF_TRACK_BYTES = 4;
// Offsets in the file of the header's format and track count.
constexpr uint64_t FORMAT_OFFSET = 8;
constexpr uint64_t TRACKS_OFFSET = 10;
// The copy of a spool to its output, a block at a time.
constexpr size_t COPY_BLOCK_BYTES = 64 * 1024;

void put_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_length(std::vector<uint8_t>& out, uint64_t value) {
    uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

} // namespace

SmfCapture::SmfCapture(const std::string& path, OutputRules rules, uint64_t max_track_bytes)
    : file_(path, "MIDI capture", binary(rules)), out_(&file_),
      max_track_bytes_(std::min(max_track_bytes, MAX_TRACK_BYTES)) {
    if (file_.in_place()) {
        // OutputFile makes only its dot-named temporary there, and the spool
        // is never committed.
        spool_ = std::make_unique<OutputFile>(spool_path("midi-capture"), "MIDI capture spool");
        out_ = spool_.get();
    }
    event_.reserve(256);
    std::vector<uint8_t> head = {'M', 'T', 'h', 'd'};
    put_be(head, 6, 4);
    put_be(head, 0, 2); // format 0, 1 once a second track begins
    put_be(head, 1, 2); // tracks: written at the end
    put_be(head, TICKS_PER_QUARTER, 2);
    emit(head);
    start_track();
    std::vector<uint8_t> tempo = {0x00, META_EVENT, META_SET_TEMPO, 0x03};
    put_be(tempo, MICROSECONDS_PER_QUARTER, 3);
    emit(tempo);
    track_bytes_ += tempo.size();
}

SmfCapture::~SmfCapture() = default;

void SmfCapture::emit(const std::vector<uint8_t>& bytes) {
    out_->write(bytes.data(), bytes.size());
    written_ += bytes.size();
}

void SmfCapture::start_track() {
    track_start_ = written_;
    emit({'M', 'T', 'r', 'k', 0, 0, 0, 0});
    track_bytes_ = 0;
    last_tick_ = 0;
    track_has_events_ = false;
    ++tracks_;
}

void SmfCapture::end_track(uint64_t end_tick) {
    encode_event(end_tick, {}, false);
    event_.insert(event_.end(), {META_EVENT, META_END_OF_TRACK, 0x00});
    emit(event_);
    track_bytes_ += event_.size();
    std::vector<uint8_t> length;
    put_be(length, track_bytes_, 4);
    out_->write_at(track_start_ + 4, length.data(), length.size());
}

void SmfCapture::on_midi_message(const MidiMessage& message) {
    if (!file_.is_open()) return;
    const uint64_t tick = pc::units_from_clocks(message.clock, TICKS_PER_SECOND);
    switch (message.kind) {
    case MidiKind::channel:
        put_event(tick, message.bytes, false);
        break;
    case MidiKind::sysex: // the F0 event holds the bytes after F0, F7 included
        put_event(tick, message.bytes.subspan(1), true);
        break;
    case MidiKind::system_common:
    case MidiKind::real_time: // not kept: see the header
        break;
    }
}

void SmfCapture::encode_event(uint64_t tick, std::span<const uint8_t> payload, bool sysex) {
    event_.clear();
    uint64_t delta = tick > last_tick_ ? tick - last_tick_ : 0;
    // Choice: a pause longer than a delta time can hold (7.4 hours) is bridged
    // by empty text events.
    while (delta > MAX_DELTA_TICKS) {
        put_length(event_, MAX_DELTA_TICKS);
        event_.insert(event_.end(), {META_EVENT, META_TEXT, 0x00});
        delta -= MAX_DELTA_TICKS;
    }
    put_length(event_, delta);
    if (sysex) {
        event_.push_back(midi::SYSEX);
        put_length(event_, payload.size());
    }
    event_.insert(event_.end(), payload.begin(), payload.end());
}

void SmfCapture::put_event(uint64_t tick, std::span<const uint8_t> payload, bool sysex) {
    encode_event(tick, payload, sysex);
    if (track_has_events_ && track_bytes_ + event_.size() + END_OF_TRACK_BYTES > max_track_bytes_) {
        end_track(last_tick_);
        start_track(); // its times count from 0 again
        encode_event(tick, payload, sysex);
    }
    emit(event_);
    track_bytes_ += event_.size();
    last_tick_ = std::max(tick, last_tick_);
    track_has_events_ = true;
}

int SmfCapture::error_number() const {
    if (file_.error_number() != 0) return file_.error_number();
    return spool_ ? spool_->error_number() : 0;
}

std::string SmfCapture::write_error() const {
    return file_.write_error(error_number());
}

void SmfCapture::discard() {
    file_.discard();
    if (spool_) spool_->discard();
}

void SmfCapture::finish(pc::Clock end_clock) {
    if (!file_.is_open()) return;
    // The End of Track no earlier than the last message.
    const uint64_t end_tick =
        std::max(pc::units_from_clocks(end_clock, TICKS_PER_SECOND), last_tick_);
    encode_event(end_tick, {}, false);
    if (track_has_events_ &&
        track_bytes_ + event_.size() + END_OF_TRACK_BYTES - 1 > max_track_bytes_) {
        end_track(last_tick_);
        start_track();
    }
    end_track(end_tick);
    std::vector<uint8_t> count;
    put_be(count, tracks_, 2);
    out_->write_at(TRACKS_OFFSET, count.data(), count.size());
    if (tracks_ > 1) {
        const uint8_t format_1[2] = {0, 1};
        out_->write_at(FORMAT_OFFSET, format_1, sizeof format_1);
    }
    if (spool_) {
        // The whole file, put together, to the output written in place.
        if (spool_->error_number() != 0) file_.set_error(spool_->error_number());
        std::vector<char> block(COPY_BLOCK_BYTES);
        if (spool_->seek(0, SEEK_SET) != 0) file_.set_error(errno);
        while (file_.error_number() == 0) {
            const int64_t n = spool_->read(block.data(), block.size());
            if (n < 0) file_.set_error(errno);
            if (n <= 0) break;
            file_.write(block.data(), static_cast<size_t>(n));
        }
        spool_->discard();
    }
    file_.commit();
}

} // namespace outputs
