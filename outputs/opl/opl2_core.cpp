#include "outputs/opl/opl2_core.h"

#include "outputs/opl/opl_registers.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace outputs {
namespace {

// ---- tables -----------------------------------------------------------------------------
//
// The OPL2 computes in the log domain: a waveform gives -log2 of its level
// in 1/256 steps, the envelope adds to it, and an exponent table turns the
// sum back into a linear sample. Both ROMs were read off the chip's die
// (Matthew Gambrell and Olli Niemitalo, "OPLx decapsulated") and follow
// published formulas, evaluated here at compile time:
//   log-sine  L[i] = round(-log2(sin((i + 0.5) * pi / 512)) * 256), i = 0..255
//             (the first quarter of a sine, 256 points)
//   exponent  E[i] = round((2^(i / 256) - 1) * 1024),                i = 0..255

constexpr double PI = 3.14159265358979323846;
constexpr double LN2 = 0.69314718055994530942;

// sin(x) for 0 <= x <= pi/2 by its Taylor series (to double precision).
constexpr double sine(double x) {
    double term = x;
    double sum = x;
    for (int n = 1; n < 24; ++n) {
        term *= -x * x / ((2.0 * n) * (2.0 * n + 1.0));
        sum += term;
    }
    return sum;
}

// ln(y) for y > 0: y = m * 2^e with 1 <= m < 2, ln(m) = 2 * atanh((m - 1) / (m + 1)).
constexpr double natural_log(double y) {
    int e = 0;
    while (y >= 2.0) {
        y /= 2.0;
        ++e;
    }
    while (y < 1.0) {
        y *= 2.0;
        --e;
    }
    const double z = (y - 1.0) / (y + 1.0);
    double power = z;
    double sum = 0.0;
    for (int k = 0; k < 40; ++k) {
        sum += power / (2.0 * k + 1.0);
        power *= z * z;
    }
    return 2.0 * sum + e * LN2;
}

// 2^f for 0 <= f < 1 by the series of e^(f ln 2).
constexpr double power_of_two(double f) {
    const double x = f * LN2;
    double term = 1.0;
    double sum = 1.0;
    for (int n = 1; n < 30; ++n) {
        term *= x / n;
        sum += term;
    }
    return sum;
}

// Rounds a value >= 0 to the nearest integer (no value here lies near .5).
constexpr int nearest(double v) {
    const int whole = static_cast<int>(v);
    return v - whole >= 0.5 ? whole + 1 : whole;
}

constexpr std::array<uint16_t, 256> make_log_sine() {
    std::array<uint16_t, 256> t{};
    for (size_t i = 0; i < t.size(); ++i) {
        const double s = sine((static_cast<double>(i) + 0.5) * PI / 512.0);
        t[i] = static_cast<uint16_t>(nearest(-natural_log(s) / LN2 * 256.0));
    }
    return t;
}
constexpr std::array<uint16_t, 256> LOG_SINE = make_log_sine();

constexpr std::array<uint16_t, 256> make_exponent() {
    std::array<uint16_t, 256> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint16_t>(
            nearest((power_of_two(static_cast<double>(i) / 256.0) - 1.0) * 1024.0));
    return t;
}
constexpr std::array<uint16_t, 256> EXPONENT = make_exponent();

// The die's values at both ends and at a few points between, as read.
static_assert(LOG_SINE[0] == 0x859 && LOG_SINE[1] == 0x6c3 && LOG_SINE[32] == 0x256);
static_assert(LOG_SINE[128] == 0x07f && LOG_SINE[247] == 0x001 && LOG_SINE[255] == 0x000);
static_assert(EXPONENT[0] == 0x000 && EXPONENT[1] == 0x003 && EXPONENT[128] == 0x1a8);
static_assert(EXPONENT[200] == 0x2e0 && EXPONENT[255] == 0x3fa);

// Attenuation in the log domain: 0x1000 and more is silence; an envelope
// unit is 8 steps (0.1875 dB).
constexpr uint16_t LOG_SILENT = 0x1000;
constexpr unsigned LOG_MAX = 0x1FFF;

// The linear magnitude of a log-domain attenuation a (0..0x1FFF) is
// EXP_OUT[a & 0xFF] >> (a >> 8): the exponent ROM read backwards with its
// implied top bit, doubled, so full level is 4094.
constexpr std::array<uint16_t, 256> make_exp_out() {
    std::array<uint16_t, 256> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint16_t>((EXPONENT[255 - i] | 0x400) << 1);
    return t;
}
constexpr std::array<uint16_t, 256> EXP_OUT = make_exp_out();

// The four OPL2 waveforms over one period of 1024 phase steps, each entry
// the log-domain attenuation (bits 12-0) and the sign (bit 15):
//   0 sine; 1 half sine (the negative half silent); 2 absolute sine (the
//   negative half folded up); 3 quarter sine (the rising quarter of each
//   half, the falling quarter silent).
constexpr uint16_t WAVE_NEGATIVE = 0x8000;
constexpr unsigned PHASE_STEPS = 1024;
constexpr unsigned WAVEFORMS = 4;

constexpr std::array<uint16_t, WAVEFORMS * PHASE_STEPS> make_waves() {
    std::array<uint16_t, WAVEFORMS * PHASE_STEPS> t{};
    for (unsigned p = 0; p < PHASE_STEPS; ++p) {
        const bool second_half = (p & 0x200) != 0;
        const bool falling = (p & 0x100) != 0; // second quarter of a half
        const uint16_t sine_log = LOG_SINE[falling ? (p & 0xFF) ^ 0xFF : p & 0xFF];
        t[0 * PHASE_STEPS + p] =
            static_cast<uint16_t>(sine_log | (second_half ? WAVE_NEGATIVE : 0));
        t[1 * PHASE_STEPS + p] = second_half ? LOG_SILENT : sine_log;
        t[2 * PHASE_STEPS + p] = sine_log;
        t[3 * PHASE_STEPS + p] = falling ? LOG_SILENT : LOG_SINE[p & 0xFF];
    }
    return t;
}
constexpr std::array<uint16_t, WAVEFORMS* PHASE_STEPS> WAVES = make_waves();

// Hardware: the frequency multiplier (register 0x20 bits 3-0), times two.
constexpr std::array<uint8_t, 16> MULTIPLIER_X2 = {
    1,  // 0: x1/2
    2,  // 1: x1
    4,  // 2: x2
    6,  // 3: x3
    8,  // 4: x4
    10, // 5: x5
    12, // 6: x6
    14, // 7: x7
    16, // 8: x8
    18, // 9: x9
    20, // 10: x10
    20, // 11: x10 (not 11)
    24, // 12: x12
    24, // 13: x12 (not 13)
    30, // 14: x15
    30, // 15: x15
};

// Hardware: key scale level, the attenuation by the top 4 bits of the
// F-number, in units of 0.75 dB at block 8 and 6 dB/octave; each block below
// takes 6 dB (8 units) off, never below 0. The YM3812 manual's table gives
// block 7 at 3 dB/octave; an entry here is (2 * that + 6 dB) / 0.75 dB.
constexpr std::array<uint8_t, 16> KSL_ROM = {
    0,  // F 0: 0.000 dB (the chip's 0, not 8: no block reaches it)
    32, // F 1: 9.000 dB
    40, // F 2: 12.000 dB
    45, // F 3: 13.875 dB
    48, // F 4: 15.000 dB
    51, // F 5: 16.125 dB
    53, // F 6: 16.875 dB
    55, // F 7: 17.625 dB
    56, // F 8: 18.000 dB
    58, // F 9: 18.750 dB
    59, // F 10: 19.125 dB
    60, // F 11: 19.500 dB
    61, // F 12: 19.875 dB
    62, // F 13: 20.250 dB
    63, // F 14: 20.625 dB
    64, // F 15: 21.000 dB
};

// Hardware: register 0x40 bits 7-6, the key scale level's slope, as a
// right shift of the 6 dB/octave attenuation (in envelope units).
constexpr std::array<uint8_t, 4> KSL_SHIFT = {
    8, // 0: none (the attenuation is below 256)
    1, // 1: 3 dB/octave
    2, // 2: 1.5 dB/octave
    0, // 3: 6 dB/octave
};

// Hardware: the envelope's steps. A rate is 0..60: 4 * the register's rate
// plus the key scale rate. Its top bits (rate / 4) pick how often it steps,
// its low bits (rate % 4) one of four 8-tick patterns. Rates 4 to 51 step by
// 0 or 1 every 2^(12 - rate / 4) ticks of the envelope clock; 52 to 55 every
// tick; from 56 the steps are 1 or 2, doubled at 60.
constexpr std::array<std::array<uint8_t, 8>, 4> SLOW_STEPS = {{
    {0, 1, 0, 1, 0, 1, 0, 1}, // rate % 4 == 0
    {0, 1, 0, 1, 1, 1, 0, 1}, // 1
    {0, 1, 1, 1, 0, 1, 1, 1}, // 2
    {0, 1, 1, 1, 1, 1, 1, 1}, // 3
}};
constexpr std::array<std::array<uint8_t, 8>, 4> FAST_STEPS = {{
    {1, 1, 1, 1, 1, 1, 1, 1}, // rate % 4 == 0
    {2, 2, 1, 1, 1, 1, 1, 1}, // 1
    {2, 2, 1, 1, 2, 2, 1, 1}, // 2
    {2, 2, 2, 2, 2, 2, 1, 1}, // 3
}};
constexpr uint8_t RATE_MAX = 60;

// ---- registers --------------------------------------------------------------------------
//
//   0x01        bit 5 WSE: waveform select enable
//   0x08        bit 7 CSM (ignored), bit 6 NTS: note select for the key scale rate
//   0x20+op     bit 7 AM, bit 6 VIB, bit 5 EG-TYP (sustain), bit 4 KSR, bits 3-0 MULT
//   0x40+op     bits 7-6 KSL, bits 5-0 TL
//   0x60+op     bits 7-4 AR, bits 3-0 DR
//   0x80+op     bits 7-4 SL, bits 3-0 RR
//   0xA0+ch     F-number bits 7-0
//   0xB0+ch     bit 5 KEY-ON, bits 4-2 BLOCK, bits 1-0 F-number bits 9-8
//   0xBD        bit 7 DAM (tremolo depth), bit 6 DVB (vibrato depth), bit 5 RHYTHM,
//               bits 4-0 key of BD, SD, TOM, TC, HH
//   0xC0+ch     bits 3-1 FB, bit 0 CON (additive)
//   0xE0+op     bits 1-0 WS: waveform (while WSE is set)
using opl::NOTE_SELECT_NTS;
using opl::REG_NOTE_SELECT;
using opl::REG_RHYTHM;
using opl::REG_TEST;
using opl::TEST_WSE;
constexpr uint8_t RHYTHM_DAM = opl::RHYTHM_AM_DEPTH;
constexpr uint8_t RHYTHM_DVB = opl::RHYTHM_VIBRATO_DEPTH;
constexpr uint8_t RHYTHM_ON = opl::RHYTHM_MODE;
constexpr uint8_t RHYTHM_BD = opl::RHYTHM_BASS_DRUM;
constexpr uint8_t RHYTHM_SD = opl::RHYTHM_SNARE;
constexpr uint8_t RHYTHM_TOM = opl::RHYTHM_TOM;
constexpr uint8_t RHYTHM_TC = opl::RHYTHM_CYMBAL;
constexpr uint8_t RHYTHM_HH = opl::RHYTHM_HI_HAT;
constexpr uint8_t B0_KEY_ON = opl::KEY_ON;

constexpr size_t OPERATORS = 18;
constexpr size_t CHANNELS = 9;

// Hardware: the operator of an operator register's low 5 bits (0x00..0x15,
// with 0x06, 0x07, 0x0E, 0x0F decoding to none). Operator n belongs to
// channel (n / 6) * 3 + n % 3, as its modulator when n % 6 < 3, else its carrier.
constexpr uint8_t NO_OPERATOR = 0xFF;
constexpr std::array<uint8_t, 32> OPERATOR_OF_OFFSET = {
    0,           1,           2,           3,
    4,           5,           NO_OPERATOR, NO_OPERATOR, // 0x00..0x07
    6,           7,           8,           9,
    10,          11,          NO_OPERATOR, NO_OPERATOR, // 0x08..0x0F
    12,          13,          14,          15,
    16,          17,          NO_OPERATOR, NO_OPERATOR, // 0x10..0x17
    NO_OPERATOR, NO_OPERATOR, NO_OPERATOR, NO_OPERATOR,
    NO_OPERATOR, NO_OPERATOR, NO_OPERATOR, NO_OPERATOR, // 0x18..0x1F
};
constexpr size_t channel_of(size_t op) {
    return (op / 6) * 3 + op % 3;
}
constexpr size_t modulator_of(size_t ch) {
    return (ch / 3) * 6 + ch % 3;
}
constexpr size_t carrier_of(size_t ch) {
    return modulator_of(ch) + 3;
}

// The rhythm voices' operators.
constexpr size_t BD_MODULATOR = 12;
constexpr size_t HH = 13;
constexpr size_t TOM = 14;
constexpr size_t BD_CARRIER = 15;
constexpr size_t SD = 16;
constexpr size_t TC = 17;

// What holds an operator's key down: its channel's KEY-ON, its rhythm bit.
constexpr uint8_t KEY_NOTE = 0x01;
constexpr uint8_t KEY_RHYTHM = 0x02;

enum class Stage : uint8_t { off, attack, decay, sustain, release };

// The envelope's output when it is off: the log attenuation of silence.
constexpr int ENVELOPE_SILENT = 0x1FF;

struct Operator {
    uint32_t phase = 0;                 // 10.9 fixed point; bits 18-9 the waveform's step
    uint32_t phase_step = 0;            // added each frame, vibrato included
    int16_t out = 0;                    // the last sample
    int16_t previous = 0;               // the one before (the modulator's feedback)
    int16_t envelope = ENVELOPE_SILENT; // 0 (full) .. 0x1FF (silent)
    uint16_t attenuation = 0;           // TL and KSL, in envelope units
    Stage stage = Stage::off;
    uint8_t rate = 0;          // of the stage, 0..60
    uint8_t key = 0;           // KEY_NOTE | KEY_RHYTHM
    uint8_t wave = 0;          // the waveform played (0 while WSE is clear)
    uint8_t wave_register = 0; // what register 0xE0 holds
    bool am = false;
    bool vibrato = false;
    bool sustained = false; // EG-TYP
    bool ksr = false;
    uint8_t multiplier = 0;
    uint8_t ksl = 0;
    uint8_t tl = 0;
    uint8_t ar = 0;
    uint8_t dr = 0;
    uint8_t sl = 0; // 0..15, 15 meaning the bottom (31)
    uint8_t rr = 0;
};

struct Channel {
    uint16_t fnum = 0; // 10 bits
    uint8_t block = 0;
    uint8_t ksv = 0; // the key scale rate's input: block * 2 + an F-number bit
    uint8_t feedback = 0;
    bool additive = false; // CON
};

class Opl2Core final : public OplCore {
public:
    Opl2Core() { reset(); }

