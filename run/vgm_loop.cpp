/*
 * Each port write polls the pass counter, marking the capture's loop start once and later its end.
 */
#include "run/vgm_loop.h"

namespace player {

VgmLoop::VgmLoop(Player& player, outputs::VgmCapture& capture, uint32_t passes)
    : counter_(player.pass_counter()), capture_(capture), passes_(passes) {
    player.machine().add_write_observer(*this);
}

void VgmLoop::on_port_write(pc::Clock, uint16_t, uint8_t) {
    const PassCounter& c = counter_;
    if (!loop_started_) {
        // A start clock of 0 counts as not started, so marking waits for a later write.
        if (passes_ == 1 && c.start_clock() != 0) {
            capture_.mark_loop_start(c.start_clock());
            loop_started_ = true;
        } else if (passes_ > 1 && c.passes() >= 1) {
            capture_.mark_loop_start(c.last_restart_clock());
            loop_started_ = true;
        }
    }
    // With passes_ 2, the first restart opens the loop and the second closes it.
    if (loop_started_ && c.passes() >= passes_) capture_.end_loop(c.last_restart_clock());
}

} // namespace player
