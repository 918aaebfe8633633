/*
 * Works out what a song file holds and what the driver makes of it, and words the result as
 * warnings, plain text and JSON. song_facts() gathers: it copies the loadable start of the file
 * into a zero-filled song buffer, walks that buffer as the driver would, and, for a Standard MIDI
 * File, also reads the given bytes track by track. Both walks write into one SongFacts, and the
 * warnings come last because they are worded from its finished fields. facts_text() and
 * facts_json() only format that record, together with pass lengths that song_pass_seconds()
 * measures through PassPlanner. song_report() joins these steps in one call.
 */
#include "run/song_facts.h"

#include "outputs/midi/midi_bytes.h"
#include "outputs/midi/midi_receiver.h"
#include "outputs/midi/mt32_map.h"
#include "outputs/name_text.h"
#include "platform/clock.h"
#include "run/run_keys.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace player {

namespace {

// Offsets of the header as the driver reads it.
constexpr size_t HEADER_BYTES = 14;
// The track chunk follows the 14 header bytes: its tag at 14 to 17 and its length, high byte
// first, at 18 to 21. Offset 20 is thus the upper byte of the length's low 16 bits.
constexpr size_t TRACK_LENGTH_HIGH = 20;
constexpr size_t TRACK_DATA = 22;
using outputs::midi::META_END_OF_TRACK;
using outputs::midi::META_EVENT;
using outputs::midi::META_SET_TEMPO;
constexpr uint8_t SET_TEMPO_SKIP = 3;         // the driver skips three bytes of any Set Tempo
constexpr double STANDARD_TEMPO_US = 500'000; // 120 beats a minute, when no Set Tempo stands
// Choice: a speed within 1 % of the written one is taken as the written one
// (tempos in whole microseconds a quarter note round so).
constexpr double SPEED_TOLERANCE = 0.01;
constexpr double DRY_RUN_MARGIN_S = 10;

// Data bytes after a channel status, as the wire takes them; none after any other.
size_t data_bytes(uint8_t status) {
    // The test comes first so that the initial status of 0 and the system statuses give 0; the
    // callers then move on by the status byte and the next delta time alone.
    return outputs::midi::is_channel_status(status) ? outputs::midi_data_bytes_of(status) : 0;
}

// Drops the channel number, so that one comparison covers a message on all 16 channels.
uint8_t kind_of(uint8_t status) {
    return static_cast<uint8_t>(status & outputs::midi::STATUS_MASK);
}

// A bounded reader over bytes: every read past the end gives 0 and marks it.
class Bytes {
public:
    // Holds a view and no copy: the bytes must outlive the reader.
    explicit Bytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // The 0 given past the end also has its high bit clear, so it ends a variable-length quantity
    // that runs off the bytes.
    uint8_t at(size_t offset) const { return offset < bytes_.size() ? bytes_[offset] : 0; }
    size_t size() const { return bytes_.size(); }
    // A variable-length quantity at `pos`, full width; pos moves past it.
    uint32_t quantity(size_t& pos) const {
        // Each byte adds seven bits, highest first, and a clear high bit ends the quantity: 0x81
        // 0x48 gives 1 * 128 + 72 = 200.
        uint32_t value = 0;
        // Four bytes hold 28 bits, so the value cannot overflow. While pos is inside the bytes at
        // least one is consumed, which is what keeps the loop of read_track() moving.
        for (int n = 0; n < 4 && pos < bytes_.size(); ++n) {
            const uint8_t b = bytes_[pos++];
            value = value << 7 | (b & 0x7FU);
            if ((b & 0x80U) == 0) break;
        }
        return value;
    }

private:
    std::span<const uint8_t> bytes_;
};

// A Set Tempo at its absolute tick in the track; read_track() stores it only with a tempo above 0,
// so it can be divided by.
struct TempoChange {
    uint64_t tick;
    double us_per_quarter;
};

// One track as a reader of Standard MIDI Files reads it.
struct TrackRead {
    uint64_t end_tick = 0;
    uint32_t note_ons = 0;
    std::vector<TempoChange> tempos;
};

// Walks the events in [begin, end), adding up delta times. The caller clips end to the file, so a
// track whose chunk claims more bytes than exist is read as far as it goes.
TrackRead read_track(const Bytes& file, size_t begin, size_t end) {
    TrackRead track;
    uint64_t tick = 0;
    // Running status: it is kept across meta and system exclusive events, and 0 means that no
    // status byte has come yet.
    uint8_t status = 0;
    size_t pos = begin;
    while (pos < end) {
        tick += file.quantity(pos);
        // A delta time may use up the last bytes of the track, leaving no event to read.
        if (pos >= end) break;
        uint8_t b = file.at(pos);
        if (b == META_EVENT) {
            const uint8_t type = file.at(pos + 1);
            pos += 2;
            const uint32_t length = file.quantity(pos);
            // Only the first three data bytes count, high byte first: 0x07 0xA1 0x20 is 500000
            // microseconds, or 120 beats a minute. A shorter event is passed over by its length.
            if (type == META_SET_TEMPO && length >= 3) {
                const uint32_t us = uint32_t{file.at(pos)} << 16 | uint32_t{file.at(pos + 1)} << 8 |
                                    file.at(pos + 2);
                // A tempo of 0 is dropped, since read_as_written() divides by this value to get
                // beats a minute.
                if (us > 0) track.tempos.push_back({tick, static_cast<double>(us)});
            }
            // The stated length is followed even for the tempo event, whatever was read from it. A
            // length past the end simply ends the loop.
            pos += length;
            // The delta time before End of Track has been added already, so silence written at the
            // end counts in the track's length.
            if (type == META_END_OF_TRACK) break;
            continue;
        }
        if (b == outputs::midi::SYSEX || b == outputs::midi::END_OF_SYSEX) {
            ++pos;
            // The right side is evaluated first, so the length is added to the position after the
            // length bytes, not to the one before them.
            pos += file.quantity(pos);
            continue;
        }
        // A byte below 0x80 repeats the last status and is itself the first data byte, so pos
        // stays on it. Either way pos is at the first data byte below.
        if (b >= 0x80) {
            status = b;
            ++pos;
        } else if (status == 0) {
            ++pos; // a data byte with no status: read past
            continue;
        }
        // The second data byte is the velocity. A Note On of velocity 0 is left out, so this count
        // can be compared with ChannelNotes::note_ons.
        if (kind_of(status) == outputs::midi::NOTE_ON && file.at(pos + 1) != 0) ++track.note_ons;
        pos += data_bytes(status);
    }
    track.end_tick = tick;
    return track;
}

// The frames a second of an SMPTE division (bit 15 set): its high byte is
// the negative frame rate, 29 standing for 29.97 (drop frame).
double smpte_frames_per_second(uint16_t division) {
    // The high byte is a two's complement number: 0xE728 has 0xE7 = -25, so 25 frames a second,
    // and its low byte 0x28 gives 40 ticks a frame. Bit 15 is set, so the result is at least 1.
    const int fps = -static_cast<int8_t>(division >> 8);
    return fps == 29 ? 29.97 : fps;
}

// Seconds at `tick` through the tempo map at `ticks_per_second` ticks a
// second for a quarter of 1 s (SMPTE: a fixed tick).
double seconds_at(uint64_t tick, const std::vector<TempoChange>& map, uint16_t division) {
    // SMPTE ticks have a fixed length and the tempo map plays no part: 0xE728 gives 25 * 40 = 1000
    // ticks a second.
    if ((division & 0x8000U) != 0) {
        const int per_frame = division & 0xFF;
        // A low byte of 0 is taken as 1 tick a frame, to keep the divisor above 0.
        const double per_second = smpte_frames_per_second(division) * std::max(per_frame, 1);
        return static_cast<double>(tick) / per_second;
    }
    // A division of 0 is taken as 1, for the same reason.
    const double tpq = std::max<uint16_t>(division, 1);
    double seconds = 0;
    double us = STANDARD_TEMPO_US;
    uint64_t at = 0;
    // Adds the stretch before each change at the tempo that held until then. With 96 ticks a
    // quarter, 500000 us at tick 0 and 1000000 us at tick 192, tick 384 falls at 1 s + 2 s = 3 s.
    // The map must be in tick order, because change.tick - at is unsigned.
    for (const TempoChange& change : map) {
        // A change at or after the asked tick has no effect on the time up to it.
        if (change.tick >= tick) break;
        seconds += static_cast<double>(change.tick - at) / tpq * us / 1e6;
        at = change.tick;
        us = change.us_per_quarter;
    }
    return seconds + static_cast<double>(tick - at) / tpq * us / 1e6;
}

// Reads the whole file as its author wrote it: every chunk, every track.
void read_as_written(const Bytes& file, SongFacts& facts, uint32_t& first_track_notes) {
    std::vector<TrackRead> tracks;
    // The header's own length field says where the first chunk starts: the usual 6 gives 14, and a
    // longer header is stepped over. The driver's walk uses fixed offsets instead.
    size_t pos = 8 + (uint32_t{file.at(4)} << 24 | uint32_t{file.at(5)} << 16 |
                      uint32_t{file.at(6)} << 8 | file.at(7));
    // A chunk needs its whole 8-byte head, four bytes of tag and four of length; fewer bytes left
    // over are ignored.
    while (pos + 8 <= file.size()) {
        const uint32_t length = uint32_t{file.at(pos + 4)} << 24 |
                                uint32_t{file.at(pos + 5)} << 16 | uint32_t{file.at(pos + 6)} << 8 |
                                file.at(pos + 7);
        const size_t begin = pos + 8;
        // A track cut short by the end of the file is still read, up to the last byte there is.
        const size_t end = std::min<size_t>(file.size(), begin + length);
        if (file.at(pos) == 'M' && file.at(pos + 1) == 'T' && file.at(pos + 2) == 'r' &&
            file.at(pos + 3) == 'k')
            tracks.push_back(read_track(file, begin, end));
        // Moves on by the stated length, so chunks with another tag are skipped and a track's
        // early End of Track does not matter.
        pos = begin + length;
    }
    // Counts the chunks found, which may differ from the count in the header; the clamp keeps it
    // within the field's 16 bits.
    facts.track_chunks = static_cast<uint16_t>(std::min<size_t>(tracks.size(), UINT16_MAX));
    // With no track there is nothing to time: tempos_bpm stays empty and written_seconds stays 0.
    if (tracks.empty()) return;
    first_track_notes = tracks.front().note_ons;
    std::vector<TempoChange> map;
    // In format 1 the tracks play together, so a tempo in one of them holds for all and the lists
    // are merged. In other formats only the first track's tempos are taken.
    const size_t mapped = facts.format == 1 ? tracks.size() : 1;
    for (size_t t = 0; t < mapped; ++t)
        map.insert(map.end(), tracks[t].tempos.begin(), tracks[t].tempos.end());
    // Stable, so that changes on the same tick keep their file order. seconds_at() then gives the
    // earlier of them a stretch of no length, and the last one holds.
    std::stable_sort(map.begin(), map.end(),
                     [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
    for (const TempoChange& change : map) facts.tempos_bpm.push_back(60e6 / change.us_per_quarter);
    uint64_t end_tick = 0;
    for (size_t t = 0; t < tracks.size(); ++t) {
        if (t > 0) facts.other_track_notes += tracks[t].note_ons;
        // The tracks of a format 2 file are separate sequences, so only the first sets the length;
        // otherwise the longest track does. Notes after the first track are counted in each
        // format.
        if (facts.format != 2 || t == 0) end_tick = std::max(end_tick, tracks[t].end_tick);
    }
    facts.written_seconds = seconds_at(end_tick, map, facts.division);
}

// Walks the song buffer through one pass as the driver's song reader does.
void read_as_driver(std::span<const uint8_t> buffer, SongFacts& facts) {
    const Bytes image(buffer);
    const size_t end = buffer.size();
    // Only the low 16 bits of the chunk's length are used: the bytes 0x01 0x2C give 300. The tag
    // before it is not checked here.
    const uint16_t length =
        static_cast<uint16_t>(image.at(TRACK_LENGTH_HIGH) << 8 | image.at(TRACK_LENGTH_HIGH + 1));
    const size_t start = TRACK_DATA;
    size_t pos = start;
    // The driver accumulates quantities in 16 bits.
    const auto quantity = [&image](size_t& at) {
        // There is no limit of four bytes, and high bits fall off the top: 0x84 0x80 0x00 stands
        // for 65536 and comes out as 0. The reader's 0 past the buffer ends the loop.
        uint16_t value = 0;
        uint8_t b = 0;
        do {
            b = image.at(at++);
            value = static_cast<uint16_t>(value << 7 | (b & 0x7FU));
        } while ((b & 0x80U) != 0 && at < 0x10000);
        return value;
    };
    uint64_t ticks = quantity(pos); // counts on the repeats
    // Carried over from event to event. Before the first channel status it is 0, which takes no
    // data bytes.
    uint8_t status = 0;
    while (pos < end) {
        const uint8_t b = image.at(pos);
        // Has to be tested before the range from 0xF0 up, which would take 0xFF in as well.
        if (b == META_EVENT) {
            const uint8_t type = image.at(pos + 1);
            pos += 2;
            // Leaves before the length byte is read, as nothing after End of Track belongs to the
            // pass.
            if (type == META_END_OF_TRACK) break;
            uint16_t skip = quantity(pos);
            // The length is replaced whatever it says, except that a length of 0 still skips
            // nothing.
            if (type == META_SET_TEMPO && skip != 0) skip = SET_TEMPO_SKIP;
            pos += skip;
        } else if (b >= 0xF0) {
            // This branch takes each status from 0xF0 to 0xFE as one with a length after it. It
            // does not touch the running status.
            ++pos;
            const uint16_t n = quantity(pos);
            // The part of the message that lies inside the buffer; the guard keeps end - pos from
            // wrapping below 0.
            const size_t stored = pos < end ? std::min<size_t>(n, end - pos) : 0;
            if (n != 0) {
                ++facts.sysex_messages;
                // The 0xF0 itself is counted as a sent byte, while other statuses count only their
                // data: 0xF0 with a length of 10 adds 11 bytes.
                facts.sysex_bytes +=
                    static_cast<uint32_t>(stored) + (b == outputs::midi::SYSEX ? 1 : 0);
            }
            pos += n;
        } else {
            // Here b is below 0xF0, so a status byte is a channel status; a data byte leaves pos
            // where it is and reuses the last one.
            if (b >= 0x80) {
                status = b;
                ++pos;
            }
            const size_t count = data_bytes(status);
            // A message that the buffer's end cuts off is not counted. pos still moves past it,
            // which then ends the loop.
            if (count > 0 && pos + count <= end) {
                ChannelNotes& notes = facts.channels[status & outputs::midi::CHANNEL_MASK];
                if (kind_of(status) == outputs::midi::NOTE_ON) {
                    // The two kinds are kept apart because a Note On of velocity 0 is a note to
                    // the AdLib; add_warnings() reports those on the channels it sounds.
                    if (image.at(pos + 1) != 0)
                        ++notes.note_ons;
                    else
                        ++notes.zero_ons;
                } else if (kind_of(status) == outputs::midi::NOTE_OFF) {
                    ++notes.note_offs;
                }
            }
            pos += count;
        }
        // Bytes since the start of the track data, compared after each event. A length of 0
        // therefore still lets one event through.
        const auto consumed = static_cast<uint16_t>(pos - start);
        if (consumed >= length || pos >= end) break;
        const uint16_t delta = quantity(pos);
        // A delta time that reaches the end of the buffer has no event after it and is not added.
        if (pos >= end) break;
        ticks += delta;
    }
    // Held to 32 bits by a clamp; the seconds are worked out from the clamped count, so the two
    // fields agree.
    facts.pass_ticks = static_cast<uint32_t>(std::min<uint64_t>(ticks, UINT32_MAX));
    facts.pass_seconds_estimate = static_cast<double>(facts.pass_ticks) / driver_tick_hz();
}

// A file's name in a message, as every message quotes it.
std::string quoted(const std::string& path) {
    return outputs::quoted_name(path);
}

// Fixed-point text with the given number of decimals, rounded by snprintf, which also cuts the
// result at 63 characters.
std::string number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "1", "1 and 3", "1, 3 and 4", "2 to 10": three or more in a row as a range.
std::string channel_list(uint16_t channels) {
    // Bit k of the mask is MIDI channel k + 1, so 0x03FE reads "2 to 10" and 0x000D reads "1, 3
    // and 4". An empty mask gives an empty string.
    std::vector<std::string> items;
    for (int k = 0; k < 16; ++k) {
        if ((channels & (1U << k)) == 0) continue;
        int last = k;
        while (last + 1 < 16 && (channels & (1U << (last + 1))) != 0) ++last;
        // Two channels in a row are listed one by one; only from three on does the range form
        // apply.
        if (last - k >= 2) {
            items.push_back(std::to_string(k + 1) + " to " + std::to_string(last + 1));
            // The loop's own increment then goes on with the channel after the range.
            k = last;
        } else {
            items.push_back(std::to_string(k + 1));
        }
    }
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

std::string channels_word(uint16_t channels) {
    // Clearing the lowest set bit leaves 0 when at most one is set: 0x0008 gives the singular,
    // 0x000C leaves 0x0008 and gives the plural. An empty mask gives the singular too.
    return (channels & (channels - 1)) == 0 ? "channel " : "channels ";
}

// A mask with bit k for channel k + 1, as heard_channels() gives, so the two can be combined bit
// by bit. Note Offs alone do not mark a channel.
uint16_t channels_with_notes(const SongFacts& facts, bool zero_only = false) {
    uint16_t mask = 0;
    for (int k = 0; k < 16; ++k) {
        const ChannelNotes& c = facts.channels[k];
        if (zero_only ? c.zero_ons > 0 : c.total() > 0) mask |= 1U << k;
    }
    return mask;
}

// The subject of the channels warning. A song number above 1 is named as song 1, as in
// facts_text() and facts_json().
std::string board_words(Board board, const SongQuery& query) {
    if (board == Board::adlib)
        return "the AdLib's song " + std::to_string(query.song_number < 2 ? query.song_number : 1);
    return query.synth_map == outputs::SynthMap::mt32 ? "the LAPC-I" : "the Roland";
}

// 0xE728 reads "25 frames a second of 40 ticks". The frame rate is the whole number as written, so
// drop frame shows as 29 here while the timing uses 29.97.
std::string division_text(uint16_t division) {
    if ((division & 0x8000U) != 0)
        return std::to_string(-static_cast<int8_t>(division >> 8)) + " frames a second of " +
               std::to_string(division & 0xFF) + " ticks";
    return std::to_string(division) + " ticks a quarter note";
}

// Gives the first tempo, rounded to a whole number, and how many follow it; speed_factor is based
// on that same first tempo.
std::string tempo_text(const SongFacts& facts) {
    if (facts.tempos_bpm.empty()) return "no Set Tempo";
    std::string text = "tempo " + number(facts.tempos_bpm.front(), 0);
    if (facts.tempos_bpm.size() > 1)
        text += " and " + std::to_string(facts.tempos_bpm.size() - 1) + " more tempo changes";
    return text;
}

// Reads only finished facts, so it has to run after both walks and after speed_factor is set. The
// order of the tests is the order in which the warnings appear.
void add_warnings(SongFacts& facts) {
    const SongQuery& q = facts.query;
    const std::string name = "song file " + quoted(q.path);
    auto& out = facts.warnings;
    if (facts.file_bytes == 0) {
        out.push_back({WarningKind::not_midi,
                       name + " is empty: the driver plays an empty song buffer", std::nullopt});
        // An empty file gets this one warning; the tests below would speak of a header that is not
        // there.
        return;
    }
    if (!facts.standard_midi) {
        out.push_back({WarningKind::not_midi,
                       name + " is not a Standard MIDI File (it does not begin with \"MThd\"): "
                              "the driver plays its bytes as one",
                       std::nullopt});
        // The format, track count and division are not meaningful without "MThd", so the warnings
        // that use them are left out.
        return;
    }
    if ((facts.format == 1 || facts.format == 2) && facts.tracks > 1)
        out.push_back({WarningKind::other_tracks,
                       name + " is a format " + std::to_string(facts.format) + " MIDI file of " +
                           std::to_string(facts.tracks) +
                           " tracks: the driver plays only the first",
                       std::nullopt});
    if (facts.file_bytes > facts.loaded_bytes)
        out.push_back(
            {WarningKind::cut,
             partly_loaded_text("song file", q.path, facts.file_bytes, facts.loaded_bytes),
             std::nullopt});
    // Choice: a file that sets no tempo is warned of its division only: it
    // names no tempo of its own to keep (the standard's 120 still counts in
    // the facts' speed factor).
    const bool smpte = (facts.division & 0x8000U) != 0;
    // Without a tempo the two tempos are taken as equal and only the divisions are compared: at
    // 480 ticks a quarter the factor is 96 / 480 = 0.2, worded as 5.00 times slower. An SMPTE
    // division does not depend on tempo, so it keeps the full factor.
    const double factor =
        facts.tempos_bpm.empty() && !smpte
            ? double{DRIVER_TICKS_PER_QUARTER} / std::max<uint16_t>(facts.division, 1)
            : facts.speed_factor;
    if (std::abs(factor - 1) > SPEED_TOLERANCE) {
        const bool faster = factor > 1;
        // Turned over when below 1, so the printed number is above 1 in both directions: a factor
        // of 0.5 reads "2.00 times slower".
        const double by = faster ? factor : 1 / factor;
        std::string text = name + " is written at " + division_text(facts.division) + " and " +
                           tempo_text(facts) + "; the driver plays every song at " +
                           std::to_string(DRIVER_TICKS_PER_QUARTER) +
                           " ticks a quarter note and tempo " + std::to_string(DRIVER_TEMPO_BPM) +
                           ", " + number(by, 2) + (faster ? " times faster" : " times slower");
        out.push_back({WarningKind::timing, text, std::nullopt});
    } else if (facts.tempos_bpm.size() > 1) {
        // Reached only when the first tempo is near enough the driver's; otherwise the warning
        // above has already given the number of changes.
        out.push_back({WarningKind::timing,
                       name + " changes its tempo " + std::to_string(facts.tempos_bpm.size() - 1) +
                           " times; the driver keeps tempo " + std::to_string(DRIVER_TEMPO_BPM) +
                           " throughout",
                       std::nullopt});
    }
    const uint16_t noted = channels_with_notes(facts);
    // With no board chosen both are examined, and each may get its own channels warning.
    std::vector<Board> boards;
    if (!q.board || *q.board == Board::adlib) boards.push_back(Board::adlib);
    if (!q.board || *q.board == Board::roland) boards.push_back(Board::roland);
    for (const Board board : boards) {
        const uint16_t heard = heard_channels(board, q);
        // Channels with notes that the board does not sound. Notes on 1, 2 and 10 are 0x0203;
        // against 0x03FE, channels 2 to 10, this leaves 0x0001, channel 1. The cast brings the int
        // from ~ back to 16 bits.
        const uint16_t silent = noted & static_cast<uint16_t>(~heard);
        if (silent == 0) continue;
        const std::string who = board_words(board, q);
        std::string text = name + " has notes on MIDI " + channels_word(silent) +
                           channel_list(silent) + ", which " + who + " leaves silent (it plays " +
                           channels_word(heard) + channel_list(heard) + ")";
        if ((noted & heard) == 0) text += ": not a note of it is heard";
        // The advice fits each time it is given: with the gm map heard_channels() returns all 16
        // bits, so a silent channel on this board means the mt32 map.
        if (board == Board::roland) text += "; --synth-map gm plays every channel";
        out.push_back({WarningKind::channels, text, board});
    }
    if (!q.board || *q.board == Board::adlib) {
        // Limited to the channels the AdLib sounds: on a silent channel such a note cannot hang.
        const uint16_t hanging = channels_with_notes(facts, true) & heard_channels(Board::adlib, q);
        if (hanging != 0) {
            uint32_t count = 0;
            for (int k = 0; k < 16; ++k)
                if ((hanging & (1U << k)) != 0) count += facts.channels[k].zero_ons;
            out.push_back({WarningKind::zero_velocity,
                           name + " ends notes on MIDI " + channels_word(hanging) +
                               channel_list(hanging) + " with a Note On of velocity 0 (" +
                               std::to_string(count) +
                               "), which the AdLib starts as a note: its notes hang",
                           Board::adlib});
        }
    }
}

// JSON text of a string.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Made unsigned before the comparison with 0x20: where char is signed, bytes from 0x80 up
        // would be negative and be escaped as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            // Bytes from 0x80 up pass unchanged, so the result is valid UTF-8 only if the text
            // was.
            out += c;
        }
    }
    return out + "\"";
}

// Channel numbers counted from 1: the mask 0x0005 gives [1, 3], and an empty mask gives [].
std::string json_channels(uint16_t mask) {
    std::string out = "[";
    for (int k = 0; k < 16; ++k) {
        if ((mask & (1U << k)) == 0) continue;
        if (out.size() > 1) out += ", ";
        out += std::to_string(k + 1);
    }
    return out + "]";
}

// A missing value becomes null, which a reader can tell from a pass of 0 seconds.
std::string json_seconds(const std::optional<double>& seconds) {
    return seconds ? number(*seconds, 3) : "null";
}

} // namespace

