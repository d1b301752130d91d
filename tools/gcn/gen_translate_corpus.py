#!/usr/bin/env python3
"""Assembles the translator's end-to-end programs with LLVM's AMDGPU assembler.

Needs llvm-15 (llvm-mc-15, llvm-objcopy-15); only whoever regenerates the file needs it, the tests
read the committed file. Run from the repository root:

    python3 tools/gcn/gen_translate_corpus.py tests/gpu/pelorin/shader_recompiler/translate/data

Writes translate_programs.txt, one program per line: its name, the gcn_translate stage and
options joined by commas, then its code words in hex. The translation test runs gcn_translate on
each and compares the whole output (prologue, blocks, syntax list) with data/golden/NAME.txt; run
it with KQ_UPDATE_GOLDENS=1 to rewrite the goldens after an intended change.
"""
import sys
import tempfile
from pathlib import Path

from gen_cfg_corpus import assemble

# name: (stage and options, source)
PROGRAMS = {
    "fragment_moves": ("fs,--user-data,2,--addr-flags,0x2,--en-flags,0x2", """
        v_mov_b32 v2, v0
        v_mov_b32 v3, 1.0
        s_mov_b32 s4, s1
        s_endpgm
    """),
    "vertex_branch": ("vs,--user-data,4,--input-vgprs,3", """
        s_mov_b32 s5, 7
        s_cbranch_vccz skip
        v_mov_b32 v4, v0
    skip:
        v_mov_b32 v5, s5
        s_endpgm
    """),
    "export_vertex_loop": ("es,--user-data,1", """
        s_mov_b32 s2, 4
    again:
        v_mov_b32 v1, s2
        s_mov_b32 s2, s3
        s_cbranch_vccnz again
        s_endpgm
    """),
    "local_vertex_literal": ("ls,--user-data,2", """
        s_mov_b32 s3, 0x12345678
        v_mov_b32 v1, s3
        s_endpgm
    """),
    "hull_moves": ("hs,--user-data,2", """
        v_mov_b32 v2, v0
        v_mov_b32 v3, v1
        s_endpgm
    """),
    "tess_eval_moves": ("tes,--user-data,2", """
        v_mov_b32 v4, v0
        v_mov_b32 v5, v1
        v_mov_b32 v6, v2
        s_endpgm
    """),
    "geometry_moves": ("gs,--user-data,2", """
        v_mov_b32 v6, v0
        v_mov_b32 v7, v5
        s_endpgm
    """),
    "compute_exec_branch": ("cs,--user-data,2,--tgid,xyz", """
        s_mov_b32 s5, s2
        s_cbranch_execz done
        v_mov_b32 v3, v0
        v_mov_b32 v4, s4
    done:
        s_endpgm
    """),
}


def main():
    out = Path(sys.argv[1])
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, (stage, source) in PROGRAMS.items():
            words = assemble(source, tmp)
            lines.append(" ".join([name, stage] + [f"{w:08x}" for w in words]))
    (out / "translate_programs.txt").write_text("\n".join(lines) + "\n")
    print(f"{len(lines)} programs")


if __name__ == "__main__":
    main()
