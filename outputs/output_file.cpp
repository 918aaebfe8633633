#include "outputs/output_file.h"

#include "outputs/name_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace outputs {

namespace {

// Choice: 64 KiB blocks, as large as a pipe's buffer; a run writes megabytes.
constexpr size_t BUFFER_BYTES = 64 * 1024;
// A temporary's name keeps at most this much of the output's name, so that
// ".<name>.XXXXXX" stays inside the 255 bytes a file name may have.
constexpr size_t MAX_NAME_IN_TEMPORARY = 200;
// How long a FIFO's open waits between two tries while it has no reader.
constexpr long FIFO_POLL_NS = 20'000'000;
// Why a binary output refuses a terminal, as compressors do.
constexpr const char* TERMINAL_REFUSED =
    "it is a terminal, and binary data is not written to one (redirect it to a file or a pipe)";
// How long a FIFO's reader may take nothing once a stop has been asked.
constexpr time_t STOPPING_WAIT_S = 1;

std::string message(const char* verb, const std::string& what, const std::string& path,
                    const std::string& reason) {
    return std::string("cannot ") + verb + ' ' + what + ' ' + quoted_name(path) + ": " + reason;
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

// The temporaries of the outputs now open. Choice: process-wide, as exit()
// is. A library that ends the process on a failure of its own (libgomp's
// "Thread creation failed") calls exit() without unwinding the stack; the
// handler registered here then removes what no destructor will.
class OpenTemporaries {
public:
    static OpenTemporaries& instance() {
        static OpenTemporaries temporaries;
        // Registered once it is built, so that the handler runs before its
        // destructor (exit() runs them in the reverse order).
        [[maybe_unused]] static const bool handled = std::atexit(remove_all) == 0;
        return temporaries;
    }
    void add(const std::string& path) {
        const std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }
    void remove(const std::string& path) {
        const std::lock_guard lock(mutex_);
        std::erase(paths_, path);
    }

private:
    OpenTemporaries() = default;
    static void remove_all() {
        OpenTemporaries& t = instance();
        const std::lock_guard lock(t.mutex_);
        for (const std::string& path : t.paths_) ::unlink(path.c_str());
        t.paths_.clear();
    }
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

// Whether the process may replace any user's file in a sticky folder
// (CAP_FOWNER in its effective capabilities, as root has).
bool may_own_any_file() {
    constexpr unsigned CAP_FOWNER_BIT = 3;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "CapEff:") {
            std::string hex;
            status >> hex;
            return ((std::strtoull(hex.c_str(), nullptr, 16) >> CAP_FOWNER_BIT) & 1) != 0;
        }
    }
    return ::geteuid() == 0;
}

// The descriptor of this process that `path` names (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N and the like), or -1.
int named_descriptor(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path == STANDARD_OUTPUT) return STDOUT_FILENO;
    const std::string name = fs::absolute(path, ec).lexically_normal().string();
    if (name == "/dev/stdin") return STDIN_FILENO;
    if (name == "/dev/stdout") return STDOUT_FILENO;
    if (name == "/dev/stderr") return STDERR_FILENO;
    const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                    "/proc/" + std::to_string(::getpid()) + "/fd/"};
    for (const std::string& prefix : prefixes) {
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string number = name.substr(prefix.size());
        if (number.empty() || number.size() > 9 ||
            number.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::stoi(number);
    }
    return -1;
}

// Waits until `fd` takes more bytes, every signal blocked but during the
// poll. 0 when it does; EINTR when a stop asked by a signal ends the wait,
// or, once a stop has been asked (the run finishing its outputs after a
// signal), when the reader takes nothing for STOPPING_WAIT_S.
int wait_for_reader(int fd, bool (*stop_requested)()) {
    const bool stopping = stop_requested != nullptr && stop_requested();
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pollfd p{fd, POLLOUT, 0};
    const timespec grace{STOPPING_WAIT_S, 0};
    const int ready = ::ppoll(&p, 1, stopping ? &grace : nullptr, &before);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (ready == 0 && stopping) return EINTR;
    if (ready < 0 && error == EINTR && stop_requested != nullptr && stop_requested()) return EINTR;
    return 0;
}

// The name of the folder that descriptor `dir_fd` holds, through which a
// file in it is reached even after the folder is renamed: its entry in
// /proc/self/fd. Without /proc, the folder's name `folder`.
std::string held_folder(int dir_fd, const std::string& folder) {
    std::string name = "/proc/self/fd/" + std::to_string(dir_fd);
    struct stat by_fd {};
    struct stat by_name {};
    if (::stat(name.c_str(), &by_fd) == 0 && ::fstat(dir_fd, &by_name) == 0 &&
        by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino)
        return name;
    return folder;
}

