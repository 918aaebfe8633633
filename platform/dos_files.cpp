#include "platform/dos_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc {

struct DosFiles::OpenFile {
    std::string dos_name;
    std::string host_path;
    int fd = -1;
    const std::vector<uint8_t>* data = nullptr; // in place of fd: a file in memory
    uint64_t size = 0;
    uint64_t position = 0;
    uint64_t bytes_read = 0;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

const char* file_kind_text(FileKind kind) {
    switch (kind) {
    case FileKind::directory:
        return "a directory";
    case FileKind::character_device:
        return "a character device";
    case FileKind::block_device:
        return "a block device";
    case FileKind::fifo:
        return "a FIFO";
    case FileKind::socket:
        return "a socket";
    case FileKind::other:
        break;
    }
    return "not a regular file";
}

void FileReport::opened(const std::string&, const std::string&, uint64_t) {}

void FileReport::not_a_file(const std::string& dos_name, const std::string& host_path,
                            FileKind kind) {
    open_failed(dos_name, host_path, kind == FileKind::directory ? EISDIR : ENODEV);
}

namespace {

FileKind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISCHR(mode)) return FileKind::character_device;
    if (S_ISBLK(mode)) return FileKind::block_device;
    if (S_ISFIFO(mode)) return FileKind::fifo;
    if (S_ISSOCK(mode)) return FileKind::socket;
    return FileKind::other;
}

} // namespace

RegularFile open_regular_file(const std::string& path) {
    RegularFile file;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        file.not_regular = true;
        file.kind = kind_of(st.st_mode);
        return file;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        file.error_number = errno;
        return file;
    }
    if (::fstat(fd, &st) != 0) {
        file.error_number = errno;
        ::close(fd);
        return file;
    }
    if (!S_ISREG(st.st_mode)) { // it changed between the look and the open
        file.not_regular = true;
        file.kind = kind_of(st.st_mode);
        ::close(fd);
        return file;
    }
    file.fd = fd;
    file.size = static_cast<uint64_t>(st.st_size);
    return file;
}

std::string not_regular_text(FileKind kind) {
    return std::string("it is ") + file_kind_text(kind) + ", and only a regular file can be loaded";
}

std::string open_failure_text(const RegularFile& file) {
    if (file.not_regular) return not_regular_text(file.kind);
    return std::strerror(file.error_number != 0 ? file.error_number : EIO);
}

std::vector<uint8_t> read_start(int fd, size_t max_bytes, int& error_number) {
    error_number = 0;
    std::vector<uint8_t> bytes(max_bytes);
    size_t done = 0;
    while (done < max_bytes) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, max_bytes - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_number = errno;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

FileStart read_regular_start(const std::string& path, size_t max_bytes) {
    FileStart start;
    const RegularFile file = open_regular_file(path);
    if (file.fd < 0) {
        start.error_number = file.error_number != 0 ? file.error_number : EINVAL;
        return start;
    }
    start.bytes = read_start(file.fd, max_bytes, start.error_number);
    ::close(file.fd);
    start.size = std::max<uint64_t>(file.size, start.bytes.size());
    start.read = start.error_number == 0;
    return start;
}

DosFiles::DosFiles() = default;
DosFiles::~DosFiles() = default;

void DosFiles::map(const std::string& dos_name, const std::string& host_path) {
    names_[dos_name] = host_path;
    data_.erase(dos_name);
}

void DosFiles::map_data(const std::string& dos_name, std::vector<uint8_t> bytes) {
    data_[dos_name] = std::move(bytes);
    names_.erase(dos_name);
}

int DosFiles::open_count(const std::string& dos_name) const {
    const auto it = open_counts_.find(dos_name);
    return it == open_counts_.end() ? 0 : it->second;
}

int DosFiles::open(const char* dos_name) {
    const std::string name(dos_name);
    ++open_counts_[name];
    const auto mapped = names_.find(name);
    const std::string path = mapped == names_.end() ? name : mapped->second;

    int handle = -1;
    for (int h = 0; h < MAX_HANDLES; ++h) {
        if (!files_[h]) {
            handle = h;
            break;
        }
    }
    if (handle < 0) {
        if (report_) report_->open_failed(name, path, EMFILE);
        return -1;
    }
    if (const auto in_memory = data_.find(name); in_memory != data_.end()) {
        auto file = std::make_unique<OpenFile>();
        file->dos_name = name;
        file->host_path = IN_MEMORY_PATH;
        file->data = &in_memory->second;
        file->size = in_memory->second.size();
        files_[handle] = std::move(file);
        return handle;
    }
    // Choice: only a regular file is loaded. The driver learns how much to
    // read by seeking to the end (DOS 42h), which a FIFO, terminal or device
    // cannot answer; a FIFO's bytes would be gone for the reload that key
    // "2" makes; and opening one could wait for a writer for ever.
    const RegularFile opened = open_regular_file(path);
    if (opened.fd < 0) {
        if (report_ && opened.not_regular) report_->not_a_file(name, path, opened.kind);
        if (report_ && !opened.not_regular) report_->open_failed(name, path, opened.error_number);
        return -1;
    }
    auto file = std::make_unique<OpenFile>();
    file->dos_name = name;
    file->host_path = path;
    file->fd = opened.fd;
    file->size = opened.size;
    if (report_) report_->opened(name, path, file->size);
    files_[handle] = std::move(file);
    return handle;
}

uint32_t DosFiles::seek(int handle, uint8_t origin, int32_t offset) {
    if (handle < 0 || handle >= MAX_HANDLES || !files_[handle]) return 0;
    OpenFile& f = *files_[handle];
    int64_t base = 0;
    if (origin == 1) base = static_cast<int64_t>(f.position);
    if (origin == 2) base = static_cast<int64_t>(f.size);
    const int64_t target = base + offset;
    f.position = target < 0 ? 0 : static_cast<uint64_t>(target);
    // DX:AX holds 32 bits; a position beyond them reads as the largest one,
    // never as its low bits.
    return static_cast<uint32_t>(std::min<uint64_t>(f.position, UINT32_MAX));
}

uint16_t DosFiles::read(int handle, uint8_t* dest, uint16_t count) {
    if (handle < 0 || handle >= MAX_HANDLES || !files_[handle]) return 0;
    OpenFile& f = *files_[handle];
    uint16_t done = 0;
    if (f.data) {
        const uint64_t left = f.position < f.size ? f.size - f.position : 0;
        done = static_cast<uint16_t>(std::min<uint64_t>(count, left));
        if (done != 0) std::memcpy(dest, f.data->data() + f.position, done);
        f.position += done;
        f.bytes_read += done;
        return done;
    }
    while (done < count) {
        const ssize_t n = ::pread(f.fd, dest + done, count - done, static_cast<off_t>(f.position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done = static_cast<uint16_t>(done + n);
        f.position += static_cast<uint64_t>(n);
        f.bytes_read += static_cast<uint64_t>(n);
    }
    return done;
}

void DosFiles::close(int handle) {
    if (handle < 0 || handle >= MAX_HANDLES || !files_[handle]) return;
    const OpenFile& f = *files_[handle];
    if (report_ && f.bytes_read < f.size)
        report_->partly_read(f.dos_name, f.host_path, f.size, f.bytes_read);
    files_[handle].reset();
}

} // namespace pc
