/*
 * A song's bytes are cut to what the driver's buffer holds, then hashed in blocks of 64 bytes.
 * Sha256 keeps an incomplete block between calls to update, and hex_digest sends the padding
 * through update too, so the last block takes the same path as the others.
 */
#include "run/song_digest.h"

#include "platform/dos_files.h"
#include "player/player.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace outputs {
namespace {

constexpr std::array<uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> INITIAL_STATE = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

} // namespace

Sha256::Sha256() : state_(INITIAL_STATE) {}

void Sha256::block(const uint8_t* data) {
    std::array<uint32_t, 64> w{};
    // The bytes are joined by shifts, highest first, so the host's byte order does not matter: 61
    // 62 63 80 becomes 0x61626380.
    for (size_t i = 0; i < 16; ++i)
        w[i] = (uint32_t{data[4 * i]} << 24) | (uint32_t{data[4 * i + 1]} << 16) |
               (uint32_t{data[4 * i + 2]} << 8) | uint32_t{data[4 * i + 3]};
    for (size_t i = 16; i < 64; ++i) {
        const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Sums here and in the rounds must wrap at 32 bits, which uint32_t gives.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on a copy because the old state is added to their result at the end.
    std::array<uint32_t, 8> v = state_;
    for (size_t i = 0; i < 64; ++i) {
        const uint32_t s1 = std::rotr(v[4], 6) ^ std::rotr(v[4], 11) ^ std::rotr(v[4], 25);
        const uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const uint32_t t1 = v[7] + s1 + choice + ROUND_CONSTANTS[i] + w[i];
        const uint32_t s0 = std::rotr(v[0], 2) ^ std::rotr(v[0], 13) ^ std::rotr(v[0], 22);
        const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const uint32_t t2 = s0 + majority;
        // The right side is built in full from the old values before it is assigned, so the shift
        // by one place needs no temporaries.
        v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (size_t i = 0; i < 8; ++i) state_[i] += v[i];
}

void Sha256::update(std::span<const uint8_t> bytes) {
    total_bytes_ += bytes.size();
    while (!bytes.empty()) {
        // Whole blocks are hashed in place only when nothing is pending; otherwise they would
        // overtake earlier bytes. With 10 bytes pending, 150 new ones split into 54 that fill the
        // block, 64 hashed directly and 32 left pending.
        if (pending_bytes_ == 0 && bytes.size() >= pending_.size()) {
            block(bytes.data());
            bytes = bytes.subspan(pending_.size());
            continue;
        }
        const size_t n = std::min(pending_.size() - pending_bytes_, bytes.size());
        std::copy_n(bytes.begin(), n,
                    pending_.begin() + static_cast<std::ptrdiff_t>(pending_bytes_));
        pending_bytes_ += n;
        bytes = bytes.subspan(n);
        if (pending_bytes_ == pending_.size()) {
            block(pending_.data());
            pending_bytes_ = 0;
        }
    }
}

std::string Sha256::hex_digest() {
    // The message, a 1 bit, 0 bits up to 8 bytes short of a block's end, and
    // the message's length in bits, big-endian.
    const uint64_t bits = total_bytes_ * 8;
    std::array<uint8_t, 72> tail{};
    tail[0] = 0x80;
    // The padding must end on a block boundary. With 3 bytes pending there are 52 zeros: 3 + 1 +
    // 52 + 8 = 64. With 60 the length no longer fits, so a second block is used: 60 + 1 + 59 + 8 =
    // 128. The longest tail, at 56 pending, is 72 bytes, the size of the array.
    const size_t zeros = (pending_bytes_ < 56 ? 56 : 120) - pending_bytes_ - 1;
    for (size_t i = 0; i < 8; ++i) tail[1 + zeros + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(std::span<const uint8_t>(tail.data(), 1 + zeros + 8));
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const uint32_t word : state_)
        for (int shift = 28; shift >= 0; shift -= 4) text += DIGITS[(word >> shift) & 0xF];
    return text;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    Sha256 sum;
    sum.update(bytes);
    return sum.hex_digest();
}

SongDigest song_digest(std::span<const uint8_t> bytes) {
    const std::span<const uint8_t> loaded =
        bytes.first(std::min<size_t>(bytes.size(), player::SONG_BUFFER_BYTES));
    return {sha256_hex(loaded), bytes.size(), loaded.size()};
}

SongDigest song_digest_of_file(const std::string& path) {
    const pc::FileStart start = pc::read_regular_start(path, player::SONG_BUFFER_BYTES);
    // A failed read gives an empty digest and zero sizes, unlike an empty file that was read,
    // which gets the 64 digits of an empty message.
    if (!start.read) return {};
    SongDigest digest = song_digest(start.bytes);
    // song_digest saw only the bytes that were read, so its file size is replaced by that of the
    // whole file.
    digest.file_bytes = start.size;
    return digest;
}

} // namespace outputs
