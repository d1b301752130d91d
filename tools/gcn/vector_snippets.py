"""Vector ALU snippets for gen_translate_snippets.py, with their expected results.

The expected values come from the instruction set's definitions, computed here with Python's
integers and IEEE doubles rounded to single precision (struct), never from the translator.
gfx7 has no 16-bit VOP3 or packed instructions: those are assembled for gfx1010 (VOP3P as is,
the 16-bit VOP3 rows moved to the decoder's VOP3 layout) and the mixed-precision ones for gfx900.
"""
import math
import struct

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1
LANES = range(64)
FLT_MAX = 0x7F7FFFFF
QNAN = 0x7FC00000
NEG_QNAN = 0xFFC00000
SNAN = 0x7FA00000
PINF = 0x7F800000
NINF = 0xFF800000
NZERO = 0x80000000
PDENORM = 0x00000001
NDENORM = 0x807FFFFF


def sx(value, bits=32):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def f2b(x):
    """The single-precision bits of x, rounded to nearest even."""
    if math.isnan(x):
        return QNAN
    try:
        return struct.unpack("<I", struct.pack("<f", x))[0]
    except OverflowError:
        return PINF if x > 0 else NINF


def b2f(b):
    return struct.unpack("<f", struct.pack("<I", b & M32))[0]


