#!/usr/bin/env python3
"""Builds the compute programs of the dispatch conformance tests and writes their words as a C header.

Two kinds: programs llc-15 compiled for bonaire from the LLVM IR in tools/gcn/llc_dispatch/*.ll (some
first through opt-15 -O2, which unrolls the loops their metadata names), and hand-assembled programs
(llvm-mc-15) for each way a scalar operation writes EXEC. Needs llvm-15 (opt-15, llc-15, llvm-mc-15,
llvm-objcopy-15); only whoever regenerates the header needs it, the build reads the committed file.
Run from the repository root:

    python3 tools/gcn/gen_llc_dispatch_programs.py tests/gpu/pelorin/video_core/rasterizer/llc_dispatch_programs.h

Every program takes the V# of its input in s[0:3], the V# of its output in s[4:7], a constant k in s8
and the thread id in v0 (the one with 16 user SGPRs also a swizzled view of the output in s[12:15]); each is wrapped like a game's program (the s_mov_b32 vcc_hi marker first, the
binary-info header after). COMPUTE_PGM_RSRC1 is llc's (its VGPR count); RSRC2 gets the nine user
SGPRs and llc's shared-memory size. What each program must write is computed by the test.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from gen_scene_shaders import assemble, binary_info

LLC = "llc-15"
OPT = "opt-15"
OBJCOPY = "llvm-objcopy-15"
SOURCES = Path(__file__).resolve().parent / "llc_dispatch"
USER_SGPRS = 9

# Name and threads per group of each llc program (a test may dispatch it with other group sizes), and
# whether opt-15 -O2 runs first.
LLC_PROGRAMS = [("if_else", 64, False), ("loop_break_continue", 64, False), ("reduce", 128, False),
                ("scan", 128, False), ("movrel", 64, False), ("int64", 64, False), ("atomics", 64, False)]
# The programs of the 64-lane wave: lane reads, groups of several waves whose control flow differs, and
# a program that spills to scratch (compiled at -O0). "opt" runs opt-15 -O2 first. They come after the
# hand-assembled ones, which keep their hashes.
WAVE_PROGRAMS = [("lane_reads", 64, ""), ("wave_trip_loop", 128, ""), ("nested_exec_join", 256, ""),
                 ("lds_cas_retry", 128, ""), ("bitonic_sort", 256, "opt"), ("scratch_spill", 64, "O0")]

# Hand-assembled programs: each writes out[t] (64 threads). s[10:17] and s20 are scratch. Branch
# offsets are written as numbers (dwords after the branch): the assembler leaves label fixups open.
STORE = "buffer_store_dword v1, v0, s[4:7], 0 idxen\ns_endpgm\n"
HAND_PROGRAMS = [
    # The else entered with s_xor_b64 exec and the mask restored with s_or_b64 exec.
    ("exec_and_saveexec_xor_or", """
        v_and_b32 v2, 5, v0
        v_cmp_ne_u32 vcc, 0, v2
        s_and_saveexec_b64 s[10:11], vcc
        v_mov_b32 v1, 1
        s_xor_b64 exec, s[10:11], exec
        v_mov_b32 v1, 2
        s_or_b64 exec, exec, s[10:11]
    """),
    # Saveexec split into s_mov_b64 and s_and_b64 to EXEC; the else by s_andn2_b64 to EXEC.
    ("exec_mov_and_andn2_or", """
        v_and_b32 v2, 3, v0
        v_cmp_eq_u32 vcc, 1, v2
        v_mov_b32 v1, v0
        s_mov_b64 s[10:11], exec
        s_and_b64 exec, exec, vcc
        v_add_i32 v1, vcc, 10, v1
        s_andn2_b64 exec, s[10:11], exec
        v_add_i32 v1, vcc, 20, v1
        s_or_b64 exec, exec, s[10:11]
        v_add_i32 v1, vcc, 0x64, v1
    """),
    # EXEC moved from VCC, flipped with s_xor_b64 and restored with s_mov_b64.
    ("exec_mov_xor_mov", """
        v_mov_b32 v1, 7
        v_cmp_gt_u32 vcc, 40, v0
        s_mov_b64 s[10:11], exec
        s_mov_b64 exec, vcc
        v_mov_b32 v1, 3
        s_xor_b64 exec, exec, s[10:11]
        v_add_i32 v1, vcc, 0x64, v1
        s_mov_b64 exec, s[10:11]
        v_lshlrev_b32 v1, 1, v1
    """),
    # Two narrowings by s_andn2_b64 exec, exec, vcc, then every lane again by s_mov_b64 exec, -1.
    ("exec_andn2_twice_mov_all", """
        v_mov_b32 v1, 0
        v_and_b32 v2, 1, v0
        v_cmp_ne_u32 vcc, 0, v2
        s_andn2_b64 exec, exec, vcc
        v_or_b32 v1, 1, v1
        v_and_b32 v2, 2, v0
        v_cmp_ne_u32 vcc, 0, v2
        s_andn2_b64 exec, exec, vcc
        v_or_b32 v1, 2, v1
        s_mov_b64 exec, -1
        v_or_b32 v1, 4, v1
    """),
    # A second scope opened in the block of one still open; each closed by s_or_b64 exec.
    ("exec_nested_in_one_block", """
        v_mov_b32 v1, 0
        v_cmp_gt_u32 vcc, 48, v0
        s_and_saveexec_b64 s[10:11], vcc
        v_mov_b32 v1, 1
        v_and_b32 v2, 1, v0
        v_cmp_ne_u32 vcc, 0, v2
        s_and_saveexec_b64 s[12:13], vcc
        v_mov_b32 v1, 2
        s_or_b64 exec, exec, s[12:13]
        v_add_i32 v1, vcc, 10, v1
        s_or_b64 exec, exec, s[10:11]
    """),
    # The narrowed mask carried over a uniform scalar branch into the block it reaches.
    ("exec_across_scalar_branch", """
        v_mov_b32 v1, 0
        v_cmp_gt_u32 vcc, 20, v0
        s_and_saveexec_b64 s[10:11], vcc
        s_cmp_eq_u32 s8, 0
        s_cbranch_scc1 1
        v_mov_b32 v1, 5
        v_add_i32 v1, vcc, 1, v1
        s_or_b64 exec, exec, s[10:11]
    """),
    # The rest of the saveexec family: s_andn2_saveexec, s_or_saveexec, s_xor_saveexec.
    ("exec_saveexec_family", """
        v_mov_b32 v1, 0
        v_cmp_gt_u32_e64 s[14:15], 56, v0
        v_cmp_gt_u32_e64 s[16:17], 8, v0
        v_cmp_gt_u32 vcc, 48, v0
        s_and_saveexec_b64 s[12:13], vcc
        s_andn2_saveexec_b64 s[10:11], s[14:15]
        v_or_b32 v1, 1, v1
        s_or_saveexec_b64 s[10:11], s[16:17]
        v_or_b32 v1, 2, v1
        s_xor_saveexec_b64 s[10:11], s[14:15]
        v_or_b32 v1, 4, v1
        s_mov_b64 exec, s[12:13]
        v_or_b32 v1, 8, v1
    """),
    # s_cbranch_execz decides for the wave: lanes 4-63 are inactive in the body but the wave runs
    # it (lanes 0-3 are not), so its scalar write reaches every lane.
    ("exec_execz_whole_wave", """
        v_mov_b32 v1, 0
        s_mov_b32 s20, 0
        v_cmp_gt_u32 vcc, 4, v0
        s_and_saveexec_b64 s[10:11], vcc
        s_cbranch_execz 2
        s_mov_b32 s20, 7
        v_mov_b32 v1, 1
        s_or_b64 exec, exec, s[10:11]
        v_add_i32 v1, vcc, s20, v1
    """),
    # s_cbranch_execnz repeats for the wave while any lane is left: four rounds for every lane.
    ("exec_execnz_loop", """
        s_mov_b64 s[10:11], exec
        v_mov_b32 v1, 0
        v_and_b32 v2, 3, v0
        v_add_i32 v2, vcc, 1, v2
        s_mov_b32 s20, 0
        v_add_i32 v1, vcc, 1, v1
        v_subrev_i32 v2, vcc, 1, v2
        v_cmp_ne_u32 vcc, 0, v2
        s_and_b64 exec, exec, vcc
        s_add_u32 s20, s20, 1
        s_cbranch_execnz -6
        s_mov_b64 exec, s[10:11]
        s_mulk_i32 s20, 0x64
        v_add_i32 v1, vcc, s20, v1
    """),
    # As above, with a lane read in the body: thread t < 70 enters, so wave 0 runs the body with
    # every lane, wave 1 with lanes 64-69 and further waves skip it. The body reads the first active
    # lane's thread id into s20, which every lane of a wave that ran it adds after the join.
    ("exec_execz_wave_reads", """
        v_mov_b32 v1, 0
        s_mov_b32 s20, 0
        v_cmp_gt_u32 vcc, 0x46, v0
        s_and_saveexec_b64 s[10:11], vcc
        s_cbranch_execz 3
        v_readfirstlane_b32 s20, v0
        s_addk_i32 s20, 0x3e8
        v_mov_b32 v1, 1
        s_or_b64 exec, exec, s[10:11]
        v_add_i32 v1, vcc, s20, v1
    """),
    # Swizzled scratch addressing through s[12:15], the output's memory seen with the swizzle bit,
    # 4-byte elements, index stride 64 and the lane added to the index (16 user SGPRs): dword d of
    # lane l is at byte (d * 64 + l) * 4, so lane t writes out[128 + t] and out[192 + t].
    ("swizzled_scratch_lanes", """
        v_mov_b32 v1, v0
        v_lshlrev_b32 v2, 1, v0
        buffer_store_dword v1, off, s[12:15], 0 offset:8
        buffer_store_dword v2, off, s[12:15], 0 offset:12
    """, 16),
]


def check_encoded(source):
    out = subprocess.run(["llvm-mc-15", "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding"], input=source,
                         capture_output=True, text=True, check=True).stdout
    if "fixup" in out:
        raise SystemExit("an unresolved fixup (a label?) in:\n" + source)


def wrap(body, hash_value):
    # s_mov_b32 vcc_hi, literal: the literal names the header, which starts at an even dword.
    code = [0xBEEB03FF, 0] + body
    if len(code) % 2 != 0:
        code.insert(len(code) - 1, 0xBF800000)  # s_nop before s_endpgm
    code[1] = (len(code) - 2) // 2
    return code + binary_info(len(code) * 4, hash_value)


def register(asm, name):
    match = re.search(r"0x[0-9a-f]+ \(" + name + r"\): (0x[0-9a-f]+|\d+)", asm)
    if not match:
        raise SystemExit(f"no {name} in the metadata")
    return int(match.group(1), 0)


def compile_ll(path, tmp, optimise, level="-O2"):
    obj = Path(tmp) / (path.stem + ".o")
    binary = Path(tmp) / (path.stem + ".bin")
    if optimise:
        optimised = Path(tmp) / (path.stem + ".opt.ll")
        subprocess.run([OPT, "-O2", "-mtriple=amdgcn-amd-amdpal", "-mcpu=bonaire", "-S", "-o", str(optimised),
                        str(path)], check=True)
        path = optimised
    subprocess.run([LLC, level, "-mtriple=amdgcn-amd-amdpal", "-mcpu=bonaire", "-filetype=obj", "-o", str(obj),
                    str(path)], check=True)
    asm = subprocess.run([LLC, level, "-mtriple=amdgcn-amd-amdpal", "-mcpu=bonaire", "-o", "-", str(path)], check=True,
                         capture_output=True, text=True).stdout
    subprocess.run([OBJCOPY, "-O", "binary", "--only-section=.text", str(obj), str(binary)], check=True)
    data = binary.read_bytes()
    words = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
    # llc pads the section with s_code_end after s_endpgm; the program ends at its s_endpgm.
    end = max(i for i, w in enumerate(words) if w == 0xBF810000)
    text = [line.rstrip() for line in asm.splitlines()
            if line.startswith("\t") and not line.lstrip().startswith((".", ";")) or re.match(r"^\.LBB\w*:", line)]
    return words[:end + 1], register(asm, "COMPUTE_PGM_RSRC1"), register(asm, "COMPUTE_PGM_RSRC2"), text


def emit(lines, name, kind, words, rsrc1, rsrc2, threads, listing):
    lines.append(f"// {name} ({kind}):")
    lines.extend("//   " + line.strip() for line in listing if line.strip())
    lines.append(f"static const u32 {name}_words[{len(words)}] __attribute__((aligned(256))) = {{")
    for i in range(0, len(words), 6):
        lines.append("    " + ", ".join(f"0x{w:08x}" for w in words[i:i + 6]) + ",")
    lines.append("};")
    lines.append(f"inline constexpr LlcDispatchProgram {name}{{\"{name}\", {name}_words, sizeof({name}_words) / 4, "
                 f"0x{rsrc1:08x}u, 0x{rsrc2:08x}u, {threads}}};")
    lines.append("")


def main():
    out = Path(sys.argv[1])
    lines = ["// Generated by tools/gcn/gen_llc_dispatch_programs.py (opt-15, llc-15 and llvm-mc-15, -mcpu=bonaire); do not edit.",
             "// The dispatch conformance programs: llc-compiled ones (IR in tools/gcn/llc_dispatch) and",
             "// hand-assembled EXEC forms, each wrapped with its marker and binary-info header.",
             "#pragma once", "", "#include \"common/types.h\"", "",
             "struct LlcDispatchProgram {", "    const char* name;", "    const u32* words;", "    u32 size;",
             "    u32 rsrc1;", "    u32 rsrc2;", "    u32 threads;", "};", ""]
    hash_value = 0x11C00000
    names = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, threads, optimise in LLC_PROGRAMS:
            body, rsrc1, rsrc2, listing = compile_ll(SOURCES / f"{name}.ll", tmp, optimise)
            rsrc2 |= USER_SGPRS << 1
            hash_value += 1
            emit(lines, f"llc_{name}", "llc-15", wrap(body, hash_value), rsrc1, rsrc2, threads, listing)
            names.append(f"llc_{name}")
        for name, source, *user_sgprs in HAND_PROGRAMS:
            hash_value += 1
            listing = source.strip().splitlines() + STORE.strip().splitlines()
            check_encoded(source + STORE)
            body = assemble(source + STORE)
            # 19 VGPRs would be more than enough; one block of four as llc gives small programs.
            sgprs = user_sgprs[0] if user_sgprs else USER_SGPRS
            emit(lines, name, "llvm-mc-15", wrap(body, hash_value), 0x002f0040, sgprs << 1, 64, listing)
            names.append(name)
        for name, threads, mode in WAVE_PROGRAMS:
            level = "-O0" if mode == "O0" else "-O2"
            body, rsrc1, rsrc2, listing = compile_ll(SOURCES / f"{name}.ll", tmp, mode == "opt", level)
            rsrc2 |= USER_SGPRS << 1
            hash_value += 1
            kind = {"": "llc-15", "opt": "opt-15 -O2, llc-15", "O0": "llc-15 -O0"}[mode]
            emit(lines, f"llc_{name}", kind, wrap(body, hash_value), rsrc1, rsrc2, threads, listing)
            names.append(f"llc_{name}")
    out.write_text("\n".join(lines))
    print(f"{len(names)} programs")


if __name__ == "__main__":
    main()
