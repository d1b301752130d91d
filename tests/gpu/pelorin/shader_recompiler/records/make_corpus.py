#!/usr/bin/env python3
"""Writes the fuzzer's seed: a flat-buffer size (u16) and a record with one binding of each kind,
laid out as the recompiler stores it."""
import struct
import sys
from pathlib import Path

SIZE = 7768
BUFFERS, IMAGES, SAMPLERS, FMASKS = 0, 2696, 7056, 7704


def record(flat_dw):
    r = bytearray(SIZE)
    # buffer 0: single load at 16, used as U32
    struct.pack_into("<B3x4I4HB3x", r, BUFFERS, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0)
    struct.pack_into("<IBBBBII", r, BUFFERS + 32, 1 << 9, 0, 1, 0, 2, 0, 0)
    # buffer 1: multi load mixing immediates and flat dwords, offset by the program base
    struct.pack_into("<B3x4I4HB3x", r, BUFFERS + 48, 1, 0x1000, 0, 64, 0x24FAC, 0, 17, 0, 18, 0b1010)
    struct.pack_into("<IBBBBII", r, BUFFERS + 48 + 32, 1 << 12, 0, 0, 0, 2, 0, 0)
    struct.pack_into("<Q", r, BUFFERS + 2688, 2)
    # image 0: single load at 12, converted from a cube
    struct.pack_into("<B3x8I8HB3x", r, IMAGES, 0, *([0] * 8), 12, *([0] * 7), 0)
    struct.pack_into("<6BBxHBx", r, IMAGES + 56, 0, 0, 1, 0, 0, 0, 0, 0, 4)
    struct.pack_into("<Q", r, IMAGES + 4352, 1)
    # sampler 0: dword 3 from the flat buffer, aniso dropped for single-level images, cube edges
    struct.pack_into("<B3x4I4HB3x", r, SAMPLERS, 1, 1, 2, 3, 4, 0, 0, 0, 19, 0b1000)
    struct.pack_into("<BxHBB2x", r, SAMPLERS + 32, 5, 15, 1, 2)
    struct.pack_into("<Q", r, SAMPLERS + 640, 1)
    struct.pack_into("<H", r, FMASKS, 12)
    struct.pack_into("<Q", r, FMASKS + 16, 1)
    struct.pack_into("<IIQiIII", r, 7728, 14, 0, 0x1234, -1, 104, 1, 3)
    struct.pack_into("<BBBB", r, 7760, 1, 1, 0, 0)
    return struct.pack("<H", flat_dw) + bytes(r)


out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "corpus")
out.mkdir(exist_ok=True)
(out / "record_four_bindings").write_bytes(record(20))
(out / "record_large_flat").write_bytes(record(300))
