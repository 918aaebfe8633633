/*
 * Drives the driver on an emulated PC and aborts the process at the first broken rule. A run goes
 * through start(), then run_ticks() or idle() to move virtual time on, then stop_and_check(),
 * which calls TERMINATE and judges the result. Two observers watch the port traffic: WorkMeter
 * measures each interrupt from the start, while StopRecorder keeps nothing until it is armed just
 * before TERMINATE. The board's check then walks the recorded writes in order against the expected
 * ones. Song and effect data go in after construction, which resets the driver's data, and before
 * start().
 */
#include "fuzz/fuzz_pc.h"

#include "driver/adlib/adlib_data.h"
#include "driver/adlib/opl_access.h"
#include "driver/driver_data.h"
#include "driver/memory.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/timer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// Accesses to this port are left out of an interrupt's count but still keep its chain of clocks
// unbroken.
constexpr uint16_t PIC_PORT = 0x20;

// What stopping the Roland sends to the data port: Reset All Controllers on
// MIDI channels 10 and 2, All Notes Off on 2 and 10 (while the song may still
// play), then All Notes Off on channels 1 to 8 with no tick running.
constexpr uint8_t ROLAND_STOP_BYTES[] = {
    0xB9, 0x79, 0x00, 0xB1, 0x79, 0x00, 0xB1, 0x7B, 0x00, 0xB9, 0x7B, 0x00, //
    0xB0, 0x7B, 0x00, 0xB1, 0x7B, 0x00, 0xB2, 0x7B, 0x00, 0xB3, 0x7B, 0x00, //
    0xB4, 0x7B, 0x00, 0xB5, 0x7B, 0x00, 0xB6, 0x7B, 0x00, 0xB7, 0x7B, 0x00,
};
// Data bytes of the four messages that go out while the song still plays.
constexpr size_t ROLAND_STOP_WHILE_PLAYING = 12;
// A tick may cut in only where the number of stop bytes sent is a multiple of this.
constexpr size_t ROLAND_MESSAGE_BYTES = 3;
// The answer to a track data request: timing byte 0, data-end mark.
constexpr uint8_t NONLF_BYTES[] = {0x00, 0xFC};

// INITADLIB: 0 into 0x01..0xF5, then 0x04 = 0x60, 0x04 = 0x80, 0x01 = 0x20.
std::vector<std::pair<uint8_t, uint8_t>> chip_clearing() {
    // The order matters, since check_adlib_stop() compares by index. Registers 0x01 to 0xF5 give
    // 245 writes and the last three make 248, the figure used in ADLIB_STOP_ACCESSES.
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    for (unsigned reg = REG_TEST; reg <= REG_LAST; ++reg) writes.emplace_back(reg, 0);
    writes.emplace_back(REG_TIMER_CONTROL, TIMER_MASK_BOTH);
    writes.emplace_back(REG_TIMER_CONTROL, TIMER_RESET_FLAGS);
    writes.emplace_back(REG_TEST, TEST_WAVE_SELECT_ENABLE);
    return writes;
}

constexpr uint8_t REG_KEYON_FIRST = 0xB0; // 0xB0..0xB8: key-on, block, F-number high
constexpr uint8_t KEYON_BIT = 0x20;
// One key bit for each of the five rhythm instruments; the higher bits of that register do not
// sound a note.
constexpr uint8_t RHYTHM_KEY_BITS = 0x1F;
// In rhythm mode the last three channels belong to the percussion, so only voices 0 to 5 have to
// be keyed off.
constexpr uint8_t RHYTHM_MELODIC_VOICES = 6;

// Foreground accesses of a stop whose reset is acknowledged at once: the
// stop's bytes, the timer's removal, the reset and one wait for its reply.
constexpr uint64_t ROLAND_STOP_ACCESSES =
    sizeof ROLAND_STOP_BYTES * ACCESSES_PER_MPU_BYTE + 3 + 2 + (LAPC_POLLS + 1) + 16;
// Every voice keyed off (at most two registers each), the chip cleared.
constexpr uint64_t ADLIB_STOP_ACCESSES =
    (2 * ADLIB_VOICES + 1 + 248) * ACCESSES_PER_OPL_WRITE + 3 + 16;

platform::FarPtr vector8(pc::Machine& machine) {
    // An interrupt vector is two words in segment 0, offset first and then segment; both must
    // match for two handlers to count as equal.
    return {machine.peek_word(0, platform::INT8_OFFSET_ADDR),
            machine.peek_word(0, platform::INT8_SEGMENT_ADDR)};
}

} // namespace

