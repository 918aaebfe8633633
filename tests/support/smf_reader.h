// A small Standard MIDI File reader for tests: chunks, delta times, running
// status, meta, system-exclusive and escape events. Throws std::runtime_error
// on anything malformed, so a test that reads a broken file fails loudly.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace smf {

enum class Kind { channel, sysex, escape, meta };

struct Event {
    uint64_t tick = 0; // absolute, from the start of the track
    Kind kind = Kind::channel;
    uint8_t meta_type = 0;       // meta events only
    std::vector<uint8_t> bytes;  // channel: status and data (status resolved);
                                 // sysex: F0 and what follows; escape, meta: the payload
    bool running_status = false; // channel: the file left the status byte out
    size_t offset = 0;           // file offset of the event's first byte after its delta
};

struct Track {
    size_t offset = 0; // file offset of the chunk's id
    std::vector<Event> events;
};

struct File {
    uint16_t format = 0;
    uint16_t declared_tracks = 0;
    uint16_t division = 0;
    uint32_t header_length = 0;
    std::vector<Track> tracks;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    File read() {
        File file;
        expect_id("MThd");
        file.header_length = be(4);
        const size_t header_end = pos_ + file.header_length;
        file.format = static_cast<uint16_t>(be(2));
        file.declared_tracks = static_cast<uint16_t>(be(2));
        file.division = static_cast<uint16_t>(be(2));
        pos_ = header_end;
        while (pos_ < bytes_.size()) {
            Track track;
            track.offset = pos_;
            expect_id("MTrk");
            const uint32_t length = be(4);
            const size_t end = pos_ + length;
            if (end > bytes_.size()) fail("track runs past the end of the file");
            read_track(track, end);
            file.tracks.push_back(std::move(track));
        }
        return file;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("SMF offset " + std::to_string(pos_) + ": " + what);
    }
    uint8_t byte() {
        if (pos_ >= bytes_.size()) fail("unexpected end of file");
        return bytes_[pos_++];
    }
    uint32_t be(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = value << 8 | byte();
        return value;
    }
    uint64_t vlq() {
        uint64_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = byte();
            value = value << 7 | (b & 0x7F);
            if (!(b & 0x80)) return value;
        }
        fail("variable-length quantity longer than four bytes");
    }
    void expect_id(const char* id) {
        for (int i = 0; i < 4; ++i)
            if (byte() != static_cast<uint8_t>(id[i])) fail(std::string("expected ") + id);
    }
    std::vector<uint8_t> take(uint64_t count) {
        std::vector<uint8_t> out;
        for (uint64_t i = 0; i < count; ++i) out.push_back(byte());
        return out;
    }
    static size_t data_count(uint8_t status) {
        return (status >> 4) == 0xC || (status >> 4) == 0xD ? 1 : 2;
    }

    void read_track(Track& track, size_t end) {
        uint64_t tick = 0;
        uint8_t running = 0;
        bool ended = false;
        while (pos_ < end) {
            if (ended) fail("events after End of Track");
            tick += vlq();
            Event event;
            event.tick = tick;
            event.offset = pos_;
            const uint8_t first = byte();
            if (first == 0xFF) {
                event.kind = Kind::meta;
                event.meta_type = byte();
                event.bytes = take(vlq());
                running = 0; // meta events end running status in a file
                ended = event.meta_type == 0x2F;
            } else if (first == 0xF0 || first == 0xF7) {
                event.kind = first == 0xF0 ? Kind::sysex : Kind::escape;
                std::vector<uint8_t> rest = take(vlq());
                if (first == 0xF0) event.bytes.push_back(0xF0);
                event.bytes.insert(event.bytes.end(), rest.begin(), rest.end());
                running = 0;
            } else if (first >= 0xF1) {
                fail("system status byte outside an escape");
            } else {
                uint8_t status = first;
                if (first < 0x80) {
                    if (running == 0) fail("data byte without running status");
                    status = running;
                    event.running_status = true;
                    --pos_;
                }
                running = status;
                event.bytes.push_back(status);
                for (size_t i = 0; i < data_count(status); ++i) {
                    const uint8_t data = byte();
                    if (data & 0x80) fail("status byte where a data byte belongs");
                    event.bytes.push_back(data);
                }
            }
            track.events.push_back(std::move(event));
        }
        if (pos_ != end) fail("event runs past the end of its track");
        if (!ended) fail("track without End of Track");
    }

    const std::vector<uint8_t>& bytes_;
    size_t pos_ = 0;
};

inline File parse(const std::vector<uint8_t>& bytes) {
    return Reader(bytes).read();
}

} // namespace smf
