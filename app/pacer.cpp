#include "app/pacer.h"

#include <algorithm>
#include <poll.h>

namespace app {

pc::Clock OfflinePacer::idle(pc::Clock, pc::Clock next, int) {
    return next;
}

pc::Clock ClockPacer::idle(pc::Clock now, pc::Clock next, int wake_fd) {
    start();
    pc::Clock allowed = output_clock() + latency_clocks_;
    if (next <= allowed) return next;
    if (now < allowed) return allowed;
    // At the bound: wait until the output has moved on by the slack, or
    // until input arrives; in slices, so an output clock that is not the
    // steady clock (an audio device) is followed closely.
    constexpr int MAX_SLICE_MS = 10;
    const pc::Clock resume = now + slack_clocks_;
    while (allowed < resume) {
        const pc::Clock wait_clocks = resume - allowed;
        const auto wait_ms = static_cast<int>(
            std::min<pc::Clock>(MAX_SLICE_MS, wait_clocks / (pc::PIT_HZ / 1000) + 1));
        pollfd p{wake_fd, POLLIN, 0};
        const int ready = ::poll(&p, wake_fd >= 0 ? 1 : 0, wait_ms);
        allowed = output_clock() + latency_clocks_;
        if (ready != 0) break; // a key or a signal: the foreground looks at it now
    }
    return std::clamp(allowed, now, next);
}

std::chrono::steady_clock::time_point ClockPacer::start() {
    if (!start_) start_ = std::chrono::steady_clock::now();
    return *start_;
}

pc::Clock SteadyPacer::output_clock() {
    const auto elapsed = std::chrono::steady_clock::now() - start();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return pc::clocks_from_units(static_cast<uint64_t>(us), 1'000'000);
}

} // namespace app
