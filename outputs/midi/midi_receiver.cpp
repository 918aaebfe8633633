#include "outputs/midi/midi_receiver.h"

#include "outputs/midi/midi_bytes.h"

namespace outputs {

size_t midi_data_bytes_of(uint8_t status) {
    switch (status & midi::STATUS_MASK) {
    case midi::PROGRAM_CHANGE:
    case midi::CHANNEL_PRESSURE:
        return 1;
    case midi::SYSEX: // the system messages, F0..FF
        if (status == midi::TIME_CODE_QUARTER_FRAME || status == midi::SONG_SELECT) return 1;
        if (status == midi::SONG_POSITION) return 2;
        return 0;
    default:
        return 2;
    }
}

MidiReceiver::MidiReceiver(MidiMessageHandler& handler) : handler_(handler) {
    sysex_.reserve(SYSEX_RESERVE_BYTES);
}

void MidiReceiver::receive(pc::Clock now, uint8_t byte) {
    if (byte >= midi::FIRST_REAL_TIME) {
        // Whatever is in progress stays as it is.
        handler_.on_midi_message({now, MidiKind::real_time, std::span<const uint8_t>(&byte, 1)});
    } else if (byte & midi::STATUS_BIT) {
        status_byte(now, byte);
    } else {
        data_byte(now, byte);
    }
}

void MidiReceiver::finish() {
    if (in_sysex_) close_sysex(sysex_last_clock_);
    message_size_ = 0;
    data_missing_ = 0;
    running_ = false;
    running_status_ = 0;
}

void MidiReceiver::status_byte(pc::Clock now, uint8_t byte) {
    message_size_ = 0; // a message cut short is dropped
    data_missing_ = 0;
    running_ = false;
    if (in_sysex_) {
        // A receiver knows the message has ended at this byte.
        if (byte == midi::END_OF_SYSEX) sysex_.push_back(byte);
        close_sysex(now);
        if (byte == midi::END_OF_SYSEX) {
            running_status_ = 0;
            return;
        }
    }
    if (byte >= midi::SYSEX) {
        running_status_ = 0;
        if (byte == midi::SYSEX) {
            in_sysex_ = true;
            sysex_.assign(1, midi::SYSEX);
            sysex_last_clock_ = now;
            return;
        }
        if (byte == midi::END_OF_SYSEX) return; // an end without a start
    } else {
        running_status_ = byte;
    }
    message_[message_size_++] = byte;
    data_missing_ = midi_data_bytes_of(byte);
    if (data_missing_ == 0) report(now, MidiKind::system_common); // tune request, undefined F4, F5
}

void MidiReceiver::data_byte(pc::Clock now, uint8_t byte) {
    if (in_sysex_) {
        sysex_.push_back(byte);
        sysex_last_clock_ = now;
        return;
    }
    if (message_size_ == 0) {
        if (running_status_ == 0) return; // no status to give it
        message_[message_size_++] = running_status_;
        data_missing_ = midi_data_bytes_of(running_status_);
        running_ = true;
    }
    message_[message_size_++] = byte;
    if (--data_missing_ != 0) return;
    report(now, message_[0] >= midi::SYSEX ? MidiKind::system_common : MidiKind::channel);
}

void MidiReceiver::close_sysex(pc::Clock now) {
    if (sysex_.back() != midi::END_OF_SYSEX) sysex_.push_back(midi::END_OF_SYSEX);
    in_sysex_ = false;
    handler_.on_midi_message({now, MidiKind::sysex, sysex_});
    sysex_.clear();
}

void MidiReceiver::report(pc::Clock now, MidiKind kind) {
    const size_t size = message_size_;
    message_size_ = 0;
    const bool running = running_;
    running_ = false;
    handler_.on_midi_message({now, kind, std::span<const uint8_t>(message_.data(), size), running});
}

} // namespace outputs
