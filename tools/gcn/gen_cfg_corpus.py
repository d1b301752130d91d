#!/usr/bin/env python3
"""Assembles the control-flow graph test programs with LLVM's AMDGPU assembler.

Needs llvm-15 (llvm-mc-15, llvm-objcopy-15); only whoever regenerates the file needs it, the tests
read the committed file. Run from the repository root:

    python3 tools/gcn/gen_cfg_corpus.py tests/gpu/pelorin/shader_recompiler/frontend/data

Writes cfg_programs.txt, one program per line: its name, then its code words in hex. The
programs are assembled for gfx7 (bonaire) through an object file, so LLVM resolves the branch
offsets of the labels.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

MC = "llvm-mc-15"
OBJCOPY = "llvm-objcopy-15"

PROGRAMS = {
    "straight_line": """
        v_mov_b32 v0, 1.0
        s_mov_b32 s0, 0
        s_endpgm
    """,
    "forward_branch": """
        s_cmp_eq_u32 s0, 0
        s_cbranch_scc1 skip
        v_mov_b32 v0, 0
    skip:
        v_mov_b32 v1, 0
        s_endpgm
    """,
    "backward_branch": """
        s_mov_b32 s0, 4
    again:
        s_sub_u32 s0, s0, 1
        s_cmp_lg_u32 s0, 0
        s_cbranch_scc1 again
        s_endpgm
    """,
    # The branch to the next instruction ends no block.
    "branch_to_next": """
        s_cmp_eq_u32 s0, 0
        s_cbranch_vccz next
    next:
        v_mov_b32 v0, 0
        s_endpgm
    """,
    # Here it still ends one, because the backward branch labels its next instruction.
    "branch_to_next_at_label": """
        s_cmp_eq_u32 s0, 0
        s_cbranch_vccz next
    next:
        v_mov_b32 v0, 0
        s_cbranch_execnz next
        s_endpgm
    """,
    # Literals above 64 (smaller ones are inline constants). 0: getpc (next address 4), 4: add
    # with literal 86 (8 bytes), 12: addc, 16: setpc, 20: skipped, 24: padding, 88: the target
    # (4 + 86 = 90, rounded down to 88).
    "setpc_add": """
        s_getpc_b64 s[0:1]
        s_add_u32 s0, s0, 86
        s_addc_u32 s1, s1, 0
        s_setpc_b64 s[0:1]
        s_endpgm
        .rept 16
        s_nop 0
        .endr
        v_mov_b32 v0, 0
        s_endpgm
    """,
    # 0: branch, 4: the target, 8: padding, 72: endpgm, 76: getpc (next address 80), 80: sub with
    # literal 74: 80 - 74 = 6, rounded down to 4.
    "setpc_sub": """
        s_branch start
    target:
        v_mov_b32 v0, 0
        .rept 16
        s_nop 0
        .endr
        s_endpgm
    start:
        s_getpc_b64 s[4:5]
        s_sub_u32 s4, s4, 74
        s_subb_u32 s5, s5, 0
        s_setpc_b64 s[4:5]
    """,
    "scope_scalar_body": """
        v_cmp_gt_f32 vcc, 0, v0
        s_and_saveexec_b64 s[2:3], vcc
        s_mov_b32 s4, 0
        s_cbranch_execz done
        s_mov_b32 s5, 0
    done:
        s_mov_b64 exec, s[2:3]
        s_endpgm
    """,
    "scope_with_epilogue": """
        v_cmp_gt_f32 vcc, 0, v0
        s_and_saveexec_b64 s[2:3], vcc
        v_mov_b32 v1, 0
        v_add_f32 v1, v1, v0
        s_mov_b64 exec, s[2:3]
        v_mov_b32 v2, 0
        s_endpgm
    """,
    "scope_to_block_end": """
        s_and_saveexec_b64 s[2:3], vcc
        v_mov_b32 v1, 0
    loop:
        v_mov_b32 v2, 0
        s_cmp_eq_u32 s0, 0
        s_cbranch_scc1 loop
        s_endpgm
    """,
    "unreachable_block": """
        s_branch end
        v_mov_b32 v0, 0
    end:
        s_endpgm
    """,
    # Blocks 4 and 12 are reached only from each other's dead chain.
    "unreachable_chain": """
        s_branch end
        v_mov_b32 v0, 0
        s_branch second
    second:
        v_mov_b32 v1, 0
        s_branch end
    end:
        s_endpgm
    """,
    "loop_to_entry": """
    top:
        v_mov_b32 v0, 0
        s_cbranch_scc0 top
        s_endpgm
    """,
}


def assemble(source, tmp):
    path = Path(tmp) / "program.s"
    path.write_text(source)
    subprocess.run([MC, "-arch=amdgcn", "-mcpu=bonaire", "-filetype=obj", "-o", f"{tmp}/program.o", str(path)],
                   check=True)
    subprocess.run([OBJCOPY, "-O", "binary", "--only-section=.text", f"{tmp}/program.o", f"{tmp}/program.bin"],
                   check=True)
    data = Path(f"{tmp}/program.bin").read_bytes()
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]


def main():
    out = Path(sys.argv[1])
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, source in PROGRAMS.items():
            words = assemble(source, tmp)
            lines.append(name + " " + " ".join(f"{w:08x}" for w in words))
    (out / "cfg_programs.txt").write_text("\n".join(lines) + "\n")
    print(f"{len(lines)} programs")


if __name__ == "__main__":
    main()
