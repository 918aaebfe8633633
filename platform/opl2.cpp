#include "platform/opl2.h"

#include "platform/machine.h"

namespace pc {

uint8_t Opl2::read(uint16_t port, Clock) {
    if (port == ADDRESS_PORT) return IDLE_STATUS;
    return Machine::OPEN_BUS;
}

void Opl2::write(uint16_t port, uint8_t value, Clock now) {
    if (port == ADDRESS_PORT) {
        selected_ = value;
        return;
    }
    if (port != DATA_PORT) return;
    for (OplWriteSink* sink : sinks_) sink->on_opl_write(now, selected_, value);
}

} // namespace pc