    void reset() override {
        ops_ = {};
        channels_ = {};
        timer_ = 0;
        noise_ = NOISE_SEED;
        tremolo_position_ = 0;
        tremolo_ = 0;
        tremolo_shift_ = TREMOLO_SHIFT_SHALLOW;
        vibrato_position_ = 0;
        vibrato_shift_ = VIBRATO_SHIFT_SHALLOW;
        note_select_ = false;
        rhythm_ = false;
        wse_ = false;
    }

    void write(uint8_t reg, uint8_t value) override;

    void generate(int16_t* out, size_t frames) override {
        for (size_t i = 0; i < frames; ++i) out[i] = frame();
    }

private:
    // Reset values: the noise generator's seed; tremolo 1 dB (the level's
    // triangle shifted right by 4), vibrato 7 cents (the F-number's top bits
    // halved).
    static constexpr uint32_t NOISE_SEED = 0x306600;
    static constexpr uint8_t TREMOLO_SHIFT_SHALLOW = 4;
    static constexpr uint8_t TREMOLO_SHIFT_DEEP = 2;
    static constexpr uint8_t VIBRATO_SHIFT_SHALLOW = 1;

    int16_t frame();

    void write_operator(uint8_t group, Operator& op, uint8_t value);
    void write_fnum(size_t ch);
    void write_rhythm(uint8_t value);
    void set_wse(bool enabled);

