// The SHA-256 (FIPS 180-4) of the song a render was made from, for the
// record the render keeps. Part of the portable core: no host library.
// Any thread; song_digest_of_file reads the file, the others do no I/O.
//
// Choice: what is hashed is what the driver loaded, the song's first
// player::SONG_BUFFER_BYTES, and the record keeps the file's size beside it.
// The same sound comes from the same loaded bytes, so they are what the tag
// identifies; for a song that fits the buffer (any real song) they are the
// whole file and the digest is the file's own SHA-256, as sha256sum prints
// it. A longer file costs no more than the demo song: a sparse 1 TiB file is
// not read past its first bytes, and nothing waits on the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace outputs {

// A SHA-256 over bytes given in pieces.
class Sha256 {
public:
    Sha256();
    // Adds `bytes` to the message.
    void update(std::span<const uint8_t> bytes);
    // The digest of everything added, as 64 lower-case hexadecimal digits.
    // Once: the object is spent after it.
    std::string hex_digest();

private:
    void block(const uint8_t* data);
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    size_t pending_bytes_ = 0;
    uint64_t total_bytes_ = 0;
};

// 64 lower-case hexadecimal digits of `bytes`.
std::string sha256_hex(std::span<const uint8_t> bytes);

// What a render records of its song: the digest of the bytes the driver
// loaded and the file's size.
struct SongDigest {
    std::string sha256;      // 64 hexadecimal digits; empty when the song cannot be read
    uint64_t file_bytes = 0; // the file's size; more than loaded_bytes when only its start was
    uint64_t loaded_bytes = 0;
};

// The digest of the bytes the driver loads of `bytes` (a song in memory).
SongDigest song_digest(std::span<const uint8_t> bytes);

// The digest of the song file `path`: only its first SONG_BUFFER_BYTES are
// read, and only a regular file is (a FIFO or device is never waited for);
// the sha256 is empty when it cannot be read.
SongDigest song_digest_of_file(const std::string& path);

} // namespace outputs
