// DOS file services (INT 21h functions 3Dh, 3Eh, 3Fh, 42h) over the host's
// file system.
//
// The driver opens files by fixed DOS names ("vorlek.mid", "0"). The host may
// map a DOS name to a host path (the --song and --fx options); unmapped
// names are opened relative to the current directory. Files are opened read
// only: the driver has no way to write or create anything. Only regular
// files open: a directory, device, FIFO or socket fails to open, and is
// reported as what it is (FileReport::not_a_file). A DOS name may
// also stand for bytes held in memory (a host that has the song already).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pc {

// What a host name reaches when it is not a regular file.
enum class FileKind { directory, character_device, block_device, fifo, socket, other };

// "a directory", "a character device", "a FIFO" ...: for messages.
const char* file_kind_text(FileKind kind);

// A regular file opened for reading, or why not. The name is looked at
// before it is opened and the open never waits: a FIFO with no writer, a
// terminal or a device is never opened (kind says what it is), and a name
// that turns into one between the look and the open is closed again at once.
// Any thread.
struct RegularFile {
    int fd = -1;                     // open for reading, owned by the caller; -1 on failure
    int error_number = 0;            // the open's errno, when the name cannot be opened
    FileKind kind = FileKind::other; // what the name is, when it is no regular file
    bool not_regular = false;        // the name reaches something other than a regular file
    uint64_t size = 0;               // the file's size, when open
};
RegularFile open_regular_file(const std::string& path);

// "it is a FIFO, and only a regular file can be loaded": why a name that
// reaches `kind` is not loaded, for messages.
std::string not_regular_text(FileKind kind);

// One line for a failed open_regular_file, after "cannot open <what> '<path>': ":
// the system's reason, or "it is a FIFO, and only a regular file can be loaded".
std::string open_failure_text(const RegularFile& file);

// Reads at most `max_bytes` from the start of `fd` (again after an
// interrupted read). Returns the bytes, fewer at the file's end; the errno
// of a failed read in `error_number` (0 when none failed).
std::vector<uint8_t> read_start(int fd, size_t max_bytes, int& error_number);

// The first `max_bytes` of the file `path`, opened as open_regular_file
// opens it (only a regular file, never waited for), and its size. Empty
// bytes and `error_number` set when it cannot be opened or read.
struct FileStart {
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    int error_number = 0;
    bool read = false; // opened and read without error
};
FileStart read_regular_start(const std::string& path, size_t max_bytes);

// What the host wants to hear about file use; the driver itself reports nothing.
class FileReport {
public:
    virtual ~FileReport() = default;
    virtual void open_failed(const std::string& dos_name, const std::string& host_path,
                             int error_number) = 0;
    // The name reaches something that is not a regular file, which is not
    // opened (the open fails). The default reports it as open_failed with
    // EISDIR for a directory and ENODEV for anything else.
    virtual void not_a_file(const std::string& dos_name, const std::string& host_path,
                            FileKind kind);
    // The name opened `host_path`, a regular file of `size` bytes (not called
    // for bytes held in memory). The default does nothing.
    virtual void opened(const std::string& dos_name, const std::string& host_path, uint64_t size);
    // The file was closed with part of it never read (cut to the destination's size).
    virtual void partly_read(const std::string& dos_name, const std::string& host_path,
                             uint64_t file_size, uint64_t bytes_read) = 0;
};

class DosFiles {
public:
    static constexpr int MAX_HANDLES = 8;

    DosFiles();
    ~DosFiles();
    DosFiles(const DosFiles&) = delete;
    DosFiles& operator=(const DosFiles&) = delete;

    // The DOS name `dos_name` opens `host_path` (exact match, case sensitive).
    void map(const std::string& dos_name, const std::string& host_path);
    // The DOS name `dos_name` opens a file holding `bytes` (in place of any
    // host path); reports name it as IN_MEMORY_PATH.
    void map_data(const std::string& dos_name, std::vector<uint8_t> bytes);
    static constexpr const char* IN_MEMORY_PATH = "(in memory)";
    void set_report(FileReport* report) { report_ = report; }

    int open(const char* dos_name);
    // The new position (the size, from the end); 0xFFFFFFFF for any beyond 32 bits.
    uint32_t seek(int handle, uint8_t origin, int32_t offset);
    uint16_t read(int handle, uint8_t* dest, uint16_t count);
    void close(int handle);

    // How many times a DOS name was opened (successfully or not).
    int open_count(const std::string& dos_name) const;

private:
    struct OpenFile;
    std::unique_ptr<OpenFile> files_[MAX_HANDLES];
    std::map<std::string, std::string> names_;
    std::map<std::string, std::vector<uint8_t>> data_;
    std::map<std::string, int> open_counts_;
    FileReport* report_ = nullptr;
};

} // namespace pc
