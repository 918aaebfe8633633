#include "backends/sndfile.h"

#include "outputs/name_text.h"
#include "outputs/output_file.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace outputs {
namespace {

std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool is_standard_output(const std::filesystem::path& path) {
    return path.string() == STANDARD_OUTPUT;
}

std::optional<AudioContainer> container_for(const std::filesystem::path& path, AudioFormat format) {
    if (format.container) return format.container;
    // Standard output has no name to tell the type: WAV, as sox and ffmpeg's peers default.
    if (is_standard_output(path)) return AudioContainer::wav;
    const std::string ext = lower_extension(path);
    for (size_t i = 0; i < AUDIO_CONTAINER_NAMES.size(); ++i) {
        const auto container = static_cast<AudioContainer>(i);
        if (container != AudioContainer::raw && ext.size() > 1 &&
            ext.substr(1) == AUDIO_CONTAINER_NAMES[i])
            return container;
    }
    return std::nullopt;
}

int subtype(SampleFormat sample) {
    switch (sample) {
    case SampleFormat::s16:
        return SF_FORMAT_PCM_16;
    case SampleFormat::s24:
        return SF_FORMAT_PCM_24;
    case SampleFormat::f32:
        return SF_FORMAT_FLOAT;
    }
    return SF_FORMAT_PCM_16;
}

// libsndfile's format: the container and the samples' type, or for a lossy
// container its codec.
int sf_format_of(AudioContainer container, SampleFormat sample) {
    switch (container) {
    case AudioContainer::wav:
        return SF_FORMAT_WAV | subtype(sample);
    case AudioContainer::flac:
        return SF_FORMAT_FLAC | subtype(sample);
    case AudioContainer::raw:
        return SF_FORMAT_RAW | SF_ENDIAN_LITTLE | subtype(sample);
    case AudioContainer::ogg:
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case AudioContainer::opus:
        return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case AudioContainer::mp3:
        return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    }
    return SF_FORMAT_WAV | subtype(sample);
}

// Hardware of the codecs, as libsndfile 1.2.0 takes them: Opus encodes at
// 8, 12, 16, 24 or 48 kHz; MP3 at MPEG-1's 32, 44.1 and 48 kHz, MPEG-2's
// 16, 22.05 and 24 kHz and MPEG-2.5's 8, 11.025 and 12 kHz; libvorbis's
// encoder at 8 to 192 kHz.
constexpr std::array<uint32_t, 5> OPUS_RATES_HZ = {8000, 12000, 16000, 24000, 48000};
constexpr std::array<uint32_t, 9> MP3_RATES_HZ = {8000,  11025, 12000, 16000, 22050,
                                                  24000, 32000, 44100, 48000};

std::string rate_list(std::span<const uint32_t> rates) {
    std::string text;
    for (size_t i = 0; i < rates.size(); ++i) {
        if (i > 0) text += i + 1 == rates.size() ? " or " : ", ";
        text += std::to_string(rates[i]);
    }
    return text + " Hz";
}

// Why a lossy container cannot take `rate_hz`; empty when it can.
std::string lossy_rate_problem(AudioContainer container, uint32_t rate_hz) {
    const auto takes = [rate_hz](std::span<const uint32_t> rates) {
        return std::find(rates.begin(), rates.end(), rate_hz) != rates.end();
    };
    if (container == AudioContainer::opus && !takes(OPUS_RATES_HZ))
        return "Opus cannot store " + std::to_string(rate_hz) + " Hz (only " +
               rate_list(OPUS_RATES_HZ) + ")";
    if (container == AudioContainer::mp3 && !takes(MP3_RATES_HZ))
        return "MP3 cannot store " + std::to_string(rate_hz) + " Hz (only " +
               rate_list(MP3_RATES_HZ) + ")";
    return {};
}

// The bytes of a render go to an output file (standard output among them).
using Target = OutputFile;

// libsndfile's virtual I/O on the target, so that a failed write keeps the
// system's reason (libsndfile's own text for a full disk under FLAC is
// "problem with initialization of the flac decoder"). On a stream, a seek
// only tells where it stands; any other fails.
struct Io {
    Target* target;
    bool stream;
    int64_t written = 0;
};

sf_count_t vio_length(void* user) {
    auto* io = static_cast<Io*>(user);
    return io->stream ? io->written : io->target->size();
}
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* io = static_cast<Io*>(user);
    if (io->stream) {
        const int64_t to = whence == SEEK_SET   ? offset
                           : whence == SEEK_CUR ? io->written + offset
                                                : -1;
        return to == io->written ? to : -1;
    }
    const int64_t at = io->target->seek(offset, whence);
    if (at < 0) io->target->set_error(errno);
    return at;
}
sf_count_t vio_read(void* data, sf_count_t bytes, void* user) {
    auto* io = static_cast<Io*>(user);
    if (io->stream) return 0;
    const int64_t n = io->target->read(data, static_cast<size_t>(bytes));
    return n < 0 ? 0 : n;
}
sf_count_t vio_write(const void* data, sf_count_t bytes, void* user) {
    auto* io = static_cast<Io*>(user);
    io->target->write(data, static_cast<size_t>(bytes));
    io->written += bytes;
    return io->target->error_number() == 0 ? bytes : 0;
}
sf_count_t vio_tell(void* user) {
    auto* io = static_cast<Io*>(user);
    return io->stream ? io->written : io->target->seek(0, SEEK_CUR);
}

