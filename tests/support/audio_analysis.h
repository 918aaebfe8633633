// Measurements on rendered audio for whole-run tests: reading a WAV file,
// the mean level, the fundamental of a tone, note onsets, cross-correlation
// and a reader of the VGM files the OPL2 capture writes.
//
// All functions work on mono float samples (one channel of a file, scaled to
// [-1, 1)) at a known rate; times are in seconds from the file's first frame.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace audio {

struct Clip {
    uint32_t rate_hz = 0;
    std::vector<float> samples; // the first channel

    double seconds() const { return static_cast<double>(samples.size()) / rate_hz; }
    size_t frame(double seconds) const {
        return static_cast<size_t>(
            std::clamp(seconds * rate_hz, 0.0, static_cast<double>(samples.size())));
    }
};

// The first channel of an audio file that libsndfile reads (WAV, FLAC).
// Throws std::runtime_error, naming the file, when it cannot be read.
inline Clip read_first_channel(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
    std::vector<float> all(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, all.data(), info.frames);
    sf_close(file);
    if (got != info.frames) throw std::runtime_error("short read of " + path.string());
    Clip clip;
    clip.rate_hz = static_cast<uint32_t>(info.samplerate);
    clip.samples.reserve(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < all.size(); i += static_cast<size_t>(info.channels))
        clip.samples.push_back(all[i]);
    return clip;
}

inline double rms(const std::vector<float>& x, size_t first, size_t last) {
    double sum = 0;
    for (size_t i = first; i < last; ++i) sum += static_cast<double>(x[i]) * x[i];
    return last > first ? std::sqrt(sum / static_cast<double>(last - first)) : 0;
}

// The mean of x[first, last): the offset a constant level leaves.
inline double mean(const std::vector<float>& x, size_t first, size_t last) {
    double sum = 0;
    for (size_t i = first; i < last; ++i) sum += x[i];
    return last > first ? sum / static_cast<double>(last - first) : 0;
}

// Largest minus smallest sample over [first, last): 0 for silence or a
// constant level (a chip whose phase and envelope stand still).
inline double peak_to_peak(const std::vector<float>& x, size_t first, size_t last) {
    if (last <= first) return 0;
    const auto [lo, hi] = std::minmax_element(x.begin() + static_cast<std::ptrdiff_t>(first),
                                              x.begin() + static_cast<std::ptrdiff_t>(last));
    return static_cast<double>(*hi) - *lo;
}

// The fundamental of a steady tone in [first, first + window), by YIN: the
// cumulative mean normalised difference function, its first dip below 0.1
// (so a strong second harmonic is not taken for the fundamental), refined by
// a parabola through the dip. 0 when no period between min_hz and max_hz
// stands out.
inline double fundamental_hz(const std::vector<float>& x, size_t first, size_t window,
                             double rate_hz, double min_hz = 50, double max_hz = 2000) {
    const auto min_lag = static_cast<size_t>(rate_hz / max_hz);
    const auto max_lag = static_cast<size_t>(rate_hz / min_hz);
    if (first + window + max_lag + 1 > x.size()) return 0;
    std::vector<double> d(max_lag + 2, 0.0);
    for (size_t lag = 1; lag <= max_lag + 1; ++lag) {
        double sum = 0;
        for (size_t i = first; i < first + window; ++i) {
            const double diff = static_cast<double>(x[i]) - x[i + lag];
            sum += diff * diff;
        }
        d[lag] = sum;
    }
    // Cumulative mean normalisation: d'(lag) = d(lag) * lag / sum of d(1..lag).
    std::vector<double> dn(d.size(), 1.0);
    double running = 0;
    for (size_t lag = 1; lag < d.size(); ++lag) {
        running += d[lag];
        dn[lag] = running > 0 ? d[lag] * static_cast<double>(lag) / running : 1.0;
    }
    constexpr double THRESHOLD = 0.1;
    for (size_t lag = std::max<size_t>(min_lag, 2); lag <= max_lag; ++lag) {
        if (dn[lag] >= THRESHOLD) continue;
        while (lag + 1 <= max_lag && dn[lag + 1] < dn[lag]) ++lag;
        const double a = dn[lag - 1], b = dn[lag], c = dn[lag + 1];
        const double denom = a - 2 * b + c;
        const double offset = denom != 0 ? 0.5 * (a - c) / denom : 0.0;
        return rate_hz / (static_cast<double>(lag) + offset);
    }
    return 0;
}

