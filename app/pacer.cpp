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
    // until input arrives. The output moves at the pace of real time, a
    // device in steps of its period. The first wait ends a little before
    // the output should have moved (the slack less a millisecond, from the
    // block, which comes just after a step), and a step not yet there is
    // waited for a quarter of the slack at a time: so the thread wakes within
    // that quarter after each step, and its lateness cannot build up from
    // period to period until the device's queue runs dry. Choice: at most
    // MAX_WAIT_MS at a time, so an output clock that stands (a device that
    // has stopped playing) is looked at again.
    constexpr pc::Clock MAX_WAIT_MS = 100;
    const pc::Clock CLOCKS_PER_MS = pc::PIT_HZ / 1000;
    const pc::Clock rewait_ms = std::max<pc::Clock>(1, slack_clocks_ / CLOCKS_PER_MS / 4);
    // Less a millisecond: the output's steps and the slack are whole frames
    // rounded to clocks, and a step must not be missed by a clock.
    const pc::Clock resume = now + slack_clocks_ - std::min(slack_clocks_, CLOCKS_PER_MS);
    for (bool first = true; allowed < resume; first = false) {
        pc::Clock wait_ms = (resume - allowed) / CLOCKS_PER_MS;
        wait_ms = std::max<pc::Clock>(first ? 1 : rewait_ms, wait_ms);
        wait_ms = std::min(wait_ms, MAX_WAIT_MS);
        pollfd p{wake_fd, POLLIN, 0};
        const int ready = ::poll(&p, wake_fd >= 0 ? 1 : 0, static_cast<int>(wait_ms));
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
