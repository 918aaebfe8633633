// Small Standard MIDI Files made for a test: any format, division and
// tracks, the events of each track written as delta time and bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace rig {

struct SongEvent {
    uint32_t delta; // ticks before the event
    std::vector<uint8_t> bytes;
};
using SongTrack = std::vector<SongEvent>;

inline void put_quantity(std::vector<uint8_t>& out, uint32_t value) {
    std::vector<uint8_t> groups = {static_cast<uint8_t>(value & 0x7F)};
    for (value >>= 7; value != 0; value >>= 7)
        groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
    out.insert(out.end(), groups.begin(), groups.end());
}

inline void put_be(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// A file of `tracks`, each ended by End of Track, with its header.
inline std::vector<uint8_t> song_file(uint16_t format, uint16_t division,
                                      const std::vector<SongTrack>& tracks) {
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    put_be(file, format, 2);
    put_be(file, static_cast<uint32_t>(tracks.size()), 2);
    put_be(file, division, 2);
    for (const SongTrack& track : tracks) {
        std::vector<uint8_t> data;
        for (const SongEvent& e : track) {
            put_quantity(data, e.delta);
            data.insert(data.end(), e.bytes.begin(), e.bytes.end());
        }
        data.insert(data.end(), {0x00, 0xFF, 0x2F, 0x00});
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        put_be(file, static_cast<uint32_t>(data.size()), 4);
        file.insert(file.end(), data.begin(), data.end());
    }
    return file;
}

// Set Tempo at `bpm` beats a minute.
inline SongEvent set_tempo(uint32_t delta, uint32_t bpm) {
    const uint32_t us = 60'000'000 / bpm;
    return {delta,
            {0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8),
             static_cast<uint8_t>(us)}};
}

// `count` notes on MIDI `channel` (1..16), each `length` ticks, the next
// straight after; each ended by Note Off, or by Note On of velocity 0.
inline SongTrack notes(int channel, int count, uint32_t length, bool zero_velocity_off = false,
                       uint8_t key = 60) {
    SongTrack track;
    const auto c = static_cast<uint8_t>(channel - 1);
    for (int i = 0; i < count; ++i) {
        const auto k = static_cast<uint8_t>(key + i % 12);
        track.push_back({0, {static_cast<uint8_t>(0x90 | c), k, 100}});
        if (zero_velocity_off)
            track.push_back({length, {static_cast<uint8_t>(0x90 | c), k, 0}});
        else
            track.push_back({length, {static_cast<uint8_t>(0x80 | c), k, 64}});
    }
    return track;
}

// The tracks one after the other in one track (their events in order).
inline SongTrack joined(std::vector<SongTrack> parts) {
    SongTrack track;
    for (SongTrack& part : parts) track.insert(track.end(), part.begin(), part.end());
    return track;
}

} // namespace rig
