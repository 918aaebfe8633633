#include "outputs/port_log.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace outputs {

namespace {

// Choice: 64 KiB blocks; a line is at most 20 + 1 + 4 + 1 + 2 + 1 characters.
constexpr size_t BUFFER_BYTES = 64 * 1024;
constexpr size_t MAX_LINE_BYTES = 32;

std::string failure(const std::string& what, const std::string& path, int error_number) {
    return what + " '" + path + "': " + std::strerror(error_number);
}

} // namespace

PortLog::PortLog(const std::string& path)
    : path_(path), file_(std::fopen(path.c_str(), "wb")), buffer_(BUFFER_BYTES) {
    if (!file_) throw std::runtime_error(failure("cannot create port log", path_, errno));
    // Our own buffer does the blocking; the stream's would only copy it again.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
}

PortLog::~PortLog() {
    try {
        finish();
    } catch (const std::exception&) {
        // Reported only through finish(); a destructor must not throw.
    }
}

void PortLog::on_port_write(pc::Clock now, uint16_t port, uint8_t value) {
    if (!file_ || error_number_ != 0) return;
    if (buffer_.size() - used_ < MAX_LINE_BYTES) write_buffer();
    char* out = buffer_.data() + used_;
    char* const end = buffer_.data() + buffer_.size();
    out = std::to_chars(out, end, now).ptr;
    *out++ = ' ';
    out = std::to_chars(out, end, port, 16).ptr;
    *out++ = ' ';
    out = std::to_chars(out, end, value, 16).ptr;
    *out++ = '\n';
    used_ = static_cast<size_t>(out - buffer_.data());
}

void PortLog::write_buffer() {
    if (used_ != 0 && error_number_ == 0 &&
        std::fwrite(buffer_.data(), 1, used_, file_.get()) != used_) {
        error_number_ = errno != 0 ? errno : EIO;
    }
    used_ = 0;
}

void PortLog::finish() {
    if (!file_) return;
    write_buffer();
    const int close_result = std::fclose(file_.release());
    if (error_number_ == 0 && close_result != 0) error_number_ = errno != 0 ? errno : EIO;
    if (error_number_ != 0)
        throw std::runtime_error(failure("cannot write port log", path_, error_number_));
}

} // namespace outputs
