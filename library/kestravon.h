/*
 * kestravon: the music driver of a DOS game on an emulated PC, as a library.
 *
 * A host opens a player, gives it the driver's commands (load the song for a
 * board, start the music, stop it, start sound effects) and pulls the sound
 * of both boards, mixed, from its own audio callback. The player holds one
 * emulated PC with an AdLib (OPL2, through a chip core and a resampler) and
 * a Roland LAPC-I behind an MPU-401 (its MIDI stream played by FluidSynth
 * with a General MIDI soundfont).
 *
 * Time: virtual time. It starts at 0 when the player opens and moves on only
 * as the host pulls frames with kv_render(): frame k of the output is virtual
 * time k / rate_hz seconds. The emulated PC runs a little ahead of the frames
 * pulled (what the chip's resampler holds back, about 20 ms at 44100 Hz and
 * above, up to 160 ms at 8000 Hz), so a command given between two calls of
 * kv_render() is heard that much after the frames pulled so far.
 *
 * Threads (as SDL's audio header says them):
 * - kv_version(), kv_strerror() and kv_settings_init() may be called from
 *   any thread at any time.
 * - kv_open() and kv_close() are called from the host's main thread (any one
 *   thread), kv_close() only after the audio callback can no longer call
 *   kv_render() (the host has closed or paused its audio device).
 * - kv_render() is meant for the audio callback's thread. Every other call on
 *   an open player may come from any thread; all of them, kv_render()
 *   included, take one lock inside the player. The commands hold it for the
 *   time the driver's routine takes (microseconds: no file is read, nothing
 *   waits), so kv_render() never waits long for them.
 * - kv_render() allocates nothing and reads no file: the song, the effect
 *   data and the soundfont are read in kv_open().
 *
 * Errors: every function that returns int returns 0 (KV_OK) on success or a
 * negative KV_E_... code; kv_strerror() names it. A refused command changes
 * nothing.
 *
 * The driver's data is one per process: only one player may be open at a
 * time in a process. Two threads opening at once get one player and one
 * KV_E_IN_USE.
 */
#ifndef KESTRAVON_H
#define KESTRAVON_H

#include <stddef.h>
#include <stdint.h>

#if defined(KESTRAVON_BUILDING) && defined(__GNUC__)
#define KV_API __attribute__((visibility("default")))
#else
#define KV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, as in kv_version(). */
#define KV_VERSION_MAJOR 0
#define KV_VERSION_MINOR 1
#define KV_VERSION_PATCH 0

/* Boards, the values the driver's BOARDFLG takes. */
#define KV_ROLAND 0
#define KV_ADLIB 1

/* Results. */
#define KV_OK 0
#define KV_E_INVALID (-1)     /* a null pointer or an argument out of range */
#define KV_E_PLAYING (-2)     /* refused: the music plays (kv_terminate first) */
#define KV_E_NOT_LOADED (-3)  /* refused: no kv_load_files yet */
#define KV_E_NOT_PLAYING (-4) /* refused: the music does not play */
#define KV_E_NOT_ROLAND (-5)  /* refused: effects play only while the Roland plays */
#define KV_E_BAD_CHANNEL (-6) /* refused: the effect channel is not 1 or 2 */
#define KV_E_BAD_OFFSET (-7)  /* refused: the offset lies beyond the effect data */
#define KV_E_IN_USE (-8)      /* a player is already open in this process */
#define KV_E_FILE (-9)        /* the song or the effect data cannot be read */
#define KV_E_SOUND (-10)      /* the sound chain cannot be set up (soundfont, resampler) */
#define KV_E_INTERNAL (-11)   /* the player failed inside; close it */
#define KV_E_REENTRY (-12)    /* refused: called from the player's own MIDI callback */

/* What kv_open() is to build. Fill it with kv_settings_init(), then change
 * the fields that matter.
 *
 * Compatibility: later versions add fields at the end only, never remove,
 * reorder or change one. kv_settings_init() records in struct_size the size
 * of the structure the host was compiled with (it is an inline function of
 * this header, so sizeof is the host's), and the library reads no field
 * beyond it: a host built against an older header keeps working with a newer
 * library, each new field taking its default. A struct_size larger than the
 * library knows (a host built against a newer header) is refused. */
typedef struct kv_settings {
    size_t struct_size; /* set by kv_settings_init(); do not change */

    /* The song, a Standard MIDI File, opened for the driver's "vorlek.mid":
     * a file (song_path), or an image of one in memory (song_data and
     * song_size bytes). One of the two is required; song_data wins when both
     * are set. Default: none. kv_open() keeps what the driver loads, the
     * first 3500 bytes (its song buffer), and reads no more of a file. Only
     * a regular file is read: a directory, device or FIFO is KV_E_FILE,
     * never waited for. A song_size beyond what a DOS file can hold
     * (4 GiB - 1 bytes) is KV_E_INVALID. */
    const char* song_path;
    const void* song_data;
    size_t song_size;

    /* The Roland's effect data, the driver's "0" (its first 4096 bytes, the
     * effect data area): a file, or bytes in memory, by the song's rules.
     * Optional; default none: the effect data area stays zero. */
    const char* fx_path;
    const void* fx_data;
    size_t fx_size;

    /* Output rate in Hz, 8000 to 192000; default 48000. The Roland's
     * synthesiser plays at 8000 to 96000 Hz only: at other rates kv_open()
     * fails unless soundfont_path is "". */
    uint32_t rate_hz;

    /* The YM3812 core by name: "kestravon" (default; our own, sample for
     * sample "nuked"'s), "nuked", "mame", "dosbox", "ken". */
    const char* emulator;

    /* The Roland's SoundFont 2 file. NULL (default): Debian's General MIDI
     * soundfont, /usr/share/sounds/sf2/FluidR3_GM.sf2. "": no synthesiser,
     * the Roland is silent (its MIDI still reaches the MIDI callback). A
     * soundfont that cannot be loaded, or that is no regular file (a FIFO is
     * never waited for), makes kv_open() fail with KV_E_SOUND. */
    const char* soundfont_path;

    /* How the synthesiser hears the Roland's stream: "mt32" (default), as
     * the LAPC-I would, its MT-32 instruments as their nearest General MIDI
     * sounds; "gm", unchanged, for songs written for General MIDI. */
    const char* synth_map;
} kv_settings;

