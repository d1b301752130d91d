#!/usr/bin/env python3
"""Compiles realistic fragment and vertex programs with llc-15 and states what each must export.

Needs llvm-15 (llc-15, llvm-objcopy-15); only whoever regenerates the file needs it, the tests read
the committed file. Run from the repository root:

    python3 tools/gcn/gen_llc_programs.py tests/gpu/pelorin/shader_recompiler/translate/data

Writes llc_programs.txt. Each program is LLVM IR compiled for amdgpu_ps or amdgpu_vs (amdpal,
bonaire), with the fragment input registers its PAL metadata enables, one set of inputs and the
exports those inputs give, computed here from the IR's meaning, not from the translator. The
translation test runs each through the IR evaluator; a harness that draws them on a device uses
the same inputs and checks the same exports.

File format, one item a line:
    program NAME STAGE [KEY=VALUE...]    STAGE fs or vs; user_sgprs (the user-data SGPRs its inreg
                                         arguments take); fs has addr_flags (SPI_PS_INPUT_ADDR)
    ir TEXT                              the LLVM IR source, one line each
    code WORD...                         the code words in hex
    input KEY=VALUE...                   the inputs
    expect KEY=VALUE...                  the exports
    end
Values are hex, comma-separated for vectors. fs inputs: attrN (the interpolated value of input N,
the same over the whole primitive, components x, y, z, w), texel (the colour every sample of the
bound image returns: a one-texel image); fs exports: mrtN (x, y, z, w). vs inputs: vertices (the
vertex buffer, four floats per vertex, 16-byte stride, read by vertex index), count (the vertices
drawn, one per lane from lane 0 with the vertex index in v0); vs exports: posN@V and paramN@V for
vertex V.

Programs that interpolate at barycentrics they compute (header key per_vertex=1) need per-vertex
inputs on the host. Their fs inputs: attrN@V (input N's value at vertex V), center (I, IX, IY, J,
JX, JY: lane L of each quad, at x = L & 1, y = L >> 1 & 1, has the perspective barycentrics
i = I + IX x + IY y and j = J + JX x + JY y at its pixel centre); their exports: mrtN@L for quad
lane L. Every value is a short binary fraction, so the float arithmetic of the GPU is exact and
the exports are the rational values computed here.

With a second argument the interpolating programs also go, with the marker move and binary-info
header a guest program's shaders carry (as tools/gcn/gen_scene_shaders.py makes them), into that
C header for the guest programs:

    python3 tools/gcn/gen_llc_programs.py tests/gpu/pelorin/shader_recompiler/translate/data \
        tools/guest/llc_shaders.h
"""
import re
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction
from pathlib import Path

LLC = "llc-15"
OBJCOPY = "llvm-objcopy-15"

FRAGMENT = """\
define amdgpu_ps void @main(<8 x i32> inreg %rsrc, <4 x i32> inreg %samp, i32 inreg %prim_mask, <2 x float> %persp_sample, <2 x float> %persp_center) {
  %i = extractelement <2 x float> %persp_center, i32 0
  %j = extractelement <2 x float> %persp_center, i32 1
  %u1 = call float @llvm.amdgcn.interp.p1(float %i, i32 0, i32 0, i32 %prim_mask)
  %u = call float @llvm.amdgcn.interp.p2(float %u1, float %j, i32 0, i32 0, i32 %prim_mask)
  %v1 = call float @llvm.amdgcn.interp.p1(float %i, i32 1, i32 0, i32 %prim_mask)
  %v = call float @llvm.amdgcn.interp.p2(float %v1, float %j, i32 1, i32 0, i32 %prim_mask)
  %a1 = call float @llvm.amdgcn.interp.p1(float %i, i32 2, i32 0, i32 %prim_mask)
  %a = call float @llvm.amdgcn.interp.p2(float %a1, float %j, i32 2, i32 0, i32 %prim_mask)
  %t = call <4 x float> @llvm.amdgcn.image.sample.2d.v4f32.f32(i32 15, float %u, float %v, <8 x i32> %rsrc, <4 x i32> %samp, i1 false, i32 0, i32 0)
  %r = extractelement <4 x float> %t, i32 0
  %g = extractelement <4 x float> %t, i32 1
  %b = extractelement <4 x float> %t, i32 2
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %r, float %g, float %b, float %a, i1 true, i1 true)
  ret void
}
declare float @llvm.amdgcn.interp.p1(float, i32, i32, i32)
declare float @llvm.amdgcn.interp.p2(float, float, i32, i32, i32)
declare <4 x float> @llvm.amdgcn.image.sample.2d.v4f32.f32(i32, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
"""

