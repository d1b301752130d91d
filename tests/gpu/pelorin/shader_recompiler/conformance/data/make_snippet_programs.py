#!/usr/bin/env python3
"""Wraps the lane-independent snippets of translate/data/translate_snippets.txt into compute
programs for the conformance harness and writes snippet_programs.txt: a line per snippet with its
name and code words in hex. Needs llvm-mc and llvm-objcopy; the tests read the committed
file.

A wrapped snippet runs one workgroup of 64 invocations per case. Its prologue copies the two V#s
from user data s[0:3] (the case inputs) and s[4:7] (the outputs) to s[88:95], takes the case's
base byte (workgroup id in s16, times 16384) into s96 and the lane's byte (4 * v0) into v255,
then loads the case: sN from dword N, m0 from dword 124, scc from dword 125 (non-zero sets it),
vN from bytes 1024 + 256 * N, one dword per lane, and, for snippets that use LDS, the 8 KiB of
LDS from bytes 8192 on (each lane copies dwords lane, lane + 64, ...; then a barrier). Then the
snippet's own words. The epilogue stores the same layout into the output buffer.

Chosen snippets read and write only sN, vN, scc, m0 and LDS and do nothing across lanes: no lane
reads or writes, ballots, swizzles, exec or vcc, no lane masks in scalar registers (a host wave
is a subgroup, not 64 lanes), no branches, no memory.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "passes", "data"))
from make_driver_programs import assemble as assemble_words  # noqa: E402
SNIPPETS = os.path.join(HERE, "..", "..", "translate", "data", "translate_snippets.txt")
EXCLUDED = re.compile(r"readlane|readfirstlane|writelane|ballot|swizzle|dpp|mbcnt|saveexec|s_cbranch|s_branch|"
                      r"getpc|setpc|swappc|exec|vcc|s_endpgm|s_load|s_buffer|buffer_|gds|image_|tbuffer|exp |"
                      r"s_barrier|ds_append|ds_consume")
KEY = re.compile(r"s\d+|v\d+|scc|m0|lds@[0-9a-f]+")
LDS_BYTES = 8192


def assemble(source):
    return ["%08x" % word for word in assemble_words(source)]


def parse():
    snippets, cur = [], None
    for line in open(SNIPPETS):
        line = line.rstrip("\n")
        if line.startswith("snippet "):
            parts = line.split()
            cur = {"name": parts[1], "stage": parts[2], "asm": [], "code": [], "cases": []}
            snippets.append(cur)
        elif line.startswith("asm "):
            cur["asm"].append(line[4:])
        elif line.startswith("code "):
            cur["code"] = line[5:].split()
        elif line.startswith("case "):
            inputs, outputs = line[5:].split(" -> ") if " -> " in line else (line[5:], "")
            cur["cases"].append(([kv.split("=")[0] for kv in inputs.split()],
                                 [kv.split("=")[0] for kv in outputs.split()]))
    return snippets


def chosen(snippet):
    if snippet["stage"] != "cs" or not snippet["cases"]:
        return False
    text = " ".join(snippet["asm"])
    if EXCLUDED.search(text):
        return False
    # Lane masks in scalar registers (compare results, carries) hold one bit per lane of a wave.
    if any(a.startswith("v_") and "s[" in a for a in snippet["asm"]):
        return False
    return all(KEY.fullmatch(k) for inputs, outputs in snippet["cases"] for k in inputs + outputs)


def wrap(index, snippet):
    inputs = sorted({k for case in snippet["cases"] for k in case[0]})
    outputs = sorted({k for case in snippet["cases"] for k in case[1]})
    pro = ["s_mov_b32 vcc_hi, 0x%x" % (0x5000 + index),
           "s_mov_b64 s[88:89], s[0:1]", "s_mov_b64 s[90:91], s[2:3]",
           "s_mov_b64 s[92:93], s[4:5]", "s_mov_b64 s[94:95], s[6:7]",
           "s_lshl_b32 s96, s16, 14", "v_lshlrev_b32 v255, 2, v0"]
    scc_in = False
    for k in inputs:
        if k.startswith("lds@"):
            continue
        if k.startswith("v"):
            pro += ["s_add_u32 s97, s96, %d" % (1024 + 256 * int(k[1:])),
                    "buffer_load_dword %s, v255, s[88:91], s97 offen" % k]
        elif k == "m0":
            pro += ["s_add_u32 s97, s96, %d" % (124 * 4), "s_buffer_load_dword s98, s[88:91], s97",
                    "s_waitcnt lgkmcnt(0)", "s_mov_b32 m0, s98"]
        elif k == "scc":
            scc_in = True
        else:
            pro += ["s_add_u32 s97, s96, %d" % (int(k[1:]) * 4), "s_buffer_load_dword %s, s[88:91], s97" % k]
    if scc_in:
        pro += ["s_add_u32 s97, s96, %d" % (125 * 4), "s_buffer_load_dword s99, s[88:91], s97"]
    pro += ["s_waitcnt vmcnt(0) lgkmcnt(0)"]
    uses_lds = any(k.startswith("lds@") for k in inputs + outputs)
    if uses_lds:
        for k in range(LDS_BYTES // 256):
            pro += ["s_add_u32 s97, s96, %d" % (LDS_BYTES + 256 * k),
                    "buffer_load_dword v253, v255, s[88:91], s97 offen", "s_waitcnt vmcnt(0)",
                    "ds_write_b32 v255, v253 offset:%d" % (256 * k)]
        pro += ["s_waitcnt lgkmcnt(0)", "s_barrier"]
    if scc_in:
        pro += ["s_cmp_lg_u32 s99, 0"]
    epi = ["s_cselect_b32 s98, 1, 0"]
    if uses_lds:
        epi += ["s_waitcnt lgkmcnt(0)", "s_barrier"]
        for k in range(LDS_BYTES // 256):
            epi += ["ds_read_b32 v253, v255 offset:%d" % (256 * k), "s_waitcnt lgkmcnt(0)",
                    "s_add_u32 s97, s96, %d" % (LDS_BYTES + 256 * k),
                    "buffer_store_dword v253, v255, s[92:95], s97 offen"]
    for k in outputs:
        if k.startswith("lds@"):
            continue
        if k.startswith("v"):
            epi += ["s_add_u32 s97, s96, %d" % (1024 + 256 * int(k[1:])),
                    "buffer_store_dword %s, v255, s[92:95], s97 offen" % k]
            continue
        source, dword = ("s98", 125) if k == "scc" else ("m0", 124) if k == "m0" else (k, int(k[1:]))
        epi += ["v_mov_b32 v254, %s" % source, "s_add_u32 s97, s96, %d" % (dword * 4),
                "buffer_store_dword v254, off, s[92:95], s97"]
    epi += ["s_endpgm"]
    return assemble("\n".join(pro) + "\n") + snippet["code"] + assemble("\n".join(epi) + "\n")


def main():
    snippets = [s for s in parse() if chosen(s)]
    with open(os.path.join(HERE, "snippet_programs.txt"), "w") as out:
        out.write("# Generated by make_snippet_programs.py; edit it, not this file.\n")
        for index, snippet in enumerate(snippets):
            out.write(snippet["name"] + " " + " ".join(wrap(index, snippet)) + "\n")


if __name__ == "__main__":
    main()
