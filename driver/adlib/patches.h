// Instrument patches and their programming into the chip's operator slots:
// the operator record layout, the slot tables of both modes, and the routines
// that program one operator, one voice, the default piano, the rhythm
// instruments and a song's patch list.
#pragma once

#include "driver/adlib/adlib_data.h"

#include <cstdint>

// ---- operator registers (base + slot offset) --------------------------------------
// 0x20 | AM  | VIB | EGT | KSR |  MULT (4)  |
// 0x40 | KSL (2)   |        TL (6)          |
// 0x60 |   AR (4)              |   DR (4)   |
// 0x80 |   SL (4)              |   RR (4)   |
// 0xE0 |  -  |  -  |  -  |  -  |  - | - | WS (2) |
inline constexpr uint8_t REG_AM_VIB_EGT_KSR_MULT = 0x20;
inline constexpr uint8_t REG_KSL_TL = 0x40;
inline constexpr uint8_t REG_AR_DR = 0x60;
inline constexpr uint8_t REG_SL_RR = 0x80;
inline constexpr uint8_t REG_WAVE_SELECT = 0xE0;
// ---- channel register (base + channel) ----------------------------------------------
// 0xC0 |  -  |  -  |  -  |  -  |  FB (3)  | CON |   CON 1 = additive, 0 = FM
inline constexpr uint8_t REG_FEEDBACK_CONNECTION = 0xC0;

// ---- operator record: one field per byte, in the low bits ------------------------------
inline constexpr int OPR_KSL = 0;  // key-scale level
inline constexpr int OPR_MULT = 1; // frequency multiple
inline constexpr int OPR_FB = 2;   // feedback (modulator record only)
inline constexpr int OPR_AR = 3;   // attack rate
inline constexpr int OPR_SL = 4;   // sustain level
inline constexpr int OPR_EGT = 5;  // 1 = sustaining envelope
inline constexpr int OPR_DR = 6;   // decay rate
inline constexpr int OPR_RR = 7;   // release rate
inline constexpr int OPR_TL = 8;   // total level (attenuation)
inline constexpr int OPR_AM = 9;   // tremolo
inline constexpr int OPR_VIB = 10; // vibrato
inline constexpr int OPR_KSR = 11; // key-scale rate
inline constexpr int OPR_FM = 12;  // 1 = modulator feeds carrier (modulator record only)
inline constexpr int OPR_WS = 13;  // waveform select

// The width of each field: WRITESLOT ANDs every byte of a record with its mask.
inline constexpr uint8_t OPR_MASKS[OPERATOR_RECORD_SIZE] = {
    0x03, 0x0F, 0x07, 0x0F, 0x0F, 0x01, 0x0F, 0x0F, 0x3F, 0x01, 0x01, 0x01, 0x01, 0x03};

// ---- slots -----------------------------------------------------------------------------
inline constexpr int OPL_SLOTS = 18;
// Hardware: the operator offset of each of the chip's 18 slots.
inline constexpr uint8_t SLOTOFFSETS[OPL_SLOTS] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                                   0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                                   0x10, 0x11, 0x12, 0x13, 0x14, 0x15};

inline constexpr uint8_t NO_SLOT = 0xFF; // second slot of a one-operator voice
inline constexpr int VOICESLOTS_COUNT = 9;
inline constexpr int VOICESLOTSPERC_COUNT = 11;
// First and second slot of each voice, melodic mode.
inline constexpr uint8_t VOICESLOTS[VOICESLOTS_COUNT][2] = {
    {0, 3}, {1, 4}, {2, 5}, {6, 9}, {7, 10}, {8, 11}, {12, 15}, {13, 16}, {14, 17}};
// Rhythm mode: voices 0 to 5 as above, then bass drum (two operators), snare
// drum, tom-tom, top cymbal and hi-hat (one operator each).
inline constexpr uint8_t VOICESLOTSPERC[VOICESLOTSPERC_COUNT][2] = {
    {0, 3},   {1, 4},        {2, 5},        {6, 9},        {7, 10},      {8, 11},
    {12, 15}, {16, NO_SLOT}, {14, NO_SLOT}, {17, NO_SLOT}, {13, NO_SLOT}};

// Offset of each patch in ADBANK, in bank order.
inline constexpr uint16_t ADLIBPATCHES[PATCH_COUNT] = {
    0 * PATCH_SIZE,  1 * PATCH_SIZE,  2 * PATCH_SIZE,  3 * PATCH_SIZE,  4 * PATCH_SIZE,
    5 * PATCH_SIZE,  6 * PATCH_SIZE,  7 * PATCH_SIZE,  8 * PATCH_SIZE,  9 * PATCH_SIZE,
    10 * PATCH_SIZE, 11 * PATCH_SIZE, 12 * PATCH_SIZE, 13 * PATCH_SIZE, 14 * PATCH_SIZE,
    15 * PATCH_SIZE, 16 * PATCH_SIZE, 17 * PATCH_SIZE, 18 * PATCH_SIZE, 19 * PATCH_SIZE,
    20 * PATCH_SIZE, 21 * PATCH_SIZE};

// Patch numbers by name.
enum : uint8_t {
    FLUGEL,
    ABASS,
    ACLARI,
    AELPIA,
    APIAN2,
    APIAN3,
    APIAN4,
    ATROMB,
    ATRUMP,
    AVIOLI,
    AXYLO,
    ASTRNG,
    CELESTA,
    ELPIANO1,
    FLUTE2,
    SOLOVLN,
    TRUMPET1,
    VIOLIN1,
    VIOLIN2,
    VIOLIN3,
    BASSSTRNGL,
    STRNLONG
};

// Sets VOICE, normalises the record in place and writes the slot's five
// operator registers: 0x40, 0x60, 0x80, 0x20, 0xE0 (+ slot offset).
void WRITESLOT(uint8_t slot, uint8_t voice, uint8_t* record);

// Writes channel register 0xC0 + VOICE from a modulator record that
// WRITESLOT has just normalised: FB * 2 + (FM XOR 1).
void WRITEFEEDFM(const uint8_t* record);

// Programs one voice with the slot table of the current mode: first slot,
// then (two-operator voices) the channel register and the second slot.
// `second` is not used for a one-operator voice and may be null.
void WRITEVOICE(uint8_t voice, uint8_t* first, uint8_t* second);

// The default piano on every melodic voice (0 to 8, or 0 to 5 in rhythm
// mode), then the rhythm instruments in rhythm mode.
void INITALLVOICES();

// The five rhythm instruments, voices 6 to 10, in that order.
void SETUPPERC();

// Each melodic voice gets the patch its entry in `patches` names (one
// patch number per voice, 0 to 21), then the rhythm instruments in rhythm mode.
void SETUPSONGVOICES(const uint8_t* patches);