// renameat2's two moves: a swap of two names, or a rename that replaces
// nothing. -1 with EINVAL where the C library has none (the page's), as a
// file system that cannot do them answers.
enum class Move { swap, no_replace };
int rename_as(const std::string& from, const std::string& to, Move how) {
#ifdef RENAME_EXCHANGE
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                       how == Move::swap ? RENAME_EXCHANGE : RENAME_NOREPLACE);
#else
    (void)from;
    (void)to;
    (void)how;
    errno = EINVAL;
    return -1;
#endif
}

// Moves `from` onto `to` as one step that can be undone: swapped with the
// file that `to` holds (which then stands under `from`), or, when `to` holds
// none, moved without replacing anything. 0, or the errno. `swapped` says
// which; a file system that can do neither gets a plain rename, not undone.
// A folder at `to` is EISDIR, as rename gives it.
int move_undoably(const std::string& from, const std::string& to, bool& swapped, bool& undoable) {
    swapped = false;
    undoable = true;
    // A swap would put a folder under the temporary's name; rename refuses one.
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return EISDIR;
    if (rename_as(from, to, Move::swap) == 0) {
        swapped = true;
        return 0;
    }
    if (errno == ENOENT && rename_as(from, to, Move::no_replace) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    undoable = false;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

} // namespace

std::string link_destination(const std::string& path) {
    namespace fs = std::filesystem;
    std::string at = path;
    // As the system follows links: at most 40 in a chain.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::error_code ec;
        const fs::path to = fs::read_symlink(at, ec);
        if (ec) break;
        at = (to.is_absolute() ? to : fs::path(at).parent_path() / to).lexically_normal().string();
    }
    return at;
}

std::string spool_path(std::string_view kind) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    return (folder / ("kestravon-" + std::string(kind) + "-" + std::to_string(::getpid())))
        .string();
}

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

OutputFile::OutputFile(std::string path, std::string what, OutputRules rules)
    : path_(std::move(path)), what_(std::move(what)), target_(path_), group_(rules.group),
      buffer_(BUFFER_BYTES) {
    namespace fs = std::filesystem;
    if (const int fd = named_descriptor(path_); fd >= 0) {
        open_descriptor(fd, rules);
        return;
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) fail(errno);
        // A dangling link is written through, as a shell's ">" writes: its
        // target gets the file and the link stays.
        target_ = link_destination(path_);
        if (target_ != path_) {
            struct stat folder {};
            const fs::path to(target_);
            if (::stat((to.has_parent_path() ? to.parent_path() : fs::path(".")).c_str(),
                       &folder) != 0)
                fail(ENOENT, "it is a link to " + quoted_name(target_) +
                                 ", in a folder that does not exist");
        }
        open_temporary(nullptr);
        return;
    }
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        open_in_place(st, rules);
        return;
    }
    // The file behind standard output or standard error ("--port-log out.txt"
    // with ">> out.txt") is the console's too: written in place, never replaced.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat out {};
        if (::fstat(fd, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
            open_descriptor(fd, rules);
            return;
        }
    }
    // A file we may not write is not replaced behind its owner's back.
    const int probe = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) {
        // Only a refusal is the file's own obstacle; any other failure (no
        // descriptor left, say) is the system's, and said as it is.
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY)
            fail(error, "the file may not be written");
        fail(error);
    }
    ::close(probe);
    std::error_code ec;
    const fs::path real = fs::canonical(path_, ec); // a link stays a link
    if (!ec) target_ = real.string();
    open_temporary(&st);
}

void OutputFile::fail(int error_number, const std::string& why) const {
    std::string reason = error_number != 0 ? std::strerror(error_number) : why;
    if (error_number != 0 && !why.empty()) reason += " (" + why + ")";
    throw std::runtime_error(message("create", what_, path_, reason));
}