    // The rate of the stage an operator is in.
    void update_rate(Operator& op, const Channel& ch) const {
        uint8_t reg = op.rr;
        if (op.stage == Stage::off || op.stage == Stage::attack)
            reg = op.ar;
        else if (op.stage == Stage::decay)
            reg = op.dr;
        if (reg == 0) {
            op.rate = 0;
            return;
        }
        const unsigned rate = reg * 4U + (op.ksr ? ch.ksv : ch.ksv >> 2);
        op.rate = static_cast<uint8_t>(rate > RATE_MAX ? RATE_MAX : rate);
    }

    static void update_attenuation(Operator& op, const Channel& ch) {
        int ksl = KSL_ROM[ch.fnum >> 6] * 4 - (8 - ch.block) * 32;
        if (ksl < 0) ksl = 0;
        op.attenuation = static_cast<uint16_t>(op.tl * 4 + (ksl >> KSL_SHIFT[op.ksl]));
    }

    void update_phase_step(Operator& op, const Channel& ch) const {
        unsigned fnum = ch.fnum;
        if (op.vibrato) {
            // Hardware: vibrato moves the F-number by its top 3 bits over an
            // 8-step cycle: 0, half, full, half, 0, -half, -full, -half;
            // shallow vibrato halves it again.
            unsigned range = (fnum >> 7) & 7;
            if ((vibrato_position_ & 3) == 0)
                range = 0;
            else if ((vibrato_position_ & 1) != 0)
                range >>= 1;
            range >>= vibrato_shift_;
            fnum = (vibrato_position_ & 4) != 0 ? fnum - range : fnum + range;
        }
        op.phase_step = (((fnum << ch.block) >> 1) * MULTIPLIER_X2[op.multiplier]) >> 1;
    }

