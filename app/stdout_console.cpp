#include "app/stdout_console.h"

#include "outputs/output_file.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace app {

std::string stdout_error_message(int error) {
    return std::string("cannot write standard output: ") + std::strerror(error);
}

void StdoutConsole::write(std::string_view text) {
    if (error_ == 0) error_ = outputs::write_all(fd_, text);
}

} // namespace app