SF_VIRTUAL_IO virtual_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = vio_length;
    io.seek = vio_seek;
    io.read = vio_read;
    io.write = vio_write;
    io.tell = vio_tell;
    return io;
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put_id(std::vector<uint8_t>& out, const char* id) {
    out.insert(out.end(), id, id + 4);
}

// The length sox writes on a pipe for "until the stream ends".
constexpr uint32_t STREAM_LENGTH = 0x7ffff000;

// A WAV header for a stream: fmt (PCM for s16, WAVE_FORMAT_EXTENSIBLE for
// s24, IEEE float for f32, as sox writes them), the tags as a LIST INFO
// chunk, then a data chunk whose length is STREAM_LENGTH.
std::vector<uint8_t> streaming_wav_header(uint32_t rate_hz, SampleFormat sample,
                                          const AudioTags& tags) {
    const uint32_t bytes_per_sample = sample == SampleFormat::s16   ? 2
                                      : sample == SampleFormat::s24 ? 3
                                                                    : 4;
    const uint32_t block = bytes_per_sample * AudioSink::CHANNELS;
    std::vector<uint8_t> fmt;
    const uint16_t tag = sample == SampleFormat::s16 ? 1 : sample == SampleFormat::s24 ? 0xFFFE : 3;
    put16(fmt, tag);
    put16(fmt, AudioSink::CHANNELS);
    put32(fmt, rate_hz);
    put32(fmt, rate_hz * block);
    put16(fmt, block);
    put16(fmt, bytes_per_sample * 8);
    if (sample == SampleFormat::s24) {
        put16(fmt, 22);
        put16(fmt, bytes_per_sample * 8); // valid bits
        put32(fmt, 0x3);                  // front left, front right
        // KSDATAFORMAT_SUBTYPE_PCM
        const uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), pcm, pcm + 16);
    } else if (sample == SampleFormat::f32) {
        put16(fmt, 0);
    }
    std::vector<uint8_t> info;
    const auto item = [&info](const char* id, const std::string& text) {
        if (text.empty()) return;
        put_id(info, id);
        const auto length = static_cast<uint32_t>(text.size() + 1);
        put32(info, length);
        info.insert(info.end(), text.begin(), text.end());
        info.push_back(0);
        if (length % 2) info.push_back(0);
    };
    item("INAM", tag_text(tags.title));
    item("ISFT", tag_text(tags.software));
    item("ICMT", tag_text(tags.comment));

    std::vector<uint8_t> chunks;
    put_id(chunks, "fmt ");
    put32(chunks, static_cast<uint32_t>(fmt.size()));
    chunks.insert(chunks.end(), fmt.begin(), fmt.end());
    if (!info.empty()) {
        put_id(chunks, "LIST");
        put32(chunks, static_cast<uint32_t>(info.size() + 4));
        put_id(chunks, "INFO");
        chunks.insert(chunks.end(), info.begin(), info.end());
    }
    put_id(chunks, "data");
    put32(chunks, STREAM_LENGTH);
    std::vector<uint8_t> header;
    put_id(header, "RIFF");
    put32(header, STREAM_LENGTH + static_cast<uint32_t>(chunks.size()) + 4);
    put_id(header, "WAVE");
    header.insert(header.end(), chunks.begin(), chunks.end());
    return header;
}

} // namespace

