#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets to fuzz/corpus/<target>/.

Each seed is a hand-made input in the layout its target reads (see the
comment at the top of fuzz/<target>_fuzz.cpp). Run from anywhere; the files
are written next to this script.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
DEMO = (HERE.parent / "songs" / "vorlek.mid").read_bytes()


def smf(track):
    """A Standard MIDI File image holding one track."""
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96)
    return header + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)


# ---- song: BOARDFLG, SONG_NUMBER, ticks, stop delay (word), song image ----------
SHORT = [0x00, 0x91, 0x3C, 0x64, 0x30, 0x3C, 0x00, 0x00, 0xC1, 0x05,
         0x18, 0x81, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00]
META = [0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x92, 0x40, 0x50,
        0x60, 0x40, 0x00, 0x00, 0xFF, 0x2F, 0x00]
SONG = {
    "demo_roland": bytes([0, 1, 63, 0, 0]) + DEMO,
    "demo_adlib_song1": bytes([1, 1, 63, 0x10, 0x00]) + DEMO,
    "demo_adlib_song0": bytes([1, 0, 40, 0x00, 0x08]) + DEMO,
    "short_track_roland": bytes([0, 0, 20, 0x34, 0x12]) + smf(SHORT),
    "short_track_adlib": bytes([1, 1, 20, 0x00, 0x00]) + smf(SHORT),
    "meta_events_adlib": bytes([1, 0, 30, 0x20, 0x01]) + smf(META),
    "no_song_loaded": bytes([0, 1, 5, 0, 0]),
}


# ---- fx: flags, ticks, cues (tick, kind << 4 | channel, offset word, delay), FXD --
def fxd(patterns):
    area = bytearray(64)
    for offset, pattern in patterns:
        area[offset:offset + len(pattern)] = bytes(pattern)
    return bytes(area)


def cue(tick, kind, channel, offset, delay):
    return bytes([tick, kind << 4 | channel, offset & 0xFF, offset >> 8, delay])


START, MODE_ON, MODE_OFF, HOLD = range(4)
FX_ON, TICK_BETWEEN_STORES = 0x08, 0x10
DRUM = [0x99, 0x24, 0x64, 0x0C, 0x89, 0x24, 0x40, 0x00, 0xFF]
RUNNING = [0xC1, 0x05, 0x00, 0x91, 0x3C, 0x64, 0x05, 0x3C, 0x00, 0x00, 0xFF]
LONG_DELTA = [0x99, 0x26, 0x64, 0x81, 0x00, 0x26, 0x00, 0x00, 0xFF]
FX = {
    "two_channels": bytes([FX_ON | 2, 40]) + cue(0, START, 1, 0, 0)
    + cue(2, START, 2, 16, 3) + fxd([(0, DRUM), (16, RUNNING)]),
    "hold_and_mode_switch": bytes([FX_ON | 5, 60]) + cue(0, START, 1, 0, 0)
    + cue(1, HOLD, 1, 0, 0) + cue(5, HOLD, 0, 0, 0) + cue(8, MODE_OFF, 0, 0, 0)
    + cue(12, MODE_ON, 0, 0, 0) + fxd([(0, DRUM)]),
    "ticks_between_stores": bytes([TICK_BETWEEN_STORES | FX_ON | 2, 30])
    + cue(0, START, 2, 32, 0) + cue(3, START, 1, 0, 2) + fxd([(0, DRUM), (32, LONG_DELTA)]),
    "mode_on_by_cue": bytes([2, 20]) + cue(4, MODE_ON, 0, 0, 0) + cue(4, START, 1, 16, 0)
    + fxd([(16, RUNNING)]),
}


# ---- lacom: song and ticks, two counts, bytes ahead of / behind the UART ack, reset --
def lacom(song, ticks, ahead, behind, at_reset):
    head = bytes([song | (ticks - 1) << 2, len(ahead), len(behind)])
    return head + bytes(ahead) + bytes(behind) + bytes(at_reset)


NOTE_ON, PROGRAM_CHANGE, WITH_EFFECT, SYSEX_ONLY = range(4)
LACOM = {
    "track_data_request": lacom(NOTE_ON, 8, [0xF0], [], []),
    "recorded_note_and_all_end": lacom(WITH_EFFECT, 12, [0x10, 0x93, 0x3C, 0x64, 0xFC], [], []),
    "running_status_and_marks": lacom(PROGRAM_CHANGE, 6, [0x00, 0x40, 0xF8, 0xF9], [0xF3], [0xFC]),
    "ack_taken_for_a_mark": lacom(SYSEX_ONLY, 4, [0x20], [0xF5, 0x00, 0x90, 0x40, 0x7F],
                                  [0xF7, 0xFC]),
}

# ---- opl2: records of gap, register, value -----------------------------------------
def writes(*records):
    return b"".join(bytes(r) for r in records)


# A plain two-operator patch on a channel: its operators' registers, then the pitch.
def patch(channel, wave=0):
    mod = [0, 1, 2, 8, 9, 10, 16, 17, 18][channel]
    regs = [(0x20, 0x21), (0x40, 0x10), (0x60, 0xF3), (0x80, 0x45), (0xE0, wave)]
    out = [(0, base + mod, value) for base, value in regs]
    out += [(0, base + mod + 3, value if base != 0x40 else 0x00) for base, value in regs]
    return out + [(0, 0xC0 + channel, 0x0C), (0, 0xA0 + channel, 0x44)]


OPL2 = {
    "tone_key_on_off": writes(*patch(0), (0, 0xB0, 0x31), (255, 0x20, 0x21), (255, 0xB0, 0x11),
                              (255, 0x80, 0x47)),
    "waveforms_with_wse": writes((0, 0x01, 0x20), *patch(1, 1), *patch(2, 3),
                                 (0, 0xB1, 0x2D), (0, 0xB2, 0x2A), (250, 0xE4, 0x02),
                                 (250, 0x01, 0x00), (250, 0x01, 0x20)),
    "rhythm_section": writes(*patch(6), *patch(7), *patch(8), (0, 0xBD, 0xE0),
                             (1, 0xBD, 0xFF), (245, 0xBD, 0xE5), (245, 0xBD, 0xEA),
                             (245, 0xBD, 0x00)),
    "vibrato_tremolo_nts": writes((0, 0x08, 0x40), *patch(3), (0, 0x26, 0xE1), (0, 0x29, 0xC1),
                                  (0, 0xBD, 0xC0), (0, 0xB3, 0x3E), (255, 0xA3, 0xFF),
                                  (255, 0xB3, 0x1E)),
}

# ---- tags: a song's path, all bytes ------------------------------------------------
TAGS = {
    "plain": b"songs/vorlek.mid",
    "latin1": b"caf\xe9.mid",
    "overlong_surrogate": b"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80.mid",
    "controls": b"a\x1b[31m\nb\x7f\xc2\x9b.mid",
    "cut_short": b"\xf0\x9f\x8e\xb5/x\xe2\x82",
}

for target, seeds in {"song": SONG, "fx": FX, "lacom": LACOM, "opl2": OPL2, "tags": TAGS}.items():
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
