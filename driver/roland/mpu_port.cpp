#include "driver/roland/mpu_port.h"

#include "driver/roland/lacom.h"
#include "platform/platform.h"

namespace {

// Hardware: status bit 6 clear means the interface takes a byte. Gives up
// after LAPC_POLLS reads; the caller goes on as if it had succeeded.
void wait_can_take() {
    for (uint16_t polls = 0; polls < LAPC_POLLS; ++polls) {
        if ((platform::inp(LAPC_STATUS) & LAPC_CANNOT_TAKE) == 0) return;
    }
}

// Hardware: status bit 7 clear means a byte waits on the data port. Whether
// one came before the polls ran out.
bool wait_byte_waiting() {
    for (uint16_t polls = 0; polls < LAPC_POLLS; ++polls) {
        if ((platform::inp(LAPC_STATUS) & LAPC_NOTHING) == 0) return true;
    }
    return false;
}

void send_message(uint8_t status, uint8_t data1, uint8_t data2) {
    TXLADATA(status);
    TXLADATA(data1);
    TXLADATA(data2);
}

// Controller numbers of the channel mode messages.
constexpr uint8_t CC_RESET_ALL_CONTROLLERS = 0x79;
constexpr uint8_t CC_ALL_NOTES_OFF = 0x7B;
constexpr uint8_t CONTROL_CHANGE = 0xB0; // status of MIDI channel 1
constexpr uint8_t CHANNEL_2 = 0x01;
constexpr uint8_t CHANNEL_10 = 0x09;
constexpr uint8_t NOTES_OFF_CHANNELS = 8; // MIDI channels 1 to 8

} // namespace

void TXLADATA(uint8_t byte) {
    wait_can_take();
    platform::outp(LAPC_DATA, byte);
}

uint8_t RXLADATA() {
    wait_byte_waiting();
    return platform::inp(LAPC_DATA);
}

void TXLACOM(uint8_t command) {
    wait_can_take();
    platform::cli();
    platform::outp(LAPC_STATUS, command);
    for (;;) {
        if (!wait_byte_waiting()) {
            platform::sti();
            return;
        }
        const uint8_t reply = platform::inp(LAPC_DATA);
        platform::sti();
        if (reply == LAPC_ACK) return;
        // Quirk: the first byte waiting is taken as the reply, whatever it
        // belongs to; anything but the acknowledgement is a message of the
        // interface's intelligent mode.
        PROCESSLACOM(reply);
    }
}

void SWITCHLAPC1TOUART() {
    wait_can_take();
    platform::cli();
    platform::outp(LAPC_STATUS, LAPC_UART);
    platform::sti();
    // Quirk: the acknowledgement is left on the data port; the reset at stop
    // takes it as its own reply.
}

// Quirk: a forwarder to TXLACOM with the reset command.
void RESETLAPC1() {
    TXLACOM(LAPC_RESET);
}

void ALLLAPCNOTESOFF() {
    for (uint8_t channel = 0; channel < NOTES_OFF_CHANNELS; ++channel) {
        send_message(static_cast<uint8_t>(CONTROL_CHANGE | channel), CC_ALL_NOTES_OFF, 0x00);
    }
}

void RCC2() {
    send_message(CONTROL_CHANGE | CHANNEL_2, CC_RESET_ALL_CONTROLLERS, 0x00);
}
void ANO2() {
    send_message(CONTROL_CHANGE | CHANNEL_2, CC_ALL_NOTES_OFF, 0x00);
}
void RCC10() {
    send_message(CONTROL_CHANGE | CHANNEL_10, CC_RESET_ALL_CONTROLLERS, 0x00);
}
void ANO10() {
    send_message(CONTROL_CHANGE | CHANNEL_10, CC_ALL_NOTES_OFF, 0x00);
}
