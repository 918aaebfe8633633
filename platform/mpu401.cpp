#include "platform/mpu401.h"

namespace pc {

void Mpu401::script_command(uint8_t command_byte, std::vector<uint8_t> before_ack,
                            std::vector<uint8_t> after_ack) {
    scripts_.emplace(command_byte, Script{std::move(before_ack), std::move(after_ack)});
}

uint8_t Mpu401::read(uint16_t port, Clock now) {
    if (port == STATUS_PORT) {
        uint8_t status = 0x3F;
        if (now < busy_until_) status |= STATUS_CANNOT_TAKE;
        if (queue_.empty()) status |= STATUS_NOTHING_TO_READ;
        return status;
    }
    if (!queue_.empty()) {
        data_latch_ = queue_.front();
        queue_.pop_front();
    }
    return data_latch_; // an empty port repeats what it last gave
}

void Mpu401::write(uint16_t port, uint8_t value, Clock now) {
    if (port == STATUS_PORT) {
        commands_.push_back(value);
        command(value);
        return;
    }
    if (mode_ == Mode::uart) {
        for (MidiOut* out : outs_) out->on_midi_byte(now, value);
        busy_until_ = now + 1 + busy_clocks_per_byte_;
        if (busy_clocks_per_byte_ == 0) busy_until_ = 0;
    } else if (intelligent_data_.size() < INTELLIGENT_DATA_HELD) {
        intelligent_data_.push_back(value);
    } else {
        ++intelligent_dropped_;
    }
}

void Mpu401::command(uint8_t value) {
    Script script;
    if (const auto it = scripts_.find(value); it != scripts_.end()) {
        script = std::move(it->second);
        scripts_.erase(it);
    }
    queue_.insert(queue_.end(), script.before_ack.begin(), script.before_ack.end());
    // A reset interface holds no data it was given before.
    if (value == CMD_RESET) intelligent_data_.clear();
    if (mode_ == Mode::uart) {
        // Only the reset is heard in UART mode, and it is not acknowledged.
        if (value == CMD_RESET) mode_ = Mode::intelligent;
    } else {
        queue_.push_back(ACK);
        if (value == CMD_UART) mode_ = Mode::uart;
    }
    queue_.insert(queue_.end(), script.after_ack.begin(), script.after_ack.end());
}

} // namespace pc
