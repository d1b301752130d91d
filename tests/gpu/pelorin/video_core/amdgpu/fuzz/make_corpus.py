#!/usr/bin/env python3
"""Writes the seed inputs of pm4_fuzzer: a set-up dword, a dword saying how the compute part is
cut into batches over rings (0: one batch), then a PM4 stream of well-formed packets.

Addresses point into the fuzzer's arena (scratch at 0x40000000, the stream at 0x40001000)."""
import os
import struct

ARENA = 0x40000000
STREAM = ARENA + 0x1000


def pkt(op, *payload):
    return [(3 << 30) | (((len(payload) - 1) & 0x3FFF) << 16) | (op << 8)] + list(payload)


def setup(raster=True, pipe=False, ccb_at=0, acb_at=0, ring=16, pipe_id=3):
    return int(raster) | (int(pipe) << 1) | (pipe_id << 2) | (ccb_at << 8) | (acb_at << 16) | (ring << 24)


def lo(a):
    return a & 0xFFFFFFFF


def hi(a):
    return a >> 32


SCR = ARENA + 0x100
seeds = {
    "draws": (setup(), pkt(0x12, 0) + pkt(0x69, 0x200, 1, 2) + pkt(0x76, 0x10, 5) + pkt(0x27, 9, 0x100, 0, 9, 0)
              + pkt(0x2D, 3, 2) + pkt(0x35, 9, 4, 3, 0) + pkt(0x11, 1, lo(SCR), 0) + pkt(0x24, 0, 1, 2, 0)
              + pkt(0x13, 7) + pkt(0x25, 0, 0, 0, 0) + pkt(0x2F, 2) + pkt(0x2A, 1) + pkt(0x26, 0x100, 0)),
    "fences": (setup(pipe=True), pkt(0x47, 0x504, lo(SCR), (2 << 24) | (2 << 29), 1, 2)
               + pkt(0x3C, 0x13, lo(SCR), 0, 1, 0xFFFFFFFF, 10) + pkt(0x48, 0x62F, lo(SCR + 8), 2 << 29, 7)
               + pkt(0x37, 5 << 8, lo(SCR + 16), 0, 1, 2) + pkt(0x46, 57 | (1 << 8), lo(SCR + 64), 0)
               + pkt(0x10, 0x68750776, 0)),
    "waits": (setup(), pkt(0x39, lo(SCR), 6 << 29) + pkt(0x39, lo(SCR), 7 << 29) + pkt(0x22, lo(SCR), 0, 3)
              + pkt(0x2D, 1, 2) + pkt(0x59, 1 << 31) + pkt(0x3C, 0x10, 0xA0D4, 0, 0, 0, 1)),
    "dma": (setup(), pkt(0x50, 2 << 29, 0xAB, 0, lo(SCR), 0, 16) + pkt(0x50, 1 << 20, lo(SCR), 0, 0x40, 0, 8)
            + pkt(0x15, 1, 1, 1, 1) + pkt(0x16, 0, 1)),
    "nested": (setup(), pkt(0x3F, lo(STREAM + 4 * 8), 0, 5) + pkt(0x2D, 1, 2) + [0x80000000]
               + pkt(0x2D, 2, 2) + pkt(0x10, 0)),
    "constant": (setup(ccb_at=128), pkt(0x85, 0) + pkt(0x86, 0) + pkt(0x2D, 1, 2)
                 + pkt(0x84, 0) + pkt(0x88, 2) + pkt(0x81, 0x10, 7, 8) + pkt(0x83, 0x10, 2, lo(SCR), 0)),
    "counters": (setup(ccb_at=96), pkt(0x85, 0) + pkt(0x86, 0) + pkt(0x85, 0) + pkt(0x2D, 1, 2) + pkt(0x86, 0)
                 + pkt(0x84, 0) + pkt(0x88, 1) + pkt(0x84, 0) + pkt(0x88, 2) + pkt(0x81, 0x10, 7, 8)
                 + pkt(0x83, 0x10, 2, lo(SCR), 0) + pkt(0x84, 0) + pkt(0x88, 1)),
    "compute_cut": (setup(acb_at=255, ring=40), pkt(0x37, 5 << 8, lo(SCR), 0, *range(300))
                    + pkt(0x3C, 0x13, lo(SCR + 8), 0, 0, 0xFFFFFFFF, 10) + pkt(0x39, lo(SCR + 16), 7 << 29)
                    + pkt(0x15, 1, 1, 1, 1) + pkt(0x37, 5 << 8, lo(SCR + 24), 0, *range(70))),
    "compute": (setup(acb_at=255), pkt(0x76, 0x240, 1, 2) + pkt(0x76, 0x0C, 3) + pkt(0x15, 2, 2, 2, 1)
                + pkt(0x49, 0x28, (2 << 29) | (2 << 24), lo(SCR), 0, 5, 6) + pkt(0x78, 0x10005)
                + pkt(0x50, 0, lo(SCR), 0, lo(STREAM + 4 * 30), 0, 12) + pkt(0x15, 1, 1, 1, 1)),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
# Compute seeds are also cut over three rings; the rest run as one batch.
cuts = {"compute_cut": (0x1234567 << 2) | 2, "compute": (0x7654321 << 2) | 1}
for name, (s, words) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(struct.pack("<II", s, cuts.get(name, 0)) + struct.pack("<%dI" % len(words), *words))
