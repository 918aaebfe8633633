#include "player/pass_counter.h"

#include "driver/driver_state.h"

namespace player {

void PassCounter::on_port_write(pc::Clock now, uint16_t, uint8_t) {
    if (!music_playing()) {
        playing_ = false;
        return;
    }
    if (!playing_) {
        // The first write of a new start: its position is where the pass begins.
        playing_ = true;
        passes_ = 0;
        last_restart_clock_ = 0;
        start_clock_ = now;
        last_position_ = play_position();
        return;
    }
    if (play_position() < last_position_) {
        ++passes_;
        last_restart_clock_ = now;
    }
    last_position_ = play_position();
}

} // namespace player
