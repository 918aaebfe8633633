// An audio file as an AudioSink: WAV or FLAC, 16-bit PCM, stereo, written
// through libsndfile.
#pragma once

#include "outputs/audio_sink.h"

#include <filesystem>
#include <memory>

namespace outputs {

class AudioFile final : public AudioSink {
public:
    // Creates (or replaces) the file at `path`; its type comes from the
    // extension, ".wav" or ".flac" (any letter case). Samples are stored at
    // `rate_hz`, clipped to the 16-bit range.
    // Throws std::invalid_argument for another extension or a rate outside
    // MIN_OUTPUT_RATE_HZ..MAX_OUTPUT_RATE_HZ, std::runtime_error when the
    // file cannot be created; the messages name the file.
    AudioFile(const std::filesystem::path& path, uint32_t rate_hz);
    // Closes the file if finish() has not; errors are then lost.
    ~AudioFile() override;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    uint32_t rate_hz() const override { return rate_hz_; }
    // Appends the frames; throws std::runtime_error if they cannot all be
    // written (a full disk) or after finish().
    void write(const float* interleaved, size_t frames) override;
    // Completes and closes the file; throws std::runtime_error if that fails.
    void finish() override;

private:
    struct Handle;
    std::filesystem::path path_;
    uint32_t rate_hz_;
    std::unique_ptr<Handle> handle_;
};

} // namespace outputs
