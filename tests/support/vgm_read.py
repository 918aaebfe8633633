#!/usr/bin/env python3
"""Reads a VGM file by the VGM 1.51 header layout alone, with Python's struct
module, and prints what it holds as one JSON object: the header's fields
(relative offsets made absolute), the GD3 tag's strings, and what walking the
commands finds (samples before the loop offset, where the end mark stands).
Exits 1, with the reason on standard error, when the file breaks the layout."""
import json
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    if data[:4] != b"Vgm ":
        sys.exit("not a VGM file")
    u32 = lambda at: struct.unpack_from("<I", data, at)[0]
    relative = lambda at: at + u32(at) if u32(at) else 0
    out = {
        "size": len(data),
        "eof": relative(0x04),
        "version": u32(0x08),
        "gd3": relative(0x14),
        "total_samples": u32(0x18),
        "loop": relative(0x1C),
        "loop_samples": u32(0x20),
        "data": relative(0x34) if out_version(u32(0x08)) else 0x40,
        "ym3812_clock": u32(0x50),
    }
    # Commands of an OPL2 capture: 0x5A writes, waits, the end mark.
    at, samples, loop_at_sample, boundaries = out["data"], 0, None, set()
    while True:
        boundaries.add(at)
        if at == out["loop"]:
            loop_at_sample = samples
        command = data[at]
        if command == 0x5A:
            at += 3
        elif command == 0x61:
            samples += struct.unpack_from("<H", data, at + 1)[0]
            at += 3
        elif command in (0x62, 0x63):
            samples += 735 if command == 0x62 else 882
            at += 1
        elif 0x70 <= command <= 0x7F:
            samples += command - 0x6F
            at += 1
        elif command == 0x66:
            out["end_mark"] = at
            break
        else:
            sys.exit("unknown command 0x%02x at 0x%x" % (command, at))
    out["walked_samples"] = samples
    out["loop_on_a_command"] = out["loop"] in boundaries if out["loop"] else None
    out["samples_before_loop"] = loop_at_sample
    if out["gd3"]:
        gd3 = out["gd3"]
        if data[gd3:gd3 + 4] != b"Gd3 ":
            sys.exit("no GD3 tag at its offset")
        version, length = struct.unpack_from("<II", data, gd3 + 4)
        text = data[gd3 + 12:gd3 + 12 + length].decode("utf-16-le")
        if not text.endswith("\0"):
            sys.exit("GD3 strings do not end in a 0 character")
        out["gd3_version"] = version
        out["gd3_end"] = gd3 + 12 + length
        out["gd3_strings"] = text[:-1].split("\0")
    print(json.dumps(out))


def out_version(version):
    return version >= 0x150


if __name__ == "__main__":
    main(sys.argv[1])
