// A VGM capture that loops as the driver does when a run stops after N
// passes: its loop starts at the driver's first restart (with one pass, at
// the music's start, where the restart takes the song back to) and ends,
// with the capture, at the Nth restart, so a VGM player's loop repeats the
// song from there. The program and the web page wire their captures so.
//
// Threads: the emulation thread (a port-write observer of the player's
// machine, after the player's own pass counter, which sees each write first).
#pragma once

#include "outputs/opl/vgm_capture.h"
#include "platform/port_device.h"
#include "player/pass_counter.h"
#include "player/player.h"

#include <cstdint>

namespace player {

class VgmLoop final : private pc::PortWriteObserver {
public:
    // Watches `player`'s passes for `capture` from now on; `passes` at least
    // 1. Both must outlive the machine's run.
    VgmLoop(Player& player, outputs::VgmCapture& capture, uint32_t passes);
    VgmLoop(const VgmLoop&) = delete;
    VgmLoop& operator=(const VgmLoop&) = delete;

private:
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override;

    const PassCounter& counter_;
    outputs::VgmCapture& capture_;
    uint32_t passes_;
    bool loop_started_ = false;
};

} // namespace player
