#include "outputs/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace outputs {
namespace {

int format_for(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".wav") return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (ext == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    throw std::invalid_argument("audio file " + path.string() +
                                ": unknown type (the name must end in .wav or .flac)");
}

} // namespace

struct AudioFile::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file != nullptr) sf_close(file);
    }
};

AudioFile::AudioFile(const std::filesystem::path& path, uint32_t rate_hz)
    : path_(path), rate_hz_(rate_hz), handle_(std::make_unique<Handle>()) {
    const int format = format_for(path);
    if (!valid_output_rate(rate_hz))
        throw std::invalid_argument("audio file " + path.string() + ": rate " +
                                    std::to_string(rate_hz) + " Hz is outside " +
                                    std::to_string(MIN_OUTPUT_RATE_HZ) + ".." +
                                    std::to_string(MAX_OUTPUT_RATE_HZ) + " Hz");
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = static_cast<int>(CHANNELS);
    info.format = format;
    handle_->file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (handle_->file == nullptr)
        throw std::runtime_error("cannot create audio file " + path.string() + ": " +
                                 sf_strerror(nullptr));
    // Out-of-range samples saturate instead of wrapping round.
    sf_command(handle_->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioFile::~AudioFile() = default;

void AudioFile::write(const float* interleaved, size_t frames) {
    if (handle_->file == nullptr)
        throw std::runtime_error("audio file " + path_.string() + ": written after it was closed");
    const auto wanted = static_cast<sf_count_t>(frames);
    if (sf_writef_float(handle_->file, interleaved, wanted) != wanted)
        throw std::runtime_error("cannot write audio file " + path_.string() + ": " +
                                 sf_strerror(handle_->file));
}

void AudioFile::finish() {
    if (handle_->file == nullptr) return;
    SNDFILE* file = handle_->file;
    handle_->file = nullptr;
    if (sf_close(file) != 0)
        throw std::runtime_error("cannot complete audio file " + path_.string());
}

} // namespace outputs
