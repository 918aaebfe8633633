#!/usr/bin/env python3
"""Writes the demo song vorlek.mid from its note list vorlek.notes.

The note list's notation is described at the top of vorlek.notes. The song
is written for the LAPC-I, an MT-32: parts on MIDI channels 2 to 9, rhythm on
channel 10, programs numbered as the MT-32's presets. The output is a format 0
Standard MIDI File: one track that starts with the set-up messages for the
MT-32 (Roland DT1 system-exclusive messages), a Set Tempo, a time signature
and a program change for every channel, holds all notes in running status
(notes end with Note On velocity 0, except on the channels that ask for Note
Off), and ends with End of Track on the last bar line, so that a player that
repeats the track keeps the beat. The same note list always gives the same
bytes.

usage: make_vorlek.py [--notes FILE] [--output FILE]
Python 3 standard library only.
"""

import argparse
import os
import re
import sys

SIZE_LIMIT = 3500  # the driver's song buffer holds this many bytes

NOTE_OFF = 0x80
NOTE_ON = 0x90
PROGRAM_CHANGE = 0xC0
SYSEX = 0xF0
END_OF_SYSEX = 0xF7

# The LAPC-I's channels: its eight parts on MIDI channels 2 to 9, its rhythm
# part on channel 10.
PART_CHANNELS = range(2, 10)
RHYTHM_CHANNEL = 10
# The AdLib's song configurations play these channels (song 1 only the
# first). The AdLib starts a note for every Note On, velocity 0 too, so they
# must carry music and end their notes with Note Off.
ADLIB_CHANNELS = (2, 3)

# A Roland DT1 (data set) message to the MT-32: F0 41 10 16 12, a three-byte
# address, the data, the checksum, F7.
ROLAND_ID = 0x41
DEVICE_ID = 0x10  # unit number 17, the MT-32's own
MT32_MODEL_ID = 0x16
DT1_COMMAND = 0x12

DURATIONS = {"w": 4, "h": 2, "q": 1}  # in quarter notes; e and s below
STEPS = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}
PERCUSSION = {"BD": 36, "SS": 37, "SN": 38, "HH": 42, "PH": 44, "OH": 46, "CR": 49, "RD": 51,
              "TB": 54}


class NoteListError(Exception):
    pass


class Voice:
    def __init__(self, name, channel, velocity, gap, line):
        self.name = name
        self.channel = channel
        self.velocity = velocity
        self.gap = gap
        self.line = line
        self.bars = []       # each bar: list of (ticks, [notes]); [] is a rest
        self.current = []    # the bar being read
        self.last_ticks = None


class Song:
    def __init__(self):
        self.title = None
        self.tempo_bpm = None
        self.division = None
        self.meter = None
        self.programs = {}       # channel -> MT-32 preset program (1 to 128)
        self.setup = []          # system-exclusive messages, F0 to F7
        self.note_off_channels = set()
        self.limits = {}         # channel -> most notes sounding at once
        self.voices = []

    def bar_ticks(self):
        numerator, denominator = self.meter
        return self.division * 4 * numerator // denominator


def parse_int(text, low, high, what, line):
    if not re.fullmatch(r"\d+", text):
        raise NoteListError(f"line {line}: {what} '{text}' is not a number")
    value = int(text)
    if not low <= value <= high:
        raise NoteListError(f"line {line}: {what} {value} is not in {low}..{high}")
    return value


def parse_channel(text, line):
    channel = parse_int(text, 1, 16, "channel", line)
    if channel not in PART_CHANNELS and channel != RHYTHM_CHANNEL:
        raise NoteListError(f"line {line}: channel {channel}: the LAPC-I plays parts on "
                            f"channels 2 to 9 and rhythm on channel 10")
    return channel


def parse_hex(text, line):
    if not re.fullmatch(r"[0-9A-Fa-f]{2}", text):
        raise NoteListError(f"line {line}: '{text}' is not a two-digit hex byte")
    value = int(text, 16)
    if value > 0x7F:
        raise NoteListError(f"line {line}: {text} is not a data byte (00 to 7F)")
    return value


