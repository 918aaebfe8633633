// Standard output sent to /dev/null for a scope: the console program's
// messages go there, and a benchmark keeps them off its report.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace bench_support {

class QuietStdout {
public:
    QuietStdout() : saved_(::dup(1)) {
        std::fflush(stdout);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

} // namespace bench_support