uint16_t heard_channels(Board board, const SongQuery& query) {
    // The synthesiser map has no say for the AdLib, where the song number decides; for the Roland
    // it is the other way round.
    if (board == Board::adlib) return adlib_note_channels(query.song_number);
    if (query.synth_map == outputs::SynthMap::gm) return 0xFFFF;
    uint16_t mask = 0;
    for (int k = 0; k < 16; ++k)
        if (outputs::mt32::listens_on(k)) mask |= 1U << k;
    return mask;
}

SongFacts song_facts(std::span<const uint8_t> bytes, const SongQuery& query) {
    SongFacts facts;
    facts.path = query.path;
    facts.query = query;
    // The caller may pass only the start of a large file with its true size in the query; the
    // larger of the two counts, so a size stated too small cannot hide bytes that are there. Of a
    // file of 65636 bytes the low 16 bits are 100, so the driver loads only 100 bytes of it.
    facts.file_bytes = std::max<uint64_t>(bytes.size(), query.file_bytes.value_or(0));
    // The driver reads the low 16 bits of the size, into its 3500 bytes.
    facts.loaded_bytes = static_cast<uint32_t>(
        std::min<uint64_t>({facts.file_bytes & 0xFFFFU, SONG_BUFFER_BYTES, bytes.size()}));
    const Bytes file(bytes);
    facts.standard_midi = bytes.size() >= HEADER_BYTES && file.at(0) == 'M' && file.at(1) == 'T' &&
                          file.at(2) == 'h' && file.at(3) == 'd';
    // These are filled in even when the bytes are no Standard MIDI File, with 0 for what is past
    // the end; standard_midi tells whether they mean anything.
    facts.format = static_cast<uint16_t>(file.at(8) << 8 | file.at(9));
    facts.tracks = static_cast<uint16_t>(file.at(10) << 8 | file.at(11));
    facts.division = static_cast<uint16_t>(file.at(12) << 8 | file.at(13));

    // The buffer keeps its full size however short the song is, and the walk goes on into the
    // zeros if neither End of Track nor the track's length stops it first. loaded_bytes is at most
    // the size of either side, which bounds the copy.
    std::vector<uint8_t> buffer(SONG_BUFFER_BYTES, 0);
    std::copy_n(bytes.begin(), facts.loaded_bytes, buffer.begin());
    // Done for other files as well, since the driver plays whatever bytes it is given.
    read_as_driver(buffer, facts);

    if (facts.standard_midi) {
        uint32_t first_track_notes = 0;
        read_as_written(file, facts, first_track_notes);
        // Both counts leave out Note Ons of velocity 0, so their difference is the notes lost: 900
        // written and 620 played give 280. The size test keeps a difference with another cause
        // from being reported as a cut.
        uint32_t played = 0;
        for (const ChannelNotes& c : facts.channels) played += c.note_ons;
        if (facts.file_bytes > facts.loaded_bytes && first_track_notes > played)
            facts.cut_notes = first_track_notes - played;
        // The speed at the first tempo: the driver's ticks a second over the file's.
        const double written_us =
            facts.tempos_bpm.empty() ? STANDARD_TEMPO_US : 60e6 / facts.tempos_bpm.front();
        // At 480 ticks a quarter and 500000 us the file runs at 480 * 1e6 / 500000 = 960 ticks a
        // second. It comes out as 0 when the division, or its ticks a frame, is 0, and
        // speed_factor then keeps its default of 1.
        double written_ticks_per_second = 0;
        if ((facts.division & 0x8000U) != 0) {
            written_ticks_per_second =
                smpte_frames_per_second(facts.division) * (facts.division & 0xFF);
        } else {
            written_ticks_per_second = facts.division * 1e6 / written_us;
        }
        if (written_ticks_per_second > 0)
            facts.speed_factor = driver_tick_hz() / written_ticks_per_second;
    }
    add_warnings(facts);
    return facts;
}