std::string audio_file_problem(const std::filesystem::path& path, uint32_t rate_hz,
                               AudioFormat format) {
    const std::optional<AudioContainer> container = container_for(path, format);
    if (!container) return "unknown type (the name must end in .wav, .flac, .ogg, .opus or .mp3)";
    if (!valid_output_rate(rate_hz))
        return "rate " + std::to_string(rate_hz) + " Hz is outside " +
               std::to_string(MIN_OUTPUT_RATE_HZ) + ".." + std::to_string(MAX_OUTPUT_RATE_HZ) +
               " Hz";
    if (*container == AudioContainer::flac && !flac_stores_rate(rate_hz))
        return "FLAC cannot store " + std::to_string(rate_hz) +
               " Hz (above 65535 Hz only a multiple of 10 Hz)";
    if (*container == AudioContainer::flac && format.sample == SampleFormat::f32)
        return "FLAC stores whole samples only (s16 or s24), not f32";
    if (is_lossy(*container) && format.sample != SampleFormat::s16)
        return std::string(AUDIO_CONTAINER_NAMES[static_cast<size_t>(*container)]) +
               " takes no sample format but s16, not " +
               std::string(SAMPLE_FORMAT_NAMES[static_cast<size_t>(format.sample)]);
    if (is_lossy(*container)) return lossy_rate_problem(*container, rate_hz);
    return {};
}

struct AudioFile::Handle {
    Target target;
    Io io_state{&target, false};
    SF_VIRTUAL_IO io = virtual_io();
    SNDFILE* sound = nullptr;
    std::string what;
    std::string path;
    // Choice: a FLAC or an MP3 on a stream is made in a spool in $TMPDIR and
    // copied to the stream once complete, since libsndfile's FLAC writer
    // needs to seek and its MP3 writer puts the encoder's header in last; the
    // reader then gets the file with its whole header, at the end of the run.
    // The spool is never committed: its temporary goes at the end.
    std::optional<Target> spool;
    Handle(const std::filesystem::path& p, std::string w, const OutputRules& rules)
        : target(p.string(), w, binary(rules)), what(std::move(w)), path(p.string()) {}
    void spool_to_temporary() {
        spool.emplace(spool_path("render"), what + " spool");
        io_state = Io{&*spool, false};
    }
    // The output whose failure is the render's: the spool's, when it failed.
    const Target& failed() const { return spool && spool->error_number() != 0 ? *spool : target; }
    // The spool's bytes to the stream. A failed seek or read is the spool's
    // failure, and the render's: the reader would get a file cut short.
    void copy_spool() {
        if (!spool || spool->error_number() != 0) return;
        if (spool->seek(0, SEEK_SET) != 0) spool->set_error(errno);
        std::vector<char> block(1 << 16);
        while (target.error_number() == 0 && spool->error_number() == 0) {
            const int64_t n = spool->read(block.data(), block.size());
            if (n <= 0) break;
            target.write(block.data(), static_cast<size_t>(n));
        }
    }
    ~Handle() {
        if (sound != nullptr) sf_close(sound);
    }
    std::string failure(const char* verb, const std::string& reason) const {
        return failed().failure(verb, reason);
    }
};