def roland_checksum(address_and_data):
    """The byte that makes address, data and checksum sum to 0 modulo 128."""
    return -sum(address_and_data) & 0x7F


def dt1_message(address, data):
    body = bytes(address) + bytes(data)
    return bytes([SYSEX, ROLAND_ID, DEVICE_ID, MT32_MODEL_ID, DT1_COMMAND]) + body + \
        bytes([roland_checksum(body), END_OF_SYSEX])


def parse_pitch(text, line):
    if text in PERCUSSION:
        return PERCUSSION[text]
    if re.fullmatch(r"\d+", text):
        return parse_int(text, 0, 127, "note", line)
    m = re.fullmatch(r"([A-G])([#b]?)(-?\d)", text)
    if not m:
        raise NoteListError(f"line {line}: '{text}' is not a note")
    step, accidental, octave = m.groups()
    note = (int(octave) + 1) * 12 + STEPS[step] + {"": 0, "#": 1, "b": -1}[accidental]
    if not 0 <= note <= 127:
        raise NoteListError(f"line {line}: '{text}' is outside the MIDI notes")
    return note


def parse_duration(text, division, line):
    m = re.fullmatch(r"([whqes])(\.?)", text)
    if not m:
        raise NoteListError(f"line {line}: '{text}' is not a duration")
    letter, dot = m.groups()
    if letter == "e":
        ticks = division // 2
    elif letter == "s":
        ticks = division // 4
    else:
        ticks = division * DURATIONS[letter]
    if dot:
        ticks += ticks // 2
    return ticks


def close_bar(song, voice, line):
    if not voice.current:
        return
    length = sum(ticks for ticks, _ in voice.current)
    if length != song.bar_ticks():
        raise NoteListError(f"line {line}: bar {len(voice.bars) + 1} of voice {voice.name} "
                            f"lasts {length} ticks, not {song.bar_ticks()}")
    voice.bars.append(voice.current)
    voice.current = []


def read_music(song, voice, tokens, line):
    for token in tokens:
        if token == "|":
            close_bar(song, voice, line)
        elif token.startswith("%"):
            if voice.current or not voice.bars:
                raise NoteListError(f"line {line}: '%' must stand alone after a bar")
            count = parse_int(token[1:], 1, 999, "repeat count", line) if token[1:] else 1
            voice.bars.extend([list(voice.bars[-1]) for _ in range(count)])
        else:
            pitch_text, _, duration_text = token.partition(":")
            if duration_text:
                voice.last_ticks = parse_duration(duration_text, song.division, line)
            elif voice.last_ticks is None:
                raise NoteListError(f"line {line}: '{token}' needs a duration")
            notes = [] if pitch_text == "r" else [parse_pitch(p, line)
                                                  for p in pitch_text.split("+")]
            if notes and voice.gap >= voice.last_ticks:
                raise NoteListError(f"line {line}: gap of voice {voice.name} leaves "
                                    f"'{token}' no time to sound")
            voice.current.append((voice.last_ticks, notes))


