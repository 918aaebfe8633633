// Counts the song's passes from outside the driver: how many times the driver
// has restarted the song, by End of Track or by the track's length.
//
// The driver keeps its play position in PLAYPTR. Within one pass it only moves
// forward; a restart puts it back to the track's first event, so a position
// lower than the last one seen is a restart. The position is looked at on
// every port write while the music plays; every tick writes at least its end
// of interrupt, so each restart is seen on the tick it happens, with what the
// driver sent in the same interrupt before it. A new start (MUSICPLAYFLG set
// again after a stop) counts from 0.
// Choice: a track so short that a restart leaves the position where it was
// (one event, or a track length of 0) is never seen to restart; it plays as a
// song that never ends, until the run's other stops.
//
// Threads: the emulation thread (a port-write observer of the machine).
#pragma once

#include "platform/port_device.h"

#include <cstdint>

namespace player {

class PassCounter final : public pc::PortWriteObserver {
public:
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override;

    // Restarts since the music last started; 0 before it starts.
    uint32_t passes() const { return passes_; }
    // The clock of the write at which the latest restart was seen (0: none yet).
    pc::Clock last_restart_clock() const { return last_restart_clock_; }
    // The clock of the first write of the music's latest start, where its
    // first pass begins (0 before it starts).
    pc::Clock start_clock() const { return start_clock_; }

private:
    bool playing_ = false;
    uint16_t last_position_ = 0;
    uint32_t passes_ = 0;
    pc::Clock last_restart_clock_ = 0;
    pc::Clock start_clock_ = 0;
};

} // namespace player
