#!/usr/bin/env python3
"""Assembles the shader programs of the scene guest program with LLVM's AMDGPU assembler and
writes them, each followed by its binary-info header, as a C header for the guest.

Needs llvm-mc-15 or llvm-mc-14 (their encodings agree for these programs); only whoever
regenerates the file needs it, the build reads the committed header. Run from the repository root:

    python3 tools/gcn/gen_scene_shaders.py tools/guest/scene_shaders.h

Each program starts with the literal move that names the dword offset of its header (counted in
pairs of dwords after the move), then the header follows at the next even dword: signature
"OrbShdr", version, the code length in bytes and a hash that tells the programs apart (or the
game's own hash where the runtime acts on it).

User data the programs expect:
  fetch    s[2:3] the vertex-buffer table (position V# at dword 0, attribute V# at dword 4)
  vs       s[0:1] the fetch program, s[2:3] the table
  vs_xform s[0:1] the fetch program, s[2:3] the table, s[4:7] the constant-buffer V#
           (scale x, y, offset x, y): position x * scale + offset
  ps_color param 0 interpolated; prim mask in s0
  ps_tex   s[0:1] the resource table (texture 0 at dword 0, texture 1 at 8, the sampler at 16);
           prim mask in s2: texture 0 times texture 1 at param 0's x, y
  vs_camera as vs_xform, its scale and offset read at dword 200 of the constant buffer (the
           camera block keeps its head for the camera)
  ps_gbuffer param 0 interpolated into five colour targets; prim mask in s0
  cs_trigger a compute program that does nothing, under the hash of the game's program before
           which the scene is reconstructed
  vs_ui    vs under the hash of one of the game's UI vertex programs
  ps_gbuffer_tex s[0:1] the resource table (a texture at dword 0, its sampler at 8); prim mask
           in s2: the texture at param 0's x, y into five colour targets
  ps_scale s[0:1] the resource table as ps_gbuffer_tex, s2 a float factor; prim mask in s3: the
           texture at param 0's x, y, its colour times the factor and its alpha as read
"""
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path


def sample_param0(prim_mask):
    """The texture of the resource table at s[0:1] sampled at param 0's x, y into v[4:7], the
    primitive mask in `prim_mask`."""
    return f"""
        s_load_dwordx8 s[4:11], s[0:1], 0x0
        s_load_dwordx4 s[12:15], s[0:1], 0x8
        s_mov_b32 m0, {prim_mask}
        v_interp_p1_f32 v2, v0, attr0.x
        v_interp_p2_f32 v2, v1, attr0.x
        v_interp_p1_f32 v3, v0, attr0.y
        v_interp_p2_f32 v3, v1, attr0.y
        s_waitcnt lgkmcnt(0)
        image_sample v[4:7], v[2:3], s[4:11], s[12:15] dmask:0xf
        s_waitcnt vmcnt(0)"""