VERTEX = """\
define amdgpu_vs void @main(<4 x i32> inreg %vb, i32 %vertex_id) {
  %p = call <4 x float> @llvm.amdgcn.struct.buffer.load.format.v4f32(<4 x i32> %vb, i32 %vertex_id, i32 0, i32 0, i32 0)
  %x = extractelement <4 x float> %p, i32 0
  %y = extractelement <4 x float> %p, i32 1
  %z = extractelement <4 x float> %p, i32 2
  %w = extractelement <4 x float> %p, i32 3
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %x, float %y, float %z, float %w, i1 true, i1 false)
  %hx = fmul float %x, 5.000000e-01
  %hy = fmul float %y, 5.000000e-01
  call void @llvm.amdgcn.exp.f32(i32 32, i32 15, float %hx, float %hy, float %z, float 1.000000e+00, i1 false, i1 false)
  ret void
}
declare <4 x float> @llvm.amdgcn.struct.buffer.load.format.v4f32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
"""


# Interpolation at a quarter pixel to the right, as compilers emit interpolate-at-offset: i and j
# moved by a quarter of their fine x derivative (the right pixel of each pair minus the left one,
# read with quad permutes in whole-quad mode). OFFSET_X moves attr0.x only and keeps attr0.y at
# the centre; llc leaves the moved values in registers of their own. OFFSET moves both, and llc
# writes the moved values over the input registers.
OFFSET_X = """\
define amdgpu_ps void @main(i32 inreg %prim_mask, <2 x float> %persp_sample, <2 x float> %persp_center) {
  %i = extractelement <2 x float> %persp_center, i32 0
  %j = extractelement <2 x float> %persp_center, i32 1
  %ii = bitcast float %i to i32
  %ji = bitcast float %j to i32
  %i_r = call i32 @llvm.amdgcn.ds.swizzle(i32 %ii, i32 33013)
  %i_l = call i32 @llvm.amdgcn.ds.swizzle(i32 %ii, i32 32928)
  %j_r = call i32 @llvm.amdgcn.ds.swizzle(i32 %ji, i32 33013)
  %j_l = call i32 @llvm.amdgcn.ds.swizzle(i32 %ji, i32 32928)
  %i_rf = bitcast i32 %i_r to float
  %i_lf = bitcast i32 %i_l to float
  %j_rf = bitcast i32 %j_r to float
  %j_lf = bitcast i32 %j_l to float
  %di = fsub float %i_rf, %i_lf
  %dj = fsub float %j_rf, %j_lf
  %diw = call float @llvm.amdgcn.wqm.f32(float %di)
  %djw = call float @llvm.amdgcn.wqm.f32(float %dj)
  %io = call float @llvm.fma.f32(float %diw, float 2.500000e-01, float %i)
  %jo = call float @llvm.fma.f32(float %djw, float 2.500000e-01, float %j)
  %x1 = call float @llvm.amdgcn.interp.p1(float %io, i32 0, i32 0, i32 %prim_mask)
  %x = call float @llvm.amdgcn.interp.p2(float %x1, float %jo, i32 0, i32 0, i32 %prim_mask)
  %y1 = call float @llvm.amdgcn.interp.p1(float %i, i32 1, i32 0, i32 %prim_mask)
  %y = call float @llvm.amdgcn.interp.p2(float %y1, float %j, i32 1, i32 0, i32 %prim_mask)
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %x, float %y, float 0.0, float 1.0, i1 true, i1 true)
  ret void
}
declare i32 @llvm.amdgcn.ds.swizzle(i32, i32)
declare float @llvm.amdgcn.wqm.f32(float)
declare float @llvm.fma.f32(float, float, float)
declare float @llvm.amdgcn.interp.p1(float, i32, i32, i32)
declare float @llvm.amdgcn.interp.p2(float, float, i32, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
"""

