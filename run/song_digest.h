// The SHA-256 of a song file (FIPS 180-4), for the record a render keeps of
// the song it was made from. Part of the portable core: no host library.
// Any thread; sha256_of_file reads the file, the others do no I/O.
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

// 64 lower-case hexadecimal digits; empty when the file cannot be read.
std::string sha256_of_file(const std::string& path);

} // namespace outputs