std::optional<double> song_pass_seconds(std::span<const uint8_t> bytes, const SongQuery& query,
                                        Board board) {
    // The settings get their own copy of the song, and the run uses the board, song number and
    // synthesiser map that the facts are asked about.
    PlayerSettings settings;
    settings.song = std::vector<uint8_t>(bytes.begin(), bytes.end());
    settings.fx = std::vector<uint8_t>{};
    settings.synth_map = query.synth_map;
    // Choice: the dry run looks for the restart up to DRY_RUN_MARGIN_S after
    // the pass's own ticks would end it: a track whose every delta time is 0
    // never comes to a restart the pass counter sees.
    const double estimate = song_facts(bytes, query).pass_seconds_estimate;
    // The bound is in emulated time: an estimate of 30.5 s gives 40500 ms, converted to clocks.
    const auto bound =
        pc::clocks_from_ms(static_cast<uint64_t>((estimate + DRY_RUN_MARGIN_S) * 1000));
    PassPlanner planner(settings);
    const std::optional<pc::Clock> clocks =
        planner.run(query.song_number, board == Board::adlib ? 'a' : 'r', 1, bound);
    // No restart came within the bound; the caller gets no value instead of the bound itself.
    if (!clocks) return std::nullopt;
    return static_cast<double>(*clocks) / pc::PIT_HZ;
}