OFFSET = OFFSET_X.replace("interp.p1(float %i, i32 1", "interp.p1(float %io, i32 1").replace(
    "float %y1, float %j,", "float %y1, float %jo,")

# Vertex values of attr0 and the centre barycentrics of the interpolating programs.
OFFSET_VERTICES = [[0.5, 0.25, 0.0, 1.0], [0.75, 1.0, 0.0, 1.0], [0.25, -0.5, 0.0, 1.0]]
OFFSET_CENTER = [0.25, 0.125, 0.0625, 0.125, 0.0625, 0.125]


def offset_case(moves_y):
    verts = [[Fraction(c) for c in v] for v in OFFSET_VERTICES]
    i0, ix, iy, j0, jx, jy = (Fraction(c) for c in OFFSET_CENTER)
    inputs = " ".join(f"attr0@{n}={hexes(v)}" for n, v in enumerate(OFFSET_VERTICES))
    inputs += f" center={hexes(OFFSET_CENTER)}"
    expects = []
    for lane in range(4):
        x, y = lane & 1, lane >> 1 & 1
        i, j = i0 + ix * x + iy * y, j0 + jx * x + jy * y
        # The fine x derivative is the same over each pair: IX, JX.
        io, jo = i + ix / 4, j + jx / 4

        def at(comp, bi, bj):
            p0, p1, p2 = (v[comp] for v in verts)
            return p0 + (p1 - p0) * bi + (p2 - p0) * bj

        value = [at(0, io, jo), at(1, io, jo) if moves_y else at(1, i, j), Fraction(0), Fraction(1)]
        expects.append(f"mrt0@{lane}={hexes([exact(v) for v in value])}")
    return inputs, " ".join(expects)


def exact(value):
    """`value` as a float, which it must be exactly in single precision."""
    f = struct.unpack("<f", struct.pack("<f", float(value)))[0]
    if Fraction(f) != value:
        raise SystemExit(f"{value} is not a single-precision float")
    return f


def bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def hexes(values):
    return ",".join(f"{bits(v):x}" for v in values)


def compile_ir(source, tmp):
    ll = Path(tmp) / "program.ll"
    ll.write_text(source)
    subprocess.run([LLC, "-mtriple=amdgcn-amd-amdpal", "-mcpu=bonaire", "-filetype=obj", "-o", f"{tmp}/program.o",
                    str(ll)], check=True)
    asm = subprocess.run([LLC, "-mtriple=amdgcn-amd-amdpal", "-mcpu=bonaire", "-o", "-", str(ll)], check=True,
                         capture_output=True, text=True).stdout
    subprocess.run([OBJCOPY, "-O", "binary", "--only-section=.text", f"{tmp}/program.o", f"{tmp}/program.bin"],
                   check=True)
    data = Path(f"{tmp}/program.bin").read_bytes()
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)], asm


def user_sgprs(source):
    """The user-data SGPRs the program's inreg arguments take (the primitive mask follows them)."""
    signature = source.split("(", 1)[1].split(")", 1)[0]
    count = 0
    for arg in signature.split(", "):
        if " inreg " not in arg or arg.endswith("%prim_mask"):
            continue
        vector = re.match(r"<(\d+) x i32>", arg)
        count += int(vector.group(1)) if vector else 1
    return count


