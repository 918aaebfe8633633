// The C interface over player::Player: settings checked and turned into
// PlayerSettings, the driver's commands and the pulled sound behind one lock,
// results as KV_E_... codes, and the MIDI tap. Nothing here throws into the
// host: every entry point catches what the player throws.
#include "library/kestravon.h"
#include "library/midi_tap.h"

#include "outputs/name_text.h"

#include "backends/native_parts.h"
#include "outputs/midi/midi_receiver.h"
#include "outputs/midi/synth.h"
#include "outputs/opl/opl_core.h"
#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/mpu401.h"
#include "player/player.h"
#include "run/commands.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// The size of the first version of kv_settings: every field up to synth_map.
constexpr size_t SETTINGS_V1_SIZE = offsetof(kv_settings, synth_map) + sizeof(const char*);

// A failure of kv_open: the code and the line for the host.
struct OpenError {
    int code;
    std::string line;
};

// The bytes the driver loads of a file, its first `max_bytes`, read now: the
// player then reads no file after kv_open. Only a regular file is read, as
// the program reads it (pc::open_regular_file): a FIFO, device or directory
// is named for what it is, never waited for.
std::vector<uint8_t> read_start(const char* path, const char* what, size_t max_bytes) {
    const pc::RegularFile file = pc::open_regular_file(path);
    if (file.fd < 0)
        throw OpenError{KV_E_FILE, std::string("cannot open ") + what + ' ' +
                                       outputs::quoted_name(path) + ": " +
                                       pc::open_failure_text(file)};
    int error_number = 0;
    std::vector<uint8_t> bytes = pc::read_start(file.fd, max_bytes, error_number);
    ::close(file.fd);
    if (error_number != 0)
        throw OpenError{KV_E_FILE, std::string("cannot read ") + what + ' ' +
                                       outputs::quoted_name(path) + ": " +
                                       std::strerror(error_number)};
    return bytes;
}

// A file's bytes from memory or from its path, as much as the driver loads.
// Choice: bytes beyond the driver's destination are never read, so a
// size the host got wrong only matters up to there; a size no DOS file can
// have (the driver's seek gives it in 32 bits) is refused.
std::optional<std::vector<uint8_t>> file_from(const char* path, const void* data, size_t size,
                                              const char* what, size_t max_bytes) {
    if (data != nullptr) {
        if (size > UINT32_MAX)
            throw OpenError{KV_E_INVALID, std::string("the ") + what + " size " +
                                              std::to_string(size) +
                                              " is more than a DOS file can hold (4 GiB - 1)"};
        const auto* bytes = static_cast<const uint8_t*>(data);
        return std::vector<uint8_t>(bytes, bytes + std::min(size, max_bytes));
    }
    if (path != nullptr) {
        if (*path == '\0')
            throw OpenError{KV_E_INVALID, std::string("the ") + what + " path is empty"};
        return read_start(path, what, max_bytes);
    }
    return std::nullopt;
}

// What the player reports while it is built: a soundfont that cannot be
// loaded is a failure of kv_open. Later reports (none are expected: every
// file is in memory) are dropped.
class OpenReport final : public player::Report {
public:
    void open_failed(const std::string&, const std::string&, int) override {}
    void partly_read(const std::string&, const std::string&, uint64_t, uint64_t) override {}
    void roland_silent(const std::string& reason, player::SynthStage) override {
        if (!silent_reason) silent_reason = reason;
    }
    std::optional<std::string> silent_reason;
};

player::PlayerSettings player_settings(const kv_settings& s, OpenReport& report) {
    player::PlayerSettings p;
    p.pull = true;
    p.report = &report;
    p.parts = player::native_sound_parts();
    auto song =
        file_from(s.song_path, s.song_data, s.song_size, "song file", player::SONG_BUFFER_BYTES);
    if (!song) throw OpenError{KV_E_INVALID, "no song: set song_path or song_data"};
    p.song = std::move(*song);
    // Choice: without effect data the driver's "0" is an empty file, not a
    // file of that name in the host's current directory.
    auto fx = file_from(s.fx_path, s.fx_data, s.fx_size, "effect file", player::FX_DATA_SIZE);
    p.fx = fx ? std::move(*fx) : std::vector<uint8_t>{};
    p.rate_hz = s.rate_hz;
    p.emulator =
        s.emulator != nullptr ? std::string(s.emulator) : std::string(outputs::DEFAULT_OPL_CORE);
    if (s.soundfont_path != nullptr && *s.soundfont_path == '\0') {
        p.roland_sound = false;
    } else {
        if (s.soundfont_path != nullptr) p.soundfont_path = s.soundfont_path;
        p.synth_required = true;
    }
    if (s.synth_map != nullptr) {
        const auto map = outputs::synth_map_named(s.synth_map);
        if (!map)
            throw OpenError{KV_E_INVALID, "unknown synth map " + outputs::quoted_name(s.synth_map) +
                                              " (mt32 or gm)"};
        p.synth_map = *map;
    }
    return p;
}

