// An audio file as an AudioSink: WAV, FLAC or raw samples, stereo, in 16-bit
// or 24-bit PCM or (WAV and raw) 32-bit float, or Ogg Vorbis, Opus or MP3,
// written through libsndfile
// onto an outputs::OutputFile (the name gets the file only when finish() has
// completed it; "-" is standard output).
//
// Tags: the file carries AudioTags (outputs/audio/audio_tags.h, made by run/provenance.h) as
// libsndfile's string fields (a WAV's LIST INFO chunk, the Vorbis comments of a FLAC, an Ogg
// Vorbis or an Opus file, an MP3's ID3v2 tag, whose comment begins "software=<software>; "
// since the tag has no field of its own for it; raw samples have none), each as valid UTF-8
// whatever its bytes (outputs/name_text.h's rule).
//
// Streams: a FIFO, a pipe, or standard output appended to or not at its
// start cannot be seeked from the file's start, so the header cannot be
// completed last. There a WAV gets the streaming
// header sox writes on a pipe (and sox and ffmpeg read): its lengths say
// 0x7ffff000 bytes, "until the stream ends"; a FLAC its stream header
// without the totals (put together in a spool in $TMPDIR, copied to the
// stream at the end), and so does an MP3 (its encoder's closing header needs
// a seek); Ogg Vorbis and Opus are written as they go, as in a file; raw
// samples no header. The samples are the ones a file of the same format
// holds, converted by libsndfile the same way. A stream after earlier bytes
// is a whole file of its own after them. Samples are binary data: a terminal
// is refused (outputs::OutputRules::binary).
#pragma once

#include "outputs/audio/audio_sink.h"
#include "outputs/audio/audio_tags.h"
#include "outputs/output_file.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace outputs {

enum class SampleFormat { s16, s24, f32 };
// "s16", "s24", "f32": the values of --sample-format, in SampleFormat's order.
inline constexpr std::array<std::string_view, 3> SAMPLE_FORMAT_NAMES = {"s16", "s24", "f32"};

// ogg: Ogg Vorbis; opus: Opus in Ogg; mp3: MPEG-1/2 Layer III. The three
// lossy ones keep 16-bit samples' worth (--sample-format s16 only), at the
// rates their codecs take (lossy_rate_problem).
enum class AudioContainer { wav, flac, raw, ogg, opus, mp3 };
// The values of --render-format, in AudioContainer's order; each is also the
// extension that chooses it (".wav", ".ogg", ...), raw aside.
inline constexpr std::array<std::string_view, 6> AUDIO_CONTAINER_NAMES = {"wav", "flac", "raw",
                                                                          "ogg", "opus", "mp3"};

// Whether a container is one of the lossy ones (ogg, opus, mp3).
constexpr bool is_lossy(AudioContainer container) {
    return container == AudioContainer::ogg || container == AudioContainer::opus ||
           container == AudioContainer::mp3;
}

// FLAC's header stores a rate up to 65535 Hz to the hertz, above that only in
// tens of hertz (libsndfile refuses any other rate when the first frames are
// written).
constexpr bool flac_stores_rate(uint32_t rate_hz) {
    return rate_hz <= 65535 || rate_hz % 10 == 0;
}

struct AudioFormat {
    SampleFormat sample = SampleFormat::s16;
    std::optional<AudioContainer> container; // none: from the name's extension
};

// Why a file named `path` cannot store sound at `rate_hz` in `format`: no
// container (an extension other than those of AUDIO_CONTAINER_NAMES but
// ".raw", any letter case, and none given; standard output without one is
// WAV), a rate outside MIN_OUTPUT_RATE_HZ..MAX_OUTPUT_RATE_HZ, a rate
// FLAC or a lossy codec cannot store, 32-bit float in FLAC, a sample format
// other than s16 in a lossy one. Empty when it can. A few words, without the
// name; no I/O.
std::string audio_file_problem(const std::filesystem::path& path, uint32_t rate_hz,
                               AudioFormat format = {});

class AudioFile final : public AudioSink {
public:
    // Opens the output file `path` ("-": standard output); its container
    // comes from `format` or the extension (standard output: WAV). Samples are stored at `rate_hz`,
    // clipped to the integer formats' range. `what` names the file in
    // messages ("cannot write render file 'x.flac': No space left on
    // device"). Throws std::invalid_argument naming the file and
    // audio_file_problem()'s words, std::runtime_error ("cannot create ...",
    // with the system's reason) when the file cannot be created. `rules` as
    // OutputFile takes them (a stream gets its header first, so a FIFO or a
    // pipe is taken).
    AudioFile(const std::filesystem::path& path, uint32_t rate_hz, std::string what = "audio file",
              AudioFormat format = {}, const AudioTags& tags = {}, OutputRules rules = {});
    // Without finish(), the file is discarded: the name keeps what it held.
    ~AudioFile() override;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    uint32_t rate_hz() const override { return rate_hz_; }
    // Appends the frames; throws std::runtime_error ("cannot write ...", with
    // the system's reason) if they cannot all be written (a full disk, a
    // reader gone) or after finish() or discard().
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
