#include "app/input_files.h"

#include "outputs/name_text.h"

#include <cstring>
#include <unistd.h>

namespace app {

namespace {

std::string cannot_open(const std::string& what, const std::string& path,
                        const std::string& reason) {
    return "cannot open " + what + ' ' + outputs::quoted_name(path) + ": " + reason;
}

} // namespace

std::string open_failed_text(const std::string& what, const std::string& path, int error_number) {
    return cannot_open(what, path, std::strerror(error_number));
}

std::string not_a_file_text(const std::string& what, const std::string& path, pc::FileKind kind) {
    return cannot_open(what, path, pc::not_regular_text(kind));
}

std::optional<std::string> input_file_problem(const std::string& what, const std::string& path) {
    const pc::RegularFile file = pc::open_regular_file(path);
    if (file.fd >= 0) {
        ::close(file.fd);
        return std::nullopt;
    }
    return cannot_open(what, path, pc::open_failure_text(file));
}

} // namespace app
