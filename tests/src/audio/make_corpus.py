#!/usr/bin/env python3
"""Writes the seed corpora of the audio-decode fuzzers into corpus/ beside this script.

ajm_batch: batch buffers as the job builders write them (records: a 32-bit word with the id in
bits 0..5 and a 20-bit payload above it, a 32-bit size, and for buffer records a 64-bit address).
atrac9_job: the atrac9_job_fuzzer's input: configuration word, instance flags, job flags, output
bytes, gapless record, then the stream.
ngs2_voice: the ngs2_voice_fuzzer's input: type index, channels - 1, configuration word, pitch,
block count - 1, four blocks (offset, size, repeats, skip, samples), then the data.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(rid, payload, size):
    return struct.pack("<II", (rid & 0x3F) | ((payload & 0xFFFFF) << 6), size)


def buf(rid, address, size):
    return chunk(rid, 0, size) + struct.pack("<Q", address)


def job(instance, body):
    return chunk(0, instance, len(body)) + body


def flags(rid, value):
    return chunk(rid, value >> 32, value & 0xFFFFFFFF)


def word(rate, channels, frame_bytes, superframe):
    bits = (rate << 20) | (channels << 17) | ((frame_bytes - 1) << 5) | (superframe << 3)
    return bytes([0xFE, (bits >> 16) & 0xFF, (bits >> 8) & 0xFF, bits & 0xFF])


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def main():
    control = job(0x4001, chunk(6, 0, 0) + struct.pack("<Q", 0x1000) + buf(2, 0x2000, 8) + flags(3, 1 << 14)
                  + buf(18, 0x3000, 8))
    run = job(0x4001, buf(1, 0x4000, 400) + flags(4, (1 << 12) | (7 << 45)) + buf(17, 0x5000, 4096)
              + buf(18, 0x6000, 64))
    inline = chunk(7, 0, 16) + b"inline data\0\0\0\0\0"
    write("ajm_batch", "control_run", control + run)
    write("ajm_batch", "inline_between", control + inline + run)
    write("ajm_batch", "no_flags", job(0x4001, buf(18, 0x3000, 8)))
    write("ajm_batch", "past_end", chunk(0, 0x4001, 64) + flags(4, 0))

    def fuzz_input(cfg, shape, jobs, out_bytes, total, skip, stream):
        return cfg + bytes([shape, jobs]) + struct.pack("<HIHxx", out_bytes, total, skip) + stream

    mono4 = word(7, 1, 100, 2)
    write("atrac9_job", "dual_mono", fuzz_input(mono4, 0, 2, 8192, 0, 0, b"\x80" * 800))
    write("atrac9_job", "gapless_float", fuzz_input(mono4, 2 | 4, 1 | 2, 8192, 700, 64, b"\x80" * 800))
    write("atrac9_job", "damaged", fuzz_input(word(7, 0, 64, 0), 1, 2, 4096, 0, 0, b"\x80" * 64 + b"\x00" * 64))
    fmt = b"\0" * 44 + mono4 + b"\0" * 4
    riff = (b"RIFF" + struct.pack("<I", 0) + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
            + b"fact" + struct.pack("<I", 12) + struct.pack("<IHxxxxxx", 500, 10)
            + b"data" + struct.pack("<I", 800) + b"\x80" * 800)
    write("atrac9_job", "riff", fuzz_input(b"\0\0\0\0", 8 | 16, 2, 8192, 0, 0, riff))

    def voice_input(type_index, channels, cfg, pitch, blocks, data):
        head = bytes([type_index, channels - 1]) + cfg + bytes([pitch, len(blocks) - 1])
        for block in blocks + [(0, 0, 0, 0, 0)] * (4 - len(blocks)):
            head += struct.pack("<HHBBH", *block)
        return head + data

    pcm = b"".join(struct.pack("<hh", (i * 300) % 30000 - 15000, -((i * 200) % 20000)) for i in range(300))
    write("ngs2_voice", "pcm16_stereo", voice_input(1, 2, b"\0" * 4, 64, [(0, len(pcm), 1, 3, 200), (100, 400, 0, 0, 0)], pcm))
    vag = b"".join(bytes([((u % 5) << 4) | (u % 13), u % 7]) + bytes((u * 31 + k * 17) & 255 for k in range(14))
                   for u in range(40))
    write("ngs2_voice", "hevag_stereo", voice_input(8, 2, b"\0" * 4, 32, [(0, len(vag), 255, 5, 0)], vag))
    write("ngs2_voice", "atrac9_mono", voice_input(9, 1, mono4, 64, [(0, 800, 1, 0, 0)], b"\x80" * 800))


if __name__ == "__main__":
    main()
