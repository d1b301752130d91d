#!/usr/bin/env python3
"""Assembles the GPU driver library's built-in shader programs with LLVM's AMDGPU assembler, the
oracle for their code words.

Needs llvm-mc-15; only whoever regenerates the file needs it, the tests read the committed output.
Run from the repository root:

    python3 tools/gcn/gen_builtin_shaders.py tests/gpu/pelorin/core/libraries/gnmdriver/data

Writes builtin_shaders.txt: per program, its name and then the code words in hex, from the word
after the leading literal move (s_mov_b32 vcc_hi, <literal>) up to and including s_endpgm. LLVM
encodes the small literal inline, so the two words of that move are not assembled here: the tests
check them as the known marker word 0xBEEB03FF and its literal.
"""
import re
import subprocess
import sys
from pathlib import Path

PROGRAMS = {
    "ps0": """
        v_mov_b32 v0, 0
        v_cvt_pkrtz_f16_f32 v0, v0, v0
        s_nop 0
        exp mrt0 v0, v0, v0, v0 done compr vm
        s_endpgm
    """,
    "ps1": """
        v_mov_b32 v2, 0
        exp mrt0 v2, v2, off, off done vm
        s_endpgm
    """,
    "vs": """
        v_and_b32 v1, 1, v0
        v_lshlrev_b32 v1, 1, v1
        v_and_b32 v0, -2, v0
        v_add_i32 v1, vcc, -1, v1
        v_add_i32 v0, vcc, -1, v0
        v_cvt_f32_i32 v1, v1
        v_cvt_f32_i32 v0, v0
        v_mov_b32 v2, 0
        v_mov_b32 v3, 1.0
        exp pos0 v1, v0, v2, v3 done
        exp param0 v3, v3, v3, v3
        s_endpgm
    """,
}


def assemble(source):
    out = subprocess.run(["llvm-mc-15", "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding"], input=source,
                         capture_output=True, text=True, check=True).stdout
    words = []
    for encoding in re.findall(r"encoding: \[([^\]]*)\]", out):
        data = bytes(int(b, 16) for b in encoding.split(","))
        words += [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
    return words


def main():
    out_dir = Path(sys.argv[1])
    lines = [f"{name} " + " ".join(f"{w:08X}" for w in assemble(src)) for name, src in PROGRAMS.items()]
    (out_dir / "builtin_shaders.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
