#!/usr/bin/env python3
"""Builds the decoder's test corpus with LLVM's AMDGPU assembler as the oracle.

Needs llvm-15 (llvm-mc-15, llvm-objcopy-15); only whoever regenerates the corpus needs it, the
tests read the committed files. Run from the repository root:

    python3 tools/gcn/gen_corpus.py tests/gpu/pelorin/shader_recompiler/frontend/data

Writes gcn_corpus.txt, one instruction per line: its code words in hex, then after '|' the text
LLVM prints for it (the expected disassembly), or '!' and the reason the decoder must refuse it.
Also writes gcn_program.bin, the accepted Sea Islands lines assembled as one program through an
object file, to check that a whole stream decodes instruction after instruction.

Sources: most lines are assembled for gfx7 (bonaire). LLVM has no gfx7 forms of the later
encodings the decoder also reads, so:
- SDWA and DPP words come from gfx9, with the first word's opcode field set to the same
  instruction's Sea Islands opcode (the field layouts are the same);
- VOP3P comes from gfx10, whose VOP3P word has this decoder's layout; gfx10 calls the mixed
  multiply-adds fma_mix, the names here are mad_mix;
- the VOP3-only 16-bit and fused opcodes come from gfx10 with the opcode re-encoded into the Sea
  Islands VOP3 word (bits 25..17, bit 16 for values from 512).
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import gen_format_tables as tables  # noqa: E402

MC = "llvm-mc-15"
OBJCOPY = "llvm-objcopy-15"


def assemble_many(lines, cpu, extra=()):
    """Assembles many lines in one run; a list of (text, words) or None for each line."""
    result = subprocess.run([MC, "-arch=amdgcn", f"-mcpu={cpu}", "-show-encoding", *extra],
                            input="\n".join(lines) + "\n", capture_output=True, text=True)
    failed = {int(m.group(1)) - 1 for m in re.finditer(r"^<stdin>:(\d+):\d+: error", result.stderr, re.M)}
    encoded = []
    for out in result.stdout.splitlines():
        m = re.match(r"\s*(.*?)\s*; encoding: \[(.*)\]", out)
        if m:
            data = [int(x, 16) for x in m.group(2).split(",")]
            words = [data[i] | data[i + 1] << 8 | data[i + 2] << 16 | data[i + 3] << 24
                     for i in range(0, len(data), 4)]
            encoded.append((re.sub(r"\s+", " ", m.group(1)), words))
    results = []
    it = iter(encoded)
    for i in range(len(lines)):
        results.append(None if i in failed else next(it))
    assert next(it, None) is None, "LLVM printed more instructions than it was given"
    return results


def first_accepted_all(candidate_lists, cpu="bonaire"):
    """For each list of candidates, the first one LLVM accepts (or None), tried round by round."""
    results = [None] * len(candidate_lists)
    pending = list(range(len(candidate_lists)))
    round_index = 0
    while pending:
        batch = [(i, candidate_lists[i][round_index]) for i in pending if round_index < len(candidate_lists[i])]
        if not batch:
            break
        for (i, _), result in zip(batch, assemble_many([line for _, line in batch], cpu)):
            results[i] = result
        pending = [i for i in pending if results[i] is None]
        round_index += 1
    return results


def assemble_checked(lines, cpu, extra=()):
    results = assemble_many(lines, cpu, extra)
    for line, result in zip(lines, results):
        if result is None:
            raise SystemExit(f"LLVM refused: {line}")
    return results


# ---------------------------------------------------------------------------------------------
# Generated candidates per opcode: operand widths follow the type suffixes, with fallbacks.

def width_of(type_name):
    return 2 if type_name in ("Uint64", "Sint64", "Float64") else 1


def sreg(base, wide):
    return f"s[{base}:{base + 1}]" if wide else f"s{base}"


def vreg(base, wide):
    return f"v[{base}:{base + 1}]" if wide else f"v{base}"


def alternatives(first):
    return [first, not first]


def scalar_candidates(encoding, name, row):
    mn = name.lower()
    src_wide = width_of(row[4]) == 2
    dst_wide = width_of(row[5]) == 2
    lines = []
    if encoding == "SOP1":
        for d in alternatives(dst_wide):
            for s in alternatives(src_wide):
                lines.append(f"{mn} {sreg(0, d)}, {sreg(2, s)}")
                lines.append(f"{mn} {sreg(0, d)}, 0x12345")
        lines.append(f"{mn} {sreg(0, dst_wide)}")
    elif encoding == "SOP2":
        for d in alternatives(dst_wide):
            for a in alternatives(src_wide):
                for b in alternatives(src_wide):
                    lines.append(f"{mn} {sreg(0, d)}, {sreg(2, a)}, {sreg(4, b)}")
                    lines.append(f"{mn} {sreg(0, d)}, -7, {sreg(4, b)}")
    elif encoding == "SOPC":
        for a in alternatives(src_wide):
            for b in alternatives(src_wide):
                lines.append(f"{mn} {sreg(2, a)}, {sreg(4, b)}")
    elif encoding == "SOPK":
        lines.append(f"{mn} s5, 0x1234")
    return lines


def vector_candidates(encoding, name, row, form):
    mn = name.lower()
    src_wide = width_of(row[4]) == 2
    dst_wide = width_of(row[5]) == 2
    is_float = row[4].startswith("Float")
    lines = []
    if form == "VOP1":
        for d in alternatives(dst_wide):
            for s in alternatives(src_wide):
                if encoding == "VOP1":
                    lines += [f"{mn}_e32 {vreg(0, d)}, {vreg(4, s)}", f"{mn}_e32 {vreg(0, d)}, 0.5",
                              f"{mn}_e32 {vreg(0, d)}, {sreg(6, s)}"]
                else:
                    if is_float:
                        lines.append(f"{mn}_e64 {vreg(0, d)}, -|{vreg(4, s)}| clamp mul:4")
                    lines.append(f"{mn}_e64 {vreg(0, d)}, {vreg(4, s)}")
    elif form == "VOP2":
        for d in alternatives(dst_wide):
            for a in alternatives(src_wide):
                for b in alternatives(src_wide):
                    if encoding == "VOP2":
                        lines += [f"{mn}_e32 {vreg(0, d)}, {vreg(2, a)}, {vreg(4, b)}",
                                  f"{mn}_e32 {vreg(0, d)}, {sreg(6, a)}, {vreg(4, b)}",
                                  f"{mn}_e32 {vreg(0, d)}, 0x3f000001, {vreg(4, b)}",
                                  f"{mn}_e32 {vreg(0, d)}, vcc, {vreg(2, a)}, {vreg(4, b)}",
                                  f"{mn}_e32 {vreg(0, d)}, vcc, {vreg(2, a)}, {vreg(4, b)}, vcc",
                                  f"{mn}_e32 {vreg(0, d)}, {vreg(2, a)}, {vreg(4, b)}, vcc"]
                    else:
                        if is_float:
                            lines.append(f"{mn}_e64 {vreg(0, d)}, -{vreg(2, a)}, |{sreg(6, b)}| clamp div:2")
                        lines += [f"{mn}_e64 {vreg(0, d)}, {vreg(2, a)}, {sreg(6, b)}",
                                  f"{mn}_e64 {vreg(0, d)}, s[8:9], {vreg(2, a)}, {vreg(4, b)}",
                                  f"{mn}_e64 {vreg(0, d)}, s[8:9], {vreg(2, a)}, {vreg(4, b)}, s[10:11]",
                                  f"{mn}_e64 {vreg(0, d)}, {vreg(2, a)}, {vreg(4, b)}, s[10:11]"]
    elif form == "VOPC":
        for a in alternatives(src_wide):
            for b in alternatives(src_wide):
                if encoding == "VOPC":
                    lines += [f"{mn}_e32 vcc, {vreg(2, a)}, {vreg(4, b)}", f"{mn}_e32 vcc, -4.0, {vreg(4, b)}",
                              f"{mn}_e32 vcc, {sreg(6, a)}, {vreg(4, b)}"]
                else:
                    if is_float:
                        lines.append(f"{mn}_e64 s[10:11], -{vreg(2, a)}, |{vreg(4, b)}|")
                    lines += [f"{mn}_e64 s[10:11], {vreg(2, a)}, 17", f"{mn}_e64 vcc, {sreg(6, a)}, {vreg(4, b)}"]
    else:  # three-operand only
        for d in alternatives(dst_wide):
            for a in alternatives(src_wide):
                for b in alternatives(src_wide):
                    for c in alternatives(src_wide):
                        if is_float:
                            lines.append(f"{mn} {vreg(0, d)}, -{vreg(2, a)}, |{vreg(4, b)}|, {vreg(8, c)} clamp mul:2")
                        lines += [f"{mn} {vreg(0, d)}, {vreg(2, a)}, {sreg(6, b)}, {vreg(8, c)}",
                                  f"{mn} {vreg(0, d)}, {vreg(2, a)}, {vreg(4, b)}",
                                  f"{mn} {vreg(0, d)}, s[10:11], {vreg(2, a)}, {vreg(4, b)}, {vreg(8, c)}",
                                  f"{mn} {vreg(0, d)}, vcc, {vreg(2, a)}, {vreg(4, b)}, {vreg(8, c)}"]
        lines += [f"{mn} v[0:3], v[4:5], v6, v[8:11]"]
    return lines


def generated_candidates():
    jobs = []
    for encoding in ("SOP1", "SOP2", "SOPC", "SOPK", "VOP1", "VOP2", "VOPC", "VOP3"):
        for field in range(tables.TABLE_ROWS[encoding]):
            row, name = tables.format_row(encoding, field)
            if name is None or row[4] == "Undefined" or row[5] == "Undefined":
                continue
            if encoding in ("SOP1", "SOP2", "SOPC", "SOPK"):
                jobs.append(scalar_candidates(encoding, name, row))
            else:
                form = tables.vop3_name(field)[1] if encoding == "VOP3" else encoding
                if encoding == "VOP3" and form == "VOP3" and field >= 470:
                    continue  # later opcodes, assembled from gfx10 below
                jobs.append(vector_candidates(encoding, name, row, form))
    return jobs


# ---------------------------------------------------------------------------------------------
# Hand-written lines for the encodings whose syntax does not follow a pattern.

BONAIRE = """
s_mov_b32 vcc_hi, 0x12345678
s_mov_b32 s0, m0
s_mov_b32 exec_lo, s0
s_mov_b32 s0, flat_scratch_lo
s_mov_b32 s0, tba_lo
s_mov_b32 s0, ttmp0
s_mov_b32 s103, s0
s_mov_b64 exec, s[0:1]
s_mov_b64 vcc, -1
s_mov_b64 s[0:1], 2.0
s_mov_b64 s[0:1], ttmp[2:3]
s_mov_b64 s[0:1], tma
s_and_saveexec_b64 s[0:1], s[2:3]
s_wqm_b64 exec, exec
s_getpc_b64 s[0:1]
s_setpc_b64 s[0:1]
s_swappc_b64 s[0:1], s[2:3]
s_rfe_b64 s[0:1]
s_add_u32 s0, s1, 64
s_add_u32 s0, s1, -1000
s_lshl_b64 s[0:1], s[2:3], s4
s_cselect_b64 s[0:1], s[2:3], 0
s_bfm_b64 s[0:1], s2, s3
s_cmp_eq_u32 s0, 0x1234
s_bitcmp1_b64 s[0:1], s2
s_movk_i32 s5, 0x1234
s_cmpk_eq_i32 s0, 0xffff
s_mulk_i32 s0, 0xfffd
s_getreg_b32 s1, hwreg(HW_REG_MODE)
s_getreg_b32 s1, hwreg(HW_REG_HW_ID, 4, 8)
s_getreg_b32 s1, hwreg(12, 1, 2)
s_setreg_b32 hwreg(HW_REG_MODE, 0, 4), s3
s_setreg_imm32_b32 hwreg(HW_REG_TRAPSTS), 0x12345678
s_nop 3
s_endpgm
s_branch -2
s_branch 0
s_cbranch_scc0 2
s_cbranch_scc1 -32768
s_cbranch_vccz 5
s_cbranch_vccnz 32767
s_cbranch_execz 1
s_cbranch_execnz -5
s_barrier
s_waitcnt 0
s_waitcnt vmcnt(3)
s_waitcnt expcnt(2) lgkmcnt(1)
s_waitcnt lgkmcnt(0)
s_waitcnt 0xffff
s_sethalt 1
s_sleep 1
s_setprio 2
s_sendmsg sendmsg(MSG_INTERRUPT)
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 2)
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT_CUT, 3)
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_sendmsghalt sendmsg(MSG_SYSMSG, SYSMSG_OP_ECC_ERR_INTERRUPT)
s_sendmsg 0
s_trap 2
s_icache_inv
s_incperflevel 1
s_decperflevel 15
s_ttracedata
s_cbranch_cdbgsys 3
s_cbranch_cdbguser 0
s_cbranch_cdbgsys_or_user 7
s_cbranch_cdbgsys_and_user 1
s_load_dword s1, s[2:3], s4
s_load_dwordx2 s[0:1], s[2:3], 0x10
s_load_dwordx4 s[0:3], s[4:5], 0xff
s_load_dwordx8 s[0:7], s[2:3], m0
s_load_dwordx16 s[0:15], s[2:3], 0x12345
s_buffer_load_dword s0, s[4:7], s9
s_buffer_load_dwordx2 s[0:1], s[4:7], 0x12345
s_buffer_load_dwordx4 s[0:3], s[96:99], m0
s_buffer_load_dwordx8 s[0:7], s[4:7], 0x4
s_buffer_load_dwordx16 s[0:15], s[4:7], 0x0
s_memtime s[0:1]
s_dcache_inv
v_interp_p1_f32 v1, v2, attr3.y
v_interp_p2_f32 v1, v2, attr31.w
v_interp_mov_f32 v1, p10, attr0.x
v_interp_mov_f32 v1, p20, attr5.z
v_interp_mov_f32 v1, p0, attr7.w
v_mov_b32 v0, src_vccz
v_mov_b32 v0, src_execz
v_mov_b32 v0, src_scc
v_mov_b32 v0, src_lds_direct
v_mov_b32 v0, vcc_hi
v_mov_b32 v0, exec_hi
v_mov_b32 v0, -16
v_mov_b32 v0, 0
v_mov_b32 v255, v255
v_madmk_f32 v1, v2, 0x42000000, v3
v_madak_f32 v1, v2, v3, 0x42000000
v_readlane_b32 s1, v2, 3
v_readlane_b32 s1, v2, s5
v_readlane_b32 vcc_lo, v2, m0
v_writelane_b32 v1, s2, 3
v_readfirstlane_b32 s1, v2
v_readfirstlane_b32 m0, v2
v_cndmask_b32 v0, v1, v2, vcc
v_cndmask_b32_e64 v0, -v1, |v2|, s[4:5]
v_cmp_class_f32 vcc, v1, v2
v_cmp_class_f32_e64 s[0:1], v1, 3
v_cmp_class_f64_e64 vcc, v[0:1], s4
v_add_i32 v1, vcc, v2, v3
v_add_i32_e64 v1, s[2:3], v2, v3
v_addc_u32 v1, vcc, v2, v3, vcc
v_addc_u32_e64 v1, s[2:3], v2, v3, s[4:5]
v_subb_u32_e64 v1, s[6:7], v2, v3, s[4:5]
v_div_scale_f32 v0, vcc, v1, v2, v3
v_div_scale_f64 v[0:1], s[2:3], v[2:3], v[4:5], v[6:7]
v_mad_u64_u32 v[0:1], s[2:3], v4, v5, v[6:7]
v_mad_i64_i32 v[0:1], vcc, v4, v5, v[6:7]
v_mad_f32 v0, v1, v2, v3 div:2
v_mad_f32 v0, -v1, |v2|, -|v3| clamp mul:4
v_add_f64 v[0:1], 1.0, v[2:3]
v_add_f64 v[0:1], -v[4:5], 0.5
v_mqsad_u32_u8 v[0:3], v[4:5], v6, v[8:11]
v_qsad_pk_u16_u8 v[0:1], v[4:5], v6, v[8:9]
v_nop
ds_add_u32 v1, v2 offset:65535
ds_write_b32 v1, v2
ds_write2_b32 v1, v2, v3 offset0:4 offset1:8
ds_write2st64_b64 v1, v[2:3], v[4:5] offset1:255 gds
ds_cmpst_b32 v1, v2, v3
ds_mskor_rtn_b32 v0, v1, v2, v3 offset:4
ds_wrxchg2_rtn_b32 v[0:1], v1, v2, v3 offset0:1
ds_wrap_rtn_b32 v0, v1, v2, v3
ds_swizzle_b32 v0, v1 offset:65535
ds_read_b32 v0, v1 offset:8
ds_read2_b32 v[0:1], v2 offset0:1 offset1:2
ds_read2st64_b64 v[0:3], v4 offset0:1 offset1:2
ds_read_i8 v0, v1
ds_read_u8 v0, v1 offset:1
ds_read_i16 v0, v1
ds_read_u16 v0, v1 offset:6 gds
ds_read_b64 v[0:1], v2 offset:16 gds
ds_append v0
ds_consume v0 offset:8 gds
ds_ordered_count v0, v1 offset:4 gds
ds_max_rtn_f64 v[0:1], v1, v[2:3]
ds_min_i64 v1, v[2:3]
ds_condxchg32_rtn_b64 v[0:1], v1, v[2:3]
ds_add_src2_u32 v1
ds_write_src2_b32 v1 offset:8
ds_max_src2_f64 v1 offset:2
ds_write_b8 v1, v2 offset:3
ds_write_b16 v1, v2
buffer_load_format_x v1, off, s[4:7], s1
buffer_load_format_xyzw v[0:3], v4, s[4:7], s1 idxen
buffer_store_format_xy v[0:1], v4, s[4:7], 0 offen offset:4095
buffer_load_ubyte v1, off, s[4:7], s1 offset:4095
buffer_load_sbyte v1, v2, s[8:11], s1 offen glc
buffer_load_ushort v1, off, s[4:7], m0
buffer_load_sshort v1, off, s[4:7], s1
buffer_load_dword v1, v2, s[4:7], s8 offen offset:16 glc slc
buffer_load_dword v1, v[2:3], s[4:7], s1 idxen offen
buffer_load_dword v1, off, s[4:7], s1 tfe
buffer_load_dwordx2 v[0:1], v[2:3], s[4:7], 0 addr64
buffer_load_dwordx3 v[1:3], v2, s[4:7], s8 offen offset:16
buffer_load_dwordx4 v[0:3], off, s[4:7], -1
buffer_store_byte v1, off, s[4:7], s1
buffer_store_short v1, off, s[4:7], s1 offset:2
buffer_store_dword v1, v[2:3], s[4:7], s1 addr64 offset:8 glc slc tfe
buffer_store_dwordx3 v[1:3], off, s[4:7], s1
buffer_store_dwordx4 v[0:3], v[4:5], s[4:7], 0 addr64
buffer_atomic_swap v1, v2, s[4:7], 0 offen glc
buffer_atomic_add v1, v2, s[4:7], 0 offen
buffer_atomic_smax v1, off, s[4:7], s1 glc slc
buffer_atomic_fcmpswap v[0:1], v4, s[4:7], 0 offen glc
buffer_atomic_fmax v0, v4, s[4:7], 0 offen
buffer_atomic_cmpswap_x2 v[0:3], v4, s[4:7], 0 offen glc
buffer_atomic_smax_x2 v[1:2], v4, s[4:7], 0 offen
buffer_atomic_fmin_x2 v[1:2], v4, s[4:7], 0 offen
buffer_wbinvl1
buffer_wbinvl1_vol
tbuffer_load_format_x v1, off, s[4:7], dfmt:4, nfmt:7, 0
tbuffer_load_format_x v1, off, s[4:7], s1 format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_UNORM]
tbuffer_load_format_x v1, off, s[4:7], s1 format:[BUF_DATA_FORMAT_INVALID,BUF_NUM_FORMAT_UNORM]
tbuffer_load_format_xy v[0:1], v[4:5], s[4:7], s1 format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_UINT] addr64
tbuffer_load_format_xyz v[0:2], v4, s[4:7], s1 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_SINT] offen offset:12
tbuffer_load_format_xyzw v[0:3], v4, s[4:7], s1 format:[BUF_DATA_FORMAT_RESERVED_15,BUF_NUM_FORMAT_SNORM] idxen glc
tbuffer_store_format_x v1, off, s[4:7], s1 format:[BUF_DATA_FORMAT_16,BUF_NUM_FORMAT_FLOAT]
tbuffer_store_format_xy v[0:1], v4, s[4:7], s1 idxen
tbuffer_store_format_xyz v[0:2], v4, s[4:7], s1 format:[BUF_DATA_FORMAT_10_11_11,BUF_NUM_FORMAT_USCALED] offen slc
tbuffer_store_format_xyzw v[0:3], v4, s[4:7], s1 format:[BUF_DATA_FORMAT_8_8_8_8] idxen offset:4 glc slc tfe
image_load v[0:3], v[4:7], s[8:15] dmask:0xf unorm
image_load v0, v[4:7], s[8:15]
image_load_mip v[0:1], v[4:7], s[8:15] dmask:0x3 da
image_load_pck_sgn v0, v[4:7], s[8:15] dmask:0x1
image_store v[0:3], v[4:7], s[8:15] dmask:0xf unorm glc
image_store_mip_pck v0, v[4:7], s[8:15] dmask:0x1 slc
image_get_resinfo v[0:3], v4, s[8:15] dmask:0xf
image_atomic_swap v0, v4, s[8:15] dmask:0x1 glc
image_atomic_cmpswap v[0:1], v4, s[8:15] dmask:0x3
image_atomic_smax v0, v[4:5], s[8:15] dmask:0x1 unorm
image_atomic_fcmpswap v[0:1], v4, s[8:15] dmask:0x3 glc
image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample v[0:4], v[4:7], s[8:15], s[16:19] dmask:0xf unorm glc slc r128 tfe lwe da
image_sample_cl v0, v[4:7], s[8:15], s[16:19] dmask:0x1
image_sample_d v[0:1], v[4:7], s[8:15], s[16:19] dmask:0x3
image_sample_l v[0:2], v[4:7], s[8:15], s[16:19] dmask:0x7
image_sample_b v0, v[4:7], s[8:15], s[16:19] dmask:0x8
image_sample_lz v0, v[4:5], s[8:15], s[16:19] dmask:0x1
image_sample_c v0, v[4:7], s[8:15], s[96:99] dmask:0x1
image_sample_c_d_cl v0, v[4:11], s[8:15], s[16:19] dmask:0x1
image_sample_c_b_cl_o v0, v[4:11], s[8:15], s[16:19] dmask:0x1
image_sample_c_lz_o v0, v[4:7], s[8:15], s[16:19] dmask:0x1 unorm glc da
image_sample_o v0, v[4:7], s[8:15], s[16:19] dmask:0x1
image_sample_cd v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_gather4 v[0:3], v[4:5], s[8:15], s[16:19] dmask:0x1
image_gather4_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x2
image_gather4_l v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_b v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_lz v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_l v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_gather4_c_lz_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x4
image_gather4_b_cl_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x8
image_get_lod v[0:1], v[4:5], s[8:15], s[16:19] dmask:0x3
exp mrt0 v0, v1, v2, v3 done vm
exp mrt7 v0, off, v2, off
exp mrtz v0, off, off, off
exp null v0, off, off, off
exp pos0 v0, v0, off, off compr
exp pos3 off, off, off, off
exp param5 v0, v1, v2, v3
exp param31 v0, v0, v0, v0 done
exp mrt1 v0, v0, off, off done compr vm
exp mrt0 v1, v1, v2, v2 compr
exp mrt2 off, off, v7, v7 done compr
"""

# Words the decoder must refuse, with the reason.
REFUSED = [
    ("s_dcache_inv_vol", "IncompleteFormat"),
    ("s_setkill 1", "IncompleteFormat"),
    ("s_cbranch_g_fork s[0:1], s[2:3]", "IncompleteFormat"),
    ("s_cbranch_i_fork s[0:1], 4", "IncompleteFormat"),
    ("s_cbranch_join s0", "IncompleteFormat"),
    ("s_setvskip s0, s1", "IncompleteFormat"),
    ("v_nop_e64", "IncompleteFormat"),
    ("v_clrexcp", "IncompleteFormat"),
    ("v_log_legacy_f32 v0, v1", "IncompleteFormat"),
    ("v_exp_legacy_f32_e64 v0, v1", "IncompleteFormat"),
    ("v_cvt_f32_ubyte2_e64 v0, v1", "IncompleteFormat"),
    ("v_trunc_f64_e64 v[0:1], v[2:3]", "IncompleteFormat"),
    ("v_floor_f64_e64 v[0:1], v[2:3]", "IncompleteFormat"),
    ("ds_nop", "IncompleteFormat"),
    ("ds_gws_init v1 offset:4 gds", "IncompleteFormat"),
    ("ds_gws_barrier v1 gds", "IncompleteFormat"),
    ("ds_write_b96 v1, v[2:4]", "IncompleteFormat"),
    ("ds_read_b128 v[0:3], v1", "IncompleteFormat"),
    ("image_sample_cd_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf", "IncompleteFormat"),
    ("image_sample_c_cd_cl_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf", "IncompleteFormat"),
]

# gfx9 lines whose second word is SDWA or DPP, for opcodes shared with Sea Islands.
GFX9_EXTENSIONS = """
v_mov_b32_sdwa v1, v2 dst_sel:WORD_1 dst_unused:UNUSED_PRESERVE src0_sel:BYTE_2
v_add_f32_sdwa v1, -v2, |v3| clamp dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:WORD_0 src1_sel:BYTE_3
v_add_f32_sdwa v1, s2, v3 dst_sel:DWORD dst_unused:UNUSED_SEXT src0_sel:DWORD src1_sel:DWORD
v_add_f32_sdwa v1, v2, s3 dst_sel:BYTE_1 dst_unused:UNUSED_PAD src0_sel:DWORD src1_sel:WORD_1
v_mul_f32_sdwa v1, v2, v3 mul:2 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD src1_sel:DWORD
v_cvt_f32_i32_sdwa v1, sext(v2) dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:WORD_1
v_cmp_eq_f32_sdwa vcc, v1, v2 src0_sel:WORD_1 src1_sel:BYTE_0
v_cmp_eq_f32_sdwa s[6:7], v1, v2 src0_sel:DWORD src1_sel:DWORD
v_mov_b32_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xa bank_mask:0x5 bound_ctrl:0
v_add_f32_dpp v1, -v2, |v3| row_shl:3 row_mask:0xf bank_mask:0xf
v_add_f32_dpp v1, v2, v3 row_shr:15 row_mask:0xf bank_mask:0xf
v_add_f32_dpp v1, v2, v3 row_ror:1 row_mask:0x3 bank_mask:0xc
v_add_f32_dpp v1, v2, v3 row_mirror row_mask:0xf bank_mask:0xf
v_mul_f32_dpp v1, v2, v3 row_half_mirror row_mask:0xf bank_mask:0xf
"""
GFX9_REFUSED = [("v_add_f32_dpp v1, v2, v3 wave_shl:1 row_mask:0xf bank_mask:0xf", "MalformedDpp")]
SEA_ISLANDS_OPCODE_OF = {"v_mov_b32": "v_mov_b32_e32 v0, v0", "v_add_f32": "v_add_f32_e32 v0, v0, v0",
                         "v_mul_f32": "v_mul_f32_e32 v0, v0, v0", "v_cvt_f32_i32": "v_cvt_f32_i32_e32 v0, v0",
                         "v_cmp_eq_f32": "v_cmp_eq_f32_e32 vcc, v0, v0"}

GFX10_VOP3P = """
v_pk_mad_i16 v0, v1, v2, v3
v_pk_mul_lo_u16 v0, v1, s2
v_pk_add_i16 v0, v1, v2 op_sel:[1,0]
v_pk_sub_i16 v0, v1, v2 op_sel_hi:[0,1]
v_pk_lshlrev_b16 v0, 3, v2
v_pk_ashrrev_i16 v0, v1, v2 clamp
v_pk_max_i16 v0, v1, v2
v_pk_mad_u16 v0, v1, v2, v3 op_sel:[0,1,1] op_sel_hi:[1,0,1]
v_pk_add_u16 v0, v1, v2
v_pk_min_u16 v0, v1, v2
v_pk_fma_f16 v0, v1, v2, v3 neg_lo:[1,0,1] neg_hi:[0,1,1]
v_pk_add_f16 v0, v1, v2 neg_lo:[1,1]
v_pk_mul_f16 v0, 1.0, v2
v_pk_min_f16 v0, v1, v2 clamp
v_pk_max_f16 v0, v1, v2 op_sel:[1,0] op_sel_hi:[0,1] neg_lo:[1,0] neg_hi:[0,1] clamp
v_fma_mix_f32 v0, v1, v2, v3 op_sel_hi:[1,1,1]
v_fma_mix_f32 v0, v1, -v2, |v3| op_sel:[1,0,0] op_sel_hi:[1,0,0]
v_fma_mixlo_f16 v0, v1, v2, v3
v_fma_mixhi_f16 v0, v1, v2, v3 clamp
"""
GFX10_VOP3 = """
v_add_nc_u16 v0, v1, v2
v_add_nc_i16 v0, v1, s2
v_sub_nc_i16 v0, v1, v2
v_lshlrev_b16 v0, v1, v2
v_lshrrev_b16 v0, 4, v2
v_ashrrev_i16 v0, v1, v2
v_mad_i16 v0, v1, v2, v3
v_min3_f16 v0, v1, v2, v3
v_max3_f16 v0, -v1, |v2|, v3
v_med3_f16 v0, v1, v2, v3
v_lshl_add_u32 v0, v1, v2, v3
v_add_lshl_u32 v0, v1, v2, v3
v_add3_u32 v0, v1, v2, v3
v_lshl_or_b32 v0, v1, v2, v3
v_and_or_b32 v0, v1, v2, s3
v_or3_b32 v0, v1, v2, v3
v_ldexp_f16_e64 v0, v1, v2
"""
# gfx10 encodes these 16-bit one- and two-operand opcodes and compares as Sea Islands would.
GFX10_SAME = """
v_add_f16_e32 v0, v1, v2
v_sub_f16_e32 v0, s1, v2
v_mul_f16_e32 v0, 0.5, v2
v_max_f16_e32 v0, v1, v2
v_min_f16_e32 v0, v1, v2
v_rcp_f16_e32 v0, v1
v_sqrt_f16_e32 v0, s1
v_cmp_lt_i16_e32 vcc, v1, v2
v_cmp_ge_i16_e32 vcc, v1, v2
v_cmp_eq_u16_e32 vcc, v1, v2
v_cmp_ge_u16_e32 vcc, v1, v2
v_cmp_f_f16_e32 vcc, v1, v2
v_cmp_o_f16_e32 vcc, v1, v2
"""
GFX10_SAME_REFUSED = [("v_subrev_f16_e32 v0, v1, v2", "IncompleteFormat"),
                      ("v_cmp_lt_u16_e32 vcc, v1, v2", "IncompleteFormat"),
                      ("v_ldexp_f16_e32 v0, v1, v2", "IncompleteFormat"),  # an opcode past the VOP2 table
                      ("v_cvt_f16_u16_e32 v0, v1", "IncompleteFormat")]


def words_hex(words):
    return " ".join(f"{w:08x}" for w in words)


def field_of(word):
    if (word & 0xFE000000) == 0x7C000000:
        return 17, 8
    if (word & 0xFE000000) == 0x7E000000:
        return 9, 8
    return 25, 6


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "tests/gpu/pelorin/shader_recompiler/frontend/data")
    out.mkdir(parents=True, exist_ok=True)
    lines = []  # (words, expected, in_program)

    hand = [l.strip() for l in BONAIRE.strip().splitlines() if l.strip()]
    for result in assemble_checked(hand, "bonaire"):
        lines.append((result[1], result[0], True))
    refused = assemble_checked([source for source, _ in REFUSED], "bonaire")

    generated = first_accepted_all(generated_candidates())
    missing = sum(1 for r in generated if r is None)
    seen = {tuple(words) for words, _, _ in lines}
    for result in generated:
        if result and tuple(result[1]) not in seen:
            seen.add(tuple(result[1]))
            lines.append((result[1], result[0], True))
    print(f"{len(generated) - missing} of {len(generated)} generated opcode forms accepted by LLVM")

    for (source, reason), result in zip(REFUSED, refused):
        lines.append((result[1], "!" + reason, False))

    ci_words = {mn: result[1][0] for mn, result in
                zip(SEA_ISLANDS_OPCODE_OF, assemble_checked(list(SEA_ISLANDS_OPCODE_OF.values()), "bonaire"))}
    extensions = [(l.strip(), None) for l in GFX9_EXTENSIONS.strip().splitlines()] + GFX9_REFUSED
    for (source, reason), (text, words) in zip(extensions, assemble_checked([e[0] for e in extensions], "gfx900")):
        mnemonic = text.split()[0].rsplit("_", 1)[0]
        first, width = field_of(words[0])
        mask = ((1 << width) - 1) << first
        words[0] = (words[0] & ~mask) | (ci_words[mnemonic] & mask)
        lines.append((words, "!" + reason if reason else text, False))

    for result in assemble_checked([l.strip() for l in GFX10_VOP3P.strip().splitlines()], "gfx1010"):
        lines.append((result[1], result[0].replace("v_fma_mix", "v_mad_mix"), False))

    for text, words in assemble_checked([l.strip() for l in GFX10_VOP3.strip().splitlines()], "gfx1010"):
        field = (words[0] >> 16) & 0x3FF
        words[0] = 0xD0000000 | ((field & 511) << 17) | ((field >> 9) << 16) | (words[0] & 0xFFFF)
        lines.append((words, text if field < 470 else text.replace("_e64", ""), False))

    same = [l.strip() for l in GFX10_SAME.strip().splitlines()]
    for result in assemble_checked(same, "gfx1010", ["-mattr=+wavefrontsize64"]):
        lines.append((result[1], result[0], False))
    refused = assemble_checked([source for source, _ in GFX10_SAME_REFUSED], "gfx1010", ["-mattr=+wavefrontsize64"])
    for (source, reason), result in zip(GFX10_SAME_REFUSED, refused):
        lines.append((result[1], "!" + reason, False))

    with (out / "gcn_corpus.txt").open("w") as f:
        f.write("# Generated by tools/gcn/gen_corpus.py: code words | expected disassembly or !refusal.\n")
        f.write("# Lines marked * are also, in this order, the program in gcn_program.bin.\n")
        for words, expected, in_program in lines:
            f.write(f"{'*' if in_program else ' '} {words_hex(words)} | {expected}\n")

    program = [text for words, text, in_program in lines if in_program]
    with tempfile.TemporaryDirectory() as tmp:
        source = Path(tmp) / "program.s"
        source.write_text("\n".join(program) + "\n")
        subprocess.run([MC, "-arch=amdgcn", "-mcpu=bonaire", "-filetype=obj", "-o", f"{tmp}/program.o",
                        str(source)], check=True)
        subprocess.run([OBJCOPY, "-O", "binary", "--only-section=.text", f"{tmp}/program.o",
                        str(out / "gcn_program.bin")], check=True)
    print(f"{len(lines)} corpus lines, {len(program)} in the program")


if __name__ == "__main__":
    main()
