#!/usr/bin/env python3
"""Writes the image codec tests' files and their reference decodes (run once; the output is committed).

png/: one small PNG for every colour type, bit depth and interlace method PNG defines (written by
the encoder below, which uses every row filter), plus palette, grey and RGB files with a tRNS
chunk. Beside each, NAME.rgba: the picture as 8-bit RGBA decoded by PIL, with 16-bit samples cut
to their high byte as the console's decoder delivers them.

jpeg/: JPEG files written by PIL (4:4:4, 4:2:0 and greyscale) with NAME.rgb, PIL's decode as
8-bit RGB.

usage: make_references.py OUTPUT_FOLDER   (needs python3-pil and python3-numpy)
"""

import io
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 13, 11
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
DEPTHS = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def samples(color_type, depth):
    """A deterministic picture: gradients with a little noise, samples in 0..2^depth-1."""
    rng = np.random.default_rng(color_type * 100 + depth)
    top = (1 << depth) - 1
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    planes = []
    for c in range(CHANNELS[color_type]):
        base = (x * (c + 1) * 37 + y * (3 - c % 3) * 53) % 256 / 255.0
        noise = rng.random((HEIGHT, WIDTH)) * 0.2
        planes.append(np.clip(base * 0.8 + noise, 0, 1))
    picture = np.stack(planes, axis=-1)
    if color_type == 3:
        return (picture * top).round().astype(np.uint32) % (1 << depth)
    return (picture * top).round().astype(np.uint32)


def pack_row(row, depth):
    """One scanline of samples (flattened) packed MSB first."""
    if depth == 16:
        return b"".join(struct.pack(">H", int(v)) for v in row)
    if depth == 8:
        return bytes(int(v) for v in row)
    out = bytearray()
    per_byte = 8 // depth
    for i in range(0, len(row), per_byte):
        byte = 0
        chunk = list(row[i:i + per_byte]) + [0] * (per_byte - len(row[i:i + per_byte]))
        for v in chunk:
            byte = (byte << depth) | int(v)
        out.append(byte)
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, bpp):
    """Filters each packed row with type (index % 5), so decoders see every filter."""
    out = bytearray()
    previous = bytes(len(rows[0])) if rows else b""
    for index, row in enumerate(rows):
        kind = index % 5
        line = bytearray([kind])
        for i, v in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            predictor = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            line.append((v - predictor) & 0xFF)
        out += line
        previous = row
    return bytes(out)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode_png(picture, color_type, depth, interlace, extra_chunks=()):
    channels = CHANNELS[color_type]
    bpp = max(1, channels * depth // 8)
    data = bytearray()
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        sub = picture[y0::dy, x0::dx]
        if sub.shape[0] == 0 or sub.shape[1] == 0:
            continue
        rows = [pack_row(sub[r].reshape(-1), depth) for r in range(sub.shape[0])]
        data += filter_rows(rows, bpp)
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, depth, color_type, 0, 0, interlace)
    body = chunk(b"IHDR", header)
    for kind, payload in extra_chunks:
        body += chunk(kind, payload)
    body += chunk(b"IDAT", zlib.compress(bytes(data), 9)) + chunk(b"IEND", b"")
    return b"\x89PNG\r\n\x1a\n" + body


def palette_chunks(depth):
    entries = 1 << depth
    palette = bytes(v for i in range(entries) for v in ((i * 97) % 256, (i * 31 + 60) % 256, (255 - i * 13) % 256))
    return [(b"PLTE", palette)]


def reference_rgba(png):
    image = Image.open(io.BytesIO(png))
    image.load()
    if image.mode in ("I;16", "I;16B", "I"):
        grey = (np.asarray(image, dtype=np.uint32) >> 8).astype(np.uint8)
        alpha = np.full(grey.shape, 255, np.uint8)
        return np.stack([grey, grey, grey, alpha], axis=-1).tobytes()
    return np.asarray(image.convert("RGBA"), dtype=np.uint8).tobytes()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_png(folder):
    os.makedirs(folder, exist_ok=True)
    cases = []
    for color_type, depths in DEPTHS.items():
        for depth in depths:
            for interlace in (0, 1):
                extra = palette_chunks(depth) if color_type == 3 else []
                cases.append((f"ct{color_type}_{depth}_{'adam7' if interlace else 'plain'}", color_type, depth,
                              interlace, extra))
    # Transparency chunks: per palette entry, and one colour key for grey and RGB pictures.
    cases.append(("ct3_8_trns", 3, 8, 0, palette_chunks(8) + [(b"tRNS", bytes((i * 7) % 256 for i in range(200)))]))
    grey = samples(0, 8)
    cases.append(("ct0_8_trns", 0, 8, 0, [(b"tRNS", struct.pack(">H", int(grey[0, 0, 0])))]))
    rgb = samples(2, 8)
    key = b"".join(struct.pack(">H", int(v)) for v in rgb[2, 3])
    cases.append(("ct2_8_adam7_trns", 2, 8, 1, [(b"tRNS", key)]))
    for name, color_type, depth, interlace, extra in cases:
        png = encode_png(samples(color_type, depth), color_type, depth, interlace, extra)
        write(os.path.join(folder, name + ".png"), png)
        write(os.path.join(folder, name + ".rgba"), reference_rgba(png))


def make_jpeg(folder):
    os.makedirs(folder, exist_ok=True)
    y, x = np.mgrid[0:40, 0:48]
    rgb = np.stack([(x * 5) % 256, (y * 6) % 256, ((x + y) * 3) % 256], axis=-1).astype(np.uint8)
    picture = Image.fromarray(rgb, "RGB")
    for name, image, options in [
        ("rgb444", picture, {"subsampling": 0}),
        ("rgb420", picture, {"subsampling": 2}),
        ("grey", picture.convert("L"), {}),
    ]:
        buffer = io.BytesIO()
        image.save(buffer, "JPEG", quality=90, **options)
        jpeg = buffer.getvalue()
        write(os.path.join(folder, name + ".jpg"), jpeg)
        decoded = Image.open(io.BytesIO(jpeg)).convert("RGB")
        write(os.path.join(folder, name + ".rgb"), np.asarray(decoded, dtype=np.uint8).tobytes())


def main():
    out = sys.argv[1]
    make_png(os.path.join(out, "png"))
    make_jpeg(os.path.join(out, "jpeg"))


if __name__ == "__main__":
    main()
