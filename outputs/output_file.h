// The file under one output of a run (port log, render file, VGM capture,
// MIDI capture): written so that no run leaves a file that looks whole but
// is not.
//
// A regular file, or a name where nothing is yet, is written to a temporary
// ".<name>.XXXXXX" in the same folder and renamed onto the name by commit(),
// so the name holds either what it held before or the complete new file.
// A run that ends by an error discards the temporary; one that is killed
// can leave only the dot-named temporary. A name that is a symbolic link to
// a regular file is kept a link: its target is replaced. Anything that is
// not a regular file (a FIFO, a terminal, /dev/null, /dev/full) is written
// in place, as it is the reader's to keep or not.
//
// Messages, one style for every output: "cannot create <what> '<path>':
// <reason>" and "cannot write <what> '<path>': <reason>", the reason the
// system's (strerror).
//
// Threads: one thread at a time (the emulation thread in a run). write()
// copies into a 64 KiB buffer and does the system call when it is full; it
// never allocates after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace outputs {

// Writes all of `bytes` to descriptor `fd` at its position, again after an
// interrupted write. Returns 0, or the errno of the write that failed (EPIPE:
// the reader has gone, SIGPIPE being ignored; ENOSPC: a full disk).
int write_all(int fd, std::string_view bytes);

class OutputFile {
public:
    // Opens the output named `path`; `what` names it in messages ("port log",
    // "render file"). Throws std::runtime_error ("cannot create ...") when
    // the name cannot take a file: a folder that is missing or not writable,
    // a directory, a regular file we may not write.
    OutputFile(std::string path, std::string what);
    // discard() unless commit() has been called.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Whether the open file is written in place (not a regular file).
    bool in_place() const { return fd_ >= 0 && temporary_.empty(); }
    // Whether the file can be written at an offset (not a FIFO or terminal).
    bool seekable() const;
    // For an output whose header is written last: throws std::runtime_error
    // ("cannot create <what> '<path>': Illegal seek ...") when the file is
    // not seekable, so that a pipe is refused before the run, not after it.
    void require_seekable() const;
    // Whether the file is open (not yet committed or discarded).
    bool is_open() const { return fd_ >= 0; }

    // Appends `bytes` at the file's position. A failure is remembered, not
    // thrown: the first one's reason is error_number(), later writes do
    // nothing, and commit() throws it.
    void write(const void* data, size_t bytes);
    // Writes `bytes` at `offset` (after what is buffered); fails as write().
    // Not possible on a FIFO or terminal (the reason is then "Illegal seek").
    void write_at(uint64_t offset, const void* data, size_t bytes);
    // lseek and read on the file, after what is buffered is written; -1 and
    // errno on failure (libsndfile's virtual I/O needs them).
    int64_t seek(int64_t offset, int whence);
    int64_t read(void* data, size_t bytes);
    int64_t size();

    // errno of the first failed write, 0 while none failed.
    int error_number() const { return error_number_; }
    // Remembers `error_number` as a failure if none is remembered yet.
    void set_error(int error_number);
    // "cannot <verb> <what> '<path>': <reason>", the one style of every
    // output's messages.
    std::string failure(const char* verb, const std::string& reason) const;
    // failure("write", the system's text for `error_number`).
    std::string write_error(int error_number) const;

    // Writes what is buffered, closes the file and puts it in place under
    // its name. Throws std::runtime_error ("cannot write ...") when any
    // write, the close or the rename failed; the temporary is then removed
    // and the name keeps what it held. A second call does nothing.
    void commit();
    // Closes the file and removes the temporary; the name keeps what it
    // held. Never throws; after commit() it does nothing.
    void discard() noexcept;

private:
    void flush();
    void close_or_remember();

    std::string path_;
    std::string what_;
    std::string target_;    // the name that commit() replaces (a link's target)
    std::string temporary_; // empty when in place
    int fd_ = -1;
    int error_number_ = 0;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

} // namespace outputs
