#include "outputs/audio/audio_file.h"

#include "outputs/output_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace outputs {
namespace {

std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::optional<int> format_for(const std::filesystem::path& path) {
    const std::string ext = lower_extension(path);
    if (ext == ".wav") return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (ext == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    return std::nullopt;
}

// libsndfile's virtual I/O on the output file, so that a failed write keeps
// the system's reason (libsndfile's own text for a full disk under FLAC is
// "problem with initialization of the flac decoder").
sf_count_t vio_length(void* user) {
    return static_cast<OutputFile*>(user)->size();
}
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<OutputFile*>(user);
    const int64_t at = file->seek(offset, whence);
    if (at < 0) file->set_error(errno);
    return at;
}
sf_count_t vio_read(void* data, sf_count_t bytes, void* user) {
    const int64_t n = static_cast<OutputFile*>(user)->read(data, static_cast<size_t>(bytes));
    return n < 0 ? 0 : n;
}
sf_count_t vio_write(const void* data, sf_count_t bytes, void* user) {
    auto* file = static_cast<OutputFile*>(user);
    file->write(data, static_cast<size_t>(bytes));
    return file->error_number() == 0 ? bytes : 0;
}
sf_count_t vio_tell(void* user) {
    return static_cast<OutputFile*>(user)->seek(0, SEEK_CUR);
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

} // namespace

std::string audio_file_problem(const std::filesystem::path& path, uint32_t rate_hz) {
    if (!format_for(path)) return "unknown type (the name must end in .wav or .flac)";
    if (!valid_output_rate(rate_hz))
        return "rate " + std::to_string(rate_hz) + " Hz is outside " +
               std::to_string(MIN_OUTPUT_RATE_HZ) + ".." + std::to_string(MAX_OUTPUT_RATE_HZ) +
               " Hz";
    if (lower_extension(path) == ".flac" && !flac_stores_rate(rate_hz))
        return "FLAC cannot store " + std::to_string(rate_hz) +
               " Hz (above 65535 Hz only a multiple of 10 Hz)";
    return {};
}

struct AudioFile::Handle {
    OutputFile file;
    SF_VIRTUAL_IO io = virtual_io();
    SNDFILE* sound = nullptr;
    // WAV and FLAC complete their header last.
    Handle(const std::filesystem::path& path, std::string what, OutputRules rules)
        : file(path.string(), std::move(what), with_header_last(rules)) {}
    ~Handle() {
        if (sound != nullptr) sf_close(sound);
    }
};

AudioFile::AudioFile(const std::filesystem::path& path, uint32_t rate_hz, std::string what,
                     OutputRules rules)
    : path_(path), rate_hz_(rate_hz) {
    if (const std::string problem = audio_file_problem(path, rate_hz); !problem.empty())
        throw std::invalid_argument("audio file '" + path.string() + "': " + problem);
    handle_ = std::make_unique<Handle>(path, std::move(what), rules);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = static_cast<int>(CHANNELS);
    info.format = *format_for(path);
    handle_->sound = sf_open_virtual(&handle_->io, SFM_WRITE, &info, &handle_->file);
    if (handle_->sound == nullptr) fail("create");
    // Out-of-range samples saturate instead of wrapping round.
    sf_command(handle_->sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioFile::~AudioFile() = default;

void AudioFile::fail(const char* verb) {
    const OutputFile& file = handle_->file;
    // The system's reason when a write failed, else libsndfile's.
    const std::string text =
        file.failure(verb, file.error_number() != 0 ? std::strerror(file.error_number())
                                                    : sf_strerror(handle_->sound));
    discard();
    throw std::runtime_error(text);
}

void AudioFile::write(const float* interleaved, size_t frames) {
    if (handle_->sound == nullptr)
        throw std::runtime_error("audio file " + path_.string() + ": written after it was closed");
    const auto wanted = static_cast<sf_count_t>(frames);
    if (sf_writef_float(handle_->sound, interleaved, wanted) != wanted ||
        handle_->file.error_number() != 0)
        fail("write");
}

void AudioFile::finish() {
    if (handle_->sound == nullptr) return;
    SNDFILE* sound = handle_->sound;
    handle_->sound = nullptr;
    if (sf_close(sound) != 0 && handle_->file.error_number() == 0) handle_->file.set_error(EIO);
    handle_->file.commit();
}

void AudioFile::discard() {
    if (handle_->sound != nullptr) sf_close(handle_->sound);
    handle_->sound = nullptr;
    handle_->file.discard();
}

} // namespace outputs