void OutputFile::open_temporary(const struct stat* existing) {
    namespace fs = std::filesystem;
    const fs::path target(target_);
    // The folder as the user named it, unless the name is a link elsewhere.
    std::error_code ec;
    const fs::path named = fs::is_symlink(path_, ec) ? target : fs::path(path_);
    const std::string folder =
        named.has_parent_path() ? named.parent_path().string() : std::string(".");
    // The target's folder is held by a descriptor, and the temporary and the
    // name are reached through it: a folder renamed during the run still
    // gets its file, and its temporary is still removed.
    const std::string target_folder =
        target.has_parent_path() ? target.parent_path().string() : std::string(".");
    dir_fd_ = ::open(target_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) fail(errno);
    const std::string held = held_folder(dir_fd_, target_folder);
    const std::string name = target.filename().string().substr(0, MAX_NAME_IN_TEMPORARY);
    held_target_ = held + "/" + target.filename().string();
    temporary_ = held + "/." + name + ".XXXXXX";
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ >= 0) OpenTemporaries::instance().add(temporary_);
    if (fd_ < 0) {
        const int error = errno;
        temporary_.clear();
        if (error == EACCES || error == EPERM || error == EROFS)
            fail(error, "the folder " + quoted_name(folder) + " takes no new file" +
                            (existing ? ", and the file is replaced through one" : ""));
        fail(error);
    }
    // mkstemp makes the file private (0600); the output gets the mode a new
    // file would get, or the mode of the file it replaces.
    mode_t mode = 0666 & ~current_umask();
    if (existing != nullptr) {
        mode = existing->st_mode & 07777;
        // Quirk: a set-ID bit on a file that changes owner would lend the old
        // owner's rights to whoever runs it; install and cp drop them too.
        struct stat mine {};
        if (::fstat(fd_, &mine) != 0 || mine.st_uid != existing->st_uid)
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        if (mine.st_gid != existing->st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
        // In a sticky folder (/tmp) the rename may replace only a file of
        // ours or in a folder of ours: found now, not after the run.
        struct stat dir {};
        if (::fstat(dir_fd_, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
            existing->st_uid != ::geteuid() && dir.st_uid != ::geteuid() && !may_own_any_file()) {
            discard();
            fail(EPERM, "the folder " + quoted_name(folder) +
                            " is sticky and the file belongs to another user: it cannot be "
                            "replaced");
        }
    }
    ::fchmod(fd_, mode);
}

void OutputFile::open_in_place(const struct stat& st, const OutputRules& rules) {
    if (rules.binary && S_ISCHR(st.st_mode)) {
        // Opened only to ask: a terminal is not written to.
        const int probe = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        const bool terminal = probe >= 0 && ::isatty(probe) != 0;
        if (probe >= 0) ::close(probe);
        if (terminal) fail(0, TERMINAL_REFUSED);
    }
    const bool pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (rules.header_last && pipe) fail(ESPIPE, "its header is written last");
    constexpr int FLAGS = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (S_ISFIFO(st.st_mode)) {
        // Without a reader a FIFO's open would wait for ever, and no signal
        // could end it (the handlers restart it). Opened without waiting,
        // again and again until a reader comes, every signal blocked but
        // during the poll between: a signal ends that poll at once.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        for (;;) {
            fd_ = ::open(path_.c_str(), FLAGS);
            if (fd_ >= 0 || errno != ENXIO) break;
            if (rules.stop_requested != nullptr && rules.stop_requested()) {
                ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
                throw OpenInterrupted(
                    message("create", what_, path_, "stopped while waiting for a reader"));
            }
            const timespec slice{0, FIFO_POLL_NS};
            ::ppoll(nullptr, 0, &slice, &before);
        }
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (fd_ < 0) fail(error);
    } else {
        // Choice: a terminal, device or socket is the reader's; write to it as it is.
        fd_ = ::open(path_.c_str(), FLAGS);
        if (fd_ < 0) fail(errno);
    }
    // A FIFO stays non-blocking: a reader that stops reading is waited for
    // in a poll that a signal ends (write_out).
    if (S_ISFIFO(st.st_mode)) {
        stop_requested_ = rules.stop_requested;
    } else {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    if (rules.header_last && ::lseek(fd_, 0, SEEK_CUR) < 0) {
        discard();
        fail(ESPIPE, "its header is written last");
    }
}

void OutputFile::open_descriptor(int fd, const OutputRules& rules) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The program holds a standard descriptor that came closed open for
    // reading only (main.cpp), so that is how a closed one shows.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        fail(EBADF, fd == STDOUT_FILENO   ? "standard output is closed or open for reading only"
                    : fd == STDERR_FILENO ? "standard error is closed or open for reading only"
                                          : "the descriptor is closed or open for reading only");
    if (rules.binary && ::isatty(fd) != 0) fail(0, TERMINAL_REFUSED);
    // A header written at offset 0 would land on what the descriptor holds
    // before its position, or, appended, nowhere near it.
    const bool own_offsets = (flags & O_APPEND) == 0 && ::lseek(fd, 0, SEEK_CUR) == 0;
    if (rules.header_last && !own_offsets) fail(ESPIPE, "its header is written last");
    offsets_ = own_offsets;
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) fail(errno);
    // A pipe's reader may stop reading: each write then waits in a poll
    // that a signal ends, as a FIFO's does. Its flags are the shell's too,
    // so it is not made non-blocking: a write after the poll takes at most
    // PIPE_BUF bytes, which a pipe that polls writable takes at once.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) &&
        (flags & O_NONBLOCK) == 0) {
        poll_first_ = true;
        stop_requested_ = rules.stop_requested;
    }
}