std::string partly_loaded_text(const std::string& what, const std::string& path,
                               uint64_t file_bytes, uint64_t bytes_loaded) {
    // Also the text of the cut warning in add_warnings(), so both places word it alike.
    return what + " " + quoted(path) + " is " + std::to_string(file_bytes) +
           " bytes; only the first " + std::to_string(bytes_loaded) + " were loaded";
}

std::string facts_text(const SongFacts& f, const PassLengths& passes) {
    // Board, song number and map come from the query stored in the facts, so the text describes
    // the same run as the warnings.
    const SongQuery& q = f.query;
    std::string t;
    t += "song file " + quoted(f.path) + ": " + std::to_string(f.file_bytes) + " bytes, ";
    t += f.file_bytes > f.loaded_bytes
             ? "the driver loads the first " + std::to_string(f.loaded_bytes)
             : std::string("all loaded");
    t += " (its song buffer holds " + std::to_string(SONG_BUFFER_BYTES) + ")\n";
    if (f.standard_midi) {
        t += "file: Standard MIDI File, format " + std::to_string(f.format) + ", " +
             std::to_string(f.tracks) + (f.tracks == 1 ? " track" : " tracks") +
             "; the driver plays the first track\n";
        t += "timing: written at " + division_text(f.division) + ", " + tempo_text(f) +
             (f.tempos_bpm.empty() ? " (120 by the standard)" : "") + "; the driver plays " +
             std::to_string(DRIVER_TICKS_PER_QUARTER) + " ticks a quarter note at tempo " +
             std::to_string(DRIVER_TEMPO_BPM) + ": speed factor " + number(f.speed_factor, 3) +
             "\n";
        t += "length: " + number(f.written_seconds, 1) + " s as written";
    } else {
        t += "file: not a Standard MIDI File; the driver plays its bytes as one\n";
        // The line is only begun here; the pass length below completes it with its own "; " in
        // both cases.
        t += "length:";
    }
    t += "; one pass as the driver plays it: " + std::to_string(f.pass_ticks) + " ticks, " +
         number(f.pass_seconds_estimate, 1) + " s";
    // Without a dry run the measured lengths are left out altogether, so an empty value in here
    // means that no restart was found.
    if (passes.measured) {
        const auto say = [](const std::optional<double>& s) {
            return s ? number(*s, 2) + " s" : std::string("no restart within an hour");
        };
        if (!q.board || *q.board == Board::adlib)
            t += "; run: " + say(passes.adlib) + " on the AdLib";
        // Continues the AdLib's entry with a comma when both boards are shown, and opens the
        // "run:" part itself when the Roland stands alone.
        if (!q.board || *q.board == Board::roland)
            t += std::string(!q.board ? "," : "; run:") + " " + say(passes.roland) +
                 " on the Roland";
    }
    t += "\n";
    t += "notes:";
    const uint16_t noted = channels_with_notes(f);
    if (noted == 0) t += " none";
    for (int k = 0; k < 16; ++k) {
        const ChannelNotes& c = f.channels[k];
        // A channel that has only Note Offs is passed over here, though facts_json() lists it.
        if (c.total() == 0) continue;
        t += " channel " + std::to_string(k + 1) + ": " + std::to_string(c.note_ons);
        if (c.zero_ons > 0) t += " (and " + std::to_string(c.zero_ons) + " Note Ons of velocity 0)";
        t += ";";
    }
    // Each channel's entry ends in a semicolon, so the last one is taken off; after " none" there
    // is nothing to remove.
    if (t.back() == ';') t.pop_back();
    t += "\n";
    const std::string song = std::to_string(q.song_number < 2 ? q.song_number : 1);
    t += "AdLib: song " + song + " plays " + channels_word(heard_channels(Board::adlib, q)) +
         channel_list(heard_channels(Board::adlib, q)) + "; of the song's channels it sounds " +
         (noted & heard_channels(Board::adlib, q)
              ? channel_list(noted & heard_channels(Board::adlib, q))
              : std::string("none")) +
         "\n";
    const uint16_t roland = heard_channels(Board::roland, q);
    t += std::string("Roland: ") +
         (q.synth_map == outputs::SynthMap::mt32 ? "the LAPC-I plays channels 2 to 10"
                                                 : "every channel plays") +
         "; of the song's channels it sounds " +
         ((noted & roland) != 0 ? channel_list(noted & roland) : std::string("none")) + "\n";
    t += "system exclusive: " + std::to_string(f.sysex_messages) +
         (f.sysex_messages == 1 ? " message, " : " messages, ") + std::to_string(f.sysex_bytes) +
         " bytes, sent to the MPU-401 on either board\n";
    t += "cut: ";
    // cut_notes is printed only here, in the one case where song_facts() can have set it.
    if (f.file_bytes > f.loaded_bytes)
        t += std::to_string(f.file_bytes - f.loaded_bytes) + " bytes beyond the song buffer, " +
             std::to_string(f.cut_notes) + " notes of the first track among them";
    else
        t += "nothing";
    if (f.other_track_notes > 0)
        t += "; " + std::to_string(f.other_track_notes) + " notes in the tracks after the first";
    t += "\n";
    for (const SongWarning& w : f.warnings) t += "warning: " + w.text + "\n";
    return t;
}

