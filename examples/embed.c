/* embed: a host of libkestravon. It plays the song on the board its argument
 * names through SDL2, pulling the sound with kv_render() in SDL's audio
 * callback, and starts an effect on the Roland when "f" and Enter are typed;
 * "q" and Enter, or the end of input, stop the music.
 *
 *     embed adlib|roland [SONG]        (SONG: default vorlek.mid)
 */
/* dup and dup2 are POSIX: the feature macro a C99 host defines for them */
#define _POSIX_C_SOURCE 200809L /* NOLINT(bugprone-reserved-identifier) */

#include <kestravon.h>

#include <SDL.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define RATE_HZ 48000

/* Two patterns (docs/effects.md): a bass drum at offset 0 for effect channel
 * 1, a short note on MIDI channel 2 at offset 9 for effect channel 2. */
static const unsigned char EFFECTS[] = {0x99, 0x24, 0x64, 0x18, 0x89, 0x24, 0x40, 0x00, 0xFF, 0xC1,
                                        0x0B, 0x00, 0x91, 0x48, 0x60, 0x30, 0x48, 0x00, 0x00, 0xFF};

/* Standard error goes to /dev/null while SDL looks for a sound card: alsa-lib
 * prints its own diagnostics there as SDL probes it (eight lines on a machine
 * without a card), and SDL_GetError() says what matters in one. */
static int quiet_stderr(void) {
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
    return saved;
}

static void restore_stderr(int saved) {
    if (saved < 0) return;
    dup2(saved, STDERR_FILENO);
    close(saved);
}

/* SDL's audio thread: exactly the frames it asks for. */
static void fill(void* user, Uint8* stream, int bytes) {
    kv_render((kv_player*)user, (float*)(void*)stream, (size_t)bytes / (2 * sizeof(float)));
}

int main(int argc, char** argv) {
    if (argc < 2 || (strcmp(argv[1], "adlib") != 0 && strcmp(argv[1], "roland") != 0)) {
        fprintf(stderr, "usage: embed adlib|roland [SONG]\n");
        return 2;
    }
    const int board = strcmp(argv[1], "adlib") == 0 ? KV_ADLIB : KV_ROLAND;

    kv_settings settings;
    kv_settings_init(&settings);
    settings.song_path = argc > 2 ? argv[2] : "vorlek.mid";
    settings.fx_data = EFFECTS;
    settings.fx_size = sizeof EFFECTS;
    settings.rate_hz = RATE_HZ;
    /* The AdLib needs no synthesiser: without a soundfont the player holds
     * no General MIDI samples (the default soundfont takes some 175 MB). */
    if (board == KV_ADLIB) settings.soundfont_path = "";
    char error[256];
    kv_player* player = kv_open(&settings, error, sizeof error);
    if (player == NULL) {
        fprintf(stderr, "embed: %s\n", error);
        return 1;
    }

    const int saved_stderr = quiet_stderr();
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        restore_stderr(saved_stderr);
        fprintf(stderr, "embed: %s\n", SDL_GetError());
        kv_close(player);
        return 1;
    }
    SDL_AudioSpec want, have;
    SDL_zero(want);
    want.freq = RATE_HZ;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 512;
    want.callback = fill;
    want.userdata = player;
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(NULL, 0, &want, &have, 0);
    restore_stderr(saved_stderr);
    if (device == 0) {
        fprintf(stderr, "embed: %s\n", SDL_GetError());
        kv_close(player);
        SDL_Quit();
        return 1;
    }

    int code = kv_load_files(player, board);
    if (code == KV_OK) code = kv_do_music(player, 1);
    if (code != KV_OK) fprintf(stderr, "embed: %s\n", kv_strerror(code));
    SDL_PauseAudioDevice(device, 0);

    printf("playing on the %s: f + Enter fires an effect, q + Enter stops\n", argv[1]);
    char line[64];
    while (code == KV_OK && fgets(line, sizeof line, stdin) != NULL && line[0] != 'q') {
        if (line[0] != 'f') continue;
        const int fx = kv_fx_start(player, 1, 0, 0);
        if (fx != KV_OK) fprintf(stderr, "embed: effect: %s\n", kv_strerror(fx));
    }

    kv_terminate(player);
    SDL_Delay(500);               /* the last notes ring out */
    SDL_CloseAudioDevice(device); /* no callback after this: the player may go */
    kv_close(player);
    SDL_Quit();
    return code == KV_OK ? 0 : 1;
}
