// An audio file as an AudioSink: WAV or FLAC, 16-bit PCM, stereo, written
// through libsndfile onto an outputs::OutputFile (the name gets the file
// only when finish() has completed it).
#pragma once

#include "outputs/output_file.h"

#include "outputs/audio/audio_sink.h"

#include <filesystem>
#include <memory>
#include <string>

namespace outputs {

// FLAC's header stores a rate up to 65535 Hz to the hertz, above that only in
// tens of hertz (libsndfile refuses any other rate when the first frames are
// written).
constexpr bool flac_stores_rate(uint32_t rate_hz) {
    return rate_hz <= 65535 || rate_hz % 10 == 0;
}

// Why a file named `path` cannot store sound at `rate_hz`: an extension other
// than ".wav" or ".flac" (any letter case), a rate outside
// MIN_OUTPUT_RATE_HZ..MAX_OUTPUT_RATE_HZ, a rate FLAC cannot store. Empty
// when it can. A few words, without the name; no I/O.
std::string audio_file_problem(const std::filesystem::path& path, uint32_t rate_hz);

class AudioFile final : public AudioSink {
public:
    // Opens the output file `path`; its type comes from the extension.
    // Samples are stored at `rate_hz`, clipped to the 16-bit range. `what`
    // names the file in messages ("cannot write render file 'x.flac': No
    // space left on device"). Throws std::invalid_argument naming the file
    // and audio_file_problem()'s words, std::runtime_error ("cannot create ...",
    // with the system's reason) when the file cannot be created.
    // `rules` as OutputFile takes them (the header is written last, always).
    AudioFile(const std::filesystem::path& path, uint32_t rate_hz, std::string what = "audio file",
              OutputRules rules = {});
    // Without finish(), the file is discarded: the name keeps what it held.
    ~AudioFile() override;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    uint32_t rate_hz() const override { return rate_hz_; }
    // Appends the frames; throws std::runtime_error ("cannot write ...", with
    // the system's reason) if they cannot all be written (a full disk) or
    // after finish() or discard().
    void write(const float* interleaved, size_t frames) override;
    // Completes the file and puts it in place; throws std::runtime_error if
    // that fails, and the name then keeps what it held.
    void finish() override;
    // Drops the file: the name keeps what it held. Never throws.
    void discard();

private:
    struct Handle;
    [[noreturn]] void fail(const char* verb);
    std::filesystem::path path_;
    uint32_t rate_hz_;
    std::unique_ptr<Handle> handle_;
};

} // namespace outputs