std::string facts_json(const SongFacts& f, const PassLengths& passes) {
    const SongQuery& q = f.query;
    std::string j = "{";
    // Adds one member to the object. The key is escaped here, but the value goes in as it stands,
    // so it must already be JSON.
    const auto field = [&j](const std::string& key, const std::string& value) {
        // The opening brace alone is one character; anything longer means that a member is there
        // and a comma is needed. The arrays below use the same test.
        if (j.size() > 1) j += ", ";
        j += json_string(key) + ": " + value;
    };
    field("file", json_string(outputs::tag_text(f.path))); // JSON is UTF-8, as a tag is
    field("bytes", std::to_string(f.file_bytes));
    field("loaded_bytes", std::to_string(f.loaded_bytes));
    field("song_buffer_bytes", std::to_string(SONG_BUFFER_BYTES));
    field("standard_midi_file", f.standard_midi ? "true" : "false");
    // null and not 0, because 0 is a real format; the track count and the division are treated the
    // same way.
    field("format", f.standard_midi ? std::to_string(f.format) : "null");
    field("tracks", f.standard_midi ? std::to_string(f.tracks) : "null");
    field("track_chunks", std::to_string(f.track_chunks));
    // The kind of division shows in the member names: 0xE728 gives 25 frames a second and 40 ticks
    // a frame, while 480 gives ticks_per_quarter alone.
    std::string division = "null";
    if (f.standard_midi) {
        if ((f.division & 0x8000U) != 0)
            division = "{\"smpte_frames_per_second\": " +
                       std::to_string(-static_cast<int8_t>(f.division >> 8)) +
                       ", \"ticks_per_frame\": " + std::to_string(f.division & 0xFF) + "}";
        else
            division = "{\"ticks_per_quarter\": " + std::to_string(f.division) + "}";
    }
    field("division", division);
    std::string tempos = "[";
    for (const double bpm : f.tempos_bpm)
        tempos += (tempos.size() > 1 ? ", " : "") + number(bpm, 3);
    field("tempos_bpm", tempos + "]");
    field("driver", "{\"ticks_per_quarter\": " + std::to_string(DRIVER_TICKS_PER_QUARTER) +
                        ", \"tempo_bpm\": " + std::to_string(DRIVER_TEMPO_BPM) +
                        ", \"tick_hz\": " + number(driver_tick_hz(), 3) + "}");
    field("speed_factor", number(f.speed_factor, 4));
    field("written_seconds", number(f.written_seconds, 3));
    field("pass_ticks", std::to_string(f.pass_ticks));
    field("pass_seconds_estimate", number(f.pass_seconds_estimate, 3));
    // The member is missing when no dry run was made, and holds null for a board that was not
    // asked about or did not restart.
    if (passes.measured)
        field("pass_seconds", "{\"adlib\": " + json_seconds(passes.adlib) +
                                  ", \"roland\": " + json_seconds(passes.roland) + "}");
    std::string channels = "[";
    for (int k = 0; k < 16; ++k) {
        const ChannelNotes& c = f.channels[k];
        if (c.total() == 0 && c.note_offs == 0) continue;
        if (channels.size() > 1) channels += ", ";
        channels += "{\"channel\": " + std::to_string(k + 1) +
                    ", \"note_ons\": " + std::to_string(c.note_ons) +
                    ", \"velocity_0_note_ons\": " + std::to_string(c.zero_ons) +
                    ", \"note_offs\": " + std::to_string(c.note_offs) + "}";
    }
    field("channels", channels + "]");
    const uint16_t noted = channels_with_notes(f);
    const uint16_t adlib = heard_channels(Board::adlib, q);
    const uint16_t roland = heard_channels(Board::roland, q);
    // Each song number's configuration too, for a script that picks one.
    std::string by_song = "{";
    // Uses adlib_note_channels() directly, as heard_channels() would give only the song number in
    // the query.
    for (const uint8_t song : {uint8_t{0}, uint8_t{1}}) {
        const uint16_t plays = adlib_note_channels(song);
        by_song += std::string(song == 0 ? "" : ", ") + "\"" + std::to_string(song) +
                   "\": {\"plays_channels\": " + json_channels(plays) +
                   ", \"sounds_channels\": " + json_channels(noted & plays) + "}";
    }
    field("adlib", "{\"song_number\": " + std::to_string(q.song_number < 2 ? q.song_number : 1) +
                       ", \"plays_channels\": " + json_channels(adlib) + ", \"sounds_channels\": " +
                       json_channels(noted & adlib) + ", \"by_song_number\": " + by_song + "}}");
    field("roland",
          "{\"synth_map\": " +
              json_string(std::string(outputs::SYNTH_MAP_NAMES[static_cast<size_t>(q.synth_map)])) +
              ", \"plays_channels\": " + json_channels(roland) +
              ", \"sounds_channels\": " + json_channels(noted & roland) + "}");
    field("sysex", "{\"messages\": " + std::to_string(f.sysex_messages) +
                       ", \"bytes\": " + std::to_string(f.sysex_bytes) + "}");
    // loaded_bytes is a minimum that includes the low bits of file_bytes, so it is never the
    // larger and this difference cannot wrap.
    field("cut", "{\"bytes\": " + std::to_string(f.file_bytes - f.loaded_bytes) +
                     ", \"first_track_notes\": " + std::to_string(f.cut_notes) + "}");
    field("other_track_notes", std::to_string(f.other_track_notes));
    std::string warnings = "[";
    for (const SongWarning& w : f.warnings)
        warnings += (warnings.size() > 1 ? ", " : "") + json_string(w.text);
    field("warnings", warnings + "]");
    return j + "}\n";
}

SongReport song_report(std::span<const uint8_t> bytes, const SongQuery& query) {
    // The warnings and the JSON come from this one record; song_pass_seconds() works out facts of
    // its own for its time bound.
    const SongFacts facts = song_facts(bytes, query);
    PassLengths passes;
    // Set even if neither run finds a restart, so that the JSON then shows null and does not drop
    // the member.
    passes.measured = true;
    if (!query.board || *query.board == Board::adlib)
        passes.adlib = song_pass_seconds(bytes, query, Board::adlib);
    // The boards are run one after the other, as only one Player may live at a time; a board not
    // asked about costs no run.
    if (!query.board || *query.board == Board::roland)
        passes.roland = song_pass_seconds(bytes, query, Board::roland);
    SongReport report;
    for (const SongWarning& w : facts.warnings) report.warnings.push_back(w.text);
    report.json = facts_json(facts, passes);
    return report;
}

} // namespace player