    void update_channel_operators(size_t ch) {
        const Channel& c = channels_[ch];
        for (const size_t n : {modulator_of(ch), carrier_of(ch)}) {
            Operator& op = ops_[n];
            update_attenuation(op, c);
            update_rate(op, c);
            update_phase_step(op, c);
        }
    }

    void update_vibrato_steps() {
        for (size_t n = 0; n < OPERATORS; ++n)
            if (ops_[n].vibrato) update_phase_step(ops_[n], channels_[channel_of(n)]);
    }

    void key_on(size_t n, uint8_t source) {
        Operator& op = ops_[n];
        if (op.key == 0) {
            op.stage = Stage::attack;
            update_rate(op, channels_[channel_of(n)]);
            // Hardware: at the top attack rate the envelope starts at full level.
            if ((op.rate >> 2) == 15) {
                op.stage = Stage::decay;
                update_rate(op, channels_[channel_of(n)]);
                op.envelope = 0;
            }
            op.phase = 0;
        }
        op.key |= source;
    }

    void key_off(size_t n, uint8_t source) {
        Operator& op = ops_[n];
        if (op.key == 0) return;
        op.key &= static_cast<uint8_t>(~source);
        if (op.key == 0) {
            op.stage = Stage::release;
            update_rate(op, channels_[channel_of(n)]);
        }
    }

