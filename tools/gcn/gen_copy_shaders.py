#!/usr/bin/env python3
"""Assembles the copy shaders the copy-shader parser is tested with.

Needs llvm-15 (llvm-mc-15); only whoever regenerates the file needs it, the tests include the
committed file. Run from the repository root:

    python3 tools/gcn/gen_copy_shaders.py tests/gpu/pelorin/shader_recompiler/frontend/data

Writes copy_shaders.inc: one `constexpr u32 NAME[]` per program, assembled for gfx7 (bonaire),
with its source as comments, and copy_shader_seeds/NAME: the words after the leading vcc_hi move,
as the fuzzer's starting corpus. Each program has the shape the console's compiler gives copy
shaders: the vcc_hi literal move, ring loads of one dword each, exports, s_endpgm.
"""
import sys
from pathlib import Path

from gen_builtin_shaders import assemble

PROLOGUE = ["s_mov_b32 vcc_hi, 0x1234"]
END = ["s_endpgm"]
PROLOGUE_WORD = 0xBEEB03FF

PROGRAMS = {
    # The four components of Param0 at ring offsets 0, 256, 512 and 768; the position comes
    # from offsets 1024 onwards, through an soffset register.
    "Param0FourOffsets": PROLOGUE + [
        "s_movk_i32 s4, 0x400",
        "buffer_load_dword v4, v0, s[0:3], 0 offen glc slc",
        "buffer_load_dword v5, v0, s[0:3], 0 offen offset:256 glc slc",
        "buffer_load_dword v6, v0, s[0:3], 0 offen offset:512 glc slc",
        "buffer_load_dword v7, v0, s[0:3], 0 offen offset:768 glc slc",
        "exp param0 v4, v5, v6, v7",
    ] + END,
    # soffset s4 = 0x400 from s_movk_i32, then nudged by s_addk_i32.
    "SoffsetMovk": PROLOGUE + [
        "s_movk_i32 s4, 0x400",
        "buffer_load_dword v1, v0, s[0:3], s4 offen glc slc",
        "buffer_load_dword v2, v0, s[0:3], s4 offen offset:256 glc slc",
        "s_addk_i32 s4, 0x100",
        "buffer_load_dword v3, v0, s[0:3], s4 offen offset:256 glc slc",
        "exp param2 v1, v2, v3, off",
    ] + END,
    # Positions only; the last component is a constant, never loaded from the ring.
    "PositionsOnly": PROLOGUE + [
        "buffer_load_dword v1, v0, s[0:3], 0 offen glc slc",
        "buffer_load_dword v2, v0, s[0:3], 0 offen offset:256 glc slc",
        "buffer_load_dword v3, v0, s[0:3], 0 offen offset:512 glc slc",
        "v_mov_b32 v4, 1.0",
        "exp pos0 v1, v2, v3, v4 done",
    ] + END,
    # soffset registers built by s_lshl_b32 and s_bfm_b32 from inline constants, shifts of 32
    # and more among them (the hardware keeps the low 32 bits: 0).
    "ShiftedSoffsets": PROLOGUE + [
        "s_lshl_b32 s4, 4, 8",
        "s_bfm_b32 s5, 2, 9",
        "s_lshl_b32 s6, 1, 32",
        "s_bfm_b32 s7, 64, 8",
        "s_lshl_b32 s8, 64, 40",
        "buffer_load_dword v1, v0, s[0:3], s4 offen glc slc",
        "buffer_load_dword v2, v0, s[0:3], s5 offen glc slc",
        "buffer_load_dword v3, v0, s[0:3], s6 offen offset:16 glc slc",
        "buffer_load_dword v5, v0, s[0:3], s8 offen offset:32 glc slc",
        "buffer_load_dword v7, v0, s[0:3], s7 offen offset:260 glc slc",
        "exp param1 v1, v2, v3, v5",
        "s_mov_b32 s9, 0x12345",
        "buffer_load_dword v6, v0, s[0:3], s9 offen glc slc",
        "exp param3 v6, v7, off, off",
    ] + END,
    # Exports of VGPRs past the offsets table and a later export of the same offset.
    "HighVgprAndOverwrite": PROLOGUE + [
        "buffer_load_dword v1, v0, s[0:3], 0 offen glc slc",
        "buffer_load_dword v2, v0, s[0:3], 0 offen offset:512 glc slc",
        "exp param0 v1, v2, v64, v200",
        "exp param4 off, v2, off, v255",
    ] + END,
    # A geometry program's outputs: the position (dwords 0-3), one component of the second
    # position vector (dword 4) and Param0.x (dword 5), four output vertices apart.
    "GeometryOutputs": PROLOGUE + [
        "s_movk_i32 s4, 0x400",
        "buffer_load_dword v1, v0, s[0:3], 0 offen glc slc",
        "buffer_load_dword v2, v0, s[0:3], 0 offen offset:256 glc slc",
        "buffer_load_dword v3, v0, s[0:3], 0 offen offset:512 glc slc",
        "buffer_load_dword v4, v0, s[0:3], 0 offen offset:768 glc slc",
        "buffer_load_dword v5, v0, s[0:3], s4 offen glc slc",
        "buffer_load_dword v6, v0, s[0:3], s4 offen offset:256 glc slc",
        "exp pos0 v1, v2, v3, v4",
        "exp pos1 v5, off, off, off done",
        "exp param0 v6, off, off, off",
    ] + END,
    # A ring load whose soffset register was never set.
    "UnknownSoffset": PROLOGUE + [
        "buffer_load_dword v1, v0, s[0:3], s12 offen glc slc",
        "exp param0 v1, off, off, off",
    ] + END,
    # A ring load into a VGPR past the offsets table.
    "LoadPastTable": PROLOGUE + [
        "buffer_load_dword v64, v0, s[0:3], 0 offen glc slc",
    ] + END,
    # A shift of a register, not of an inline constant.
    "ShiftOfRegister": PROLOGUE + [
        "s_lshl_b32 s4, s5, 2",
    ] + END,
    # No leading vcc_hi move.
    "NoPrologue": [
        "s_mov_b32 vcc_lo, 0x1234",
        "buffer_load_dword v1, v0, s[0:3], 0 offen glc slc",
        "exp param0 v1, off, off, off",
    ] + END,
}


def main():
    out_dir = Path(sys.argv[1])
    seeds = out_dir / "copy_shader_seeds"
    seeds.mkdir(exist_ok=True)
    text = ["// Generated by tools/gcn/gen_copy_shaders.py; edit the script, not this file.", ""]
    for name, lines in PROGRAMS.items():
        words = assemble("\n".join(lines) + "\n")
        text += [f"// {line}" for line in lines]
        body = ", ".join(f"0x{w:08X}" for w in words)
        text += [f"constexpr u32 {name}[] = {{{body}}};", ""]
        if words[0] == PROLOGUE_WORD:
            (seeds / name).write_bytes(b"".join(w.to_bytes(4, "little") for w in words[1:]))
    (out_dir / "copy_shaders.inc").write_text("\n".join(text))


if __name__ == "__main__":
    main()
