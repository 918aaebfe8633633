/* The installed library against the installed program: the demo song
 * rendered through kv_render() in blocks of uneven sizes equals, after the
 * same conversion to 16 bits, the program's offline render of the same run
 * (kestravon --board B --offline --seconds S --render F.wav) over the frames
 * before the program's stop. Built with nothing but the installed header and
 * `pkg-config --cflags --libs kestravon`.
 *
 *     installed_render_test SONG SECONDS adlib|roland WAV
 *
 * Exit status 0: equal; 1: different or failed; 77: skipped (the reason on
 * standard error). */
#include <kestravon.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SKIPPED 77

/* The PCM data of a 16-bit stereo WAV file, read whole; NULL if it is not one. */
static int16_t* read_wav(const char* path, uint32_t* rate_hz, size_t* frames) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return NULL;
    unsigned char header[12];
    int16_t* samples = NULL;
    int format_ok = 0;
    if (fread(header, 1, 12, file) != 12 || memcmp(header, "RIFF", 4) != 0 ||
        memcmp(header + 8, "WAVE", 4) != 0)
        goto done;
    for (;;) {
        unsigned char chunk[8];
        if (fread(chunk, 1, 8, file) != 8) goto done;
        const uint32_t size = (uint32_t)chunk[4] | (uint32_t)chunk[5] << 8 |
                              (uint32_t)chunk[6] << 16 | (uint32_t)chunk[7] << 24;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (size < 16 || fread(fmt, 1, 16, file) != 16) goto done;
            const unsigned channels = fmt[2] | fmt[3] << 8;
            const unsigned bits = fmt[14] | fmt[15] << 8;
            *rate_hz = (uint32_t)fmt[4] | (uint32_t)fmt[5] << 8 | (uint32_t)fmt[6] << 16 |
                       (uint32_t)fmt[7] << 24;
            format_ok = fmt[0] == 1 && fmt[1] == 0 && channels == 2 && bits == 16;
            if (fseek(file, (long)(size - 16 + (size & 1)), SEEK_CUR) != 0) goto done;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!format_ok) goto done;
            *frames = size / 4;
            samples = malloc(*frames * 4 + 1);
            if (samples == NULL) goto done;
            unsigned char* bytes = (unsigned char*)samples;
            if (fread(bytes, 1, *frames * 4, file) != *frames * 4) {
                free(samples);
                samples = NULL;
                goto done;
            }
            for (size_t i = 0; i < *frames * 2; ++i)
                samples[i] = (int16_t)(uint16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
            goto done;
        } else if (fseek(file, (long)(size + (size & 1)), SEEK_CUR) != 0) {
            goto done;
        }
    }
done:
    fclose(file);
    return samples;
}

/* A float sample as the program's WAV file stores it: libsndfile, with
 * clipping on, scales by 32768 and rounds down (measured on Debian's 1.2),
 * up to its own rounding at exact integers: within one step. */
static long to_16_bits(float sample) {
    const float scaled = sample * 32768.0f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return (long)floorf(scaled);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: installed_render_test SONG SECONDS adlib|roland WAV\n");
        return 1;
    }
    const double seconds = atof(argv[2]);
    const int board = strcmp(argv[3], "adlib") == 0 ? KV_ADLIB : KV_ROLAND;

    uint32_t rate_hz = 0;
    size_t program_frames = 0;
    int16_t* program = read_wav(argv[4], &rate_hz, &program_frames);
    if (program == NULL) {
        fprintf(stderr, "%s: not a 16-bit stereo WAV file\n", argv[4]);
        return 1;
    }
    /* The program stops `seconds` after the music started (at clock 0 in
     * both runs); from there on their commands differ. */
    const size_t compared = (size_t)(seconds * rate_hz);
    if (program_frames < compared) {
        fprintf(stderr, "the program's render has %zu frames, fewer than %zu\n", program_frames,
                compared);
        return 1;
    }

    kv_settings settings;
    kv_settings_init(&settings);
    settings.song_path = argv[1];
    settings.rate_hz = rate_hz;
    char error[256];
    kv_player* player = kv_open(&settings, error, sizeof error);
    if (player == NULL) {
        fprintf(stderr, "kv_open: %s\n", error);
        return board == KV_ROLAND && strstr(error, "soundfont") != NULL ? SKIPPED : 1;
    }
    int code = kv_load_files(player, board);
    if (code == KV_OK) code = kv_do_music(player, 1);
    if (code != KV_OK) {
        fprintf(stderr, "commands: %s\n", kv_strerror(code));
        return 1;
    }

    static const size_t BLOCKS[] = {256, 1, 4097, 33, 700, 12000, 5, 999};
    float* block = malloc(12000 * 2 * sizeof(float));
    size_t done = 0, differing = 0, first_difference = 0, off_by_one = 0;
    long worst = 0;
    double energy = 0.0;
    for (size_t b = 0; done < compared; ++b) {
        size_t n = BLOCKS[b % (sizeof BLOCKS / sizeof BLOCKS[0])];
        if (n > compared - done) n = compared - done;
        if (kv_render(player, block, n) != n) {
            fprintf(stderr, "kv_render gave fewer frames than asked for\n");
            return 1;
        }
        for (size_t i = 0; i < 2 * n; ++i) {
            const long difference = labs(to_16_bits(block[i]) - program[2 * done + i]);
            if (difference > worst) worst = difference;
            if (difference == 1) ++off_by_one;
            if (difference > 1 && differing++ == 0) first_difference = done + i / 2;
            energy += (double)block[i] * block[i];
        }
        done += n;
    }
    kv_close(player);
    const double rms = sqrt(energy / (2.0 * (double)compared));
    printf("%s: %zu frames compared, largest difference %ld steps, %zu samples one step off, "
           "%zu beyond; RMS %.4f\n",
           argv[3], compared, worst, off_by_one, differing, rms);
    if (differing != 0) {
        fprintf(stderr, "the first beyond one step at frame %zu\n", first_difference);
        return 1;
    }
    if (rms < 0.005) {
        fprintf(stderr, "the render is silence: the comparison shows nothing\n");
        return 1;
    }
    free(block);
    free(program);
    return 0;
}