// The run layer's result codes are kestravon.h's.
static_assert(player::RESULT_OK == KV_OK && player::RESULT_INVALID == KV_E_INVALID &&
              player::RESULT_PLAYING == KV_E_PLAYING &&
              player::RESULT_NOT_LOADED == KV_E_NOT_LOADED &&
              player::RESULT_NOT_PLAYING == KV_E_NOT_PLAYING &&
              player::RESULT_NOT_ROLAND == KV_E_NOT_ROLAND &&
              player::RESULT_BAD_CHANNEL == KV_E_BAD_CHANNEL &&
              player::RESULT_BAD_OFFSET == KV_E_BAD_OFFSET &&
              player::RESULT_INTERNAL == KV_E_INTERNAL);
static_assert(player::FACE_ROLAND == KV_ROLAND && player::FACE_ADLIB == KV_ADLIB);

} // namespace

struct kv_player {
    // Guards everything below: every entry point holds it for its call.
    mutable std::mutex mutex;
    // The thread that holds `mutex`, while one does: a call from it (from
    // inside the MIDI callback) is refused instead of waiting for itself.
    mutable std::atomic<std::thread::id> holder{};
    OpenReport report;
    library::MidiTap tap;
    // The player; once it has thrown inside a call, only kv_close helps.
    std::unique_ptr<player::FacePlayer> face;
};