// Note onsets: the times where the short-time energy rises steeply. The
// energy of WINDOW_S windows is taken every HOP_S; an onset is where the
// energy exceeds RISE times the energy one window earlier (and is above a
// floor of FLOOR, about -60 dBFS), at the highest such ratio within
// MIN_GAP_S. The time given is the start of the rising window's later half,
// the same for any two streams that differ only by a shift.
struct OnsetOptions {
    double window_s = 0.004;
    double hop_s = 0.00025;
    double rise = 2.0;       // energy ratio, 3 dB
    double floor = 1e-6;     // mean square
    double min_gap_s = 0.03; // two onsets at least this far apart
};

inline std::vector<double> onsets_s(const std::vector<float>& x, double rate_hz,
                                    const OnsetOptions& o = {}) {
    const auto window = static_cast<size_t>(o.window_s * rate_hz);
    const double hop = o.hop_s * rate_hz;
    std::vector<double> prefix(x.size() + 1, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        prefix[i + 1] = prefix[i] + static_cast<double>(x[i]) * x[i];
    auto energy = [&](size_t end) { // mean square of [end - window, end)
        return (prefix[end] - prefix[end - window]) / static_cast<double>(window);
    };
    std::vector<double> out;
    double best_ratio = 0;
    double best_time = -1;
    for (double pos = 2.0 * static_cast<double>(window); static_cast<size_t>(pos) <= x.size();
         pos += hop) {
        const auto end = static_cast<size_t>(pos);
        const double now = energy(end);
        const double before = energy(end - window);
        const double ratio = now / std::max(before, o.floor);
        const double t = static_cast<double>(end - window) / rate_hz;
        if (best_time >= 0 && t - best_time >= o.min_gap_s) {
            out.push_back(best_time);
            best_time = -1;
            best_ratio = 0;
        }
        if (now > o.floor && ratio > o.rise && ratio > best_ratio) {
            if (best_time < 0 && !out.empty() && t - out.back() < o.min_gap_s) continue;
            best_ratio = ratio;
            best_time = t;
        }
    }
    if (best_time >= 0) out.push_back(best_time);
    return out;
}

// Normalised cross-correlation of a[first, first + count) with
// b[first + lag, first + lag + count): 1 for identical shapes at any level.
inline double ncc(const std::vector<float>& a, const std::vector<float>& b, size_t first,
                  size_t count, long lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = first; i < first + count; ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || static_cast<size_t>(j) >= b.size() || i >= a.size()) continue;
        const double u = a[i], v = b[static_cast<size_t>(j)];
        ab += u * v;
        aa += u * u;
        bb += v * v;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct Alignment {
    long lag = 0;   // b is a delayed by this many frames
    double ncc = 0; // at that lag
};

// The lag in [min_lag, max_lag] at which b best matches a over
// [first, first + count), by normalised cross-correlation.
inline Alignment best_alignment(const std::vector<float>& a, const std::vector<float>& b,
                                size_t first, size_t count, long min_lag, long max_lag) {
    Alignment best{min_lag, -2};
    for (long lag = min_lag; lag <= max_lag; ++lag) {
        const double r = ncc(a, b, first, count, lag);
        if (r > best.ncc) best = {lag, r};
    }
    return best;
}

// The magnitude spectrum of x[first, first + count) under a Hann window,
// zero-padded to a power of two: bin k is k * rate / size Hz.
inline std::vector<double> magnitude_spectrum(const std::vector<float>& x, size_t first,
                                              size_t count) {
    size_t size = 1;
    while (size < count) size <<= 1;
    std::vector<std::complex<double>> v(size);
    constexpr double PI = 3.14159265358979323846;
    for (size_t i = 0; i < count && first + i < x.size(); ++i) {
        const double hann =
            0.5 - 0.5 * std::cos(2 * PI * static_cast<double>(i) / static_cast<double>(count - 1));
        v[i] = hann * x[first + i];
    }
    // Iterative radix-2 FFT.
    for (size_t i = 1, j = 0; i < size; ++i) {
        size_t bit = size >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(v[i], v[j]);
    }
    for (size_t len = 2; len <= size; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * PI / static_cast<double>(len));
        for (size_t i = 0; i < size; i += len) {
            std::complex<double> w = 1;
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                const std::complex<double> u = v[i + k], t = w * v[i + k + len / 2];
                v[i + k] = u + t;
                v[i + k + len / 2] = u - t;
            }
        }
    }
    std::vector<double> out(size / 2);
    for (size_t k = 0; k < out.size(); ++k) out[k] = std::abs(v[k]);
    return out;
}