    // The step of the envelope this frame at a rate, from the envelope clock.
    uint8_t envelope_step(uint8_t rate) const {
        const unsigned high = rate >> 2;
        const unsigned low = rate & 3;
        if (high == 0) return 0;
        if (high <= 12) {
            const unsigned shift = 12 - high;
            if ((timer_ & ((1U << shift) - 1)) != 0) return 0;
            return SLOW_STEPS[low][(timer_ >> shift) & 7];
        }
        return static_cast<uint8_t>(FAST_STEPS[low][timer_ & 7] << (high - 13));
    }

    // One frame of an operator's phase and envelope; gives its envelope
    // output for this frame, before the envelope moved (0..about 0x3FF).
    int advance(size_t n) {
        Operator& op = ops_[n];
        op.phase += op.phase_step;
        if (op.stage == Stage::off) return ENVELOPE_SILENT;
        const int step = envelope_step(op.rate);
        const int level = op.envelope + op.attenuation + (op.am ? tremolo_ : 0);
        switch (op.stage) {
        case Stage::attack:
            if (op.envelope == 0) {
                op.stage = Stage::decay;
                update_rate(op, channels_[channel_of(n)]);
            } else {
                // Hardware: the attack moves by a part of the distance to full level.
                const int e = op.envelope + ((~op.envelope * step) >> 3);
                op.envelope = static_cast<int16_t>(e < 0 ? 0 : e);
            }
            break;
        case Stage::decay:
            if (op.envelope >= (op.sl == 15 ? 31 : op.sl) << 4) {
                op.stage = Stage::sustain;
                update_rate(op, channels_[channel_of(n)]);
            } else {
                op.envelope = static_cast<int16_t>(op.envelope + step);
            }
            break;
        case Stage::sustain:
            if (op.sustained) break;
            release(n, step);
            break;
        case Stage::release:
            release(n, step);
            break;
        case Stage::off:
            break;
        }
        return level;
    }

