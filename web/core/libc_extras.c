/* What the output files (outputs/output_file.cpp) call that emscripten
 * 3.1.6's libc lacks: ppoll, as poll with the timeout in milliseconds
 * (rounded up) and the signal mask left as it is. The page has no signals
 * and writes only to its memory file system, where every file is ready, so
 * nothing waits there. */
#include <poll.h>
#include <signal.h>
#include <time.h>

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
    (void)mask;
    int ms = -1;
    if (timeout != NULL) {
        const long long total =
            (long long)timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
        ms = total > 2147483647 ? 2147483647 : (int)total;
    }
    return poll(fds, count, ms);
}
