// The page's render: a WAV file at the chip's own rate, byte for byte as
// the program's --render writes it with libsndfile. Why the page has a
// writer of its own: libsndfile is a host library, not in the page's core
// (its WebAssembly build has no host libraries but the chip cores), and the
// program's render goes through it; the page's tests hold the two files
// equal (web/test/page.test.mjs).
//
// Threads: the emulation thread.
#pragma once

#include "outputs/audio/audio_sink.h"
#include "outputs/audio/audio_tags.h"
#include "outputs/opl/opl_core.h"
#include "player/player.h"
#include "run/run_outputs.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace web {

// A WAV file of 16-bit stereo frames with its tags, as libsndfile 1.2.0
// writes it for the program's --render: the RIFF header, the fmt chunk, the
// tags as a LIST INFO chunk (INAM title, ISFT software with libsndfile's
// " (libsndfile-1.2.0)" after it, ICMT comment; each a 0-terminated string
// whose length, as libsndfile writes it, counts the pad byte that makes it
// even; an empty tag is left out, and no tags, no chunk), the data chunk's
// header (the sizes filled in at the end), then the samples, each float
// scaled by 2^31, rounded to the nearest integer, its upper 16 bits kept,
// and saturated at full scale. Written as it comes to a file of the
// module's memory file system, which keeps it outside the core's heap.
class WavSink final : public outputs::AudioSink {
public:
    WavSink(const std::string& path, const outputs::AudioTags& tags)
        : file_(path, std::ios::binary), info_(info_chunk(tags)) {
        if (!file_) throw std::runtime_error("cannot create the render");
        const std::vector<uint8_t> blank = header();
        file_.write(reinterpret_cast<const char*>(blank.data()),
                    static_cast<std::streamsize>(blank.size()));
    }
    uint32_t rate_hz() const override { return outputs::OPL_NATIVE_RATE_HZ; }
    void write(const float* interleaved, size_t frames) override {
        while (frames > 0) {
            const size_t n = std::min(frames, CHUNK_FRAMES);
            for (size_t i = 0; i < n * CHANNELS; ++i) {
                const auto v = static_cast<uint16_t>(to_int16(interleaved[i]));
                chunk_[2 * i] = static_cast<uint8_t>(v);
                chunk_[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            }
            file_.write(reinterpret_cast<const char*>(chunk_.data()),
                        static_cast<std::streamsize>(n * CHANNELS * 2));
            data_bytes_ += n * CHANNELS * 2;
            interleaved += n * CHANNELS;
            frames -= n;
        }
    }
    void finish() override {
        if (finished_) return;
        finished_ = true;
        const std::vector<uint8_t> out = header();
        file_.seekp(0);
        file_.write(reinterpret_cast<const char*>(out.data()),
                    static_cast<std::streamsize>(out.size()));
        file_.close();
        if (!file_) throw std::runtime_error("cannot write the render");
    }

private:
    static constexpr size_t CHUNK_FRAMES = 1024;
    // What libsndfile 1.2.0 puts after the software tag it is given.
    static constexpr const char* SNDFILE_SIGNATURE = " (libsndfile-1.2.0)";

    static void put32(std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void put16(std::vector<uint8_t>& out, uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    static void put_id(std::vector<uint8_t>& out, const char* id) {
        out.insert(out.end(), id, id + 4);
    }
    static std::vector<uint8_t> info_chunk(const outputs::AudioTags& tags) {
        std::vector<uint8_t> items;
        const auto item = [&items](const char* id, const std::string& text) {
            if (text.empty()) return;
            const size_t size = text.size() + 1;
            put_id(items, id);
            put32(items, static_cast<uint32_t>(size + (size & 1)));
            items.insert(items.end(), text.begin(), text.end());
            items.push_back(0);
            if (size & 1) items.push_back(0);
        };
        item("INAM", tags.title);
        item("ISFT", tags.software.empty() ? std::string() : tags.software + SNDFILE_SIGNATURE);
        item("ICMT", tags.comment);
        std::vector<uint8_t> chunk;
        if (items.empty()) return chunk;
        put_id(chunk, "LIST");
        put32(chunk, static_cast<uint32_t>(4 + items.size()));
        put_id(chunk, "INFO");
        chunk.insert(chunk.end(), items.begin(), items.end());
        return chunk;
    }
    // Everything before the samples, with the sizes of data_bytes_ of them.
    std::vector<uint8_t> header() const {
        std::vector<uint8_t> out;
        const auto data = static_cast<uint32_t>(data_bytes_);
        put_id(out, "RIFF");
        put32(out, static_cast<uint32_t>(4 + 8 + 16 + info_.size() + 8) + data);
        put_id(out, "WAVE");
        put_id(out, "fmt ");
        put32(out, 16);
        put16(out, 1); // PCM
        put16(out, CHANNELS);
        put32(out, outputs::OPL_NATIVE_RATE_HZ);
        put32(out, outputs::OPL_NATIVE_RATE_HZ * CHANNELS * 2);
        put16(out, CHANNELS * 2);
        put16(out, 16);
        out.insert(out.end(), info_.begin(), info_.end());
        put_id(out, "data");
        put32(out, data);
        return out;
    }
    static int16_t to_int16(float x) {
        const float scaled = x * 2147483648.0F;
        if (scaled >= 2147483647.0) return INT16_MAX;
        if (scaled <= -2147483648.0) return INT16_MIN;
        return static_cast<int16_t>(std::lrintf(scaled) >> 16);
    }
    std::ofstream file_;
    std::vector<uint8_t> info_;
    uint64_t data_bytes_ = 0;
    bool finished_ = false;
    std::array<uint8_t, CHUNK_FRAMES * CHANNELS * 2> chunk_{};
};

// The render as one of the run's outputs: the mixed sound, after the
// master stage.
class WavOutput final : public player::RunOutput {
public:
    WavOutput(const std::string& path, const outputs::AudioTags& tags) : wav_(path, tags) {}
    void attach(player::Player& player) override { player.audio_out().add(wav_); }
    // The chain completes the file as it finishes; this closes it if the
    // chain could not.
    void finish(pc::Clock) override { wav_.finish(); }
    bool takes_audio() const override { return true; }

private:
    WavSink wav_;
};

} // namespace web
