// The file under one output of a run (port log, render file, VGM capture,
// MIDI capture): written so that no run leaves a file that looks whole but
// is not.
//
// A regular file, or a name where nothing is yet, is written to a temporary
// ".<name>.XXXXXX" in the same folder and renamed onto the name by commit(),
// so the name holds either what it held before or the complete new file.
// The folder is held by a descriptor from the start: renamed during the run,
// it still gets the file and loses the temporary. A dangling link is written
// through (its target gets the file, the link stays), as a shell's ">" does;
// one into a folder that does not exist is refused.
// A run that ends by an error discards the temporary; one that is killed
// can leave only the dot-named temporary. A name that is a symbolic link to
// a regular file is kept a link: its target is replaced. Before anything is
// written, the temporary is made and the replacement checked: a file that
// may not be written, a folder that takes no new file, and a sticky folder
// (such as /tmp) where the file is another user's are refused at once, the
// message saying which of the two is the obstacle. A replaced file keeps its
// mode, without its set-user-ID and set-group-ID bits when the owner (or
// the group) changes, as install does.
//
// Written in place, never replaced, as it is the reader's to keep or not:
// anything that is not a regular file (a FIFO, a terminal, /dev/null,
// /dev/full), and "-" (standard output) or a name of one of the process's
// open descriptors (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) or
// of the file behind standard output or standard error. Such a descriptor is
// written through a duplicate, at its own position (appended to, for ">>"),
// so the console's messages and the output share the file as they would on
// the shell's side; one that is closed (or open for reading only) is refused,
// and one appended to or not at its start is no file whose offsets are the
// output's (seekable() is false: the writers stream there). A FIFO is opened
// without waiting; until a reader comes, and while its reader takes no more,
// the wait is a poll that a signal ends (OutputRules::stop_requested), and so
// is a write to a pipe or FIFO behind a descriptor; once a stop has been
// asked, a reader that takes nothing for a second ends it too. A terminal
// is refused under an output of binary data (OutputRules::binary).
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace outputs {

// Writes all of `bytes` to descriptor `fd` at its position, again after an
// interrupted write. Returns 0, or the errno of the write that failed (EPIPE:
// the reader has gone, SIGPIPE being ignored; ENOSPC: a full disk).
int write_all(int fd, std::string_view bytes);

class CommitGroup;

// How an output is opened.
struct OutputRules {
    // The output completes a header at offset 0 last (a render file, a VGM
    // capture): a name that cannot be written at an offset (a FIFO, a
    // socket, a terminal, a pipe, a descriptor opened for appending or not
    // at its start) is refused before any open that could wait.
    bool header_last = false;
    // The output's bytes are no text (a render file, a capture): a terminal
    // is refused, as compressors refuse one, instead of filling the screen.
    bool binary = false;
    // Asked while a FIFO waits for its reader, after each signal: true ends
    // the wait (OpenInterrupted). Null: the wait ends only with a reader.
    bool (*stop_requested)() = nullptr;
    // The outputs of one run, which take their names together (CommitGroup);
    // null: commit() puts the file in place at once.
    CommitGroup* group = nullptr;
};

// The files of one run's outputs, put in place together: each output's
// commit() completes its temporary and hands it here, and publish() renames
// them all once every output has completed. A run that fails before leaves
// every name as it was: discard() (and the destructor) removes the
// temporaries handed in. Threads: the one that commits.
class CommitGroup {
public:
    CommitGroup() = default;
    ~CommitGroup() { discard(); }
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;

    // Renames every temporary onto its name, all or none: a temporary that
    // is gone (its folder removed during the run) is found before any name
    // changes, and a rename that fails undoes the ones before it (each is a
    // swap with the old file, undone by swapping back). Throws
    // std::runtime_error ("cannot write <what> '<path>': <reason>") for the
    // failure; every name then holds what it held and no temporary stays.
    void publish();
    // Removes every temporary handed in: the names keep what they held.
    void discard() noexcept;

private:
    friend class OutputFile;
    struct Ready {
        std::string temporary;      // reached through dir_fd's folder
        std::string target;         // likewise
        std::string failure_prefix; // "cannot write <what> '<path>': "
        int dir_fd;                 // the folder, held: closed when done
    };
    std::vector<Ready> ready_;
};

// `rules` for an output whose header is written last.
inline OutputRules with_header_last(OutputRules rules) {
    rules.header_last = true;
    return rules;
}

// `rules` for an output of binary data.
inline OutputRules binary(OutputRules rules) {
    rules.binary = true;
    return rules;
}

// The name a chain of symbolic links starting at `path` ends at, where a
// write through them lands (a dangling link's missing target); `path`
// itself when it is no link.
std::string link_destination(const std::string& path);

// The name that stands for standard output, for every output.
inline constexpr std::string_view STANDARD_OUTPUT = "-";

// A name in the folder for temporary files ($TMPDIR, else /tmp) for the
// spool of an output that is put together before it is copied to a stream
// (`kind`: "midi-capture", "render"), unique to the process.
std::string spool_path(std::string_view kind);

// A wait for a FIFO's reader ended by a stop that a signal asked for.
struct OpenInterrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class OutputFile {
public:
    // Opens the output named `path`; `what` names it in messages ("port log",
    // "render file"). Throws std::runtime_error ("cannot create ...") when
    // the name cannot take a file: a folder that is missing or not writable,
    // a directory, a regular file we may not write or replace, a name that
    // the rules refuse; OpenInterrupted when a stop ends the wait for a
    // FIFO's reader.
    OutputFile(std::string path, std::string what, OutputRules rules = {});
    // discard() unless commit() has been called.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Whether the open file is written in place (not a regular file).
    bool in_place() const { return fd_ >= 0 && temporary_.empty(); }
    // Whether the file can be written at an offset (not a FIFO or terminal,
    // nor a descriptor appended to or not at its start).
    bool seekable() const;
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
    // its name (with a CommitGroup: hands it to the group, which does).
    // Throws std::runtime_error ("cannot write ...") when any write, the
    // close or the rename failed; the temporary is then removed and the name
    // keeps what it held. A second call does nothing.
    void commit();
    // Writes what is buffered; a failure is remembered as for write().
    void flush();
    // Closes the file and removes the temporary; the name keeps what it
    // held. Never throws; after commit() it does nothing.
    void discard() noexcept;

private:
    void open_in_place(const struct stat& st, const OutputRules& rules);
    void open_descriptor(int fd, const OutputRules& rules);
    void open_temporary(const struct stat* existing);
    // Throws "cannot create ...": the system's text for `error_number` and
    // `why` in brackets, or `why` alone for error_number 0.
    [[noreturn]] void fail(int error_number, const std::string& why = {}) const;
    void close_or_remember();
    void close_folder() noexcept;
    // write_all() to the file, for a FIFO also through a wait for its reader.
    int write_out(std::string_view bytes);

    std::string path_;
    std::string what_;
    std::string target_;      // the name that commit() replaces (a link's target)
    std::string held_target_; // that name, reached through dir_fd_
    std::string temporary_;   // empty when in place; reached through dir_fd_
    int dir_fd_ = -1;         // the folder of the target and the temporary, held
    CommitGroup* group_ = nullptr;
    bool (*stop_requested_)() = nullptr; // a FIFO's: ends a wait for its reader
    bool poll_first_ = false; // a blocking pipe: each write waits in a poll that a signal ends
    bool offsets_ = true;     // offsets are the output's own (not an appended descriptor)
    int fd_ = -1;
    int error_number_ = 0;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

} // namespace outputs