/* The defaults into every field the library knows, for a structure of
 * `size` bytes (sizeof(kv_settings) of the caller). Use kv_settings_init(). */
KV_API void kv_settings_init_sized(kv_settings* settings, size_t size);

/* Fills `settings` with the defaults. */
static inline void kv_settings_init(kv_settings* settings) {
    kv_settings_init_sized(settings, sizeof(kv_settings));
}

/* The player: opaque. */
typedef struct kv_player kv_player;

/* Opens a player: builds the PC and the sound chain, reads the song, the
 * effect data and the soundfont. Virtual time starts at 0. Returns NULL on
 * failure and writes one line (no newline) saying why into `error`, cut to
 * `error_size` bytes with its terminating zero (`error` may be NULL). */
KV_API kv_player* kv_open(const kv_settings* settings, char* error, size_t error_size);

/* kv_open() that gives its result code: KV_OK and *player set, or a
 * negative code (KV_E_INVALID, KV_E_IN_USE, KV_E_FILE, KV_E_SOUND) with
 * *player NULL and the line in `error`. */
KV_API int kv_open_code(const kv_settings* settings, kv_player** player, char* error,
                        size_t error_size);

/* Closes the player and frees everything it holds; NULL does nothing. The
 * music needs no kv_terminate() before. Afterwards a new player may open. */
KV_API void kv_close(kv_player* player);

/* The driver's entry points, at the current virtual time. Order: load, then
 * start, then stop; after the stop, load or start again.
 *
 * kv_load_files: BOARDFLG = board (KV_ROLAND or KV_ADLIB), then LOAD_FILES,
 * which loads the song (and for the Roland the effect data). Refused while
 * the music plays (KV_E_PLAYING). */
KV_API int kv_load_files(kv_player* player, int board);

/* SONG_NUMBER = song_number (0 to 255; the AdLib's song 0 plays an octave
 * higher on a clarinet patch, the Roland ignores it), then DO_MUSIC. Refused
 * before kv_load_files (KV_E_NOT_LOADED) and while the music plays
 * (KV_E_PLAYING): a second start needs a kv_terminate() between. */
KV_API int kv_do_music(kv_player* player, int song_number);

/* TERMINATE: stops the music and silences the board. Refused unless the
 * music plays (KV_E_NOT_PLAYING). */
KV_API int kv_terminate(kv_player* player);

/* Starts effect channel `channel` (1 or 2) on the pattern at `offset` of the
 * effect data, its first event `delay_ticks` (0 to 65535) ticks of the
 * effect clock (256 a second) after the channel's first tick; the song waits
 * until both effect channels have ended. Refused unless the music plays
 * (KV_E_NOT_PLAYING) on the Roland (KV_E_NOT_ROLAND), for a channel other
 * than 1 or 2 (KV_E_BAD_CHANNEL) and an offset of 4096 or more
 * (KV_E_BAD_OFFSET). */
KV_API int kv_fx_start(kv_player* player, int channel, unsigned offset, unsigned delay_ticks);

/* Moves virtual time on by `frames` frames and writes that many interleaved
 * stereo frames (2 * frames floats: left, right; full scale +-1.0) of both
 * boards mixed into `stereo`, the frames that follow the last ones written.
 * Returns `frames`; 0 for a null player or buffer, or after the player failed
 * inside (KV_E_INTERNAL; the buffer is then silence). Any block size works;
 * the sound does not depend on how it is cut into calls. Never allocates,
 * never reads a file. */
KV_API size_t kv_render(kv_player* player, float* stereo, size_t frames);

/* The MIDI tap: `callback` gets every complete message that leaves the
 * MPU-401 (channel messages with their status byte even where the stream
 * used running status; a system-exclusive message whole, F0 to F7; a
 * real-time byte alone), `length` bytes at `message`, valid during the call
 * only, and its virtual time in seconds (the time of its last byte). It is
 * called on the thread of the call that moves the PC on or runs the driver
 * (kv_render(), mostly: the audio thread; kv_do_music(), kv_terminate()),
 * with the player's lock held: it must return quickly. A call on the same
 * player from inside it is refused at once instead of waiting for the lock
 * its own thread holds: KV_E_REENTRY (kv_render(): 0 frames, the buffer
 * silence); kv_set_midi_callback() and kv_close() then do nothing, and
 * kv_passes() answers. NULL removes it. */
typedef void (*kv_midi_callback)(void* user, const unsigned char* message, size_t length,
                                 double seconds);
KV_API void kv_set_midi_callback(kv_player* player, kv_midi_callback callback, void* user);

/* How many times the driver has restarted the song since the music last
 * started; 0 for a null player. */
KV_API uint32_t kv_passes(const kv_player* player);

/* "0.1.0". */
KV_API const char* kv_version(void);

/* One line naming a result code ("ok", "refused: the music plays", ...);
 * never NULL. */
KV_API const char* kv_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif /* KESTRAVON_H */
