#include "app/input_files.h"

#include <cstring>
#include <unistd.h>

namespace app {

std::string open_failed_text(const std::string& what, const std::string& path, int error_number) {
    return "cannot open " + what + " '" + path + "': " + std::strerror(error_number);
}

std::string not_a_file_text(const std::string& what, const std::string& path, pc::FileKind kind) {
    return "cannot open " + what + " '" + path + "': it is " + pc::file_kind_text(kind) +
           ", and only a regular file can be loaded";
}

std::optional<std::string> input_file_problem(const std::string& what, const std::string& path) {
    const pc::RegularFile file = pc::open_regular_file(path);
    if (file.fd >= 0) {
        ::close(file.fd);
        return std::nullopt;
    }
    return "cannot open " + what + " '" + path + "': " + pc::open_failure_text(file);
}

} // namespace app
