/* The core's cost natively: libkestravon pulled at the chip's rate, 128
 * frames a call as the page's worklet pulls, no synthesiser (the page plays
 * the Roland's stream itself). Prints the best of the rounds in ms of
 * computing per second of music.
 * usage: native_pull SONG BOARD(0|1) SECONDS ROUNDS */
#include <kestravon.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const int board = atoi(argv[2]);
    const long frames = atol(argv[3]) * 49716L;
    const int rounds = atoi(argv[4]);
    static float block[2 * 128];
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        kv_settings s;
        kv_settings_init(&s);
        s.song_path = argv[1];
        s.rate_hz = 49716;
        s.soundfont_path = "";
        char error[256];
        kv_player* p = kv_open(&s, error, sizeof error);
        if (!p) {
            fprintf(stderr, "%s\n", error);
            return 1;
        }
        kv_load_files(p, board);
        kv_do_music(p, 1);
        const double start = now_s();
        for (long done = 0; done < frames; done += 128) kv_render(p, block, 128);
        const double took = now_s() - start;
        kv_close(p);
        if (took < best) best = took;
    }
    printf("%.4f\n", best * 1000.0 / ((double)frames / 49716.0));
    return 0;
}
