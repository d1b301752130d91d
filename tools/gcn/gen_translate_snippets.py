#!/usr/bin/env python3
"""Assembles the translator's instruction snippets and computes what each must do.

Needs llvm-15 (llvm-mc-15, llvm-objcopy-15); only whoever regenerates the file needs it, the tests
read the committed file. Run from the repository root:

    python3 tools/gcn/gen_translate_snippets.py tests/gpu/pelorin/shader_recompiler/translate/data

Writes translate_snippets.txt. Each snippet is a few gfx7 instructions (assembled for bonaire)
translated as one block, with cases: the wave's state before and what it must be after, computed
here from the instruction set's definitions, not from the translator. The translation test checks
each snippet's IR against golden/snippets/NAME.txt and runs every case through the IR evaluator;
the same file serves a harness that runs the snippets on a device.

File format, one item a line:
    snippet NAME STAGE         STAGE: cs, fs or gs
    asm TEXT                   the source, for the reader
    code WORD...               the code words in hex
    case IN... -> OUT...       zero or more
    end
IN and OUT are KEY=VALUE, values in hex: sN, vN (one value for every lane, or 64 comma-separated
values, lane 0 first), exec, vcc, scc, m0, lds@ADDR and gds@ADDR (consecutive dwords from byte
ADDR, comma-separated), mem@ADDR (a guest memory dword for the scalar loads), memtime; OUT also has
scc_lanes (each lane's SCC as a 64-bit mask, for SCC set from a 64-bit mask), and the counts
vertices, primitives and barriers. A VGPR in OUT lists all 64 lanes: an inactive lane keeps its
value. Lanes run in order, so a returning atomic is only tested where lanes use their own address.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from gen_cfg_corpus import MC, OBJCOPY, assemble  # noqa: E402
from vector_snippets import vector_cases  # noqa: E402

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1
LANES = range(64)


def sx(value, bits=32):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


# Reference semantics, from the instruction set's definitions.

def add_u32(a, b):
    r = a + b
    return r & M32, r >> 32


def sub_u32(a, b):
    return (a - b) & M32, int(b > a)


def addc_u32(a, b, c):
    r = a + b + c
    return r & M32, r >> 32


def subb_u32(a, b, c):
    return (a - b - c) & M32, int(b + c > a)


def add_i32(a, b):
    r = sx(a) + sx(b)
    return r & M32, int(not -(1 << 31) <= r < (1 << 31))


def sub_i32(a, b):
    r = sx(a) - sx(b)
    return r & M32, int(not -(1 << 31) <= r < (1 << 31))


def bfe(value, control, signed):
    offset = control & 31
    width = (control >> 16) & 0x7F
    if width == 0:
        return 0
    shifted = (sx(value) if signed else value) >> offset
    field = shifted & ((1 << width) - 1)
    if signed and width < 32 and field >> (width - 1):
        field -= 1 << width
    return field & M32


def flbit(value, bits):
    if value == 0:
        return M32
    return bits - value.bit_length()


def ff1(value):
    return M32 if value == 0 else (value & -value).bit_length() - 1


def brev(value):
    return int(f"{value:032b}"[::-1], 2)


class Snippet:
    def __init__(self, name, source, stage="cs"):
        self.name = name
        self.stage = stage
        self.source = [line.strip() for line in source.strip().splitlines()]
        self.cases = []

    def case(self, inputs, outputs):
        self.cases.append((inputs, outputs))
        return self


def per_lane(fn):
    return [fn(lane) & M32 for lane in LANES]


def scalar_cases():
    snippets = []

    def binary(name, op, fn, inputs, scc_in=None):
        s = Snippet(name, f"{op} s2, s0, s1")
        for a, b, *rest in inputs:
            c = rest[0] if rest else 0
            ins = {"s0": a, "s1": b}
            if scc_in:
                ins["scc"] = c
            r = fn(a, b, c) if scc_in else fn(a, b)
            outs = {"s2": r[0]} if isinstance(r, tuple) else {"s2": r}
            if isinstance(r, tuple) and r[1] is not None:
                outs["scc"] = r[1]
            s.case(ins, outs)
        snippets.append(s)

    binary("s_add_u32", "s_add_u32", add_u32, [(M32, 1), (5, 7), (0x80000000, 0x80000000)])
    binary("s_sub_u32", "s_sub_u32", sub_u32, [(3, 5), (5, 5), (0, M32)])
    binary("s_addc_u32", "s_addc_u32", addc_u32,
           [(M32, 0, 1), (0xFFFFFFFE, 1, 0), (M32, M32, 1), (1, 2, 1), (0, 0, 0)], scc_in=True)
    binary("s_subb_u32", "s_subb_u32", subb_u32,
           [(0, 0, 1), (5, 5, 0), (5, 4, 1), (0, M32, 1), (7, 2, 1)], scc_in=True)
    binary("s_add_i32", "s_add_i32", add_i32,
           [(0x7FFFFFFF, 1), (0x80000000, M32), (M32, 1), (0x80000000, 0x80000000)])
    binary("s_sub_i32", "s_sub_i32", sub_i32,
           [(0x80000000, 1), (0x7FFFFFFF, M32), (5, 7), (0, 0x80000000)])
    # SCC: s0 was chosen, so equal operands clear it.
    minmax = [(3, 5), (5, 3), (4, 4), (M32, 1), (1, M32)]
    binary("s_min_u32", "s_min_u32", lambda a, b: (min(a, b), int(a < b)), minmax)
    binary("s_max_u32", "s_max_u32", lambda a, b: (max(a, b), int(a > b)), minmax)
    binary("s_min_i32", "s_min_i32", lambda a, b: (min(sx(a), sx(b)) & M32, int(sx(a) < sx(b))), minmax)
    binary("s_max_i32", "s_max_i32", lambda a, b: (max(sx(a), sx(b)) & M32, int(sx(a) > sx(b))), minmax)
    bits = [(0xF0F0F0F0, 0xFF00FF00), (0x12345678, 0x12345678), (0, 0)]
    binary("s_and_b32", "s_and_b32", lambda a, b: (a & b, int(a & b != 0)), bits)
    binary("s_andn2_b32", "s_andn2_b32", lambda a, b: (a & ~b & M32, int(a & ~b & M32 != 0)), bits)
    binary("s_nand_b32", "s_nand_b32", lambda a, b: (~(a & b) & M32, int(~(a & b) & M32 != 0)),
           bits + [(M32, M32)])
    binary("s_or_b32", "s_or_b32", lambda a, b: (a | b, int(a | b != 0)), bits)
    binary("s_xor_b32", "s_xor_b32", lambda a, b: (a ^ b, int(a ^ b != 0)), bits)
    # Shift counts keep their low 5 bits: 33 shifts by 1.
    shifts = [(0x80000001, 33), (0x80000001, 31), (0xF0000000, 4), (0x80000000, 63)]
    binary("s_lshl_b32", "s_lshl_b32", lambda a, b: ((a << (b & 31)) & M32, int((a << (b & 31)) & M32 != 0)),
           shifts)
    binary("s_lshr_b32", "s_lshr_b32", lambda a, b: (a >> (b & 31), int(a >> (b & 31) != 0)), shifts)
    binary("s_ashr_i32", "s_ashr_i32", lambda a, b: ((sx(a) >> (b & 31)) & M32, int(sx(a) >> (b & 31) != 0)),
           shifts)
    binary("s_bfm_b32", "s_bfm_b32", lambda a, b: (((1 << (a & 31)) - 1) << (b & 31) & M32, None),
           [(3, 4), (35, 36), (0, 7), (31, 1)])
    binary("s_mul_i32", "s_mul_i32", lambda a, b: ((sx(a) * sx(b)) & M32, None), [(M32, 7), (0x10000, 0x10000)])
    # The difference wraps to 32 bits before its absolute value is taken.
    binary("s_absdiff_i32", "s_absdiff_i32", lambda a, b: (abs(sx(a - b)) & M32, int(a != b)),
           [(3, 10), (10, 3), (4, 4), (0x80000000, 1)])
    # Offset from bits 0-4, width from bits 16-22 of s1; the field ends at bit 31 whatever the width.
    bfe_cases = [(0xABCD1234, (8 << 16) | 4), (0xABCD1234, (0x7F << 16) | 8), (0xABCD1234, (16 << 16) | 0x3C),
                 (0xABCD1234, 0x24), (0x00000F00, (4 << 16) | 8), (0x00000800, (4 << 16) | 8),
                 (0x80000000, (0x40 << 16) | 4), (0xFFFFFFFF, (32 << 16))]
    binary("s_bfe_u32", "s_bfe_u32", lambda a, b: (bfe(a, b, False), int(bfe(a, b, False) != 0)), bfe_cases)
    binary("s_bfe_i32", "s_bfe_i32", lambda a, b: (bfe(a, b, True), int(bfe(a, b, True) != 0)), bfe_cases)

    cmp = [(1, 2), (2, 1), (2, 2), (M32, 1), (1, M32)]
    for op, fn in [("eq", lambda a, b: a == b), ("lg", lambda a, b: a != b), ("gt", lambda a, b: a > b),
                   ("ge", lambda a, b: a >= b), ("lt", lambda a, b: a < b), ("le", lambda a, b: a <= b)]:
        for ty, conv in [("i32", sx), ("u32", lambda v: v)]:
            s = Snippet(f"s_cmp_{op}_{ty}", f"s_cmp_{op}_{ty} s0, s1")
            for a, b in cmp:
                s.case({"s0": a, "s1": b}, {"scc": int(fn(conv(a), conv(b)))})
            snippets.append(s)

    def unary(name, source, fn, inputs, wide=False):
        s = Snippet(name, source)
        for a in inputs:
            ins = {"s0": a & M32, "s1": a >> 32} if wide else {"s0": a}
            s.case(ins, fn(a))
        snippets.append(s)

    unary("s_flbit_i32_b32", "s_flbit_i32_b32 s2, s0", lambda a: {"s2": flbit(a, 32)},
          [0, 1, 0x80000000, 0x00010000])
    unary("s_flbit_i32_b64", "s_flbit_i32_b64 s2, s[0:1]", lambda a: {"s2": flbit(a, 64)},
          [0, 1, 1 << 40, 1 << 63], wide=True)
    unary("s_ff1_i32_b32", "s_ff1_i32_b32 s2, s0", lambda a: {"s2": ff1(a)}, [0, 8, 0x80000000])
    unary("s_ff1_i32_b64", "s_ff1_i32_b64 s2, s[0:1]", lambda a: {"s2": ff1(a)}, [0, 1 << 40, 0x8000000000000010],
          wide=True)
    unary("s_brev_b32", "s_brev_b32 s2, s0", lambda a: {"s2": brev(a)}, [1, 0x12345678])
    unary("s_bcnt1_i32_b32", "s_bcnt1_i32_b32 s2, s0",
          lambda a: {"s2": bin(a).count("1"), "scc": int(a != 0)}, [0, 0xF0F0F0F1])
    unary("s_bcnt1_i32_b64", "s_bcnt1_i32_b64 s2, s[0:1]",
          lambda a: {"s2": bin(a).count("1"), "scc": int(a != 0)}, [0, M64, 0x8000000000000001], wide=True)
    unary("s_abs_i32", "s_abs_i32 s2, s0", lambda a: {"s2": abs(sx(a)) & M32, "scc": int(a != 0)},
          [0, 5, M32, 0x80000000])
    unary("s_not_b32", "s_not_b32 s2, s0", lambda a: {"s2": ~a & M32, "scc": int(a != M32)}, [0, M32, 0x0F0F0F0F])
    unary("s_mov_b32", "s_mov_b32 s2, s0", lambda a: {"s2": a}, [0xDEADBEEF])
    unary("s_mov_b64", "s_mov_b64 s[2:3], s[0:1]", lambda a: {"s2": a & M32, "s3": a >> 32},
          [0x0123456789ABCDEF], wide=True)
    s = Snippet("s_mov_b64_literal_constants", "s_mov_b64 s[2:3], -1\ns_mov_b64 s[4:5], 0x12345678")
    s.case({}, {"s2": M32, "s3": M32, "s4": 0x12345678, "s5": 0})
    snippets.append(s)

    # 64-bit shifts: the count keeps its low 6 bits.
    for name, fn in [("s_lshl_b64", lambda a, b: (a << (b & 63)) & M64),
                     ("s_ashr_i64", lambda a, b: sx(a, 64) >> (b & 63) & M64)]:
        s = Snippet(name, f"{name} s[2:3], s[0:1], s4")
        for a, b in [(0x8000000000000001, 65), (0x8000000000000001, 63), (0xF000000000000000, 4)]:
            r = fn(a, b)
            s.case({"s0": a & M32, "s1": a >> 32, "s4": b}, {"s2": r & M32, "s3": r >> 32, "scc": int(r != 0)})
        snippets.append(s)

    s = Snippet("s_cselect", "s_cselect_b32 s4, s0, s1\ns_cselect_b64 s[6:7], s[0:1], s[2:3]")
    for scc in (0, 1):
        ins = {"s0": 0x11, "s1": 0x22, "s2": 0x33, "s3": 0x44, "scc": scc}
        s.case(ins, {"s4": 0x11 if scc else 0x22, "s6": 0x11 if scc else 0x33, "s7": 0x22 if scc else 0x44})
    snippets.append(s)

    # Bit positions modulo 32 and 64.
    s = Snippet("s_bitset_b32", "s_bitset1_b32 s2, s0\ns_bitset0_b32 s3, s0")
    for pos in (37, 5, 31):
        s.case({"s0": pos, "s2": 0, "s3": M32}, {"s2": 1 << (pos & 31), "s3": M32 ^ (1 << (pos & 31))})
    snippets.append(s)
    s = Snippet("s_bitset_b64", "s_bitset1_b64 s[2:3], s0\ns_bitset0_b64 s[4:5], s0")
    for pos in (100, 37, 5):
        one = 1 << (pos & 63)
        s.case({"s0": pos, "s2": 0, "s3": 0, "s4": M32, "s5": M32},
               {"s2": one & M32, "s3": one >> 32, "s4": (M64 ^ one) & M32, "s5": (M64 ^ one) >> 32})
    snippets.append(s)
    for name, width, bit in [("s_bitcmp1_b32", 32, 1), ("s_bitcmp0_b32", 32, 0), ("s_bitcmp1_b64", 64, 1),
                             ("s_bitcmp0_b64", 64, 0)]:
        src = "s[0:1]" if width == 64 else "s0"
        s = Snippet(name, f"{name} {src}, s2")
        value = 0x0000002000000020
        for pos in (37, 5, 100, 36):
            v = value if width == 64 else value & M32
            is_set = (v >> (pos % width)) & 1
            s.case({"s0": value & M32, "s1": value >> 32, "s2": pos}, {"scc": int(is_set == bit)})
        snippets.append(s)

    # SOPK: the immediate is sign-extended, for the unsigned compares too.
    s = Snippet("s_cmpk_lt_u32", "s_cmpk_lt_u32 s0, 0xffff")
    for v in (5, M32, 0xFFFF, 0xFFFFFFFE):
        s.case({"s0": v}, {"scc": int(v < M32)})
    snippets.append(s)
    s = Snippet("s_cmpk_eq_u32", "s_cmpk_eq_u32 s0, 0x8000")
    for v in (0xFFFF8000, 0x8000):
        s.case({"s0": v}, {"scc": int(v == 0xFFFF8000)})
    snippets.append(s)
    s = Snippet("s_cmpk_gt_i32", "s_cmpk_gt_i32 s0, 0xfffe")
    for v in (M32, 0xFFFFFFFE, 0x80000000, 1):
        s.case({"s0": v}, {"scc": int(sx(v) > -2)})
    snippets.append(s)
    s = Snippet("s_movk", "s_movk_i32 s0, 0x8000\ns_cmovk_i32 s1, 0x1234")
    for scc in (0, 1):
        s.case({"s1": 0x99, "scc": scc}, {"s0": 0xFFFF8000, "s1": 0x1234 if scc else 0x99})
    snippets.append(s)
    s = Snippet("s_addk_i32", "s_addk_i32 s0, 0x8000")
    for v in (0x80000000, 0, 0x7FFFFFFF):
        r, scc = add_i32(v, 0xFFFF8000)
        s.case({"s0": v}, {"s0": r, "scc": scc})
    snippets.append(s)
    s = Snippet("s_mulk_i32", "s_mulk_i32 s0, 0xfffe")
    s.case({"s0": 3}, {"s0": (-6) & M32})
    snippets.append(s)
    return snippets


def exec_cases():
    snippets = []
    exec_mask = 0xFFFF0000FFFF0000
    vcc = 0x123456789ABCDEF0

    def logical64(name, fn):
        s = Snippet(name, f"{name} s[2:3], exec, vcc")
        r = fn(exec_mask, vcc) & M64
        first = (exec_mask & -exec_mask).bit_length() - 1
        s.case({"exec": exec_mask, "vcc": vcc},
               {"s2": r & M32, "s3": r >> 32, "scc_lanes": r, "scc": (r >> first) & 1})
        snippets.append(s)

    # SCC is each lane's bit of the result.
    logical64("s_and_b64", lambda a, b: a & b)
    logical64("s_andn2_b64", lambda a, b: a & ~b)
    logical64("s_nand_b64", lambda a, b: ~(a & b))
    logical64("s_or_b64", lambda a, b: a | b)
    logical64("s_xor_b64", lambda a, b: a ^ b)
    logical64("s_orn2_b64", lambda a, b: a | ~b)
    logical64("s_nor_b64", lambda a, b: ~(a | b))
    logical64("s_xnor_b64", lambda a, b: ~(a ^ b))
    s = Snippet("s_not_b64", "s_not_b64 s[2:3], s[0:1]")
    s.case({"s0": 0xFFFF0000, "s1": 0x0000FFFF}, {"s2": 0x0000FFFF, "s3": 0xFFFF0000,
                                                    "scc_lanes": 0xFFFF00000000FFFF, "scc": 1})
    snippets.append(s)

    # The destination equals the source: it receives the old EXEC after the source was read.
    s = Snippet("s_and_saveexec_b64", "s_and_saveexec_b64 s[0:1], s[0:1]")
    for src in (0x00FF00FF00FF00FF, 0, M64):
        new = exec_mask & src
        s.case({"exec": exec_mask, "s0": src & M32, "s1": src >> 32},
               {"s0": exec_mask & M32, "s1": exec_mask >> 32, "exec": new, "scc_lanes": new})
    snippets.append(s)
    s = Snippet("s_orn2_saveexec_b64", "s_orn2_saveexec_b64 s[2:3], s[0:1]")
    src = 0x000000000000F00F
    new = src | (~exec_mask & M64)
    s.case({"exec": exec_mask, "s0": src & M32, "s1": src >> 32},
           {"s2": exec_mask & M32, "s3": exec_mask >> 32, "exec": new, "scc_lanes": new})
    snippets.append(s)
    s = Snippet("s_wqm_b64", "s_wqm_b64 s[0:1], s[2:3]")
    s.case({"s0": 1, "s1": 2, "s2": 0x10, "s3": 0, "exec": 0xF, "scc": 1},
           {"s0": 1, "s1": 2, "exec": 0xF, "scc": 1})
    snippets.append(s)
    return snippets


def flow_and_memory_cases():
    snippets = []
    s = Snippet("s_getpc_b64", "s_getpc_b64 s[10:11]\ns_getpc_b64 s[12:13]")
    s.case({"s9": 7, "s14": 9}, {"s10": 4, "s11": 0, "s12": 8, "s13": 0, "s9": 7, "s14": 9})
    snippets.append(s)
    s = Snippet("s_barrier", "s_barrier\ns_waitcnt lgkmcnt(0)\ns_nop 0")
    s.case({}, {"barriers": 1})
    snippets.append(s)
    s = Snippet("s_sendmsg_gs", """
        s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 1)
        s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
        s_sendmsg 0x2
        s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
    """, "gs")
    s.case({}, {"vertices": 1, "primitives": 1})
    snippets.append(s)
    s = Snippet("s_dcache_inv", "s_dcache_inv\ns_mov_b32 s0, 1")
    s.case({}, {"s0": 1})
    snippets.append(s)

    base = 0x7F0000001000
    mem = {base + 4 * i: 0x1000 + i for i in range(32)}
    s = Snippet("s_load_dwordx4", "s_load_dwordx4 s[4:7], s[2:3], 0x8")
    s.case({"s2": base & M32, "s3": base >> 32, **{f"mem@{a:x}": v for a, v in mem.items()}},
           {f"s{4 + i}": 0x1000 + 8 + i for i in range(4)})
    snippets.append(s)
    # A literal offset counts dwords too.
    s = Snippet("s_load_dword_literal", "s_load_dword s4, s[2:3], 0x123")
    s.case({"s2": base & M32, "s3": base >> 32, f"mem@{base + 0x123 * 4:x}": 0xCAFE}, {"s4": 0xCAFE})
    snippets.append(s)
    # The SGPR offset is in bytes: 64 reads dwords 16 and 17.
    sharp = [base & M32, (base >> 32) | (16 << 16), 0x100, 0x00027FAC]
    s = Snippet("s_buffer_load_dwordx2", "s_buffer_load_dwordx2 s[12:13], s[8:11], s5")
    s.case({"s8": sharp[0], "s9": sharp[1], "s10": sharp[2], "s11": sharp[3], "s5": 64,
            **{f"mem@{a:x}": v for a, v in mem.items()}}, {"s12": 0x1010, "s13": 0x1011})
    snippets.append(s)
    s = Snippet("s_memtime", "s_memtime s[0:1]")
    s.case({"memtime": 0x123456789}, {"s0": 0x23456789, "s1": 1})
    snippets.append(s)
    return snippets


def data_share_cases():
    snippets = []
    # Pairs with stride 64: offsets 1 and 2 are 256 and 512 bytes for dwords.
    s = Snippet("ds_write2st64_b32", "ds_write2st64_b32 v0, v1, v2 offset0:1 offset1:2")
    s.case({"v0": per_lane(lambda i: 4 * i), "v1": per_lane(lambda i: i), "v2": per_lane(lambda i: 100 + i)},
           {"lds@100": per_lane(lambda i: i), "lds@200": per_lane(lambda i: 100 + i)})
    snippets.append(s)
    # 64-bit pairs: offsets count 8-byte elements.
    s = Snippet("ds_write2_b64", "ds_write2_b64 v0, v[2:3], v[4:5] offset0:1 offset1:2")
    lds = [0] * 64 * 6
    for i in LANES:
        lds[6 * i + 2] = i
        lds[6 * i + 3] = 0x100 + i
        lds[6 * i + 4] = 0x200 + i
        lds[6 * i + 5] = 0x300 + i
    s.case({"v0": per_lane(lambda i: 24 * i), "v2": per_lane(lambda i: i), "v3": per_lane(lambda i: 0x100 + i),
            "v4": per_lane(lambda i: 0x200 + i), "v5": per_lane(lambda i: 0x300 + i)}, {"lds@0": lds})
    snippets.append(s)
    # Four VGPRs: low and high word of the first value, then of the second.
    table = [0x5000 + i for i in range(64 * 8 + 8)]
    s = Snippet("ds_read2_b64", "ds_read2_b64 v[4:7], v0 offset0:1 offset1:3")
    s.case({"v0": per_lane(lambda i: 32 * i), "lds@0": table},
           {f"v{4 + k}": per_lane(lambda i, k=k: table[8 * i + (2 if k < 2 else 6) + k % 2]) for k in range(4)})
    snippets.append(s)
    s = Snippet("ds_read2st64_b32", "ds_read2st64_b32 v[2:3], v0 offset0:1 offset1:2")
    table = [0x7000 + i for i in range(512)]
    s.case({"v0": per_lane(lambda i: 4 * i), "lds@0": table},
           {"v2": per_lane(lambda i: table[64 + i]), "v3": per_lane(lambda i: table[128 + i])})
    snippets.append(s)
    # Plain pairs count elements; the 64-bit ST64 forms step 512 bytes.
    s = Snippet("ds_write2_read2_b32", "ds_write2_b32 v0, v1, v2 offset0:2 offset1:5\n"
                "ds_read2_b32 v[4:5], v0 offset0:5 offset1:2")
    s.case({"v0": per_lane(lambda i: 32 * i), "v1": per_lane(lambda i: i), "v2": per_lane(lambda i: 0x40 + i)},
           {"v4": per_lane(lambda i: 0x40 + i), "v5": per_lane(lambda i: i)})
    snippets.append(s)
    s = Snippet("ds_st64_b64", "ds_write2st64_b64 v0, v[2:3], v[4:5] offset0:1 offset1:3\n"
                "ds_read2st64_b64 v[6:9], v0 offset0:3 offset1:1")
    s.case({"v0": per_lane(lambda i: 8 * i), "v2": per_lane(lambda i: i), "v3": 1, "v4": per_lane(lambda i: 0x80 + i),
            "v5": 2, "exec": 0xFF},
           {"v6": [0x80 + i if i < 8 else 0 for i in LANES], "v7": [2 if i < 8 else 0 for i in LANES],
            "v8": [i if i < 8 else 0 for i in LANES], "v9": [1 if i < 8 else 0 for i in LANES],
            "lds@200": [v for i in range(8) for v in (i, 1)],
            "lds@600": [v for i in range(8) for v in (0x80 + i, 2)]})
    snippets.append(s)
    s = Snippet("ds_read_b32", "ds_read_b32 v1, v0 offset:0x1234")
    table = [0x9000 + i for i in range(64)]
    s.case({"v0": per_lane(lambda i: 4 * i), "lds@1234": table, "exec": 0xFFFFFFFF00000000, "v1": 0xAA},
           {"v1": per_lane(lambda i: table[i] if i >= 32 else 0xAA)})
    snippets.append(s)
    s = Snippet("ds_b16", "ds_write_b16 v0, v1 offset:2\nds_read_u16 v2, v0 offset:2")
    s.case({"v0": per_lane(lambda i: 4 * i), "v1": per_lane(lambda i: 0xABCD0000 + i), "lds@0": [M32] * 64},
           {"v2": per_lane(lambda i: i), "lds@0": per_lane(lambda i: (i << 16) | 0xFFFF)})
    snippets.append(s)
    s = Snippet("ds_write_read_b64", "ds_write_b64 v0, v[2:3] offset:8\nds_read_b64 v[4:5], v0 offset:8")
    s.case({"v0": per_lane(lambda i: 8 * i), "v2": per_lane(lambda i: i), "v3": per_lane(lambda i: ~i)},
           {"v4": per_lane(lambda i: i), "v5": per_lane(lambda i: ~i)})
    snippets.append(s)

    # Atomics on the lanes' own dwords; the no-return forms leave vdst alone.
    lanes_dw = per_lane(lambda i: 4 * i)
    start = per_lane(lambda i: 0x80000000 + i * 3)
    data = per_lane(lambda i: 0x7FFFFFF0 + i)
    for name, fn in [("add", lambda a, b: a + b), ("sub", lambda a, b: a - b),
                     ("min_u32", min), ("max_u32", max),
                     ("min_i32", lambda a, b: min(sx(a), sx(b))), ("max_i32", lambda a, b: max(sx(a), sx(b))),
                     ("and", lambda a, b: a & b), ("or", lambda a, b: a | b), ("xor", lambda a, b: a ^ b)]:
        op = f"ds_{name}" + ("_u32" if name in ("add", "sub") else "" if "_" in name else "_b32")
        s = Snippet(op, f"{op} v0, v1")
        s.case({"v0": lanes_dw, "v1": data, "v2": 0x55, "lds@0": start},
               {"lds@0": [fn(a, b) & M32 for a, b in zip(start, data)], "v2": 0x55})
        snippets.append(s)
    for name, fn in [("add", lambda a, b: a + b), ("sub", lambda a, b: a - b), ("min", min), ("max", max),
                     ("and", lambda a, b: a & b), ("or", lambda a, b: a | b), ("xor", lambda a, b: a ^ b)]:
        op = f"ds_{name}_rtn_" + ("u32" if name in ("add", "sub", "min", "max") else "b32")
        s = Snippet(op, f"{op} v2, v0, v1")
        s.case({"v0": lanes_dw, "v1": data, "lds@0": start},
               {"lds@0": [fn(a, b) & M32 for a, b in zip(start, data)], "v2": start})
        snippets.append(s)
    # Increment and decrement: data all ones, where the wrapping forms equal a plain step.
    s = Snippet("ds_inc_dec_u32", "ds_inc_u32 v0, v1\nds_dec_u32 v0, v1 offset:256")
    s.case({"v0": lanes_dw, "v1": M32, "lds@0": start, "lds@100": per_lane(lambda i: i + 1)},
           {"lds@0": [(a + 1) & M32 for a in start], "lds@100": per_lane(lambda i: i)})
    snippets.append(s)
    # Every lane adds to one dword.
    s = Snippet("ds_add_u32_shared", "ds_add_u32 v0, v1 offset:16")
    s.case({"v0": 0, "v1": per_lane(lambda i: i), "exec": 0x00000000FFFFFFFF, "lds@10": [5]},
           {"lds@10": [5 + sum(range(32))]})
    snippets.append(s)
    s = Snippet("ds_add_u64", "ds_add_u64 v0, v[2:3]")
    start64 = [(0xFFFFFFFF00000000 + (i << 31)) & M64 for i in LANES]
    add64 = [0x100000000 + (i << 30) for i in LANES]
    out = []
    for a, b in zip(start64, add64):
        r = (a + b) & M64
        out += [r & M32, r >> 32]
    flat = []
    for a in start64:
        flat += [a & M32, a >> 32]
    s.case({"v0": per_lane(lambda i: 8 * i), "v2": [v & M32 for v in add64], "v3": [v >> 32 for v in add64],
            "lds@0": flat}, {"lds@0": out})
    snippets.append(s)
    # Compare-store: data0 is the compare value, data1 the new one.
    s = Snippet("ds_cmpst_rtn_b32", "ds_cmpst_rtn_b32 v3, v0, v1, v2")
    old = per_lane(lambda i: i * 7)
    cmpv = per_lane(lambda i: i * 7 if i % 2 else 1)
    s.case({"v0": lanes_dw, "v1": cmpv, "v2": per_lane(lambda i: 0xC000 + i), "lds@0": old},
           {"v3": old, "lds@0": [0xC000 + i if i % 2 else old[i] for i in LANES]})
    snippets.append(s)
    s = Snippet("ds_cmpst_b32", "ds_cmpst_b32 v0, v1, v2")
    s.case({"v0": lanes_dw, "v1": cmpv, "v2": per_lane(lambda i: 0xC000 + i), "v3": 0x55, "lds@0": old},
           {"v3": 0x55, "lds@0": [0xC000 + i if i % 2 else old[i] for i in LANES]})
    snippets.append(s)
    s = Snippet("ds_cmpst_b64", "ds_cmpst_b64 v0, v[2:3], v[4:5]")
    flat = []
    expect = []
    for i in LANES:
        value = (i << 32) | 0x77
        flat += [value & M32, value >> 32]
        hit = i < 10
        new = (0xEE << 32) | i if hit else value
        expect += [new & M32, new >> 32]
    s.case({"v0": per_lane(lambda i: 8 * i), "v2": per_lane(lambda i: 0x77 if i < 10 else 0x78),
            "v3": per_lane(lambda i: i), "v4": per_lane(lambda i: i), "v5": 0xEE, "lds@0": flat},
           {"lds@0": expect})
    snippets.append(s)

    src = per_lane(lambda i: 0x100 + i)

    def swizzle(name, offset, pick):
        s = Snippet(name, f"ds_swizzle_b32 v1, v0 offset:{offset:#06x}")
        s.case({"v0": src}, {"v1": [src[pick(i)] for i in LANES]})
        snippets.append(s)

    def quad(pattern):
        return lambda i: (i & ~3) | ((pattern >> (2 * (i & 3))) & 3)

    def bitmask(and_mask, or_mask, xor_mask):
        return lambda i: (i & 32) | ((((i & 31) & and_mask) | or_mask) ^ xor_mask)

    swizzle("ds_swizzle_xor1", 0x041F, bitmask(31, 0, 1))
    swizzle("ds_swizzle_xor16", 0x401F, bitmask(31, 0, 16))
    swizzle("ds_swizzle_broadcast2", 0x80AA, quad(0xAA))
    swizzle("ds_swizzle_reverse", 0x801B, quad(0x1B))
    swizzle("ds_swizzle_masks", 0x0078, bitmask(0x18, 3, 0))
    swizzle("ds_swizzle_all_masks", 0x3C70, bitmask(0x10, 3, 0xF))

    # M0's upper half is the GDS base: 0x40 + 8 bytes is dword 18.
    s = Snippet("ds_append", "ds_append v1 offset:8 gds")
    active = 0x00000000F0F0F00F
    order = [i for i in LANES if (active >> i) & 1]
    s.case({"m0": 0x00400000, "exec": active, "gds@48": [10], "v1": 0xAA},
           {"gds@48": [10 + len(order)], "v1": [10 + order.index(i) if i in order else 0xAA for i in LANES]})
    snippets.append(s)
    snippets.append(Snippet("ds_consume", "ds_consume v1 offset:4 gds"))

    # A fragment shader's LDS is per-lane scratch in a VGPR of its own.
    s = Snippet("ds_fragment_scratch", "ds_write_b32 v0, v1 offset:0x100\nds_read_b32 v2, v0 offset:0x100", "fs")
    s.case({"v0": per_lane(lambda i: 4 * i), "v1": per_lane(lambda i: 0xF00 + i)}, {"v2": per_lane(lambda i: 0xF00 + i)})
    snippets.append(s)

    s = Snippet("v_readfirstlane_b32", "v_readfirstlane_b32 s4, v1")
    s.case({"v1": src, "exec": 0xF0}, {"s4": src[4]})
    snippets.append(s)
    s = Snippet("v_readlane_b32", "v_readlane_b32 s4, v1, s2\nv_readlane_b32 s5, v1, 5")
    s.case({"v1": src, "s2": 37}, {"s4": src[37], "s5": src[5]})
    s.case({"v1": src, "s2": 101, "exec": 1}, {"s4": src[37], "s5": src[5]})
    snippets.append(s)
    s = Snippet("v_writelane_b32", "v_writelane_b32 v1, s4, 5\nv_writelane_b32 v2, 7, s5")
    s.case({"v1": src, "v2": src, "s4": 0xBEEF, "s5": 40},
           {"v1": [0xBEEF if i == 5 else src[i] for i in LANES], "v2": [7 if i == 40 else src[i] for i in LANES]})
    snippets.append(s)
    return snippets


def assemble_for(snippet, tmp):
    """gfx7 by default; a snippet may name another target and a conversion to the decoder's words."""
    mcpu = getattr(snippet, "mcpu", "bonaire")
    source = "\n".join(snippet.source) + "\n"
    if mcpu == "bonaire" and not getattr(snippet, "convert", None):
        return assemble(source, tmp)
    words = []
    for line in snippet.source:
        path = Path(tmp) / "line.s"
        path.write_text(line + "\n")
        subprocess.run([MC, "-arch=amdgcn", f"-mcpu={mcpu}", "-filetype=obj", "-o", f"{tmp}/line.o", str(path)],
                       check=True)
        subprocess.run([OBJCOPY, "-O", "binary", "--only-section=.text", f"{tmp}/line.o", f"{tmp}/line.bin"],
                       check=True)
        data = Path(f"{tmp}/line.bin").read_bytes()
        inst = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
        words += snippet.convert(inst) if snippet.convert else inst
    return words