    void release(size_t n, int step) {
        Operator& op = ops_[n];
        if (op.envelope >= ENVELOPE_SILENT) {
            op.stage = Stage::off;
            op.envelope = ENVELOPE_SILENT;
            update_rate(op, channels_[channel_of(n)]);
        } else {
            op.envelope = static_cast<int16_t>(op.envelope + step);
        }
    }

    // The sample of a waveform at a phase step (any int, taken mod 1024)
    // under an envelope output.
    static int16_t wave_out(uint8_t wave, unsigned phase, int envelope) {
        const uint16_t w = WAVES[wave * PHASE_STEPS + (phase & (PHASE_STEPS - 1))];
        unsigned level = (w & LOG_MAX) + (static_cast<unsigned>(envelope) << 3);
        if (level > LOG_MAX) level = LOG_MAX;
        const int magnitude = EXP_OUT[level & 0xFF] >> (level >> 8);
        return static_cast<int16_t>((w & WAVE_NEGATIVE) != 0 ? ~magnitude : magnitude);
    }

    static unsigned phase_of(const Operator& op) { return op.phase >> 9; }

    // Hardware: the hi-hat and the top cymbal share a square-ish phase bit
    // from the hi-hat's phase bits 2, 3, 7 and the cymbal's bits 3, 5.
    unsigned rhythm_phase_bit() const {
        const unsigned p13 = phase_of(ops_[HH]);
        const unsigned p17 = phase_of(ops_[TC]);
        return ((p13 >> 3) | ((p13 >> 2) ^ (p13 >> 7)) | ((p17 >> 3) ^ (p17 >> 5))) & 1;
    }

    // The feedback into a modulator this frame, and its history moved on.
    int take_feedback(Operator& op, const Channel& ch) {
        const int fb = ch.feedback != 0 ? (op.previous + op.out) >> (9 - ch.feedback) : 0;
        op.previous = op.out;
        return fb;
    }