PROGRAMS = [
    ("fetch", 0, """
        s_load_dwordx4 s[8:11], s[2:3], 0x0
        s_load_dwordx4 s[12:15], s[2:3], 0x4
        s_waitcnt lgkmcnt(0)
        buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
        buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
        s_waitcnt vmcnt(0)
        s_setpc_b64 s[0:1]
    """),
    ("vs", 1, """
        s_swappc_b64 s[0:1], s[0:1]
        exp param0 v8, v9, v10, v11
        exp pos0 v4, v5, v6, v7 done
        s_endpgm
    """),
    ("vs_xform", 1, """
        s_swappc_b64 s[0:1], s[0:1]
        s_buffer_load_dwordx4 s[8:11], s[4:7], 0x0
        s_waitcnt lgkmcnt(0)
        v_mul_f32 v12, s8, v4
        v_add_f32 v12, s10, v12
        v_mul_f32 v13, s9, v5
        v_add_f32 v13, s11, v13
        exp param0 v8, v9, v10, v11
        exp pos0 v12, v13, v6, v7 done
        s_endpgm
    """),
    ("ps_color", 1, """
        s_mov_b32 m0, s0
        v_interp_p1_f32 v2, v0, attr0.x
        v_interp_p2_f32 v2, v1, attr0.x
        v_interp_p1_f32 v3, v0, attr0.y
        v_interp_p2_f32 v3, v1, attr0.y
        v_interp_p1_f32 v4, v0, attr0.z
        v_interp_p2_f32 v4, v1, attr0.z
        v_interp_p1_f32 v5, v0, attr0.w
        v_interp_p2_f32 v5, v1, attr0.w
        exp mrt0 v2, v3, v4, v5 done vm
        s_endpgm
    """),
    ("ps_tex", 1, """
        s_load_dwordx8 s[4:11], s[0:1], 0x0
        s_load_dwordx8 s[12:19], s[0:1], 0x8
        s_load_dwordx4 s[20:23], s[0:1], 0x10
        s_mov_b32 m0, s2
        v_interp_p1_f32 v2, v0, attr0.x
        v_interp_p2_f32 v2, v1, attr0.x
        v_interp_p1_f32 v3, v0, attr0.y
        v_interp_p2_f32 v3, v1, attr0.y
        s_waitcnt lgkmcnt(0)
        image_sample v[4:7], v[2:3], s[4:11], s[20:23] dmask:0xf
        image_sample v[8:11], v[2:3], s[12:19], s[20:23] dmask:0xf
        s_waitcnt vmcnt(0)
        v_mul_f32 v4, v4, v8
        v_mul_f32 v5, v5, v9
        v_mul_f32 v6, v6, v10
        v_mul_f32 v7, v7, v11
        exp mrt0 v4, v5, v6, v7 done vm
        s_endpgm
    """),
    ("vs_camera", 1, """
        s_swappc_b64 s[0:1], s[0:1]
        s_buffer_load_dwordx4 s[8:11], s[4:7], 0xc8
        s_waitcnt lgkmcnt(0)
        v_mul_f32 v12, s8, v4
        v_add_f32 v12, s10, v12
        v_mul_f32 v13, s9, v5
        v_add_f32 v13, s11, v13
        exp param0 v8, v9, v10, v11
        exp pos0 v12, v13, v6, v7 done
        s_endpgm
    """),
    ("ps_gbuffer", 1, """
        s_mov_b32 m0, s0
        v_interp_p1_f32 v2, v0, attr0.x
        v_interp_p2_f32 v2, v1, attr0.x
        v_interp_p1_f32 v3, v0, attr0.y
        v_interp_p2_f32 v3, v1, attr0.y
        v_interp_p1_f32 v4, v0, attr0.z
        v_interp_p2_f32 v4, v1, attr0.z
        v_interp_p1_f32 v5, v0, attr0.w
        v_interp_p2_f32 v5, v1, attr0.w
        exp mrt0 v2, v3, v4, v5
        exp mrt1 v2, v3, v4, v5
        exp mrt2 v2, v3, v4, v5
        exp mrt3 v2, v3, v4, v5
        exp mrt4 v2, v3, v4, v5 done vm
        s_endpgm
    """),
    ("cs_trigger", 1, """
        s_endpgm
    """, 0x9A9CF8A9),
    ("vs_ui", 1, """
        s_swappc_b64 s[0:1], s[0:1]
        exp param0 v8, v9, v10, v11
        exp pos0 v4, v5, v6, v7 done
        s_endpgm
    """, 0x24042A9B),
    ("ps_gbuffer_tex", 1, sample_param0("s2") + """
        exp mrt0 v4, v5, v6, v7
        exp mrt1 v4, v5, v6, v7
        exp mrt2 v4, v5, v6, v7
        exp mrt3 v4, v5, v6, v7
        exp mrt4 v4, v5, v6, v7 done vm
        s_endpgm
    """),
    ("ps_scale", 1, sample_param0("s3") + """
        v_mul_f32 v4, s2, v4
        v_mul_f32 v5, s2, v5
        v_mul_f32 v6, s2, v6
        exp mrt0 v4, v5, v6, v7 done vm
        s_endpgm
    """),
]

MC = next((tool for tool in ("llvm-mc-15", "llvm-mc-14") if shutil.which(tool)), "llvm-mc-15")


def assemble(source):
    out = subprocess.run([MC, "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding"], input=source,
                         capture_output=True, text=True, check=True).stdout
    words = []
    for encoding in re.findall(r"encoding: \[([^\]]*)\]", out):
        data = bytes(int(b, 16) for b in encoding.split(","))
        words += [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
    return words


def binary_info(length, hash_value):
    # signature, version, type/length word, usage offset, slots, flags, reserved, hash, crc.
    return list(struct.unpack("<7I", b"OrbShdr" + bytes([2]) + struct.pack("<I", length << 8) +
                              bytes(4) + struct.pack("<QI", hash_value, 0)))


def program_words(index, has_marker, source, hash_value=None):
    return with_header(index, has_marker, assemble(source), hash_value)


def with_header(index, has_marker, body, hash_value=None):
    """The code words `body` as a guest program: with the marker move when `has_marker`, and the
    binary-info header after them."""
    if not has_marker:
        # The fetch program is a subroutine: no marker, its header found by the scan.
        code = body
    else:
        # s_mov_b32 vcc_hi, literal: the literal names the header.
        code = [0xBEEB03FF, 0] + body
    if has_marker and len(code) % 2 != 0:
        # The header starts at an even dword: an s_nop before the program's last instruction, so
        # that nothing follows its end.
        code.insert(len(code) - 1, 0xBF800000)
    header_at = len(code)
    if has_marker:
        code[1] = (header_at - 2) // 2
    return code + binary_info(len(code) * 4, 0x5C3E0000 + index if hash_value is None else hash_value)


def main():
    out = Path(sys.argv[1])
    lines = ["// Generated by tools/gcn/gen_scene_shaders.py (llvm-mc -arch=amdgcn -mcpu=bonaire); do not edit.",
             "// The scene guest program's shader programs, each followed by its binary-info header.",
             "#pragma once", ""]
    for index, (name, has_marker, source, *hash_value) in enumerate(PROGRAMS):
        words = program_words(index, has_marker, source, *hash_value)
        for text in source.strip().splitlines():
            lines.append("//   " + text.strip())
        lines.append(f"static const u32 scene_{name}[{len(words)}] __attribute__((aligned(256))) = {{")
        for i in range(0, len(words), 6):
            lines.append("    " + ", ".join(f"0x{w:08x}" for w in words[i:i + 6]) + ",")
        lines.append("};")
        lines.append("")
    out.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