def fmt_value(key, value):
    if isinstance(value, list):
        if key.startswith("v") and len(set(value)) == 1:
            return f"{value[0] & M32:x}"
        return ",".join(f"{v & M32:x}" for v in value)
    return f"{value:x}"


def fmt_state(state):
    return " ".join(f"{k}={fmt_value(k, v)}" for k, v in state.items())


def main():
    out = Path(sys.argv[1])
    snippets = scalar_cases() + exec_cases() + flow_and_memory_cases() + data_share_cases() + vector_cases()
    names = [s.name for s in snippets]
    assert len(names) == len(set(names)), "two snippets share a name"
    lines = ["# Generated by tools/gcn/gen_translate_snippets.py; edit the script, not this file."]
    with tempfile.TemporaryDirectory() as tmp:
        for s in snippets:
            words = assemble_for(s, tmp)
            lines.append(f"snippet {s.name} {s.stage}")
            lines += [f"asm {line}" for line in s.source]
            lines.append("code " + " ".join(f"{w:08x}" for w in words))
            for inputs, outputs in s.cases:
                lines.append(f"case {fmt_state(inputs)} -> {fmt_state(outputs)}")
            lines.append("end")
    (out / "translate_snippets.txt").write_text("\n".join(lines) + "\n")
    print(f"{len(snippets)} snippets, {sum(len(s.cases) for s in snippets)} cases")


if __name__ == "__main__":
    main()