def d2b(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def b2d(b):
    return struct.unpack("<d", struct.pack("<Q", b & M64))[0]


def h2f(h):
    return struct.unpack("<e", struct.pack("<H", h & 0xFFFF))[0]


def f2h(x):
    return struct.unpack("<H", struct.pack("<e", x))[0]


def isnan_b(b):
    return (b & 0x7FFFFFFF) > PINF


def fmin_b(a, b):
    """min of two singles; a NaN gives the other operand."""
    if isnan_b(a):
        return b
    if isnan_b(b):
        return a
    return a if b2f(a) < b2f(b) or (b2f(a) == b2f(b) and a >> 31) else b


def fmax_b(a, b):
    if isnan_b(a):
        return b
    if isnan_b(b):
        return a
    return a if b2f(a) > b2f(b) or (b2f(a) == b2f(b) and not a >> 31) else b


def med3_b(a, b, c):
    """The median: with a NaN operand the minimum; otherwise the larger of the two operands that
    are not the maximum, found with == (so -0 and +0 match alike)."""
    if isnan_b(a) or isnan_b(b) or isnan_b(c):
        return fmin_b(fmin_b(a, b), c)
    top = fmax_b(fmax_b(a, b), c)
    if b2f(top) == b2f(a):
        return fmax_b(b, c)
    if b2f(top) == b2f(b):
        return fmax_b(a, c)
    return fmax_b(a, b)


def ldexp_b(b, n):
    """b * 2^n rounded once to single precision; zeros, infinities and NaN unchanged."""
    x = b2f(b)
    if x == 0 or math.isinf(x) or math.isnan(x):
        return b
    return f2b(math.ldexp(x, max(-1000, min(1000, sx(n)))))


def fract_b(b):
    """x - floor(x) in single precision, held below 1.0; NaN for infinities and NaN."""
    x = b2f(b)
    if math.isinf(x) or math.isnan(x):
        return QNAN
    r = f2b(x - math.floor(x)) if x != 0 else 0  # -0 - -0 is +0
    return 0x3F7FFFFF if r == f2b(1.0) else r


def fract_d(b):
    x = b2d(b)
    if math.isinf(x) or math.isnan(x):
        return 0x7FF8000000000000
    r = x - math.floor(x) if x != 0 else 0.0
    return 0x3FEFFFFFFFFFFFFF if r == 1.0 else d2b(r)


def frexp_parts(x):
    """frexp's significand and exponent, with the input and 0 for infinities and NaN."""
    if math.isinf(x) or math.isnan(x):
        return x, 0
    return math.frexp(x)


def saturate(x, low, high):
    """Float to integer as the GPU converts: toward zero, held to [low, high], NaN to 0."""
    if math.isnan(x):
        return 0
    if math.isinf(x):
        return high if x > 0 else low
    return max(low, min(high, int(x)))


def revolutions(b):
    """A sine or cosine operand in radians, reduced to [-0.5, 0.5] revolutions; 0 outside
    [-256, 256]."""
    x = b2f(b)
    if math.isnan(x):
        return x
    return 0.0 if abs(x) > 256 else 2 * math.pi * (x - round(x))


def cycle(values):
    return [values[i % len(values)] & M32 for i in LANES]


def mask_of(pred):
    return sum(1 << i for i in LANES if pred(i))


class Snippet:
    def __init__(self, name, source, stage="cs", mcpu="bonaire", convert=None):
        self.name = name
        self.stage = stage
        self.source = [line.strip() for line in source.strip().splitlines()]
        self.cases = []
        self.mcpu = mcpu
        self.convert = convert

    def case(self, inputs, outputs):
        self.cases.append((inputs, outputs))
        return self


def gfx10_vop3_to_decoder(words):
    """A gfx1010 VOP3 word pair in the decoder's layout: 10-bit opcode as nine bits at 17 plus
    bit 16, clamp at 11, op_sel at 12 to 15."""
    w0 = words[0]
    op = (w0 >> 16) & 0x3FF
    clamp = (w0 >> 15) & 1
    op_sel = (w0 >> 11) & 0xF
    abs_bits = (w0 >> 8) & 7
    new = 0xD0000000 | ((op & 511) << 17) | ((op >> 9) << 16) | (op_sel << 12) | (clamp << 11) | (abs_bits << 8)
    return [new | (w0 & 0xFF)] + words[1:]


def gfx9_vop3p_to_decoder(words):
    return [0xCC000000 | (words[0] & 0x007FFFFF)] + words[1:]


def binary_f32(name, source, fn, pairs, extra_in=None):
    """Lane i computes fn on pair i (cycled); v0 and v1 in, v2 out."""
    a = cycle([p[0] for p in pairs])
    b = cycle([p[1] for p in pairs])
    s = Snippet(name, source)
    inputs = {"v0": a, "v1": b}
    inputs.update(extra_in or {})
    s.case(inputs, {"v2": [fn(x, y) & M32 for x, y in zip(a, b)]})
    return s


def two_operand_cases():
    snippets = []
    a = cycle([0xFFFFFFFF, 5, 0x80000000, 0, 7])
    b = cycle([1, 5, 0x80000000, 0, 0xFFFFFFF0])
    carry = mask_of(lambda i: a[i] + b[i] > M32)
    s = Snippet("v_add_i32_vcc", "v_add_i32 v2, vcc, v0, v1")
    s.case({"v0": a, "v1": b, "vcc": 0x1234}, {"v2": [(x + y) & M32 for x, y in zip(a, b)], "vcc": carry})
    snippets.append(s)
    s = Snippet("v_add_i32_pair", "v_add_i32_e64 v2, s[4:5], v0, v1")
    s.case({"v0": a, "v1": b, "vcc": 0x1234},
           {"v2": [(x + y) & M32 for x, y in zip(a, b)], "s4": carry & M32, "s5": carry >> 32, "vcc": 0x1234})
    snippets.append(s)
    s = Snippet("v_sub_i32", "v_sub_i32 v2, vcc, v0, v1\nv_subrev_i32_e64 v3, s[4:5], v0, v1")
    rev = mask_of(lambda i: a[i] > b[i])
    s.case({"v0": a, "v1": b},
           {"v2": [(x - y) & M32 for x, y in zip(a, b)], "vcc": mask_of(lambda i: b[i] > a[i]),
            "v3": [(y - x) & M32 for x, y in zip(a, b)], "s4": rev & M32, "s5": rev >> 32})
    snippets.append(s)

    # Carry-in 1 on the odd lanes.
    cin = mask_of(lambda i: i & 1)
    x = cycle([0xFFFFFFFF, 0xFFFFFFFF, 5, 5, 0, 0])
    y = cycle([0, 0, 5, 5, 0xFFFFFFFF, 0xFFFFFFFF])
    add = [(x[i] + y[i] + (i & 1)) for i in LANES]
    sub = [(x[i] - y[i] - (i & 1)) for i in LANES]
    subrev = [(y[i] - x[i] - (i & 1)) for i in LANES]
    s = Snippet("v_addc_u32_vcc", "v_addc_u32 v2, vcc, v0, v1, vcc")
    s.case({"v0": x, "v1": y, "vcc": cin}, {"v2": [r & M32 for r in add], "vcc": mask_of(lambda i: add[i] > M32)})
    snippets.append(s)
    s = Snippet("v_addc_u32_pair", "v_addc_u32_e64 v2, s[4:5], v0, v1, s[6:7]")
    out = mask_of(lambda i: add[i] > M32)
    s.case({"v0": x, "v1": y, "s6": cin & M32, "s7": cin >> 32, "vcc": 0},
           {"v2": [r & M32 for r in add], "s4": out & M32, "s5": out >> 32, "vcc": 0})
    snippets.append(s)
    s = Snippet("v_subb_u32", "v_subb_u32 v2, vcc, v0, v1, vcc")
    s.case({"v0": x, "v1": y, "vcc": cin}, {"v2": [r & M32 for r in sub], "vcc": mask_of(lambda i: sub[i] < 0)})
    snippets.append(s)
    s = Snippet("v_subbrev_u32_pair", "v_subbrev_u32_e64 v2, s[4:5], v0, v1, s[6:7]")
    out = mask_of(lambda i: subrev[i] < 0)
    s.case({"v0": x, "v1": y, "s6": cin & M32, "s7": cin >> 32},
           {"v2": [r & M32 for r in subrev], "s4": out & M32, "s5": out >> 32})
    snippets.append(s)

    sel = 0xF0F0_0000_FFFF_0001
    s = Snippet("v_cndmask_b32", "v_cndmask_b32 v2, v0, v1, vcc\nv_cndmask_b32_e64 v3, v0, v1, s[4:5]")
    s.case({"v0": 0xAAAA, "v1": 0xBBBB, "vcc": sel, "s4": 0xFF, "s5": 0x80000000},
           {"v2": [0xBBBB if (sel >> i) & 1 else 0xAAAA for i in LANES],
            "v3": [0xBBBB if i < 8 or i == 63 else 0xAAAA for i in LANES]})
    snippets.append(s)

    shifts = [36, 0, 31, 32, 4, 63]
    for op, fn in [("v_lshlrev_b32", lambda c, v: v << (c & 31)), ("v_lshrrev_b32", lambda c, v: v >> (c & 31)),
                   ("v_ashrrev_i32", lambda c, v: sx(v) >> (c & 31))]:
        snippets.append(binary_f32(op, f"{op} v2, v0, v1", fn, [(c, 0x80001234) for c in shifts]))
    for op, fn in [("v_lshl_b32", lambda v, c: v << (c & 31)), ("v_lshr_b32", lambda v, c: v >> (c & 31)),
                   ("v_ashr_i32", lambda v, c: sx(v) >> (c & 31))]:
        snippets.append(binary_f32(op, f"{op} v2, v0, v1", fn, [(0x80001234, c) for c in shifts]))

    one = f2b(1.0)
    snippets.append(binary_f32("v_mul_legacy_f32", "v_mul_legacy_f32 v2, v0, v1",
                               lambda p, q: 0 if b2f(p) == 0 or b2f(q) == 0 else f2b(b2f(p) * b2f(q)),
                               [(0, PINF), (NZERO, PINF), (PINF, 0), (QNAN, 0), (f2b(2.0), f2b(3.0)),
                                (NZERO, f2b(-2.0))]))
    snippets.append(binary_f32("v_mul_f32", "v_mul_f32 v2, v0, v1",
                               lambda p, q: f2b(b2f(p) * b2f(q)), [(0, PINF), (f2b(2.0), f2b(3.0)), (NZERO, one)]))
    legacy = [(QNAN, one), (one, QNAN), (f2b(2.0), one), (NINF, PINF), (NZERO, 0)]
    snippets.append(binary_f32("v_max_legacy_f32", "v_max_legacy_f32 v2, v0, v1",
                               lambda p, q: q if isnan_b(p) or isnan_b(q) else fmax_b(p, q), legacy[:4]))
    snippets.append(binary_f32("v_min_legacy_f32", "v_min_legacy_f32 v2, v0, v1",
                               lambda p, q: q if isnan_b(p) or isnan_b(q) else fmin_b(p, q), legacy[:4]))
    # -0 is below +0 whichever side it is on; a NaN operand gives the other.
    signed = legacy + [(0, NZERO), (QNAN, NZERO), (NINF, QNAN), (f2b(-1.0), NZERO)]
    snippets.append(binary_f32("v_max_f32", "v_max_f32 v2, v0, v1", fmax_b, signed))
    snippets.append(binary_f32("v_min_f32", "v_min_f32 v2, v0, v1", fmin_b, signed))
    snippets.append(binary_f32("v_add_f32", "v_add_f32 v2, v0, v1", lambda p, q: f2b(b2f(p) + b2f(q)),
                               [(one, f2b(2.5)), (PINF, NINF), (FLT_MAX, FLT_MAX), (PDENORM, PDENORM)]))
    snippets.append(binary_f32("v_subrev_f32", "v_sub_f32 v2, v0, v1\nv_subrev_f32 v2, v2, v1",
                               lambda p, q: f2b(b2f(q) - b2f(f2b(b2f(p) - b2f(q)))),
                               [(one, f2b(2.5)), (f2b(1e30), f2b(1.0))]))
    # Clamp to [0, 1] and the output multiplier with negated absolute input.
    snippets.append(binary_f32("v_add_f32_clamp", "v_add_f32_e64 v2, v0, v1 clamp",
                               lambda p, q: f2b(min(max(b2f(p) + b2f(q), 0.0), 1.0)),
                               [(f2b(0.75), f2b(0.5)), (f2b(-3.0), one), (f2b(0.25), f2b(0.25))]))
    snippets.append(binary_f32("v_mul_f32_modifiers", "v_mul_f32_e64 v2, -|v0|, v1 mul:2",
                               lambda p, q: f2b(-abs(b2f(p)) * b2f(q) * 2),
                               [(f2b(-1.5), f2b(3.0)), (f2b(2.0), f2b(-0.25))]))

    i24 = [(0x00800000, 2), (0xFF000003, 0x00FFFFFF), (0x12345678, 0x100), (7, 6)]
    snippets.append(binary_f32("v_mul_i32_i24", "v_mul_i32_i24 v2, v0, v1",
                               lambda p, q: sx(p, 24) * sx(q, 24), i24))
    snippets.append(binary_f32("v_mul_u32_u24", "v_mul_u32_u24 v2, v0, v1",
                               lambda p, q: (p & 0xFFFFFF) * (q & 0xFFFFFF), i24))
    snippets.append(binary_f32("v_bfm_b32", "v_bfm_b32 v2, v0, v1", lambda w, o: ((1 << (w & 31)) - 1) << (o & 31),
                               [(8, 4), (0, 3), (31, 1), (37, 33), (16, 16)]))
    snippets.append(binary_f32("v_bcnt_u32_b32", "v_bcnt_u32_b32 v2, v0, v1",
                               lambda p, q: bin(p).count("1") + q, [(0xFFFFFFFF, 1), (0, 5), (0x80000001, 0xFFFFFFFF)]))
    snippets.append(binary_f32("v_integer_min_max",
                               "v_min_i32 v2, v0, v1\nv_max_u32 v2, v2, v1",
                               lambda p, q: max(min(sx(p), sx(q)) & M32, q), [(5, 0xFFFFFFFE), (0x80000000, 1)]))
    s = Snippet("v_madmk_madak_f32", "v_madmk_f32 v2, v0, 0x3f800800, v1\nv_madak_f32 v3, v0, v0, 0xbf800000")
    # x = 1 + 2^-12: x * (1 + 2^-12) rounds to 1 + 2^-11 before the add; the fused form keeps 2^-24.
    xv = f2b(1.0 + 2.0 ** -12)
    s.case({"v0": xv, "v1": f2b(-1.0)}, {"v2": f2b(2.0 ** -11), "v3": f2b(2.0 ** -11 + 2.0 ** -24)})
    snippets.append(s)
    s = Snippet("v_mac_f32", "v_mac_f32 v2, v0, v1\nv_mac_legacy_f32 v3, v0, v1")
    s.case({"v0": cycle([f2b(2.0), 0]), "v1": cycle([f2b(3.0), PINF]), "v2": f2b(1.0), "v3": f2b(1.0)},
           {"v2": cycle([f2b(7.0), QNAN]), "v3": cycle([f2b(7.0), f2b(1.0)])})
    snippets.append(s)
    s = Snippet("v_mbcnt", "v_mbcnt_lo_u32_b32_e64 v2, -1, 0\nv_mbcnt_hi_u32_b32 v2, -1, v2\n"
                "v_mbcnt_lo_u32_b32_e64 v3, s4, 5\nv_mbcnt_hi_u32_b32 v3, s5, v3")
    m = 0x8000_0001_0000_FFFF
    s.case({"s4": m & M32, "s5": m >> 32},
           {"v2": list(LANES), "v3": [5 + bin(m & ((1 << i) - 1)).count("1") for i in LANES]})
    snippets.append(s)
    snippets.append(binary_f32("v_ldexp_f32", "v_ldexp_f32 v2, v0, v1",
                               ldexp_b,
                               [(f2b(1.5), 3), (f2b(1.5), 0xFFFFFFFE), (f2b(-0.75), 10),
                                # overflow, results below the normal range (ties to even), denormal
                                # inputs, the exponent's ends, zeros, infinities and NaN
                                (f2b(1.5), 200), (FLT_MAX, 1), (f2b(-1.5), 300), (f2b(1.0), -149 & M32),
                                (f2b(1.0), -150 & M32), (f2b(1.5), -150 & M32), (f2b(1.5), -149 & M32),
                                (f2b(-0.75), -149 & M32), (f2b(1.75), -127 & M32), (PDENORM, 149),
                                (PDENORM, M32), (NDENORM, 1), (NDENORM, -3 & M32), (f2b(1.0), 0x80000000),
                                (f2b(1.0), 0x7FFFFFFF), (FLT_MAX, 0x80000000), (NZERO, 5), (0, 1000),
                                (PINF, -5 & M32), (NINF, 7), (QNAN, 3)]))
    snippets.append(binary_f32("v_cvt_pkrtz_f16_f32", "v_cvt_pkrtz_f16_f32 v2, v0, v1",
                               lambda p, q: f2h(b2f(p)) | (f2h(b2f(q)) << 16),
                               [(f2b(1.0), f2b(-2.5)), (f2b(65504.0), 0), (NZERO, f2b(0.5))]))
    snippets.append(binary_f32("v_cvt_pk_u16_u32", "v_cvt_pk_u16_u32 v2, v0, v1",
                               lambda p, q: p | (q << 16), [(5, 0xFFFF), (0xFFFF, 3)]))
    return snippets


def one_operand_cases():
    snippets = []

    def unary(name, source, fn, values):
        v = cycle(values)
        s = Snippet(name, source)
        s.case({"v0": v}, {"v1": [fn(x) & M32 for x in v]})
        snippets.append(s)

    unary("v_cvt_rpi_i32_f32", "v_cvt_rpi_i32_f32 v1, v0", lambda x: math.floor(b2f(x) + 0.5),
          [f2b(2.5), f2b(-2.5), f2b(0.49), f2b(-0.5), f2b(7.0)])
    unary("v_cvt_flr_i32_f32", "v_cvt_flr_i32_f32 v1, v0",
          lambda x: saturate(math.floor(b2f(x)) if math.isfinite(b2f(x)) else b2f(x), -(1 << 31), (1 << 31) - 1),
          [f2b(2.5), f2b(-2.5), f2b(-0.0), f2b(3.0), f2b(-3e9), QNAN])
    unary("v_ffbh_u32", "v_ffbh_u32 v1, v0", lambda x: M32 if x == 0 else 32 - x.bit_length(),
          [0, 0x00010000, 1, 0x80000000, 0xFFFFFFFF])
    unary("v_ffbh_i32", "v_ffbh_i32 v1, v0",
          lambda x: M32 if x in (0, M32) else 32 - (x if x >> 31 == 0 else ~x & M32).bit_length(),
          [0, 0xFFFFFFFF, 0x00010000, 0xFFFEFFFF, 1, 0x80000000])
    unary("v_ffbl_b32", "v_ffbl_b32 v1, v0", lambda x: M32 if x == 0 else (x & -x).bit_length() - 1,
          [0, 0x00010000, 1, 0x80000000])
    unary("v_bfrev_b32", "v_bfrev_b32 v1, v0", lambda x: int(f"{x:032b}"[::-1], 2), [1, 0x12345678])
    unary("v_not_b32", "v_not_b32 v1, v0", lambda x: ~x, [0, 0x12345678])
    unary("v_rcp_legacy_f32", "v_rcp_legacy_f32 v1, v0",
          lambda x: x & NZERO if (x & 0x7FFFFFFF) == 0 else f2b(1.0 / b2f(x)),
          [NZERO, 0, f2b(2.0), f2b(-4.0)])
    unary("v_rcp_f32", "v_rcp_f32 v1, v0",
          lambda x: {0: PINF, NZERO: NINF, PINF: 0, NINF: NZERO}.get(x, QNAN if isnan_b(x) else None) or
          f2b(1.0 / b2f(x)), [0, NZERO, f2b(2.0), f2b(-4.0), PINF, NINF, QNAN])
    unary("v_rsq_legacy_f32", "v_rsq_legacy_f32 v1, v0",
          lambda x: 0 if b2f(x) == 0 else f2b(1.0 / math.sqrt(b2f(x))), [0, f2b(4.0)])
    unary("v_rsq_clamp_f32", "v_rsq_clamp_f32 v1, v0",
          lambda x: FLT_MAX if x == 0 else f2b(1.0 / math.sqrt(b2f(x))), [0, f2b(4.0)])
    # 1/sqrt(-0) is -inf; a negative (or -inf) gives NaN; +inf gives 0.
    unary("v_rsq_f32", "v_rsq_f32 v1, v0",
          lambda x: {0: PINF, NZERO: NINF, PINF: 0}.get(x, QNAN if isnan_b(x) or x >> 31 else None) or
          f2b(1.0 / math.sqrt(b2f(x))), [0, f2b(4.0), NZERO, f2b(-4.0), PINF, NINF, QNAN, f2b(0.25)])
    unary("v_cvt_f32_ubyte2", "v_cvt_f32_ubyte2 v1, v0", lambda x: f2b(float((x >> 16) & 0xFF)), [0x11223344])
    unary("v_cvt_f32_i32", "v_cvt_f32_i32 v1, v0", lambda x: f2b(float(sx(x))), [0xFFFFFFFF, 7, 0x80000000])
    unary("v_cvt_f32_u32", "v_cvt_f32_u32 v1, v0", lambda x: f2b(float(x)), [0xFFFFFFFF, 7, 0x80000000])
    # Out of range saturates; NaN gives 0.
    unary("v_cvt_i32_f32", "v_cvt_i32_f32 v1, v0", lambda x: saturate(b2f(x), -(1 << 31), (1 << 31) - 1),
          [f2b(-7.9), f2b(7.9), f2b(-0.5), f2b(3e9), f2b(-3e9), f2b(2147483648.0), f2b(-2147483648.0), QNAN,
           PINF, NINF])
    unary("v_cvt_u32_f32", "v_cvt_u32_f32 v1, v0", lambda x: saturate(b2f(x), 0, M32),
          [f2b(7.9), f2b(4e9), 0, f2b(5e9), f2b(-1.0), f2b(-0.5), QNAN, PINF, NINF, f2b(4294967296.0)])
    unary("v_rounding_f32", "v_floor_f32 v1, v0",
          lambda x: f2b(math.floor(b2f(x))), [f2b(-2.5), f2b(2.5), f2b(-0.25)])
    unary("v_rndne_f32", "v_rndne_f32 v1, v0", lambda x: f2b(round(b2f(x))), [f2b(2.5), f2b(3.5), f2b(-2.5)])
    unary("v_trunc_f32", "v_trunc_f32 v1, v0", lambda x: f2b(math.trunc(b2f(x))), [f2b(-2.5), f2b(2.75)])
    unary("v_ceil_f32", "v_ceil_f32 v1, v0", lambda x: f2b(math.ceil(b2f(x))), [f2b(-2.5), f2b(2.25)])
    # A tiny negative's fraction is held below 1.0.
    unary("v_fract_f32", "v_fract_f32 v1, v0", fract_b,
          [f2b(-1e-10), f2b(2.75), f2b(-2.25), NZERO, PINF, NINF, QNAN, f2b(-2.0 ** -30), f2b(1.0), PDENORM,
           NDENORM, f2b(-1e30)])
    # Denormals are normalised; infinity and NaN give exponent 0 and themselves.
    frexp32 = [0x00200000, f2b(1.0), f2b(-6.0), 0, NZERO, PINF, NINF, QNAN, PDENORM, NDENORM, FLT_MAX]
    v = cycle(frexp32)
    s = Snippet("v_frexp_f32", "v_frexp_exp_i32_f32 v1, v0\nv_frexp_mant_f32 v2, v0")
    s.case({"v0": v}, {"v1": [frexp_parts(b2f(x))[1] & M32 for x in v],
                       "v2": [x if isnan_b(x) else f2b(frexp_parts(b2f(x))[0]) for x in v]})
    snippets.append(s)
    # Operands in revolutions: large ones keep their fraction; outside [-256, 256] they count as 0.
    v = cycle([0, f2b(100.0), f2b(-37.0), f2b(256.0), f2b(300.0), f2b(-1e9), NINF, QNAN])
    s = Snippet("v_sin_cos_f32", "v_sin_f32 v1, v0\nv_cos_f32 v2, v0")
    s.case({"v0": v}, {"v1": [f2b(math.sin(revolutions(x))) for x in v],
                       "v2": [f2b(math.cos(revolutions(x))) for x in v]})
    snippets.append(s)
    # log2 of zeros is -inf, of a negative NaN; 2^-inf is 0.
    def log2_b(x):
        f = b2f(x)
        return QNAN if math.isnan(f) or f < 0 else NINF if f == 0 else f2b(math.log2(f))

    def exp2_b(x):
        f = b2f(x)
        return f2b(f) if math.isnan(f) else 0 if f == -math.inf else f2b(2.0 ** f)

    v = cycle([0, NZERO, PINF, NINF, f2b(-1.0), f2b(1.0), QNAN, f2b(4.0)])
    s = Snippet("v_log_exp_f32", "v_log_f32 v1, v0\nv_exp_f32 v2, v0")
    s.case({"v0": v}, {"v1": [log2_b(x) for x in v], "v2": [exp2_b(x) for x in v]})
    snippets.append(s)
    # The same in double precision: v[0:1] in, fract in v[2:3], frexp's exponent in v4 and
    # significand in v[6:7].
    doubles = [d2b(-2.0 ** -60), d2b(2.75), d2b(-0.5), 0x7FF0000000000000, 0x7FF8000000000000, 1 << 63, 0,
               d2b(2.0 ** -1070), 1, d2b(-6.0), 0xFFF0000000000000, 0x000FFFFFFFFFFFFF]
    w = [doubles[i % len(doubles)] for i in LANES]
    s = Snippet("v_fract_frexp_f64", "v_fract_f64 v[2:3], v[0:1]\nv_frexp_exp_i32_f64 v4, v[0:1]\n"
                "v_frexp_mant_f64 v[6:7], v[0:1]")
    fr = [fract_d(x) for x in w]
    mant = [x if b2d(x) != b2d(x) else d2b(frexp_parts(b2d(x))[0]) for x in w]
    s.case({"v0": [x & M32 for x in w], "v1": [x >> 32 for x in w]},
           {"v2": [x & M32 for x in fr], "v3": [x >> 32 for x in fr],
            "v4": [frexp_parts(b2d(x))[1] & M32 for x in w],
            "v6": [x & M32 for x in mant], "v7": [x >> 32 for x in mant]})
    snippets.append(s)
    unary("v_cvt_f16_f32", "v_cvt_f16_f32 v1, v0", lambda x: f2h(b2f(x)),
          [f2b(1.0), f2b(-2.5), f2b(65504.0), NZERO])
    unary("v_cvt_f32_f16", "v_cvt_f32_f16 v1, v0", lambda x: f2b(h2f(x)), [0x3C00, 0xFFFFC100, 0x7BFF, 0x8000])
    s = Snippet("v_cvt_off_f32_i4", "v_cvt_off_f32_i4 v1, 9\nv_cvt_off_f32_i4 v2, 0x18\nv_cvt_off_f32_i4 v3, 4")
    s.case({}, {"v1": f2b(-0.4375), "v2": f2b(-0.5), "v3": f2b(0.25)})
    snippets.append(s)
    s = Snippet("v_mov_b32", "v_mov_b32 v1, v0")
    s.case({"v0": QNAN | 0x1234}, {"v1": QNAN | 0x1234})
    snippets.append(s)
    # gfx7's assembler takes no modifiers on a move: the negation bit is set by hand.
    s = Snippet("v_mov_b32_negated", "v_mov_b32_e64 v2, v0", convert=lambda w: [w[0], w[1] | (1 << 29)])
    s.case({"v0": QNAN | 0x1234}, {"v2": NEG_QNAN | 0x1234})
    snippets.append(s)

    # Register-relative moves over the 16 allocated registers the test gives every snippet.
    regs = {f"v{r}": 0x100 + r for r in range(16)}
    for m0, src in [(2, 6), (11, 15), (12, 0), (100, 0)]:
        s = Snippet(f"v_movrels_b32_m0_{m0}", "v_movrels_b32 v1, v4")
        s.case(dict(regs, m0=m0), {"v1": 0x100 + src})
        snippets.append(s)
    for m0, dst in [(2, 6), (11, 15), (12, None), (0xFFFFFFFF, None)]:
        s = Snippet(f"v_movreld_b32_m0_{m0:x}", "v_movreld_b32 v4, v1")
        out = dict(regs)
        if dst is not None:
            out[f"v{dst}"] = 0x101
        s.case(dict(regs, m0=m0), out)
        snippets.append(s)
    s = Snippet("v_movrelsd_b32", "v_movrelsd_b32 v2, v4")
    out = dict(regs)
    out["v5"] = 0x107
    s.case(dict(regs, m0=3), out)
    snippets.append(s)
    return snippets


FLOATS = [QNAN, 0, NZERO, PINF, NINF, PDENORM, f2b(1.0), f2b(-1.0)]


def float_relation(op, a, b):
    fa, fb = b2f(a), b2f(b)
    unordered = isnan_b(a) or isnan_b(b)
    base = {"f": False, "lt": fa < fb, "eq": fa == fb, "le": fa <= fb, "gt": fa > fb, "lg": fa != fb and not unordered,
            "ge": fa >= fb, "u": unordered, "nge": not fa >= fb, "ngt": not fa > fb, "nle": not fa <= fb,
            "neq": not fa == fb, "nlt": not fa < fb, "nlg": not (fa != fb and not unordered)}
    return base[op]


def compare_cases():
    snippets = []
    # Lane i compares FLOATS[i % 8] with FLOATS[i // 8]: all 64 pairs.
    a = [FLOATS[i % 8] for i in LANES]
    b = [FLOATS[i // 8] for i in LANES]
    a64 = [d2b(b2f(x)) if not isnan_b(x) else 0x7FF8000000000000 for x in a]
    b64 = [d2b(b2f(x)) if not isnan_b(x) else 0x7FF8000000000000 for x in b]
    for op in ["f", "lt", "eq", "le", "gt", "lg", "ge", "u", "nge", "ngt", "nle", "neq", "nlt"]:
        m = mask_of(lambda i: float_relation(op, a[i], b[i]))
        s = Snippet(f"v_cmp_{op}_f32", f"v_cmp_{op}_f32 vcc, v0, v1")
        s.case({"v0": a, "v1": b}, {"vcc": m})
        snippets.append(s)
        s = Snippet(f"v_cmp_{op}_f64", f"v_cmp_{op}_f64_e64 s[4:5], v[0:1], v[2:3]")
        s.case({"v0": [x & M32 for x in a64], "v1": [x >> 32 for x in a64],
                "v2": [x & M32 for x in b64], "v3": [x >> 32 for x in b64]}, {"s4": m & M32, "s5": m >> 32})
        snippets.append(s)
    exec_in = 0x0F0F_F0F0_FFFF_0000
    for op in ["f", "lt", "eq", "le", "gt", "lg", "ge", "nge", "nlg", "ngt", "nle", "neq", "nlt"]:
        m = mask_of(lambda i: float_relation(op, a[i], b[i])) & exec_in
        s = Snippet(f"v_cmpx_{op}_f32", f"v_cmpx_{op}_f32 vcc, v0, v1")
        s.case({"v0": a, "v1": b, "exec": exec_in}, {"vcc": m, "exec": m})
        snippets.append(s)

    ints = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 5, 6, 0xFFFFFFFE]
    ia = [ints[i % 8] for i in LANES]
    ib = [ints[i // 8] for i in LANES]
    rel = {"f": lambda p, q: False, "lt": lambda p, q: p < q, "eq": lambda p, q: p == q, "le": lambda p, q: p <= q,
           "gt": lambda p, q: p > q, "ne": lambda p, q: p != q, "ge": lambda p, q: p >= q, "t": lambda p, q: True}
    for kind, conv, ops, x_ops in [("u32", lambda v: v, list(rel), list(rel)),
                                   ("i32", sx, ["lt", "eq", "le", "gt", "ne", "ge"], ["lt", "eq", "le", "gt", "ne", "ge"])]:
        for op in ops:
            m = mask_of(lambda i: rel[op](conv(ia[i]), conv(ib[i])))
            s = Snippet(f"v_cmp_{op}_{kind}", f"v_cmp_{op}_{kind} vcc, v0, v1")
            s.case({"v0": ia, "v1": ib, "exec": exec_in}, {"vcc": m & exec_in})
            snippets.append(s)
        for op in x_ops:
            m = mask_of(lambda i: rel[op](conv(ia[i]), conv(ib[i]))) & exec_in
            s = Snippet(f"v_cmpx_{op}_{kind}", f"v_cmpx_{op}_{kind} vcc, v0, v1")
            s.case({"v0": ia, "v1": ib, "exec": exec_in}, {"vcc": m, "exec": m})
            snippets.append(s)
    # 64-bit: the high word decides first.
    wide = [0, 1, 0xFFFFFFFF_FFFFFFFF, 0x80000000_00000000, 0x00000001_00000000, 0x7FFFFFFF_FFFFFFFF, 2, 0xFFFFFFFF]
    wa = [wide[i % 8] for i in LANES]
    wb = [wide[i // 8] for i in LANES]
    for kind, conv, ops in [("u64", lambda v: v, ["lt", "eq", "gt", "ne"]),
                            ("i64", lambda v: sx(v, 64), ["f", "lt", "eq", "le", "gt", "ne", "ge", "t"])]:
        for op in ops:
            m = mask_of(lambda i: rel[op](conv(wa[i]), conv(wb[i])))
            s = Snippet(f"v_cmp_{op}_{kind}", f"v_cmp_{op}_{kind} vcc, v[0:1], v[2:3]")
            s.case({"v0": [x & M32 for x in wa], "v1": [x >> 32 for x in wa],
                    "v2": [x & M32 for x in wb], "v3": [x >> 32 for x in wb]}, {"vcc": m})
            snippets.append(s)
    for kind, op in [("u64", "eq"), ("u64", "ne"), ("i64", "eq")]:
        m = mask_of(lambda i: rel[op](wa[i], wb[i])) & exec_in
        s = Snippet(f"v_cmpx_{op}_{kind}", f"v_cmpx_{op}_{kind} vcc, v[0:1], v[2:3]")
        s.case({"v0": [x & M32 for x in wa], "v1": [x >> 32 for x in wa],
                "v2": [x & M32 for x in wb], "v3": [x >> 32 for x in wb], "exec": exec_in}, {"vcc": m, "exec": m})
        snippets.append(s)

    s = Snippet("v_cmp_eq_u32_pair", "v_cmp_eq_u32_e64 s[10:11], v0, v1")
    m = mask_of(lambda i: ia[i] == ib[i])
    s.case({"v0": ia, "v1": ib, "vcc": 0xABCD}, {"s10": m & M32, "s11": m >> 32, "vcc": 0xABCD})
    snippets.append(s)
    s = Snippet("v_cmpx_gt_u32_inactive", "v_cmpx_gt_u32 vcc, v0, v1")
    s.case({"v0": 5, "v1": 1, "exec": 0x00FF00FF00FF00FE}, {"vcc": 0x00FF00FF00FF00FE, "exec": 0x00FF00FF00FF00FE})
    snippets.append(s)

    # Every class of value against every inline class mask: bits 0 to 6 and their unions.
    classes = [SNAN, QNAN, NINF, f2b(-1.0), NDENORM, NZERO, 0, PDENORM, f2b(1.0), PINF, NEG_QNAN, 0xFFA00000]
    cls = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 0]
    values = cycle(classes)
    for mask in [1, 2, 3, 4, 8, 16, 32, 64, 0x21, 0x3C, 0x24, 0x12, 0]:
        s = Snippet(f"v_cmp_class_f32_{mask:#x}", f"v_cmp_class_f32_e64 s[4:5], v0, {mask}")
        m = mask_of(lambda i: (mask >> cls[i % len(classes)]) & 1)
        s.case({"v0": values}, {"s4": m & M32, "s5": m >> 32})
        snippets.append(s)
    s = Snippet("v_cmp_class_f32_register_mask", "v_cmp_class_f32 vcc, v0, v1")
    snippets.append(s)
    return snippets


def three_operand_cases():
    snippets = []

    def ternary(name, source, fn, triples, extra_out=None):
        a = cycle([t[0] for t in triples])
        b = cycle([t[1] for t in triples])
        c = cycle([t[2] for t in triples])
        s = Snippet(name, source)
        out = {"v3": [fn(x, y, z) & M32 for x, y, z in zip(a, b, c)]}
        s.case({"v0": a, "v1": b, "v2": c}, out)
        snippets.append(s)

    x = f2b(1.0 + 2.0 ** -12)
    ternary("v_mad_f32", "v_mad_f32 v3, v0, v1, v2", lambda p, q, r: f2b(b2f(f2b(b2f(p) * b2f(q))) + b2f(r)),
            [(x, x, f2b(-1.0)), (f2b(2.0), f2b(3.0), f2b(1.0))])
    ternary("v_fma_f32", "v_fma_f32 v3, v0, v1, v2", lambda p, q, r: f2b(b2f(p) * b2f(q) + b2f(r)),
            [(x, x, f2b(-1.0)), (f2b(2.0), f2b(3.0), f2b(1.0))])
    ternary("v_mad_legacy_f32", "v_mad_legacy_f32 v3, v0, v1, v2",
            lambda p, q, r: f2b(b2f(r)) if b2f(p) == 0 or b2f(q) == 0 else f2b(b2f(p) * b2f(q) + b2f(r)),
            [(0, PINF, f2b(2.0)), (QNAN, 0, f2b(1.0)), (f2b(2.0), f2b(3.0), f2b(1.0))])
    ternary("v_mad_i32_i24", "v_mad_i32_i24 v3, v0, v1, v2", lambda p, q, r: sx(p, 24) * sx(q, 24) + r,
            [(0x00800000, 2, 1), (0xFFFFFF, 0xFFFFFF, 0)])
    ternary("v_mad_u32_u24", "v_mad_u32_u24 v3, v0, v1, v2", lambda p, q, r: (p & 0xFFFFFF) * (q & 0xFFFFFF) + r,
            [(0x00800000, 2, 1), (0xFFFFFF, 0xFFFFFF, 0)])
    ternary("v_alignbit_b32", "v_alignbit_b32 v3, v0, v1, v2",
            lambda p, q, r: (((p << 32) | q) >> (r & 31)), [(0x12345678, 0x9ABCDEF0, 0), (0x12345678, 0x9ABCDEF0, 8),
                                                            (0xFFFFFFFF, 0, 31), (1, 2, 32 + 4)])
    ternary("v_alignbyte_b32", "v_alignbyte_b32 v3, v0, v1, v2",
            lambda p, q, r: (((p << 32) | q) >> (8 * (r & 3))), [(0x12345678, 0x9ABCDEF0, 5), (1, 2, 0)])

    def bfe(value, offset, width, signed):
        offset &= 31
        width &= 31
        if width == 0:
            return 0
        field = ((sx(value) if signed else value) >> offset) & ((1 << width) - 1)
        return sx(field, width) if signed else field

    triples = [(0xF0F0F0F8, 35, 8), (0xF0F0F0F8, 28, 8), (0x80000000, 31, 1), (0x12345678, 0, 0),
               (0x87654321, 4, 40), (0xFFFFFFFF, 0, 31)]
    ternary("v_bfe_u32", "v_bfe_u32 v3, v0, v1, v2", lambda p, q, r: bfe(p, q, r, False), triples)
    ternary("v_bfe_i32", "v_bfe_i32 v3, v0, v1, v2", lambda p, q, r: bfe(p, q, r, True), triples)
    s = Snippet("v_bfe_immediates", "v_bfe_u32 v3, v0, 35, 8\nv_bfe_i32 v4, v0, 28, 40")
    s.case({"v0": 0xF0F0F0F8}, {"v3": bfe(0xF0F0F0F8, 35, 8, False), "v4": bfe(0xF0F0F0F8, 28, 40, True) & M32})
    snippets.append(s)
    ternary("v_bfi_b32", "v_bfi_b32 v3, v0, v1, v2", lambda p, q, r: (p & q) | (~p & r),
            [(0xFF00FF00, 0x12345678, 0x9ABCDEF0)])
    s = Snippet("v_sad_u32", "v_sad_u32 v3, 0, v1, v2\nv_sad_u32 v4, v0, v1, v2\nv_sad_u32 v5, v1, v0, 0")
    s.case({"v0": 3, "v1": 10, "v2": 100}, {"v3": 110, "v4": 107, "v5": 7})
    snippets.append(s)
    s = Snippet("v_cvt_pk_u8_f32", "v_cvt_pk_u8_f32 v3, v0, 1, v2\nv_cvt_pk_u8_f32 v4, v0, v1, v2")
    vals = cycle([f2b(300.0), QNAN, f2b(2.5), f2b(-3.0), f2b(3.5)])
    sels = cycle([0, 1, 2, 3])

    def pk(v, sel, old):
        f = b2f(v)
        q = 0 if isnan_b(v) else min(max(round(f), 0), 255)
        shift = 8 * (sel & 3)
        return (old & ~(0xFF << shift)) | (q << shift)

    s.case({"v0": vals, "v1": sels, "v2": 0xAABBCCDD},
           {"v3": [pk(v, 1, 0xAABBCCDD) & M32 for v in vals],
            "v4": [pk(v, sel, 0xAABBCCDD) & M32 for v, sel in zip(vals, sels)]})
    snippets.append(s)
    s = Snippet("v_mad_u64_u32", "v_mad_u64_u32 v[2:3], s[4:5], v0, v1, v[4:5]")
    ua = cycle([M32, 2, 0x10000, M32])
    ub = cycle([M32, 3, 0x10000, 1])
    c64 = cycle([M32, 7, 0, M32])
    c64h = cycle([M32, 0, 1, 0])
    res = [ua[i] * ub[i] + ((c64h[i] << 32) | c64[i]) for i in LANES]
    carry = mask_of(lambda i: res[i] > M64)
    s.case({"v0": ua, "v1": ub, "v4": c64, "v5": c64h, "vcc": 0x55},
           {"v2": [r & M32 for r in res], "v3": [(r >> 32) & M32 for r in res], "s4": carry & M32,
            "s5": carry >> 32, "vcc": 0x55})
    snippets.append(s)
    s = Snippet("v_mul_hi", "v_mul_hi_i32 v3, v0, v1\nv_mul_hi_u32 v4, v0, v1\nv_mul_lo_u32 v5, v0, v1")
    ha = cycle([M32, 0x80000000, 0x12345678])
    hb = cycle([1, 0x80000000, 0x9ABCDEF0])
    s.case({"v0": ha, "v1": hb}, {"v3": [((sx(p) * sx(q)) >> 32) & M32 for p, q in zip(ha, hb)],
                                  "v4": [(p * q) >> 32 for p, q in zip(ha, hb)],
                                  "v5": [(p * q) & M32 for p, q in zip(ha, hb)]})
    snippets.append(s)
    s = Snippet("v_shift_b64", "v_lshl_b64 v[4:5], v[0:1], v2\nv_lshr_b64 v[6:7], v[0:1], v2\n"
                "v_ashr_i64 v[8:9], v[0:1], v2")
    val = 0x80000001_00000003
    counts = cycle([0, 1, 33, 63, 64 + 4])
    out = {}
    for base, fn in [(4, lambda c: val << (c & 63)), (6, lambda c: val >> (c & 63)),
                     (8, lambda c: sx(val, 64) >> (c & 63))]:
        out[f"v{base}"] = [fn(c) & M32 for c in counts]
        out[f"v{base + 1}"] = [(fn(c) >> 32) & M32 for c in counts]
    s.case({"v0": val & M32, "v1": val >> 32, "v2": counts}, out)
    snippets.append(s)
    ternary("v_min3_i32", "v_min3_i32 v3, v0, v1, v2", lambda p, q, r: min(sx(p), sx(q), sx(r)),
            [(5, 0xFFFFFFFF, 3), (1, 2, 0x80000000)])
    ternary("v_max3_u32", "v_max3_u32 v3, v0, v1, v2", lambda p, q, r: max(p, q, r), [(5, 0xFFFFFFFF, 3)])
    ternary("v_med3_i32", "v_med3_i32 v3, v0, v1, v2", lambda p, q, r: sorted([sx(p), sx(q), sx(r)])[1],
            [(5, 0xFFFFFFFF, 3), (1, 2, 0x80000000)])
    ternary("v_med3_u32", "v_med3_u32 v3, v0, v1, v2", lambda p, q, r: sorted([p, q, r])[1],
            [(5, 0xFFFFFFFF, 3), (1, 2, 0x80000000)])
    edges3 = [(f2b(1.0), f2b(-2.0), f2b(3.0)), (NINF, 0, PINF), (QNAN, f2b(1.0), f2b(2.0)),
              (f2b(1.0), QNAN, f2b(-2.0)), (f2b(3.0), f2b(1.0), QNAN), (NZERO, 0, 0), (0, NZERO, NZERO),
              (NZERO, 0, NZERO), (QNAN, QNAN, f2b(5.0))]
    ternary("v_min3_f32", "v_min3_f32 v3, v0, v1, v2", lambda p, q, r: fmin_b(fmin_b(p, q), r), edges3)
    ternary("v_max3_f32", "v_max3_f32 v3, v0, v1, v2", lambda p, q, r: fmax_b(fmax_b(p, q), r), edges3)
    ternary("v_med3_f32", "v_med3_f32 v3, v0, v1, v2", med3_b, edges3 + [(f2b(2.0), f2b(3.0), f2b(1.0))])
    s = Snippet("v_f64_arithmetic", "v_add_f64 v[4:5], v[0:1], v[2:3]\nv_mul_f64 v[6:7], v[0:1], v[2:3]\n"
                "v_fma_f64 v[8:9], v[0:1], v[2:3], v[0:1]")
    pa, pb = 1.5, -0.25
    outs = {"v4": pa + pb, "v6": pa * pb, "v8": pa * pb + pa}
    inputs = {"v0": d2b(pa) & M32, "v1": d2b(pa) >> 32, "v2": d2b(pb) & M32, "v3": d2b(pb) >> 32}
    expect = {}
    for k, v in outs.items():
        n = int(k[1:])
        expect[k] = d2b(v) & M32
        expect[f"v{n + 1}"] = d2b(v) >> 32
    s.case(inputs, expect)
    snippets.append(s)
    return snippets


def packed_cases():
    snippets = []

    def lanes2(lo, hi):
        return [((h & 0xFFFF) << 16) | (l & 0xFFFF) for l, h in zip(cycle(lo), cycle(hi))]

    def pk(name, source, fn, a_lo, a_hi, b_lo, b_hi):
        a = lanes2(a_lo, a_hi)
        b = lanes2(b_lo, b_hi)
        s = Snippet(name, source, mcpu="gfx1010")
        s.case({"v0": a, "v1": b}, {"v2": [(fn(x & 0xFFFF, y & 0xFFFF) & 0xFFFF) |
                                           ((fn(x >> 16, y >> 16) & 0xFFFF) << 16) for x, y in zip(a, b)]})
        snippets.append(s)

    pk("v_pk_add_u16", "v_pk_add_u16 v2, v0, v1", lambda x, y: x + y, [0xFFFF, 5], [1, 0xFFFF], [1, 7], [1, 1])
    pk("v_pk_sub_u16", "v_pk_sub_u16 v2, v0, v1", lambda x, y: x - y, [0, 5], [1, 0xFFFF], [1, 7], [1, 1])
    pk("v_pk_add_i16", "v_pk_add_i16 v2, v0, v1", lambda x, y: sx(x, 16) + sx(y, 16), [0x7FFF, 5], [0x8000, 3],
       [1, 0xFFFF], [0xFFFF, 0xFFFD])
    pk("v_pk_sub_i16", "v_pk_sub_i16 v2, v0, v1", lambda x, y: sx(x, 16) - sx(y, 16), [0x8000, 5], [3, 0],
       [1, 0xFFFF], [0xFFFF, 1])
    pk("v_pk_mul_lo_u16", "v_pk_mul_lo_u16 v2, v0, v1", lambda x, y: x * y, [0x100, 3], [0xFFFF, 7],
       [0x100, 5], [0xFFFF, 9])
    pk("v_pk_max_u16", "v_pk_max_u16 v2, v0, v1", max, [0x8000, 3], [1, 7], [5, 0xFFFF], [2, 2])
    pk("v_pk_min_u16", "v_pk_min_u16 v2, v0, v1", min, [0x8000, 3], [1, 7], [5, 0xFFFF], [2, 2])
    # The count's low four bits: 17 shifts by 1.
    pk("v_pk_lshlrev_b16", "v_pk_lshlrev_b16 v2, v0, v1", lambda c, v: v << (c & 15), [17, 15, 0], [1, 16, 4],
       [0x1234, 0x0001, 0xFFFF], [0x8001, 0x1234, 0x00F0])
    pk("v_pk_lshrrev_b16", "v_pk_lshrrev_b16 v2, v0, v1", lambda c, v: v >> (c & 15), [17, 15, 0], [1, 16, 4],
       [0x1234, 0x8000, 0xFFFF], [0x8001, 0x1234, 0x00F0])
    s = Snippet("v_pk_mad_u16", "v_pk_mad_u16 v2, v0, v1, v3", mcpu="gfx1010")
    s.case({"v0": (7 << 16) | 0x100, "v1": (9 << 16) | 0x101, "v3": (0xFFFF << 16) | 1},
           {"v2": ((7 * 9 + 0xFFFF) & 0xFFFF) << 16 | ((0x100 * 0x101 + 1) & 0xFFFF)})
    snippets.append(s)

    def half(x):
        return f2h(x)

    def fpk(name, source, fn, a, b):
        s = Snippet(name, source, mcpu="gfx1010")
        va = (half(a[1]) << 16) | half(a[0])
        vb = (half(b[1]) << 16) | half(b[0])
        s.case({"v0": va, "v1": vb}, {"v2": (half(fn(a[1], b[1])) << 16) | half(fn(a[0], b[0]))})
        snippets.append(s)

    fpk("v_pk_add_f16", "v_pk_add_f16 v2, v0, v1", lambda x, y: x + y, (1.5, -2.0), (0.25, 65504.0))
    fpk("v_pk_mul_f16", "v_pk_mul_f16 v2, v0, v1", lambda x, y: x * y, (1.5, -2.0), (0.25, 3.0))
    fpk("v_pk_min_f16", "v_pk_min_f16 v2, v0, v1", min, (1.5, -2.0), (0.25, 3.0))
    fpk("v_pk_max_f16", "v_pk_max_f16 v2, v0, v1", max, (1.5, -2.0), (0.25, 3.0))
    s = Snippet("v_pk_fma_f16_op_sel", "v_pk_fma_f16 v2, v0, v1, v3 op_sel:[1,0,0] op_sel_hi:[0,1,1]", mcpu="gfx1010")
    # Source 0 gives its high half to the low result and its low half to the high result.
    v0 = (half(2.0) << 16) | half(3.0)
    v1 = (half(0.5) << 16) | half(4.0)
    v3 = (half(1.0) << 16) | half(-1.0)
    s.case({"v0": v0, "v1": v1, "v3": v3}, {"v2": (half(3.0 * 0.5 + 1.0) << 16) | half(2.0 * 4.0 - 1.0)})
    snippets.append(s)

    def vop3_16(name, source, fn_out, inputs):
        s = Snippet(name, source, mcpu="gfx1010", convert=gfx10_vop3_to_decoder)
        s.case(inputs, fn_out)
        snippets.append(s)

    vop3_16("v_lshlrev_b16", "v_lshlrev_b16 v2, v0, v1", {"v2": [0xAAAA0000 | ((0x1234 << (c & 15)) & 0xFFFF)
                                                                 for c in cycle([17, 1, 15, 0])]},
            {"v0": cycle([17, 1, 15, 0]), "v1": 0x55551234, "v2": 0xAAAA0000})
    vop3_16("v_lshrrev_b16", "v_lshrrev_b16 v2, v0, v1", {"v2": [0xAAAA0000 | (0x8234 >> (c & 15))
                                                                 for c in cycle([17, 1, 15, 0])]},
            {"v0": cycle([17, 1, 15, 0]), "v1": 0x55558234, "v2": 0xAAAA0000})
    vop3_16("v_ashrrev_i16", "v_ashrrev_i16 v2, v0, v1", {"v2": [0xAAAA0000 | ((sx(0x8000, 16) >> (c & 15)) & 0xFFFF)
                                                                 for c in cycle([15, 1, 17, 0])]},
            {"v0": cycle([15, 1, 17, 0]), "v1": 0x00008000, "v2": 0xAAAA0000})
    vop3_16("v_min3_f16", "v_min3_f16 v2, v0, v1, v3", {"v2": 0xAAAA0000 | half(-2.0)},
            {"v0": half(1.0), "v1": half(-2.0), "v3": half(3.0), "v2": 0xAAAA0000})
    vop3_16("v_max3_f16", "v_max3_f16 v2, v0, v1, v3", {"v2": 0xAAAA0000 | half(3.0)},
            {"v0": half(1.0), "v1": half(-2.0), "v3": half(3.0), "v2": 0xAAAA0000})
    vop3_16("v_med3_f16", "v_med3_f16 v2, v0, v1, v3", {"v2": 0xAAAA0000 | half(1.0)},
            {"v0": half(1.0), "v1": half(-2.0), "v3": half(3.0), "v2": 0xAAAA0000})

    def mix(name, source, inputs, outputs):
        s = Snippet(name, source, mcpu="gfx900", convert=gfx9_vop3p_to_decoder)
        s.case(inputs, outputs)
        snippets.append(s)

    # op_sel_hi set: the F16 half chosen by op_sel; clear: the register as F32.
    mix("v_mad_mix_f32", "v_mad_mix_f32 v2, v0, v1, v3 op_sel_hi:[1,0,0]",
        {"v0": (half(5.0) << 16) | half(1.5), "v1": f2b(2.0), "v3": f2b(0.25)}, {"v2": f2b(1.5 * 2.0 + 0.25)})
    mix("v_mad_mix_f32_high", "v_mad_mix_f32 v2, v0, v1, v3 op_sel:[1,0,0] op_sel_hi:[1,0,0]",
        {"v0": (half(5.0) << 16) | half(1.5), "v1": f2b(2.0), "v3": f2b(0.25)}, {"v2": f2b(5.0 * 2.0 + 0.25)})
    mix("v_mad_mixlo_f16", "v_mad_mixlo_f16 v2, v0, v1, v3",
        {"v0": f2b(1.5), "v1": f2b(2.0), "v3": f2b(0.25), "v2": 0xAAAA5555}, {"v2": 0xAAAA0000 | half(3.25)})
    mix("v_mad_mixhi_f16", "v_mad_mixhi_f16 v2, v0, v1, v3",
        {"v0": f2b(1.5), "v1": f2b(2.0), "v3": f2b(0.25), "v2": 0xAAAA5555}, {"v2": (half(3.25) << 16) | 0x5555})
    return snippets


def vector_cases():
    return two_operand_cases() + one_operand_cases() + compare_cases() + three_operand_cases() + packed_cases()