void CommitGroup::publish() {
    // Every temporary must still be there, in a folder still linked (a
    // folder removed during the run takes its temporary with it): until all
    // are, no name changes.
    for (const Ready& r : ready_) {
        struct stat folder {};
        struct stat file {};
        if (::fstat(r.dir_fd, &folder) != 0 || folder.st_nlink == 0 ||
            ::lstat(r.temporary.c_str(), &file) != 0) {
            const std::string failure = r.failure_prefix + std::strerror(ENOENT) +
                                        " (its folder was removed during the run)";
            discard();
            throw std::runtime_error(failure);
        }
    }
    // Then each moves onto its name; one that fails undoes those before it,
    // so the names change together or not at all.
    struct Moved {
        const Ready* ready;
        bool swapped;
    };
    std::vector<Moved> moved;
    std::string failure;
    for (const Ready& r : ready_) {
        bool swapped = false;
        bool undoable = true;
        if (const int e = move_undoably(r.temporary, r.target, swapped, undoable); e != 0) {
            failure = r.failure_prefix + std::strerror(e);
            break;
        }
        if (undoable) moved.push_back({&r, swapped});
    }
    if (!failure.empty()) {
        for (auto m = moved.rbegin(); m != moved.rend(); ++m) {
            const Ready& r = *m->ready;
            if (m->swapped)
                rename_as(r.temporary, r.target, Move::swap);
            else
                std::rename(r.target.c_str(), r.temporary.c_str());
        }
        discard();
        throw std::runtime_error(failure);
    }
    // The old files, swapped under the temporaries' names, go.
    for (const Moved& m : moved) {
        if (m.swapped) ::unlink(m.ready->temporary.c_str());
    }
    for (const Ready& r : ready_) {
        OpenTemporaries::instance().remove(r.temporary);
        ::close(r.dir_fd);
    }
    ready_.clear();
}

void CommitGroup::discard() noexcept {
    for (const Ready& r : ready_) {
        ::unlink(r.temporary.c_str());
        OpenTemporaries::instance().remove(r.temporary);
        ::close(r.dir_fd);
    }
    ready_.clear();
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::seekable() const {
    return fd_ >= 0 && offsets_ && ::lseek(fd_, 0, SEEK_CUR) >= 0;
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

int OutputFile::write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        if (poll_first_) {
            if (const int e = wait_for_reader(fd_, stop_requested_); e != 0) return e;
        }
        const size_t piece = poll_first_ ? std::min<size_t>(bytes.size(), PIPE_BUF) : bytes.size();
        const ssize_t n = ::write(fd_, bytes.data(), piece);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return EIO;
        if (errno != EAGAIN) return errno;
        // A FIFO whose reader is not reading: wait until it takes more. A
        // reader that reads on, however slowly, gets the whole output.
        if (const int e = wait_for_reader(fd_, stop_requested_); e != 0) return e;
    }
    return 0;
}

void OutputFile::flush() {
    if (used_ != 0 && fd_ >= 0 && error_number_ == 0) {
        if (const int e = write_out({buffer_.data(), used_}); e != 0) set_error(e);
    }
    used_ = 0;
}

void OutputFile::write(const void* data, size_t bytes) {
    if (fd_ < 0 || error_number_ != 0) return;
    const char* in = static_cast<const char*>(data);
    if (used_ + bytes > buffer_.size()) {
        flush();
        if (bytes >= buffer_.size()) { // a large block goes straight out
            if (const int e = write_out({in, bytes}); e != 0) set_error(e);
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
    if (error_number_ == 0 && !temporary_.empty() && group_ != nullptr) {
        // The group renames it, with the run's other outputs.
        group_->ready_.push_back({temporary_, held_target_, failure("write", ""), dir_fd_});
        temporary_.clear();
        dir_fd_ = -1;
        return;
    }
    if (error_number_ == 0 && !temporary_.empty() &&
        std::rename(temporary_.c_str(), held_target_.c_str()) != 0)
        set_error(errno);
    if (!temporary_.empty()) {
        if (error_number_ != 0) ::unlink(temporary_.c_str());
        OpenTemporaries::instance().remove(temporary_);
        temporary_.clear();
    }
    close_folder();
    if (error_number_ != 0) throw std::runtime_error(write_error(error_number_));
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        OpenTemporaries::instance().remove(temporary_);
        temporary_.clear();
    }
    close_folder();
    used_ = 0;
}

void OutputFile::close_folder() noexcept {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
}

} // namespace outputs
