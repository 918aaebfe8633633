#include "app/pacer.h"

#include "app/keyboard.h"

#include <algorithm>
#include <poll.h>

namespace app {

pc::Clock ClockPacer::idle(pc::Clock now, pc::Clock next, int wake_fd) {
    start();
    pc::Clock allowed = output_clock() + latency_clocks_;
    if (next <= allowed) return next;
    const pc::Clock CLOCKS_PER_MS = pc::PIT_HZ / 1000;
    // Choice: within a millisecond of the bound counts as at it. Otherwise a
    // foreground whose idle calls each take longer than the clock's
    // resolution (a slow or instrumented build polling for a key) would be
    // let on by the few clocks that passed since the last look, again and
    // again, and never wait: a whole core spent on a live run.
    if (now + CLOCKS_PER_MS < allowed) return allowed;
    // At the bound: wait until the output has moved on by the slack, or
    // until input arrives. A sound card wakes the thread itself each time it
    // has taken a period (output_wake_fd), so the thread wakes once a period,
    // just after the card has taken it. A clock without such a descriptor
    // (the steady clock) moves at the pace of real time: the wait is the time
    // it needs. Choice: at most MAX_WAIT_MS at a time, so an output clock
    // that stands (a device that has stopped playing) is looked at again.
    constexpr pc::Clock MAX_WAIT_MS = 100;
    // Less a millisecond: the output's steps and the slack are whole frames
    // rounded to clocks, and a step must not be missed by a clock.
    const pc::Clock resume = now + slack_clocks_ - std::min(slack_clocks_, CLOCKS_PER_MS);
    const int output_fd = output_wake_fd();
    while (allowed < resume) {
        const pc::Clock wait_ms =
            output_fd >= 0 ? MAX_WAIT_MS
                           : std::min(MAX_WAIT_MS, (resume - allowed) / CLOCKS_PER_MS + 1);
        pollfd fds[2] = {{output_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(wait_ms));
        if (fds[0].revents & POLLIN) output_woke();
        allowed = output_clock() + latency_clocks_;
        // A key or a signal: the foreground looks at it now.
        if (ready < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) break;
    }
    return std::clamp(allowed, now, next);
}

std::chrono::steady_clock::time_point ClockPacer::start() {
    if (!start_) {
        start_ = std::chrono::steady_clock::now();
        stopped_at_start_ = stopped_time();
        on_start();
    }
    return *start_;
}

std::chrono::nanoseconds ClockPacer::stopped_since_start() const {
    return start_ ? stopped_time() - stopped_at_start_ : std::chrono::nanoseconds(0);
}

pc::Clock SteadyPacer::output_clock() {
    const auto elapsed = std::chrono::steady_clock::now() - start() - stopped_since_start();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return pc::clocks_from_units(static_cast<uint64_t>(us), 1'000'000);
}

} // namespace app