// Does not return, so the checks below carry on without an else: after a call to it, the failed
// condition is ruled out.
void fail(const char* format, ...) {
    std::fputs("fuzz check failed: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

// ---- WorkMeter -----------------------------------------------------------------------

void WorkMeter::on_port_write(pc::Clock now, uint16_t port, uint8_t) {
    access(now, port);
}
void WorkMeter::on_port_read(pc::Clock now, uint16_t port, uint8_t) {
    access(now, port);
}

void WorkMeter::access(pc::Clock now, uint16_t port) {
    // Stands ahead of the depth test so that foreground accesses are checked as well. An offset
    // equal to the buffer size is already outside.
    if (SEQ.MUSICPLAYFLG != 0 && SEQ.PLAYPTR >= SONG_BUFFER_SIZE) {
        fail("play position 0x%04X outside the song buffer of %u bytes", SEQ.PLAYPTR,
             SONG_BUFFER_SIZE);
    }
    if (machine_.interrupt_depth() == 0) {
        in_interrupt_ = false;
        return;
    }
    // Inside one interrupt every access follows the one before by one clock;
    // a gap, or foreground code in between, begins the next interrupt.
    if (!in_interrupt_ || now != last_clock_ + 1) current_ = 0;
    in_interrupt_ = true;
    // Updated before the interrupt controller is skipped. With accesses at clocks 100, 101 (end of
    // interrupt) and 102, the last one still follows on and counts as the second; otherwise it
    // would look like a gap and restart the count.
    last_clock_ = now;
    if (port == PIC_PORT) return;
    most_ = std::max(most_, ++current_);
    // A bound of 0 means no limit. Testing at each access, not at the interrupt's end, also
    // catches an interrupt that would never return.
    if (bound_ != 0 && current_ > bound_) {
        fail("one timer interrupt made more than %llu port accesses (bound for the board: "
             "%llu events, %llu song bytes)",
             static_cast<unsigned long long>(bound_),
             static_cast<unsigned long long>(EVENTS_PER_INTERRUPT_MAX),
             static_cast<unsigned long long>(SONG_BYTES_PER_INTERRUPT_MAX));
    }
}

// ---- StopRecorder --------------------------------------------------------------------

void StopRecorder::on_port_write(pc::Clock, uint16_t port, uint8_t value) {
    if (!armed_) return;
    const int depth = machine_.interrupt_depth();
    // Counts writes to any port, while only the MPU-401's are kept below. Accesses made by ticks
    // are left to WorkMeter.
    if (depth == 0) ++foreground_accesses;
    if (port == pc::Mpu401::DATA_PORT || port == pc::Mpu401::STATUS_PORT) {
        mpu.push_back({port, value, depth});
    }
}

void StopRecorder::on_port_read(pc::Clock, uint16_t, uint8_t) {
    if (armed_ && machine_.interrupt_depth() == 0) ++foreground_accesses;
}

void StopRecorder::on_opl_write(pc::Clock, uint8_t reg, uint8_t value) {
    if (armed_) opl.push_back({reg, value, machine_.interrupt_depth()});
}

// ---- FuzzPc --------------------------------------------------------------------------

FuzzPc::FuzzPc() {
    machine.attach(pc::Mpu401::DATA_PORT, pc::Mpu401::STATUS_PORT, mpu);
    machine.attach(pc::Opl2::ADDRESS_PORT, pc::Opl2::DATA_PORT, opl);
    // The port observer sees only raw address and data writes; the sink delivers complete register
    // and value pairs.
    opl.add_sink(stop);
    machine.add_write_observer(work);
    machine.add_read_observer(work);
    machine.add_write_observer(stop);
    machine.add_read_observer(stop);
    // Declared after the machine and the devices, the binding is destroyed before them.
    binding_.emplace(machine);
    // The driver's data is global, so without this reset one input's state would carry over into
    // the next.
    reset_driver_data();
}

FuzzPc::~FuzzPc() = default;

void FuzzPc::start(uint8_t board, uint8_t song) {
    board_ = board;
    PCDRIV.BOARDFLG = board;
    PCDRIV.SONG_NUMBER = song;
    // Set before DO_MUSIC so that the first tick is already measured. An event costs 6 accesses on
    // the Roland and 4 * 43 = 172 on the AdLib. A target that needs another bound must set it
    // after start(), which overwrites it.
    work.set_bound(song_interrupt_bound(board != 0 ? ADLIB_EVENT_ACCESSES : ROLAND_EVENT_ACCESSES));
    DO_MUSIC();
    if (SEQ.MUSICPLAYFLG != 0xFF) fail("MUSICPLAYFLG is 0x%02X after DO_MUSIC", SEQ.MUSICPLAYFLG);
    if (vector8(machine) != machine.code_address(TIMERROUTINE)) {
        fail("vector 8 does not hold TIMERROUTINE after DO_MUSIC");
    }
    check_play_position("DO_MUSIC");
}

void FuzzPc::run_ticks(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const pc::Clock due = machine.pit().next_expiry();
        if (due == pc::NEVER) fail("the timer stopped while the music plays");
        // The expiry may already lie in the past when the foreground has used up time; the maximum
        // keeps the target from going backwards.
        machine.run_until(std::max(machine.now(), due));
        check_play_position("a tick");
    }
}

void FuzzPc::idle(pc::Clock clocks) {
    // Makes no check of its own afterwards; during this time only WorkMeter watches the play
    // position.
    machine.run_until(machine.now() + clocks);
}

void FuzzPc::check_play_position(const char* where) const {
    if (SEQ.PLAYSEG != drv::SONG_SEG) fail("play segment 0x%04X after %s", SEQ.PLAYSEG, where);
    if (SEQ.PLAYPTR >= SONG_BUFFER_SIZE || SEQ.STARTPTR >= SONG_BUFFER_SIZE) {
        fail("play position 0x%04X (start 0x%04X) outside the song buffer after %s", SEQ.PLAYPTR,
             SEQ.STARTPTR, where);
    }
}

void FuzzPc::stop_and_check(uint64_t stop_accesses_max) {
    const platform::FarPtr mine = machine.code_address(TIMERROUTINE);
    // Armed as late as possible, so that the song's earlier traffic does not enter the stop's
    // record.
    stop.arm();
    TERMINATE();
    if (SEQ.MUSICPLAYFLG != 0) fail("MUSICPLAYFLG is 0x%02X after TERMINATE", SEQ.MUSICPLAYFLG);
    const platform::FarPtr now_in_vector = vector8(machine);
    if (now_in_vector == mine) fail("vector 8 still holds TIMERROUTINE after TERMINATE");
    // The machine is fresh for each input, so the handler found before DO_MUSIC is the BIOS one.
    if (now_in_vector != pc::Machine::BIOS_INT8) {
        fail("vector 8 holds %04X:%04X after TERMINATE, not the handler it held before",
             now_in_vector.segment, now_in_vector.offset);
    }
    // A caller whose MPU-401 is scripted to queue extra bytes passes a larger bound, because each
    // byte costs the foreground more polls.
    if (stop_accesses_max == 0) {
        stop_accesses_max = board_ != 0 ? ADLIB_STOP_ACCESSES : ROLAND_STOP_ACCESSES;
    }
    if (stop.foreground_accesses > stop_accesses_max) {
        fail("TERMINATE made %llu port accesses, bound %llu",
             static_cast<unsigned long long>(stop.foreground_accesses),
             static_cast<unsigned long long>(stop_accesses_max));
    }
    if (board_ != 0) {
        check_adlib_stop();
    } else {
        check_roland_stop();
    }
}

void FuzzPc::check_roland_stop() const {
    if (ROL.FX_FLAG != 0 || ROL.CH1_FLAG != 0 || ROL.CH2_FLAG != 0) {
        fail("effects still on after TERMINATE (FX_FLAG %02X, CH1_FLAG %02X, CH2_FLAG %02X)",
             ROL.FX_FLAG, ROL.CH1_FLAG, ROL.CH2_FLAG);
    }
    size_t sent = 0;   // stop bytes sent so far, by the foreground
    size_t answer = 0; // bytes sent after the reset command
    bool reset_sent = false;
    // The record must run through two phases: 36 stop bytes, perhaps with song bytes from ticks in
    // between, then one reset followed only by answers.
    for (const StopRecorder::Write& w : stop.mpu) {
        if (w.port == pc::Mpu401::STATUS_PORT) {
            if (w.depth != 0 || w.value != LAPC_RESET || reset_sent) {
                fail(
                    "command 0x%02X (interrupt depth %d) in the stop; only one reset belongs there",
                    w.value, w.depth);
            }
            if (sent != sizeof ROLAND_STOP_BYTES) {
                fail("reset command after %zu of the %zu stop bytes", sent,
                     sizeof ROLAND_STOP_BYTES);
            }
            reset_sent = true;
        } else if (reset_sent) {
            // Only answers to track data requests follow the reset.
            if (w.depth != 0 || w.value != NONLF_BYTES[answer % 2]) {
                fail("byte 0x%02X after the reset is no answer to a track data request", w.value);
            }
            ++answer;
        } else if (w.depth != 0) {
            // A tick's song message may come only between the messages sent
            // while the song still plays.
            if (sent % ROLAND_MESSAGE_BYTES != 0 || sent > ROLAND_STOP_WHILE_PLAYING) {
                fail("song byte 0x%02X from a tick after %zu stop bytes", w.value, sent);
            }
        } else {
            // The length is tested first, which keeps the index in range when a 37th byte arrives.
            if (sent == sizeof ROLAND_STOP_BYTES || w.value != ROLAND_STOP_BYTES[sent]) {
                fail("stop byte %zu is 0x%02X, not 0x%02X", sent, w.value,
                     sent < sizeof ROLAND_STOP_BYTES ? ROLAND_STOP_BYTES[sent] : 0);
            }
            ++sent;
        }
    }
    // A reset that was seen also proves that all stop bytes went out, since it is refused before
    // that.
    if (!reset_sent) fail("no reset command in the stop (%zu stop bytes sent)", sent);
    if (answer % 2 != 0) fail("an answer to a track data request was cut short");
}

void FuzzPc::check_adlib_stop() const {
    const auto clearing = chip_clearing();
    const std::vector<StopRecorder::OplWrite>& w = stop.opl;
    for (const StopRecorder::OplWrite& x : w) {
        if (x.depth != 0) fail("chip register 0x%02X written by a tick in the stop", x.reg);
    }
    // Guards the unsigned subtraction below, which would wrap on a short record.
    if (w.size() < clearing.size()) fail("only %zu chip writes in the stop", w.size());
    // The clearing must be the very end of the record, and whatever precedes it counts as
    // key-offs: 257 writes leave 9.
    const size_t keyoffs = w.size() - clearing.size();
    for (size_t i = 0; i < clearing.size(); ++i) {
        const StopRecorder::OplWrite& x = w[keyoffs + i];
        if (x.reg != clearing[i].first || x.value != clearing[i].second) {
            fail("chip clearing write %zu is 0x%02X = 0x%02X, not 0x%02X = 0x%02X", i, x.reg,
                 x.value, clearing[i].first, clearing[i].second);
        }
    }
    // Before the clearing every melodic voice is keyed off and no key goes on.
    const unsigned melodic = ADL.PERCUSSION != 0 ? RHYTHM_MELODIC_VOICES : MELODIC_VOICES;
    std::vector<bool> keyed_off(melodic, false);
    // Stays empty if the rhythm register was not written, which differs from a write of 0. Later
    // writes replace earlier ones, so the last value decides.
    std::optional<uint8_t> rhythm;
    for (size_t i = 0; i < keyoffs; ++i) {
        const StopRecorder::OplWrite& x = w[i];
        // Covers all the melodic key registers even in rhythm mode: a key-on fails for any of
        // them, though only the first six must be seen keyed off.
        if (x.reg >= REG_KEYON_FIRST && x.reg < REG_KEYON_FIRST + MELODIC_VOICES) {
            if ((x.value & KEYON_BIT) != 0) fail("voice key-on 0x%02X in the stop", x.reg);
            const unsigned voice = x.reg - REG_KEYON_FIRST;
            if (voice < melodic) keyed_off[voice] = true;
        }
        if (x.reg == REG_RHYTHM) rhythm = x.value;
    }
    for (unsigned v = 0; v < melodic; ++v) {
        if (!keyed_off[v]) fail("voice %u not keyed off before the chip is cleared", v);
    }
    if (ADL.PERCUSSION != 0 && (!rhythm || (*rhythm & RHYTHM_KEY_BITS) != 0)) {
        fail("rhythm instruments not keyed off before the chip is cleared");
    }
}

// ---- inputs --------------------------------------------------------------------------

void load_song(const uint8_t* data, size_t size) {
    // Bytes of the buffer beyond the copied part keep their contents.
    std::copy_n(data, std::min<size_t>(size, SONG_BUFFER_SIZE), PCDRIV.MIDIPLAYBUFFER1);
}

void load_fx(const uint8_t* data, size_t size) {
    std::copy_n(data, std::min<size_t>(size, FXD_SIZE), PCDRIV.FXD);
}

std::vector<uint8_t> InputReader::bytes(size_t count) {
    // The position does not pass the end, so the remaining size cannot wrap and a read at the end
    // gives an empty vector.
    const size_t n = std::min(count, rest_size());
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
}

} // namespace fuzz