def parse_note_list(text):
    song = Song()
    voice = None
    for number, raw in enumerate(text.splitlines(), start=1):
        words = re.split(r"(?:^|\s)#", raw, maxsplit=1)[0].split()
        if not words:
            continue
        keyword = words[0]
        if keyword == "title":
            song.title = " ".join(words[1:])
        elif keyword == "tempo":
            song.tempo_bpm = parse_int(words[1], 1, 1000, "tempo", number)
        elif keyword == "division":
            song.division = parse_int(words[1], 4, 0x7FFF, "division", number)
        elif keyword == "meter":
            m = re.fullmatch(r"(\d+)/(1|2|4|8|16)", words[1])
            if not m:
                raise NoteListError(f"line {number}: '{words[1]}' is not a meter")
            song.meter = (int(m.group(1)), int(m.group(2)))
        elif keyword == "dt1":
            values = [parse_hex(w, number) for w in words[1:]]
            if len(values) < 4:
                raise NoteListError(f"line {number}: dt1 AA AA AA DATA...")
            song.setup.append(dt1_message(values[:3], values[3:]))
        elif keyword == "channel":
            channel = parse_channel(words[1], number)
            if words[2:3] == ["program"] and len(words) >= 4:
                if channel in song.programs:
                    raise NoteListError(f"line {number}: channel {channel} has a program")
                song.programs[channel] = parse_int(words[3], 1, 128, "program", number)
            elif words[2:] == ["offs", "note-off"]:
                song.note_off_channels.add(channel)
            elif words[2:3] == ["limit"] and len(words) == 4:
                song.limits[channel] = parse_int(words[3], 1, 128, "limit", number)
            else:
                raise NoteListError(f"line {number}: unknown channel setting")
        elif keyword == "voice":
            if voice:
                close_bar(song, voice, number)
            settings = dict(zip(words[2::2], words[3::2]))
            if len(words) % 2 or set(settings) - {"channel", "velocity", "gap"} or \
                    "channel" not in settings or "velocity" not in settings:
                raise NoteListError(f"line {number}: voice NAME channel C velocity V [gap G]")
            if None in (song.division, song.meter):
                raise NoteListError(f"line {number}: division and meter come before voices")
            voice = Voice(words[1], parse_channel(settings["channel"], number),
                          parse_int(settings["velocity"], 1, 127, "velocity", number),
                          parse_int(settings.get("gap", "0"), 0, 10000, "gap", number), number)
            song.voices.append(voice)
        elif voice:
            read_music(song, voice, words, number)
        else:
            raise NoteListError(f"line {number}: music before the first voice")
    if voice:
        if voice.current:
            raise NoteListError(f"voice {voice.name}: the last bar has no bar line")
    if None in (song.tempo_bpm, song.division, song.meter) or not song.voices:
        raise NoteListError("the note list needs tempo, division, meter and a voice")
    return song


def notes_of(song):
    """Every note as (start, end, channel, note, velocity), in ticks; and the length."""
    notes = []
    lengths = set()
    for voice in song.voices:
        if voice.channel not in song.programs:
            raise NoteListError(f"voice {voice.name}: channel {voice.channel} has no program")
        tick = 0
        for bar in voice.bars:
            for ticks, pitches in bar:
                for pitch in pitches:
                    notes.append((tick, tick + ticks - voice.gap, voice.channel, pitch,
                                  voice.velocity))
                tick += ticks
        lengths.add(tick)
    if len(lengths) != 1:
        raise NoteListError("the voices are not all of the same length")
    return notes, lengths.pop()


def check_adlib_channels(song, notes):
    played = {channel for _, _, channel, _, _ in notes}
    for channel in ADLIB_CHANNELS:
        if channel not in played:
            raise NoteListError(f"channel {channel} has no notes: the AdLib plays it")
        if channel not in song.note_off_channels:
            raise NoteListError(f"channel {channel} must end its notes with Note Off "
                                f"(channel {channel} offs note-off): the AdLib plays it")


def check_overlaps(song, notes):
    """No note twice at once on a channel; no channel above its limit."""
    changes = sorted([(end, 0, channel, note) for start, end, channel, note, _ in notes] +
                     [(start, 1, channel, note) for start, end, channel, note, _ in notes])
    sounding = {}
    for tick, starts, channel, note in changes:
        held = sounding.setdefault(channel, [])
        if not starts:
            held.remove(note)
            continue
        if note in held:
            raise NoteListError(f"tick {tick}: note {note} twice at once on channel {channel}")
        held.append(note)
        limit = song.limits.get(channel)
        if limit is not None and len(held) > limit:
            raise NoteListError(f"tick {tick}: channel {channel} sounds {len(held)} notes, "
                                f"more than {limit}")


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


