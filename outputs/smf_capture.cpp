#include "outputs/smf_capture.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace outputs {

namespace {

constexpr uint8_t SYSEX = 0xF0;
constexpr uint8_t END_OF_SYSEX = 0xF7;
constexpr uint8_t ESCAPE = 0xF7;
constexpr uint8_t FIRST_REAL_TIME = 0xF8;
constexpr uint8_t META = 0xFF;
constexpr uint8_t META_TEXT = 0x01;
constexpr uint8_t META_TEMPO = 0x51;
constexpr uint8_t META_END_OF_TRACK = 0x2F;

// The largest delta time a file can hold (four bytes of seven bits).
constexpr uint64_t MAX_DELTA_TICKS = 0x0FFFFFFF;

// Data bytes that follow a status byte (80..F6; F7 and above take none).
size_t data_bytes_of(uint8_t status) {
    switch (status >> 4) {
    case 0xC:
    case 0xD:
        return 1;
    case 0xF:
        if (status == 0xF1 || status == 0xF3) return 1; // time code quarter frame, song select
        if (status == 0xF2) return 2;                   // song position pointer
        return 0;
    default:
        return 2;
    }
}

std::string failure(const std::string& what, const std::string& path, int error_number) {
    return what + " '" + path + "': " + std::strerror(error_number);
}

void put_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

SmfCapture::SmfCapture(const std::string& path)
    : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) throw std::runtime_error(failure("cannot create MIDI capture", path_, errno));
    track_ = {0x00, META, META_TEMPO, 0x03};
    put_be(track_, MICROSECONDS_PER_QUARTER, 3);
}

SmfCapture::~SmfCapture() {
    try {
        finish();
    } catch (const std::exception&) {
        // Reported only through finish(); a destructor must not throw.
    }
}

void SmfCapture::on_midi_byte(pc::Clock now, uint8_t byte) {
    if (!file_) return;
    if (byte >= FIRST_REAL_TIME) {
        escape(now, &byte, 1); // whatever is in progress stays as it is
    } else if (byte & 0x80) {
        status_byte(now, byte);
    } else {
        data_byte(now, byte);
    }
}

void SmfCapture::status_byte(pc::Clock now, uint8_t byte) {
    message_.clear(); // a message cut short is dropped
    data_missing_ = 0;
    if (in_sysex_) {
        // A receiver knows the message has ended at this byte.
        if (byte == END_OF_SYSEX) sysex_.push_back(byte);
        close_sysex(now);
        if (byte == END_OF_SYSEX) {
            running_status_ = 0;
            return;
        }
    }
    if (byte >= SYSEX) {
        running_status_ = 0;
        if (byte == SYSEX) {
            in_sysex_ = true;
            sysex_.clear();
            sysex_last_clock_ = now;
            return;
        }
        if (byte == END_OF_SYSEX) return; // an end without a start
    } else {
        running_status_ = byte;
    }
    message_.push_back(byte);
    data_missing_ = data_bytes_of(byte);
    if (data_missing_ == 0) { // tune request and the undefined F4, F5
        escape(now, message_.data(), message_.size());
        message_.clear();
    }
}

void SmfCapture::data_byte(pc::Clock now, uint8_t byte) {
    if (in_sysex_) {
        sysex_.push_back(byte);
        sysex_last_clock_ = now;
        return;
    }
    if (message_.empty()) {
        if (running_status_ == 0) return; // no status to give it
        message_.push_back(running_status_);
        data_missing_ = data_bytes_of(running_status_);
    }
    message_.push_back(byte);
    if (--data_missing_ != 0) return;
    if (message_[0] >= SYSEX) {
        escape(now, message_.data(), message_.size());
    } else {
        delta_to(now);
        track_.insert(track_.end(), message_.begin(), message_.end());
    }
    message_.clear();
}

void SmfCapture::close_sysex(pc::Clock now) {
    if (sysex_.empty() || sysex_.back() != END_OF_SYSEX) sysex_.push_back(END_OF_SYSEX);
    delta_to(now);
    track_.push_back(SYSEX);
    put_length(sysex_.size());
    track_.insert(track_.end(), sysex_.begin(), sysex_.end());
    sysex_.clear();
    in_sysex_ = false;
}

void SmfCapture::escape(pc::Clock now, const uint8_t* bytes, size_t count) {
    delta_to(now);
    track_.push_back(ESCAPE);
    put_length(count);
    track_.insert(track_.end(), bytes, bytes + count);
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
    if (!file_) return;
    if (in_sysex_) close_sysex(sysex_last_clock_);
    message_.clear();
    delta_to(end_clock); // no earlier than the last message
    if (track_.size() + 3 > UINT32_MAX) {
        file_.reset();
        throw std::runtime_error("cannot write MIDI capture '" + path_ +
                                 "': more than 4 GiB of messages");
    }
    track_.insert(track_.end(), {META, META_END_OF_TRACK, 0x00});

    std::vector<uint8_t> head = {'M', 'T', 'h', 'd'};
    put_be(head, 6, 4);
    put_be(head, 0, 2); // format 0
    put_be(head, 1, 2); // one track
    put_be(head, TICKS_PER_QUARTER, 2);
    head.insert(head.end(), {'M', 'T', 'r', 'k'});
    put_be(head, track_.size(), 4);

    std::FILE* file = file_.release();
    errno = 0;
    const bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size() &&
                         std::fwrite(track_.data(), 1, track_.size(), file) == track_.size();
    int error_number = written ? 0 : (errno != 0 ? errno : EIO);
    if (std::fclose(file) != 0 && error_number == 0) error_number = errno != 0 ? errno : EIO;
    track_.clear();
    if (error_number != 0)
        throw std::runtime_error(failure("cannot write MIDI capture", path_, error_number));
}

} // namespace outputs
