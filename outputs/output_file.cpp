#include "outputs/output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace outputs {

namespace {

// Choice: 64 KiB blocks, as large as a pipe's buffer; a run writes megabytes.
constexpr size_t BUFFER_BYTES = 64 * 1024;
// A temporary's name keeps at most this much of the output's name, so that
// ".<name>.XXXXXX" stays inside the 255 bytes a file name may have.
constexpr size_t MAX_NAME_IN_TEMPORARY = 200;

std::string message(const char* verb, const std::string& what, const std::string& path,
                    const std::string& reason) {
    return std::string("cannot ") + verb + ' ' + what + " '" + path + "': " + reason;
}

// The process's file mode creation mask, without changing it (umask() would
// change it for every thread while it is read).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Umask:") {
            std::string octal;
            status >> octal;
            return static_cast<mode_t>(std::strtoul(octal.c_str(), nullptr, 8));
        }
    }
    return 022;
}

} // namespace

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

OutputFile::OutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)), target_(path_), buffer_(BUFFER_BYTES) {
    namespace fs = std::filesystem;
    const auto fail = [this](int error_number) {
        throw std::runtime_error(message("create", what_, path_, std::strerror(error_number)));
    };
    struct stat st {};
    mode_t mode = 0666 & ~current_umask();
    if (::stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail(EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // Choice: a FIFO, terminal or device is the reader's; write to it as it is.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd_ < 0) fail(errno);
            return;
        }
        // A file we may not write is not replaced behind its owner's back.
        const int probe = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) fail(errno);
        ::close(probe);
        mode = st.st_mode & 07777;
        std::error_code ec;
        const fs::path real = fs::canonical(path_, ec); // a link stays a link
        if (!ec) target_ = real.string();
    } else if (errno != ENOENT) {
        fail(errno);
    }
    const fs::path target(target_);
    const std::string name = target.filename().string().substr(0, MAX_NAME_IN_TEMPORARY);
    temporary_ = (target.parent_path() / ("." + name + ".XXXXXX")).string();
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        temporary_.clear();
        fail(errno);
    }
    // mkstemp makes the file private (0600); the output gets the mode a new
    // file would get, or the mode of the file it replaces.
    ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::seekable() const {
    return fd_ >= 0 && ::lseek(fd_, 0, SEEK_CUR) >= 0;
}

void OutputFile::require_seekable() const {
    if (!seekable())
        throw std::runtime_error(failure("create", std::string(std::strerror(ESPIPE)) +
                                                       " (its header is written last)"));
}

void OutputFile::set_error(int error_number) {
    if (error_number_ == 0) error_number_ = error_number != 0 ? error_number : EIO;
}

std::string OutputFile::failure(const char* verb, const std::string& reason) const {
    return message(verb, what_, path_, reason);
}

std::string OutputFile::write_error(int error_number) const {
    return failure("write", std::strerror(error_number));
}

void OutputFile::flush() {
    if (used_ != 0 && fd_ >= 0 && error_number_ == 0) {
        if (const int e = write_all(fd_, {buffer_.data(), used_}); e != 0) set_error(e);
    }
    used_ = 0;
}

void OutputFile::write(const void* data, size_t bytes) {
    if (fd_ < 0 || error_number_ != 0) return;
    const char* in = static_cast<const char*>(data);
    if (used_ + bytes > buffer_.size()) {
        flush();
        if (bytes >= buffer_.size()) { // a large block goes straight out
            if (const int e = write_all(fd_, {in, bytes}); e != 0) set_error(e);
            return;
        }
    }
    std::memcpy(buffer_.data() + used_, in, bytes);
    used_ += bytes;
}

void OutputFile::write_at(uint64_t offset, const void* data, size_t bytes) {
    flush();
    if (fd_ < 0 || error_number_ != 0) return;
    const char* in = static_cast<const char*>(data);
    while (bytes != 0) {
        const ssize_t n = ::pwrite(fd_, in, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            set_error(n < 0 ? errno : EIO);
            return;
        }
        in += n;
        offset += static_cast<uint64_t>(n);
        bytes -= static_cast<size_t>(n);
    }
}

int64_t OutputFile::seek(int64_t offset, int whence) {
    flush();
    if (fd_ < 0) return -1;
    return ::lseek(fd_, static_cast<off_t>(offset), whence);
}

int64_t OutputFile::read(void* data, size_t bytes) {
    flush();
    if (fd_ < 0) return -1;
    ssize_t n;
    do {
        n = ::read(fd_, data, bytes);
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t OutputFile::size() {
    flush();
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

void OutputFile::close_or_remember() {
    if (::close(fd_) != 0 && errno != EINTR) set_error(errno);
    fd_ = -1;
}

void OutputFile::commit() {
    if (fd_ < 0) return;
    flush();
    close_or_remember();
    if (error_number_ == 0 && !temporary_.empty() &&
        std::rename(temporary_.c_str(), target_.c_str()) != 0)
        set_error(errno);
    if (error_number_ != 0) {
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
        throw std::runtime_error(write_error(error_number_));
    }
    temporary_.clear();
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    used_ = 0;
}

} // namespace outputs
