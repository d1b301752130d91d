#!/usr/bin/env python3
"""Writes the seed corpus of the loader's fuzzers: a small valid boot file of each version, patch
files for the patch fuzzer's fixed image, a param.sfo and save-data records. Run from this folder."""
import os
import struct


def words(*values):
    return b"".join(struct.pack("<Q", v) for v in values)


def boot(version):
    size = 0x100
    names = [b"sceKernelGetpid", b"memcpy"]
    # Image offsets: code and data in one segment; the process parameters at 0, module init at 16,
    # a native function at 32, TLS at 128.
    module = [0, size, 16, 128, 16, 8]
    body = b""
    if version >= 2:
        body += words(0)  # capabilities
    bindings = []
    if version >= 3:
        bindings = [(1, 32, 1)]
        if version in (3, 4):
            body += words(*module) + words(len(bindings), 0)
            if version == 4:
                body += words(128, 8, 16, 8)
        else:
            body += words(0, 128, 8, 16, 8, 1) + words(*module, 2) + words(len(bindings))
    for b in bindings:
        body += words(*b)
    body += words(0, size, 7)
    body += b"".join(n.ljust(128, b"\0") for n in names)
    relocs = [(64, 0, 16, 0), (72, 1, 0, 0), (80, 2, 1, 8)]
    body += b"".join(words(*r) for r in relocs)
    head = b"KQPROBE%d" % version + words(size, 16, 1, len(relocs), len(names))
    return head + body + bytes(range(256))[:size]


def patch(writes, base=0x400000, trailing=b""):
    out = b"KQPATCH2" + words(base, len(writes))
    for offset, data in writes:
        out += words(offset, len(data)) + data
    return out + trailing


def sfo(entries):
    keys = b""
    values = b""
    table = b""
    for key, fmt, value in entries:
        table += struct.pack("<HHIII", len(keys), fmt, len(value), len(value), len(values))
        keys += key + b"\0"
        values += value
    keys = keys.ljust((len(keys) + 3) // 4 * 4, b"\0")
    key_table = 20 + len(table)
    data_table = key_table + len(keys)
    return struct.pack("<IIIII", 0x46535000, 0x101, key_table, data_table, len(entries)) + table + keys + values


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


for v in range(1, 6):
    write("corpus/boot/v%d.bin" % v, boot(v))
# The patch fuzzer's image: code 0..0x1000, read-only data, data 0x2000..0x3000 with a relative
# slot at 0x2000 and import slots at 0x2010 and 0x2018.
write("corpus/patch/pointer.bin", patch([(0x2000, words(0x400000 + 0x1010)), (0x100, b"\x90\x90\xc3")]))
write("corpus/patch/spare.bin", patch([(0x3800, b"spare area")]))
write("corpus/patch/overlap.bin", patch([(0x2008, words(1, 2))]))
write("corpus/sfo/param.sfo", sfo([(b"APP_VER", 0x0204, b"01.00\0"), (b"ATTRIBUTE", 0x0404, struct.pack("<I", 7)),
                                   (b"INSTALL_DIR_SAVEDATA", 0x0204, b"CUSA90001\0"),
                                   (b"TITLE", 0x0204, b"Halvaris\0"), (b"TITLE_ID", 0x0204, b"CUSA90001\0")]))
# Save-data records, as the save-data fuzzer reads them: a folder name (32 bytes), a title id (16),
# a parameter kind (4), then the parameter bytes; a search pattern and name follow a NUL.
for name, title, kind, param, tail in [
        (b"SAVE0001", b"CUSA90001", 1, b"My save", b"SAVE%\0SAVE0001"),
        (b"slot_2", b"", 0, bytes(1328), b"s_o%\0slot_2"),
        (b"../up", b"CUSA/1", 4, struct.pack("<I", 9), b"%%_\0x")]:
    record = name.ljust(32, b"\0") + title.ljust(16, b"\0") + struct.pack("<I", kind)
    write("corpus/savedata/%s.bin" % name.decode().replace("/", "_").replace(".", "_"),
          record + struct.pack("<I", len(param)) + param + tail)