class Track:
    """Track bytes with delta times and running status."""

    def __init__(self):
        self.data = bytearray()
        self.tick = 0
        self.running = None

    def delta(self, tick):
        self.data += variable_length(tick - self.tick)
        self.tick = tick

    def meta(self, tick, kind, payload):
        self.delta(tick)
        self.data += bytes([0xFF, kind]) + variable_length(len(payload)) + payload
        self.running = None  # players drop running status at meta events

    def sysex(self, tick, message):
        """An F0 event: F0, the length, the message's bytes after its F0, F7 last."""
        self.delta(tick)
        self.data += bytes([SYSEX]) + variable_length(len(message) - 1) + message[1:]
        self.running = None  # a system-exclusive event cancels running status

    def message(self, tick, status, data):
        self.delta(tick)
        if status != self.running:
            self.data.append(status)
            self.running = status
        self.data += bytes(data)


def write_song(song, notes, length):
    track = Track()
    for message in song.setup:
        track.sysex(0, message)
    if song.title:
        track.meta(0, 0x03, song.title.encode("ascii"))
    track.meta(0, 0x51, (60_000_000 // song.tempo_bpm).to_bytes(3, "big"))
    numerator, denominator = song.meter
    track.meta(0, 0x58, bytes([numerator, denominator.bit_length() - 1, 24, 8]))
    for channel in sorted(song.programs):
        track.message(0, PROGRAM_CHANGE | (channel - 1), [song.programs[channel] - 1])

    # Per tick, groups of messages that share a status byte: the ends of notes
    # (Note Off, or Note On velocity 0 in the same group as the starts) come
    # before the starts on their channel, so a note ended and struck again on
    # one tick sounds, and a two-voice channel never holds three notes.
    by_tick = {}
    for start, end, channel, note, velocity in notes:
        off_status = (NOTE_OFF if channel in song.note_off_channels else NOTE_ON) | (channel - 1)
        ends = by_tick.setdefault(end, {})
        ends.setdefault(off_status, ([], []))[0].append((note, 0x40 if off_status < NOTE_ON else 0))
        starts = by_tick.setdefault(start, {})
        starts.setdefault(NOTE_ON | (channel - 1), ([], []))[1].append((note, velocity))
    for tick in sorted(by_tick):
        groups = by_tick[tick]
        while groups:
            ready = [s for s in sorted(groups)
                     if not (s & 0xF0 == NOTE_ON and (NOTE_OFF | (s & 0x0F)) in groups)]
            status = track.running if track.running in ready else ready[0]
            ends, starts = groups.pop(status)
            for note, velocity in sorted(ends) + sorted(starts):
                track.message(tick, status, [note, velocity])
    track.meta(length, 0x2F, b"")

    header = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + \
        (1).to_bytes(2, "big") + song.division.to_bytes(2, "big")
    return header + b"MTrk" + len(track.data).to_bytes(4, "big") + bytes(track.data)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Writes vorlek.mid from vorlek.notes.")
    parser.add_argument("--notes", default=os.path.join(here, "vorlek.notes"))
    parser.add_argument("--output", default=os.path.join(here, "vorlek.mid"))
    args = parser.parse_args(argv)
    try:
        with open(args.notes, encoding="utf-8") as f:
            song = parse_note_list(f.read())
        notes, length = notes_of(song)
        if length % song.bar_ticks():
            raise NoteListError("the song does not end on a bar line")
        check_adlib_channels(song, notes)
        check_overlaps(song, notes)
        smf = write_song(song, notes, length)
        if len(smf) >= SIZE_LIMIT:
            raise NoteListError(f"the song takes {len(smf)} bytes, {SIZE_LIMIT} at most")
    except (OSError, NoteListError) as e:
        print(f"make_vorlek.py: {e}", file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(smf)
    seconds = length / song.division * 60 / song.tempo_bpm
    print(f"{args.output}: {len(smf)} bytes, {length // song.bar_ticks()} bars, "
          f"{seconds:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