// Cosine similarity of two magnitude spectra of the same size: 1 when they
// hold the same partials in the same proportions, whatever the level.
inline double spectral_similarity(const std::vector<double>& a, const std::vector<double>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        ab += a[k] * b[k];
        aa += a[k] * a[k];
        bb += b[k] * b[k];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

} // namespace audio

namespace vgm {

// One command of a VGM file as the OPL2 capture writes them, at its position
// in 44100 Hz samples from the start.
struct Command {
    enum class Kind { write, wait } kind = Kind::write;
    uint64_t sample = 0;  // position before the command
    uint8_t reg = 0;      // write only
    uint8_t value = 0;    // write only
    uint32_t samples = 0; // wait only
};

struct File {
    uint32_t version = 0;
    uint32_t ym3812_clock_hz = 0;
    uint32_t total_samples = 0; // the header's field
    uint32_t loop_samples = 0;  // the header's field (0: no loop)
    std::vector<Command> commands;
    size_t loop_command = 0; // the command at the loop offset (commands.size(): none)
};

inline constexpr double RATE_HZ = 44100.0;

// Reads the header fields and the commands the capture uses (0x5A, 0x61,
// 0x62, 0x63, 0x70..0x7F, 0x66). Throws std::runtime_error on anything else.
inline File read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    const std::vector<uint8_t> d{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
    auto u32 = [&](size_t at) {
        if (at + 4 > d.size()) throw std::runtime_error("VGM header cut short");
        return static_cast<uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16) |
               static_cast<uint32_t>(d[at + 3]) << 24;
    };
    if (d.size() < 0x40 || d[0] != 'V' || d[1] != 'g' || d[2] != 'm' || d[3] != ' ')
        throw std::runtime_error(path.string() + " is not a VGM file");
    File f;
    f.version = u32(0x08);
    f.total_samples = u32(0x18);
    f.ym3812_clock_hz = u32(0x50);
    size_t p = 0x34 + u32(0x34);
    const size_t loop_at = u32(0x1C) != 0 ? 0x1C + u32(0x1C) : 0;
    f.loop_samples = u32(0x20);
    f.loop_command = SIZE_MAX;
    uint64_t at = 0;
    auto wait = [&](uint32_t n) {
        f.commands.push_back({Command::Kind::wait, at, 0, 0, n});
        at += n;
    };
    while (p < d.size()) {
        if (p == loop_at) f.loop_command = f.commands.size();
        const uint8_t c = d[p];
        if (c == 0x5A && p + 2 < d.size()) {
            f.commands.push_back({Command::Kind::write, at, d[p + 1], d[p + 2], 0});
            p += 3;
        } else if (c == 0x61 && p + 2 < d.size()) {
            wait(static_cast<uint32_t>(d[p + 1] | d[p + 2] << 8));
            p += 3;
        } else if (c == 0x62 || c == 0x63) {
            wait(c == 0x62 ? 735 : 882);
            p += 1;
        } else if (c >= 0x70 && c <= 0x7F) {
            wait(static_cast<uint32_t>(c - 0x6F));
            p += 1;
        } else if (c == 0x66) {
            if (f.loop_command == SIZE_MAX) f.loop_command = f.commands.size();
            return f;
        } else {
            throw std::runtime_error("VGM command " + std::to_string(c) + " at offset " +
                                     std::to_string(p));
        }
    }
    throw std::runtime_error("VGM data without end mark");
}

} // namespace vgm