namespace {

// Whether the calling thread holds the player's lock: it is inside the MIDI
// callback. Only this thread stores its own id, so the answer is exact.
bool inside_callback(const kv_player* p) {
    return p->holder.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// The player's lock, with the holder recorded.
class Holding {
public:
    explicit Holding(const kv_player* p) : p_(p), lock_(p->mutex) {
        p_->holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Holding() { p_->holder.store(std::thread::id{}, std::memory_order_relaxed); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    const kv_player* p_;
    std::lock_guard<std::mutex> lock_;
};

// Runs `command` on an open, sound player under its lock, as a result code.
template <typename Command> int locked(kv_player* p, Command command) {
    if (p == nullptr) return KV_E_INVALID;
    if (inside_callback(p)) return KV_E_REENTRY;
    const Holding lock(p);
    return p->face->call(command);
}

} // namespace

extern "C" {

KV_API void kv_settings_init_sized(kv_settings* settings, size_t size) {
    if (settings == nullptr || size < sizeof(size_t)) return;
    kv_settings defaults{};
    defaults.struct_size = std::min(size, sizeof(kv_settings));
    defaults.rate_hz = outputs::DEFAULT_OUTPUT_RATE_HZ;
    defaults.emulator = outputs::DEFAULT_OPL_CORE.data(); // a literal: zero-terminated
    defaults.synth_map = "mt32";
    std::memcpy(settings, &defaults, defaults.struct_size);
}

KV_API int kv_open_code(const kv_settings* settings, kv_player** out, char* error,
                        size_t error_size) {
    if (out != nullptr) *out = nullptr;
    try {
        if (settings == nullptr || out == nullptr)
            throw OpenError{KV_E_INVALID, "no settings or no place for the player"};
        if (settings->struct_size < SETTINGS_V1_SIZE)
            throw OpenError{KV_E_INVALID, "the settings were not filled by kv_settings_init"};
        if (settings->struct_size > sizeof(kv_settings))
            throw OpenError{KV_E_INVALID, "the settings come from a newer kestravon.h than this "
                                          "library " KESTRAVON_VERSION_TEXT};
        // Fields beyond the host's structure keep their defaults.
        kv_settings s;
        kv_settings_init_sized(&s, sizeof s);
        std::memcpy(&s, settings, settings->struct_size);

        auto p = std::make_unique<kv_player>();
        try {
            p->face = std::make_unique<player::FacePlayer>(player_settings(s, p->report));
        } catch (const player::PlayerInUse& e) {
            throw OpenError{KV_E_IN_USE, e.what()};
        } catch (const player::SettingsError& e) {
            throw OpenError{KV_E_INVALID, e.what()};
        } catch (const player::SoundError& e) {
            throw OpenError{KV_E_SOUND, e.what()};
        }
        if (p->report.silent_reason) throw OpenError{KV_E_SOUND, *p->report.silent_reason};
        p->face->player().midi_messages().add(p->tap);
        *out = p.release();
        return KV_OK;
    } catch (const OpenError& e) {
        player::write_line(e.line, error, error_size);
        return e.code;
    } catch (const std::exception& e) {
        player::write_line(e.what(), error, error_size);
        return KV_E_SOUND;
    }
}

KV_API kv_player* kv_open(const kv_settings* settings, char* error, size_t error_size) {
    kv_player* p = nullptr;
    kv_open_code(settings, &p, error, error_size);
    return p;
}

KV_API void kv_close(kv_player* p) {
    if (p != nullptr && inside_callback(p)) return; // the player is in use below
    delete p;
}

KV_API int kv_load_files(kv_player* p, int board) {
    if (player::check_board(board) != KV_OK) return KV_E_INVALID;
    return locked(p, [board](player::Player& pl) { return player::load_files(pl, board); });
}

KV_API int kv_do_music(kv_player* p, int song_number) {
    if (player::check_song_number(song_number) != KV_OK) return KV_E_INVALID;
    return locked(p,
                  [song_number](player::Player& pl) { return player::do_music(pl, song_number); });
}

KV_API int kv_terminate(kv_player* p) {
    return locked(p, [](player::Player& pl) { return player::terminate(pl); });
}

KV_API int kv_fx_start(kv_player* p, int channel, unsigned offset, unsigned delay_ticks) {
    if (player::check_fx_delay(delay_ticks) != KV_OK) return KV_E_INVALID;
    return locked(
        p, [=](player::Player& pl) { return player::fx_start(pl, channel, offset, delay_ticks); });
}

KV_API size_t kv_render(kv_player* p, float* stereo, size_t frames) {
    if (p == nullptr || stereo == nullptr) return 0;
    size_t done = 0;
    const int result = locked(p, [&](player::Player& pl) {
        done = pl.render(stereo, frames);
        return KV_OK;
    });
    if (result != KV_OK) std::fill(stereo, stereo + 2 * frames, 0.0F);
    return done;
}

KV_API void kv_set_midi_callback(kv_player* p, kv_midi_callback callback, void* user) {
    locked(p, [&](player::Player&) {
        p->tap.set(callback, user);
        return KV_OK;
    });
}

KV_API uint32_t kv_passes(const kv_player* p) {
    if (p == nullptr) return 0;
    if (inside_callback(p)) return p->face->player().passes(); // this thread holds the lock
    const Holding lock(p);
    return p->face->player().passes();
}

KV_API const char* kv_version(void) {
    return KESTRAVON_VERSION_TEXT;
}

KV_API const char* kv_strerror(int code) {
    switch (code) {
    case KV_OK:
        return "ok";
    case KV_E_INVALID:
        return "invalid argument";
    case KV_E_PLAYING:
        return "refused: the music plays (terminate it first)";
    case KV_E_NOT_LOADED:
        return "refused: no song loaded (load the files first)";
    case KV_E_NOT_PLAYING:
        return "refused: the music does not play";
    case KV_E_NOT_ROLAND:
        return "refused: effects play only while the Roland plays the music";
    case KV_E_BAD_CHANNEL:
        return "refused: the effect channel is not 1 or 2";
    case KV_E_BAD_OFFSET:
        return "refused: the offset lies beyond the effect data";
    case KV_E_IN_USE:
        return "a player is already open in this process";
    case KV_E_FILE:
        return "a file cannot be read";
    case KV_E_SOUND:
        return "the sound chain cannot be set up";
    case KV_E_INTERNAL:
        return "the player failed inside; close it";
    case KV_E_REENTRY:
        return "refused: called from the player's own MIDI callback";
    }
    return "unknown result code";
}

} // extern "C"
