#include "app/stdout_console.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace app {

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

std::string stdout_error_message(int error) {
    return std::string("cannot write standard output: ") + std::strerror(error);
}

void StdoutConsole::write(std::string_view text) {
    if (error_ == 0) error_ = write_all(fd_, text);
}

} // namespace app