AudioFile::AudioFile(const std::filesystem::path& path, uint32_t rate_hz, std::string what,
                     AudioFormat format, const AudioTags& tags, OutputRules rules)
    : path_(path), rate_hz_(rate_hz) {
    if (const std::string problem = audio_file_problem(path, rate_hz, format); !problem.empty())
        throw std::invalid_argument("audio file " + quoted_name(path.string()) + ": " + problem);
    const AudioContainer container = *container_for(path, format);
    handle_ = std::make_unique<Handle>(path, std::move(what), rules);
    Handle& h = *handle_;
    // WAV and FLAC complete their header last where they can seek; on a
    // stream a WAV gets a header of its own, written first.
    h.io_state.stream = !h.target.seekable();
    int sf_format = sf_format_of(container, format.sample);
    if (h.io_state.stream &&
        (container == AudioContainer::flac || container == AudioContainer::mp3))
        h.spool_to_temporary();
    if (h.io_state.stream && container == AudioContainer::wav) {
        const std::vector<uint8_t> header = streaming_wav_header(rate_hz, format.sample, tags);
        h.target.write(header.data(), header.size());
        sf_format = sf_format_of(AudioContainer::raw, format.sample);
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = static_cast<int>(CHANNELS);
    info.format = sf_format;
    h.sound = sf_open_virtual(&h.io, SFM_WRITE, &info, &h.io_state);
    if (h.sound == nullptr) fail("create");
    // Out-of-range samples saturate instead of wrapping round.
    sf_command(h.sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (container != AudioContainer::raw &&
        !(h.io_state.stream && container == AudioContainer::wav)) {
        // libFLAC takes only valid UTF-8 in a Vorbis comment (anything else
        // crashed it); a WAV's INFO strings get the same text.
        const auto put = [&h](int field, const std::string& text) {
            if (!text.empty()) sf_set_string(h.sound, field, tag_text(text).c_str());
        };
        put(SF_STR_TITLE, tags.title);
        put(SF_STR_SOFTWARE, tags.software);
        // Choice: libsndfile's ID3v2 tag of an MP3 has no field for the
        // software (its encoder's is LAME's), so the comment names it first,
        // as one more of its "key=value" items.
        std::string comment = tags.comment;
        if (container == AudioContainer::mp3 && !tags.software.empty())
            comment = "software=" + tags.software + (comment.empty() ? "" : "; " + comment);
        put(SF_STR_COMMENT, comment);
    }
}

AudioFile::~AudioFile() = default;

void AudioFile::fail(const char* verb) {
    const Target& target = handle_->failed();
    // The system's reason when a write failed, else libsndfile's.
    const std::string text =
        handle_->failure(verb, target.error_number() != 0 ? std::strerror(target.error_number())
                                                          : sf_strerror(handle_->sound));
    discard();
    throw std::runtime_error(text);
}

void AudioFile::write(const float* interleaved, size_t frames) {
    if (handle_->sound == nullptr)
        throw std::runtime_error("audio file " + path_.string() + ": written after it was closed");
    const auto wanted = static_cast<sf_count_t>(frames);
    if (sf_writef_float(handle_->sound, interleaved, wanted) != wanted ||
        handle_->io_state.target->error_number() != 0)
        fail("write");
}

void AudioFile::finish() {
    if (handle_->sound == nullptr) return;
    SNDFILE* sound = handle_->sound;
    handle_->sound = nullptr;
    Target& target = handle_->target;
    if (sf_close(sound) != 0 && target.error_number() == 0) target.set_error(EIO);
    handle_->copy_spool();
    if (handle_->spool && handle_->spool->error_number() != 0) {
        const std::string text =
            handle_->failure("write", std::strerror(handle_->spool->error_number()));
        discard();
        throw std::runtime_error(text);
    }
    if (handle_->spool) handle_->spool->discard();
    target.commit();
}

void AudioFile::discard() {
    if (handle_->sound != nullptr) sf_close(handle_->sound);
    handle_->sound = nullptr;
    if (handle_->spool) handle_->spool->discard();
    handle_->target.discard();
}

} // namespace outputs