    std::array<Operator, OPERATORS> ops_{};
    std::array<Channel, CHANNELS> channels_{};
    uint16_t timer_ = 0;           // the envelope clock and the LFOs' base, one tick a frame
    uint32_t noise_ = NOISE_SEED;  // 23-bit noise generator
    uint8_t tremolo_position_ = 0; // 0..209, a step each 64 frames
    uint8_t tremolo_ = 0;          // the tremolo's attenuation, envelope units
    uint8_t tremolo_shift_ = TREMOLO_SHIFT_SHALLOW;
    uint8_t vibrato_position_ = 0; // 0..7, a step each 1024 frames
    uint8_t vibrato_shift_ = VIBRATO_SHIFT_SHALLOW;
    bool note_select_ = false;
    bool rhythm_ = false;
    bool wse_ = false;
};

void Opl2Core::write(uint8_t reg, uint8_t value) {
    const uint8_t group = reg & 0xE0;
    if (group == 0x20 || group == 0x40 || group == 0x60 || group == 0x80 || group == 0xE0) {
        const uint8_t n = OPERATOR_OF_OFFSET[reg & 0x1F];
        if (n != NO_OPERATOR) write_operator(group, ops_[n], value);
        return;
    }
    if (reg == REG_TEST) {
        set_wse((value & TEST_WSE) != 0);
        return;
    }
    if (reg == REG_NOTE_SELECT) {
        // The key scale rate takes the new bit at its channel's next F-number write.
        note_select_ = (value & NOTE_SELECT_NTS) != 0;
        return;
    }
    if (reg == REG_RHYTHM) {
        write_rhythm(value);
        return;
    }
    const size_t ch = reg & 0x0F;
    if (ch >= CHANNELS) return;
    Channel& c = channels_[ch];
    switch (reg & 0xF0) {
    case 0xA0:
        c.fnum = static_cast<uint16_t>((c.fnum & 0x300) | value);
        write_fnum(ch);
        break;
    case 0xB0:
        c.fnum = static_cast<uint16_t>((c.fnum & 0xFF) | ((value & 0x03) << 8));
        c.block = (value >> 2) & 0x07;
        write_fnum(ch);
        if ((value & B0_KEY_ON) != 0) {
            key_on(modulator_of(ch), KEY_NOTE);
            key_on(carrier_of(ch), KEY_NOTE);
        } else {
            key_off(modulator_of(ch), KEY_NOTE);
            key_off(carrier_of(ch), KEY_NOTE);
        }
        break;
    case 0xC0:
        c.feedback = (value >> 1) & 0x07;
        c.additive = (value & 0x01) != 0;
        break;
    default:
        break;
    }
}

void Opl2Core::write_operator(uint8_t group, Operator& op, uint8_t value) {
    const auto n = static_cast<size_t>(&op - ops_.data());
    const Channel& ch = channels_[channel_of(n)];
    switch (group) {
    case 0x20:
        op.am = (value & 0x80) != 0;
        op.vibrato = (value & 0x40) != 0;
        op.sustained = (value & 0x20) != 0;
        op.ksr = (value & 0x10) != 0;
        op.multiplier = value & 0x0F;
        update_rate(op, ch);
        update_phase_step(op, ch);
        break;
    case 0x40:
        op.ksl = value >> 6;
        op.tl = value & 0x3F;
        update_attenuation(op, ch);
        break;
    case 0x60:
        op.ar = value >> 4;
        op.dr = value & 0x0F;
        update_rate(op, ch);
        break;
    case 0x80:
        op.sl = value >> 4;
        op.rr = value & 0x0F;
        update_rate(op, ch);
        break;
    default: // 0xE0
        op.wave_register = value;
        op.wave = wse_ ? (value & 0x03) : 0;
        break;
    }
}

void Opl2Core::write_fnum(size_t ch) {
    Channel& c = channels_[ch];
    // Hardware: the key scale rate's input is the block and, by NTS, F-number
    // bit 9 or bit 8.
    c.ksv = static_cast<uint8_t>((c.block << 1) | ((c.fnum >> (note_select_ ? 8 : 9)) & 1));
    update_channel_operators(ch);
}

void Opl2Core::write_rhythm(uint8_t value) {
    tremolo_shift_ = (value & RHYTHM_DAM) != 0 ? TREMOLO_SHIFT_DEEP : TREMOLO_SHIFT_SHALLOW;
    vibrato_shift_ = (value & RHYTHM_DVB) != 0 ? 0 : VIBRATO_SHIFT_SHALLOW;
    update_vibrato_steps();
    rhythm_ = (value & RHYTHM_ON) != 0;
    if (rhythm_) {
        const auto key = [this, value](size_t n, uint8_t bit) {
            if ((value & bit) != 0)
                key_on(n, KEY_RHYTHM);
            else
                key_off(n, KEY_RHYTHM);
        };
        key(HH, RHYTHM_HH);
        key(TC, RHYTHM_TC);
        key(TOM, RHYTHM_TOM);
        key(SD, RHYTHM_SD);
        key(BD_MODULATOR, RHYTHM_BD);
        key(BD_CARRIER, RHYTHM_BD);
    } else {
        for (size_t n = BD_MODULATOR; n <= TC; ++n) key_off(n, KEY_RHYTHM);
    }
}

void Opl2Core::set_wse(bool enabled) {
    wse_ = enabled;
    for (Operator& op : ops_) op.wave = wse_ ? (op.wave_register & 0x03) : 0;
}

int16_t Opl2Core::frame() {
    int mix = 0;

    // Channels 0 to 5: modulator, then carrier.
    for (size_t ch = 0; ch < 6; ++ch) {
        const Channel& c = channels_[ch];
        Operator& mod = ops_[modulator_of(ch)];
        Operator& car = ops_[carrier_of(ch)];
        const int fb = take_feedback(mod, c);
        const int mod_level = advance(modulator_of(ch));
        mod.out = wave_out(mod.wave, phase_of(mod) + static_cast<unsigned>(fb), mod_level);
        const int car_level = advance(carrier_of(ch));
        const int pm = c.additive ? 0 : mod.out;
        car.out = wave_out(car.wave, phase_of(car) + static_cast<unsigned>(pm), car_level);
        mix += c.additive ? mod.out + car.out : car.out;
    }

    // Channels 6 to 8. Quirk (of the reference core's order): the mix is
    // taken between their modulators and their carriers, so it hears these
    // three carriers' samples of the frame before.
    int mod_levels[3];
    int fbs[3];
    for (size_t i = 0; i < 3; ++i) {
        const size_t n = BD_MODULATOR + i;
        fbs[i] = take_feedback(ops_[n], channels_[6 + i]);
        mod_levels[i] = advance(n);
    }
    Operator& bd_mod = ops_[BD_MODULATOR];
    Operator& hh = ops_[HH];
    Operator& tom = ops_[TOM];
    Operator& bd_car = ops_[BD_CARRIER];
    Operator& sd = ops_[SD];
    Operator& tc = ops_[TC];
    bd_mod.out =
        wave_out(bd_mod.wave, phase_of(bd_mod) + static_cast<unsigned>(fbs[0]), mod_levels[0]);
    if (rhythm_) {
        // The shared phase bit reads the cymbal's phase of the frame before,
        // here; the hi-hat mixes in the noise bit.
        const unsigned bit = rhythm_phase_bit();
        const unsigned noise = noise_ & 1;
        hh.out = wave_out(hh.wave, (bit << 9) | ((bit ^ noise) != 0 ? 0xD0 : 0x34), mod_levels[1]);
        tom.out = wave_out(tom.wave, phase_of(tom), mod_levels[2]);
        // Hardware: every rhythm voice is heard at twice a melodic operator's level.
        mix += 2 * (bd_car.out + hh.out + sd.out + tom.out + tc.out);
    } else {
        hh.out = wave_out(hh.wave, phase_of(hh) + static_cast<unsigned>(fbs[1]), mod_levels[1]);
        tom.out = wave_out(tom.wave, phase_of(tom) + static_cast<unsigned>(fbs[2]), mod_levels[2]);
        for (size_t i = 0; i < 3; ++i) {
            const Channel& c = channels_[6 + i];
            mix += c.additive ? ops_[BD_MODULATOR + i].out + ops_[BD_CARRIER + i].out
                              : ops_[BD_CARRIER + i].out;
        }
    }

    int car_levels[3];
    for (size_t i = 0; i < 3; ++i) {
        car_levels[i] = advance(BD_CARRIER + i);
    }
    const int bd_pm = channels_[6].additive ? 0 : bd_mod.out;
    bd_car.out =
        wave_out(bd_car.wave, phase_of(bd_car) + static_cast<unsigned>(bd_pm), car_levels[0]);
    if (rhythm_) {
        const unsigned bit = rhythm_phase_bit();
        const unsigned noise = noise_ & 1;
        // Hardware: the snare drum takes the hi-hat's phase bit 8 and the noise.
        sd.out =
            wave_out(sd.wave, (((phase_of(hh) >> 8) & 1) != 0 ? 0x200U : 0x100U) ^ (noise << 8),
                     car_levels[1]);
        tc.out = wave_out(tc.wave, 0x100 | (bit << 9), car_levels[2]);
    } else {
        for (size_t i = 1; i < 3; ++i) {
            Operator& car = ops_[BD_CARRIER + i];
            const int pm = channels_[6 + i].additive ? 0 : ops_[BD_MODULATOR + i].out;
            car.out = wave_out(car.wave, phase_of(car) + static_cast<unsigned>(pm), car_levels[i]);
        }
    }

    // The LFOs and the clocks move on after the frame.
    if ((noise_ & 1) != 0) noise_ ^= 0x800302; // Hardware: the noise LFSR's taps
    noise_ >>= 1;
    // Hardware: tremolo is a triangle of 210 steps (0..105..0), a step every
    // 64 frames (3.7 Hz), shifted down to 4.8 dB or 1 dB.
    if ((timer_ & 0x3F) == 0x3F) tremolo_position_ = (tremolo_position_ + 1) % 210;
    tremolo_ = static_cast<uint8_t>(
        (tremolo_position_ < 105 ? tremolo_position_ : 210 - tremolo_position_) >> tremolo_shift_);
    // Hardware: vibrato steps every 1024 frames (6.1 Hz over its 8 steps).
    if ((timer_ & 0x3FF) == 0x3FF) {
        vibrato_position_ = (vibrato_position_ + 1) & 7;
        update_vibrato_steps();
    }
    ++timer_;

    if (mix > 32767) mix = 32767;
    if (mix < -32768) mix = -32768;
    return static_cast<int16_t>(mix);
}

} // namespace

std::unique_ptr<OplCore> make_opl2_core() {
    return std::make_unique<Opl2Core>();
}

} // namespace outputs