def input_addr(asm):
    """SPI_PS_INPUT_ADDR from the PAL metadata."""
    for line in asm.splitlines():
        if "(SPI_PS_INPUT_ADDR)" in line:
            return int(line.split(":")[-1], 16)
    raise SystemExit("no SPI_PS_INPUT_ADDR in the metadata")


def fragment_case():
    attr0 = [0.25, 0.75, 0.5, 0.0]
    texel = [1.0, 0.5, 0.25, 0.125]
    inputs = f"attr0={hexes(attr0)} texel={hexes(texel)}"
    # mrt0 = (sample(u, v).rgb, attr0.z); with a one-texel image every sample is the texel.
    expect = f"mrt0={hexes(texel[:3] + [attr0[2]])}"
    return inputs, expect


def vertex_case():
    vertices = [[-1.0, -1.0, 0.5, 1.0], [3.0, -1.0, 0.25, 1.0], [-1.0, 3.0, 0.0, 2.0]]
    inputs = f"vertices={hexes([c for v in vertices for c in v])} count={len(vertices):x}"
    exports = []
    for n, (x, y, z, w) in enumerate(vertices):
        exports.append(f"pos0@{n}={hexes([x, y, z, w])}")
        exports.append(f"param0@{n}={hexes([x * 0.5, y * 0.5, z, 1.0])}")
    return inputs, " ".join(exports)


def main():
    out = Path(sys.argv[1])
    lines = ["# Generated by tools/gcn/gen_llc_programs.py; edit the script, not this file."]
    guest = []
    programs = (("ps_sample_interp_export", "fs", FRAGMENT, fragment_case, False),
                ("vs_fetch_position_param", "vs", VERTEX, vertex_case, False),
                ("ps_interp_offset_x", "fs", OFFSET_X, lambda: offset_case(False), True),
                ("ps_interp_offset", "fs", OFFSET, lambda: offset_case(True), True))
    with tempfile.TemporaryDirectory() as tmp:
        for name, stage, source, case, per_vertex in programs:
            words, asm = compile_ir(source, tmp)
            header = f"program {name} {stage} user_sgprs={user_sgprs(source):x}"
            if stage == "fs":
                header += f" addr_flags={input_addr(asm):x}"
            if per_vertex:
                header += " per_vertex=1"
                guest.append((name, source, words))
            lines.append(header)
            lines.extend("ir " + line for line in source.splitlines())
            lines.append("code " + " ".join(f"{w:08x}" for w in words))
            inputs, expect = case()
            lines.append("input " + inputs)
            lines.append("expect " + expect)
            lines.append("end")
    (out / "llc_programs.txt").write_text("\n".join(lines) + "\n")
    if len(sys.argv) > 2:
        write_guest_header(Path(sys.argv[2]), guest)
    print(f"{len(programs)} programs")


def write_guest_header(path, programs):
    sys.path.insert(0, str(Path(__file__).parent))
    from gen_scene_shaders import with_header

    lines = ["// Generated by tools/gcn/gen_llc_programs.py (llc-15, amdgpu_ps, bonaire); do not edit.",
             "// Pixel programs that interpolate at barycentrics they compute, each followed by its",
             "// binary-info header. Prim mask in s0; attr0 interpolated.", "#pragma once", ""]
    for index, (name, source, words) in enumerate(programs):
        words = with_header(index, True, words, 0x11C00000 + index)
        lines.append(f"// {name}: see tools/gcn/gen_llc_programs.py.")
        lines.append(f"static const u32 llc_{name}[{len(words)}] __attribute__((aligned(256))) = {{")
        for i in range(0, len(words), 6):
            lines.append("    " + ", ".join(f"0x{w:08x}" for w in words[i:i + 6]) + ",")
        lines.append("};")
        lines.append("")
    path.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
