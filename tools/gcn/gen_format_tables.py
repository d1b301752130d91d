#!/usr/bin/env python3
"""Writes the GCN opcode list and the per-encoding instruction format tables as C++ include files.

This script is the source of truth of both; the generated files are committed, so a build needs no
Python. Run it after changing a list or a rule below:

    python3 tools/gcn/gen_format_tables.py gpu/pelorin/shader_recompiler/frontend

The opcode numbers are those of AMD's Sea Islands instruction set (checked against LLVM's gfx7
assembler by the corpus test), with the later 16-bit, packed and fused opcodes the recompiler also
names. Each format row gives class, category, source and destination counts and the operand types.
"""
import sys
from pathlib import Path

OP_MAP = {
    "SOP2": 0, "SOPK": 45, "SOP1": 67, "SOPC": 121, "SOPP": 138, "VOPC": 165, "VOP2": 413,
    "VOP1": 473, "VOP3": 559, "VINTRP": 1583, "SMRD": 1586, "DS": 1618, "MUBUF": 1874,
    "MTBUF": 1988, "MIMG": 1996, "EXP": 2108, "VOP3P": 2109,
}
OPCODE_SPACE_END = 2109 + 128

TABLE_ROWS = {
    "SOP2": 45, "SOPK": 22, "SOP1": 54, "SOPC": 17, "SOPP": 27, "VOPC": 248, "VOP2": 59,
    "VOP1": 86, "VOP3": 883, "VOP3P": 35, "VINTRP": 3, "DS": 256, "MUBUF": 114, "MTBUF": 8,
    "MIMG": 112, "SMRD": 32, "EXP": 1,
}
TABLE_ORDER = ["SOP2", "SOPK", "SOP1", "SOPC", "SOPP", "VOPC", "VOP2", "VOP1", "VOP3", "VOP3P",
               "VINTRP", "DS", "MUBUF", "MTBUF", "MIMG", "SMRD", "EXP"]


def listing(text):
    """Parses 'field NAME' pairs; a line 'a-b NAME1 NAME2 ...' numbers the names from a."""
    ops = {}
    for line in text.strip().splitlines():
        parts = line.split()
        if not parts:
            continue
        if "-" in parts[0]:
            first = int(parts[0].split("-")[0])
            for i, name in enumerate(parts[1:]):
                ops[first + i] = name
        else:
            ops[int(parts[0])] = parts[1]
    return ops


SOP2 = listing("""
0-11 S_ADD_U32 S_SUB_U32 S_ADD_I32 S_SUB_I32 S_ADDC_U32 S_SUBB_U32 S_MIN_I32 S_MIN_U32 S_MAX_I32 S_MAX_U32 S_CSELECT_B32 S_CSELECT_B64
14-29 S_AND_B32 S_AND_B64 S_OR_B32 S_OR_B64 S_XOR_B32 S_XOR_B64 S_ANDN2_B32 S_ANDN2_B64 S_ORN2_B32 S_ORN2_B64 S_NAND_B32 S_NAND_B64 S_NOR_B32 S_NOR_B64 S_XNOR_B32 S_XNOR_B64
30-44 S_LSHL_B32 S_LSHL_B64 S_LSHR_B32 S_LSHR_B64 S_ASHR_I32 S_ASHR_I64 S_BFM_B32 S_BFM_B64 S_MUL_I32 S_BFE_U32 S_BFE_I32 S_BFE_U64 S_BFE_I64 S_CBRANCH_G_FORK S_ABSDIFF_I32
""")
SOPK = listing("""
0 S_MOVK_I32
2-21 S_CMOVK_I32 S_CMPK_EQ_I32 S_CMPK_LG_I32 S_CMPK_GT_I32 S_CMPK_GE_I32 S_CMPK_LT_I32 S_CMPK_LE_I32 S_CMPK_EQ_U32 S_CMPK_LG_U32 S_CMPK_GT_U32 S_CMPK_GE_U32 S_CMPK_LT_U32 S_CMPK_LE_U32 S_ADDK_I32 S_MULK_I32 S_CBRANCH_I_FORK S_GETREG_B32 S_SETREG_B32 S_GETREG_REGRD_B32 S_SETREG_IMM32_B32
""")
SOP1 = listing("""
3-34 S_MOV_B32 S_MOV_B64 S_CMOV_B32 S_CMOV_B64 S_NOT_B32 S_NOT_B64 S_WQM_B32 S_WQM_B64 S_BREV_B32 S_BREV_B64 S_BCNT0_I32_B32 S_BCNT0_I32_B64 S_BCNT1_I32_B32 S_BCNT1_I32_B64 S_FF0_I32_B32 S_FF0_I32_B64 S_FF1_I32_B32 S_FF1_I32_B64 S_FLBIT_I32_B32 S_FLBIT_I32_B64 S_FLBIT_I32 S_FLBIT_I32_I64 S_SEXT_I32_I8 S_SEXT_I32_I16 S_BITSET0_B32 S_BITSET0_B64 S_BITSET1_B32 S_BITSET1_B64 S_GETPC_B64 S_SETPC_B64 S_SWAPPC_B64 S_RFE_B64
36-53 S_AND_SAVEEXEC_B64 S_OR_SAVEEXEC_B64 S_XOR_SAVEEXEC_B64 S_ANDN2_SAVEEXEC_B64 S_ORN2_SAVEEXEC_B64 S_NAND_SAVEEXEC_B64 S_NOR_SAVEEXEC_B64 S_XNOR_SAVEEXEC_B64 S_QUADMASK_B32 S_QUADMASK_B64 S_MOVRELS_B32 S_MOVRELS_B64 S_MOVRELD_B32 S_MOVRELD_B64 S_CBRANCH_JOIN S_MOV_REGRD_B32 S_ABS_I32 S_MOV_FED_B32
""")
SOPC = listing("""
0-16 S_CMP_EQ_I32 S_CMP_LG_I32 S_CMP_GT_I32 S_CMP_GE_I32 S_CMP_LT_I32 S_CMP_LE_I32 S_CMP_EQ_U32 S_CMP_LG_U32 S_CMP_GT_U32 S_CMP_GE_U32 S_CMP_LT_U32 S_CMP_LE_U32 S_BITCMP0_B32 S_BITCMP1_B32 S_BITCMP0_B64 S_BITCMP1_B64 S_SETVSKIP
""")
SOPP = listing("""
0-2 S_NOP S_ENDPGM S_BRANCH
4-26 S_CBRANCH_SCC0 S_CBRANCH_SCC1 S_CBRANCH_VCCZ S_CBRANCH_VCCNZ S_CBRANCH_EXECZ S_CBRANCH_EXECNZ S_BARRIER S_SETKILL S_WAITCNT S_SETHALT S_SLEEP S_SETPRIO S_SENDMSG S_SENDMSGHALT S_TRAP S_ICACHE_INV S_INCPERFLEVEL S_DECPERFLEVEL S_TTRACEDATA S_CBRANCH_CDBGSYS S_CBRANCH_CDBGUSER S_CBRANCH_CDBGSYS_OR_USER S_CBRANCH_CDBGSYS_AND_USER
""")

FLOAT_CMP = ["F", "LT", "EQ", "LE", "GT", "LG", "GE", "O", "U", "NGE", "NLG", "NGT", "NLE", "NEQ", "NLT", "TRU"]
INT_CMP = ["F", "LT", "EQ", "LE", "GT", "NE", "GE", "T"]
VOPC = {}
for block, (prefix, ty) in enumerate([("V_CMP", "F32"), ("V_CMPX", "F32"), ("V_CMP", "F64"), ("V_CMPX", "F64"),
                                      ("V_CMPS", "F32"), ("V_CMPSX", "F32"), ("V_CMPS", "F64"), ("V_CMPSX", "F64")]):
    for i, c in enumerate(FLOAT_CMP):
        VOPC[block * 16 + i] = f"{prefix}_{c}_{ty}"
for base, prefix, ty in [(0x80, "V_CMP", "I32"), (0x90, "V_CMPX", "I32"), (0xA0, "V_CMP", "I64"),
                         (0xB0, "V_CMPX", "I64"), (0xC0, "V_CMP", "U32"), (0xD0, "V_CMPX", "U32"),
                         (0xE0, "V_CMP", "U64"), (0xF0, "V_CMPX", "U64")]:
    for i, c in enumerate(INT_CMP):
        VOPC[base + i] = f"{prefix}_{c}_{ty}"
VOPC[0x88] = "V_CMP_CLASS_F32"
VOPC[0x98] = "V_CMPX_CLASS_F32"
VOPC[0xA8] = "V_CMP_CLASS_F64"
VOPC[0xB8] = "V_CMPX_CLASS_F64"
# 16-bit compares in the gaps of the Sea Islands compare space.
for i, c in enumerate(["LT", "EQ", "LE", "GT", "NE", "GE"]):
    VOPC[0x89 + i] = f"V_CMP_{c}_I16"
    VOPC[0xA9 + i] = f"V_CMP_{c}_U16"
for i, c in enumerate(FLOAT_CMP[:8]):
    VOPC[0xC8 + i] = f"V_CMP_{c}_F16"

VOP2 = listing("""
0-49 V_CNDMASK_B32 V_READLANE_B32 V_WRITELANE_B32 V_ADD_F32 V_SUB_F32 V_SUBREV_F32 V_MAC_LEGACY_F32 V_MUL_LEGACY_F32 V_MUL_F32 V_MUL_I32_I24 V_MUL_HI_I32_I24 V_MUL_U32_U24 V_MUL_HI_U32_U24 V_MIN_LEGACY_F32 V_MAX_LEGACY_F32 V_MIN_F32 V_MAX_F32 V_MIN_I32 V_MAX_I32 V_MIN_U32 V_MAX_U32 V_LSHR_B32 V_LSHRREV_B32 V_ASHR_I32 V_ASHRREV_I32 V_LSHL_B32 V_LSHLREV_B32 V_AND_B32 V_OR_B32 V_XOR_B32 V_BFM_B32 V_MAC_F32 V_MADMK_F32 V_MADAK_F32 V_BCNT_U32_B32 V_MBCNT_LO_U32_B32 V_MBCNT_HI_U32_B32 V_ADD_I32 V_SUB_I32 V_SUBREV_I32 V_ADDC_U32 V_SUBB_U32 V_SUBBREV_U32 V_LDEXP_F32 V_CVT_PKACCUM_U8_F32 V_CVT_PKNORM_I16_F32 V_CVT_PKNORM_U16_F32 V_CVT_PKRTZ_F16_F32 V_CVT_PK_U16_U32 V_CVT_PK_I16_I32
50-53 V_ADD_F16 V_SUB_F16 V_SUBREV_F16 V_MUL_F16
57-59 V_MAX_F16 V_MIN_F16 V_LDEXP_F16
""")
VOP1 = listing("""
0-26 V_NOP V_MOV_B32 V_READFIRSTLANE_B32 V_CVT_I32_F64 V_CVT_F64_I32 V_CVT_F32_I32 V_CVT_F32_U32 V_CVT_U32_F32 V_CVT_I32_F32 V_MOV_FED_B32 V_CVT_F16_F32 V_CVT_F32_F16 V_CVT_RPI_I32_F32 V_CVT_FLR_I32_F32 V_CVT_OFF_F32_I4 V_CVT_F32_F64 V_CVT_F64_F32 V_CVT_F32_UBYTE0 V_CVT_F32_UBYTE1 V_CVT_F32_UBYTE2 V_CVT_F32_UBYTE3 V_CVT_U32_F64 V_CVT_F64_U32 V_TRUNC_F64 V_CEIL_F64 V_RNDNE_F64 V_FLOOR_F64
32-70 V_FRACT_F32 V_TRUNC_F32 V_CEIL_F32 V_RNDNE_F32 V_FLOOR_F32 V_EXP_F32 V_LOG_CLAMP_F32 V_LOG_F32 V_RCP_CLAMP_F32 V_RCP_LEGACY_F32 V_RCP_F32 V_RCP_IFLAG_F32 V_RSQ_CLAMP_F32 V_RSQ_LEGACY_F32 V_RSQ_F32 V_RCP_F64 V_RCP_CLAMP_F64 V_RSQ_F64 V_RSQ_CLAMP_F64 V_SQRT_F32 V_SQRT_F64 V_SIN_F32 V_COS_F32 V_NOT_B32 V_BFREV_B32 V_FFBH_U32 V_FFBL_B32 V_FFBH_I32 V_FREXP_EXP_I32_F64 V_FREXP_MANT_F64 V_FRACT_F64 V_FREXP_EXP_I32_F32 V_FREXP_MANT_F32 V_CLREXCP V_MOVRELD_B32 V_MOVRELS_B32 V_MOVRELSD_B32 V_LOG_LEGACY_F32 V_EXP_LEGACY_F32
84-85 V_RCP_F16 V_SQRT_F16
""")
# The opcodes that exist only in the three-operand encoding, in the VOP3 opcode field's numbering.
VOP3_ONLY = listing("""
320-375 V_MAD_LEGACY_F32 V_MAD_F32 V_MAD_I32_I24 V_MAD_U32_U24 V_CUBEID_F32 V_CUBESC_F32 V_CUBETC_F32 V_CUBEMA_F32 V_BFE_U32 V_BFE_I32 V_BFI_B32 V_FMA_F32 V_FMA_F64 V_LERP_U8 V_ALIGNBIT_B32 V_ALIGNBYTE_B32 V_MULLIT_F32 V_MIN3_F32 V_MIN3_I32 V_MIN3_U32 V_MAX3_F32 V_MAX3_I32 V_MAX3_U32 V_MED3_F32 V_MED3_I32 V_MED3_U32 V_SAD_U8 V_SAD_HI_U8 V_SAD_U16 V_SAD_U32 V_CVT_PK_U8_F32 V_DIV_FIXUP_F32 V_DIV_FIXUP_F64 V_LSHL_B64 V_LSHR_B64 V_ASHR_I64 V_ADD_F64 V_MUL_F64 V_MIN_F64 V_MAX_F64 V_LDEXP_F64 V_MUL_LO_U32 V_MUL_HI_U32 V_MUL_LO_I32 V_MUL_HI_I32 V_DIV_SCALE_F32 V_DIV_SCALE_F64 V_DIV_FMAS_F32 V_DIV_FMAS_F64 V_MSAD_U8 V_QSAD_PK_U16_U8 V_MQSAD_PK_U16_U8 V_TRIG_PREOP_F64 V_MQSAD_U32_U8 V_MAD_U64_U32 V_MAD_I64_I32
771 V_ADD_NC_U16
775 V_LSHRREV_B16
776 V_ASHRREV_I16
781 V_ADD_NC_I16
782 V_SUB_NC_I16
784 V_SUB_CO_U32
788 V_LSHLREV_B16
838 V_LSHL_ADD_U32
839 V_ADD_LSHL_U32
843 V_MAD_F16
849 V_MIN3_F16
852 V_MAX3_F16
855 V_MED3_F16
862 V_MAD_I16
877 V_ADD3_U32
879 V_LSHL_OR_B32
881 V_AND_OR_B32
882 V_OR3_B32
""")
VOP3P = listing("""
0-18 V_PK_MAD_I16 V_PK_MUL_LO_U16 V_PK_ADD_I16 V_PK_SUB_I16 V_PK_LSHLREV_B16 V_PK_LSHRREV_B16 V_PK_ASHRREV_I16 V_PK_MAX_I16 V_PK_MIN_I16 V_PK_MAD_U16 V_PK_ADD_U16 V_PK_SUB_U16 V_PK_MAX_U16 V_PK_MIN_U16 V_PK_FMA_F16 V_PK_ADD_F16 V_PK_MUL_F16 V_PK_MIN_F16 V_PK_MAX_F16
32-34 V_MAD_MIX_F32 V_MAD_MIXLO_F16 V_MAD_MIXHI_F16
""")
VINTRP = listing("0-2 V_INTERP_P1_F32 V_INTERP_P2_F32 V_INTERP_MOV_F32")
SMRD = listing("""
0-4 S_LOAD_DWORD S_LOAD_DWORDX2 S_LOAD_DWORDX4 S_LOAD_DWORDX8 S_LOAD_DWORDX16
8-12 S_BUFFER_LOAD_DWORD S_BUFFER_LOAD_DWORDX2 S_BUFFER_LOAD_DWORDX4 S_BUFFER_LOAD_DWORDX8 S_BUFFER_LOAD_DWORDX16
30-31 S_MEMTIME S_DCACHE_INV
""")
DS = listing("""
0-20 DS_ADD_U32 DS_SUB_U32 DS_RSUB_U32 DS_INC_U32 DS_DEC_U32 DS_MIN_I32 DS_MAX_I32 DS_MIN_U32 DS_MAX_U32 DS_AND_B32 DS_OR_B32 DS_XOR_B32 DS_MSKOR_B32 DS_WRITE_B32 DS_WRITE2_B32 DS_WRITE2ST64_B32 DS_CMPST_B32 DS_CMPST_F32 DS_MIN_F32 DS_MAX_F32 DS_NOP
24-31 DS_GWS_SEMA_RELEASE_ALL DS_GWS_INIT DS_GWS_SEMA_V DS_GWS_SEMA_BR DS_GWS_SEMA_P DS_GWS_BARRIER DS_WRITE_B8 DS_WRITE_B16
32-63 DS_ADD_RTN_U32 DS_SUB_RTN_U32 DS_RSUB_RTN_U32 DS_INC_RTN_U32 DS_DEC_RTN_U32 DS_MIN_RTN_I32 DS_MAX_RTN_I32 DS_MIN_RTN_U32 DS_MAX_RTN_U32 DS_AND_RTN_B32 DS_OR_RTN_B32 DS_XOR_RTN_B32 DS_MSKOR_RTN_B32 DS_WRXCHG_RTN_B32 DS_WRXCHG2_RTN_B32 DS_WRXCHG2ST64_RTN_B32 DS_CMPST_RTN_B32 DS_CMPST_RTN_F32 DS_MIN_RTN_F32 DS_MAX_RTN_F32 DS_WRAP_RTN_B32 DS_SWIZZLE_B32 DS_READ_B32 DS_READ2_B32 DS_READ2ST64_B32 DS_READ_I8 DS_READ_U8 DS_READ_I16 DS_READ_U16 DS_CONSUME DS_APPEND DS_ORDERED_COUNT
64-83 DS_ADD_U64 DS_SUB_U64 DS_RSUB_U64 DS_INC_U64 DS_DEC_U64 DS_MIN_I64 DS_MAX_I64 DS_MIN_U64 DS_MAX_U64 DS_AND_B64 DS_OR_B64 DS_XOR_B64 DS_MSKOR_B64 DS_WRITE_B64 DS_WRITE2_B64 DS_WRITE2ST64_B64 DS_CMPST_B64 DS_CMPST_F64 DS_MIN_F64 DS_MAX_F64
96-115 DS_ADD_RTN_U64 DS_SUB_RTN_U64 DS_RSUB_RTN_U64 DS_INC_RTN_U64 DS_DEC_RTN_U64 DS_MIN_RTN_I64 DS_MAX_RTN_I64 DS_MIN_RTN_U64 DS_MAX_RTN_U64 DS_AND_RTN_B64 DS_OR_RTN_B64 DS_XOR_RTN_B64 DS_MSKOR_RTN_B64 DS_WRXCHG_RTN_B64 DS_WRXCHG2_RTN_B64 DS_WRXCHG2ST64_RTN_B64 DS_CMPST_RTN_B64 DS_CMPST_RTN_F64 DS_MIN_RTN_F64 DS_MAX_RTN_F64
118-120 DS_READ_B64 DS_READ2_B64 DS_READ2ST64_B64
126 DS_CONDXCHG32_RTN_B64
128-139 DS_ADD_SRC2_U32 DS_SUB_SRC2_U32 DS_RSUB_SRC2_U32 DS_INC_SRC2_U32 DS_DEC_SRC2_U32 DS_MIN_SRC2_I32 DS_MAX_SRC2_I32 DS_MIN_SRC2_U32 DS_MAX_SRC2_U32 DS_AND_SRC2_B32 DS_OR_SRC2_B32 DS_XOR_SRC2_B32
141 DS_WRITE_SRC2_B32
146-147 DS_MIN_SRC2_F32 DS_MAX_SRC2_F32
192-203 DS_ADD_SRC2_U64 DS_SUB_SRC2_U64 DS_RSUB_SRC2_U64 DS_INC_SRC2_U64 DS_DEC_SRC2_U64 DS_MIN_SRC2_I64 DS_MAX_SRC2_I64 DS_MIN_SRC2_U64 DS_MAX_SRC2_U64 DS_AND_SRC2_B64 DS_OR_SRC2_B64 DS_XOR_SRC2_B64
205 DS_WRITE_SRC2_B64
210-211 DS_MIN_SRC2_F64 DS_MAX_SRC2_F64
222-223 DS_WRITE_B96 DS_WRITE_B128
253-255 DS_CONDXCHG32_RTN_B128 DS_READ_B96 DS_READ_B128
""")
MUBUF = listing("""
0-15 BUFFER_LOAD_FORMAT_X BUFFER_LOAD_FORMAT_XY BUFFER_LOAD_FORMAT_XYZ BUFFER_LOAD_FORMAT_XYZW BUFFER_STORE_FORMAT_X BUFFER_STORE_FORMAT_XY BUFFER_STORE_FORMAT_XYZ BUFFER_STORE_FORMAT_XYZW BUFFER_LOAD_UBYTE BUFFER_LOAD_SBYTE BUFFER_LOAD_USHORT BUFFER_LOAD_SSHORT BUFFER_LOAD_DWORD BUFFER_LOAD_DWORDX2 BUFFER_LOAD_DWORDX4 BUFFER_LOAD_DWORDX3
24 BUFFER_STORE_BYTE
26 BUFFER_STORE_SHORT
28-31 BUFFER_STORE_DWORD BUFFER_STORE_DWORDX2 BUFFER_STORE_DWORDX4 BUFFER_STORE_DWORDX3
48-51 BUFFER_ATOMIC_SWAP BUFFER_ATOMIC_CMPSWAP BUFFER_ATOMIC_ADD BUFFER_ATOMIC_SUB
53-64 BUFFER_ATOMIC_SMIN BUFFER_ATOMIC_UMIN BUFFER_ATOMIC_SMAX BUFFER_ATOMIC_UMAX BUFFER_ATOMIC_AND BUFFER_ATOMIC_OR BUFFER_ATOMIC_XOR BUFFER_ATOMIC_INC BUFFER_ATOMIC_DEC BUFFER_ATOMIC_FCMPSWAP BUFFER_ATOMIC_FMIN BUFFER_ATOMIC_FMAX
80-83 BUFFER_ATOMIC_SWAP_X2 BUFFER_ATOMIC_CMPSWAP_X2 BUFFER_ATOMIC_ADD_X2 BUFFER_ATOMIC_SUB_X2
85-96 BUFFER_ATOMIC_SMIN_X2 BUFFER_ATOMIC_UMIN_X2 BUFFER_ATOMIC_SMAX_X2 BUFFER_ATOMIC_UMAX_X2 BUFFER_ATOMIC_AND_X2 BUFFER_ATOMIC_OR_X2 BUFFER_ATOMIC_XOR_X2 BUFFER_ATOMIC_INC_X2 BUFFER_ATOMIC_DEC_X2 BUFFER_ATOMIC_FCMPSWAP_X2 BUFFER_ATOMIC_FMIN_X2 BUFFER_ATOMIC_FMAX_X2
112-113 BUFFER_WBINVL1_SC BUFFER_WBINVL1
""")
MTBUF = listing("0-7 TBUFFER_LOAD_FORMAT_X TBUFFER_LOAD_FORMAT_XY TBUFFER_LOAD_FORMAT_XYZ TBUFFER_LOAD_FORMAT_XYZW TBUFFER_STORE_FORMAT_X TBUFFER_STORE_FORMAT_XY TBUFFER_STORE_FORMAT_XYZ TBUFFER_STORE_FORMAT_XYZW")
MIMG = listing("""
0-5 IMAGE_LOAD IMAGE_LOAD_MIP IMAGE_LOAD_PCK IMAGE_LOAD_PCK_SGN IMAGE_LOAD_MIP_PCK IMAGE_LOAD_MIP_PCK_SGN
8-11 IMAGE_STORE IMAGE_STORE_MIP IMAGE_STORE_PCK IMAGE_STORE_MIP_PCK
14-18 IMAGE_GET_RESINFO IMAGE_ATOMIC_SWAP IMAGE_ATOMIC_CMPSWAP IMAGE_ATOMIC_ADD IMAGE_ATOMIC_SUB
20-31 IMAGE_ATOMIC_SMIN IMAGE_ATOMIC_UMIN IMAGE_ATOMIC_SMAX IMAGE_ATOMIC_UMAX IMAGE_ATOMIC_AND IMAGE_ATOMIC_OR IMAGE_ATOMIC_XOR IMAGE_ATOMIC_INC IMAGE_ATOMIC_DEC IMAGE_ATOMIC_FCMPSWAP IMAGE_ATOMIC_FMIN IMAGE_ATOMIC_FMAX
32-63 IMAGE_SAMPLE IMAGE_SAMPLE_CL IMAGE_SAMPLE_D IMAGE_SAMPLE_D_CL IMAGE_SAMPLE_L IMAGE_SAMPLE_B IMAGE_SAMPLE_B_CL IMAGE_SAMPLE_LZ IMAGE_SAMPLE_C IMAGE_SAMPLE_C_CL IMAGE_SAMPLE_C_D IMAGE_SAMPLE_C_D_CL IMAGE_SAMPLE_C_L IMAGE_SAMPLE_C_B IMAGE_SAMPLE_C_B_CL IMAGE_SAMPLE_C_LZ IMAGE_SAMPLE_O IMAGE_SAMPLE_CL_O IMAGE_SAMPLE_D_O IMAGE_SAMPLE_D_CL_O IMAGE_SAMPLE_L_O IMAGE_SAMPLE_B_O IMAGE_SAMPLE_B_CL_O IMAGE_SAMPLE_LZ_O IMAGE_SAMPLE_C_O IMAGE_SAMPLE_C_CL_O IMAGE_SAMPLE_C_D_O IMAGE_SAMPLE_C_D_CL_O IMAGE_SAMPLE_C_L_O IMAGE_SAMPLE_C_B_O IMAGE_SAMPLE_C_B_CL_O IMAGE_SAMPLE_C_LZ_O
64-65 IMAGE_GATHER4 IMAGE_GATHER4_CL
68-73 IMAGE_GATHER4_L IMAGE_GATHER4_B IMAGE_GATHER4_B_CL IMAGE_GATHER4_LZ IMAGE_GATHER4_C IMAGE_GATHER4_C_CL
76-81 IMAGE_GATHER4_C_L IMAGE_GATHER4_C_B IMAGE_GATHER4_C_B_CL IMAGE_GATHER4_C_LZ IMAGE_GATHER4_O IMAGE_GATHER4_CL_O
84-89 IMAGE_GATHER4_L_O IMAGE_GATHER4_B_O IMAGE_GATHER4_B_CL_O IMAGE_GATHER4_LZ_O IMAGE_GATHER4_C_O IMAGE_GATHER4_C_CL_O
92-96 IMAGE_GATHER4_C_L_O IMAGE_GATHER4_C_B_O IMAGE_GATHER4_C_B_CL_O IMAGE_GATHER4_C_LZ_O IMAGE_GET_LOD
104-111 IMAGE_SAMPLE_CD IMAGE_SAMPLE_CD_CL IMAGE_SAMPLE_C_CD IMAGE_SAMPLE_C_CD_CL IMAGE_SAMPLE_CD_O IMAGE_SAMPLE_CD_CL_O IMAGE_SAMPLE_C_CD_O IMAGE_SAMPLE_C_CD_CL_O
""")
EXP = {0: "EXP"}

ENCODINGS = {
    "SOP2": SOP2, "SOPK": SOPK, "SOP1": SOP1, "SOPC": SOPC, "SOPP": SOPP, "VOPC": VOPC, "VOP2": VOP2,
    "VOP1": VOP1, "VINTRP": VINTRP, "SMRD": SMRD, "DS": DS, "MUBUF": MUBUF, "MTBUF": MTBUF,
    "MIMG": MIMG, "EXP": EXP, "VOP3P": VOP3P,
}

# Second spellings of a few opcodes (alias, name). The integer compares are also written with the
# float compares' LG and TRU, the float compares' TRU also as T, the quad SAD packs by their old
# names.
ALIASES = []
for ty in ["I32", "I64", "U32", "U64"]:
    for prefix in ["V_CMP", "V_CMPX"]:
        ALIASES.append((f"{prefix}_LG_{ty}", f"{prefix}_NE_{ty}"))
        ALIASES.append((f"{prefix}_TRU_{ty}", f"{prefix}_T_{ty}"))
for ty in ["F32", "F64"]:
    for prefix in ["V_CMP", "V_CMPX", "V_CMPS", "V_CMPSX"]:
        ALIASES.append((f"{prefix}_T_{ty}", f"{prefix}_TRU_{ty}"))
ALIASES += [("V_QSAD_U8", "V_QSAD_PK_U16_U8"), ("V_MQSAD_U8", "V_MQSAD_PK_U16_U8")]

# ---------------------------------------------------------------------------------------------
# Format rows.

TYPE_SUFFIX = {
    "F16": "Float16", "F32": "Float32", "F64": "Float64", "I16": "Sint16", "U16": "Uint16",
    "B16": "Uint16", "I24": "Sint32", "I32": "Sint32", "U24": "Uint32", "U32": "Uint32",
    "B32": "Uint32", "I64": "Sint64", "U64": "Uint64", "B64": "Uint64",
}

TYPE_EXCEPTIONS = {  # name: (source type, destination type)
    "S_SEXT_I32_I16": ("Sint32", "Sint32"),
    "V_CVT_PKACCUM_U8_F32": ("Float32", "Uint32"), "V_CVT_PKNORM_U16_F32": ("Float32", "Uint32"),
    "V_CVT_PKRTZ_F16_F32": ("Float32", "Uint32"), "V_CVT_PK_U8_F32": ("Float32", "Uint32"),
    "V_CVT_PKNORM_I16_F32": ("Float32", "Sint32"), "V_CVT_PK_U16_U32": ("Uint32", "Uint32"),
    "V_CVT_PK_I16_I32": ("Sint32", "Sint32"), "V_CVT_OFF_F32_I4": ("Sint32", "Float32"),
    "V_LERP_U8": ("Uint32", "Uint32"), "V_SAD_U8": ("Uint32", "Uint32"),
    "V_SAD_HI_U8": ("Uint32", "Uint32"), "V_SAD_U16": ("Uint32", "Uint32"),
    "V_MSAD_U8": ("Uint32", "Uint32"), "V_QSAD_PK_U16_U8": ("Uint32", "Uint32"),
    "V_MQSAD_PK_U16_U8": ("Uint32", "Uint32"), "V_PK_ASHRREV_I16": ("Sint16", "Uint16"),
    "V_MAD_MIXLO_F16": ("Float32", "Float32"), "V_MAD_MIXHI_F16": ("Float32", "Float32"),
}
for i in range(4):
    TYPE_EXCEPTIONS[f"V_CVT_F32_UBYTE{i}"] = ("Uint32", "Float32")


def suffix_types(name):
    if name in TYPE_EXCEPTIONS:
        return TYPE_EXCEPTIONS[name]
    types = [TYPE_SUFFIX[t] for t in name.split("_")[1:] if t in TYPE_SUFFIX]
    if not types:
        return ("Any", "Any")
    return (types[-1], types[0])


def in_list(name, text):
    return name in text.split()


def starts(name, *prefixes):
    return any(name.startswith(p) for p in prefixes)


def scalar_class(name):
    table = [
        ("ScalarArith", "S_ADD_U32 S_SUB_U32 S_ADD_I32 S_SUB_I32 S_ADDC_U32 S_SUBB_U32 S_MUL_I32 S_ADDK_I32 S_MULK_I32"),
        ("ScalarAbs", "S_ABSDIFF_I32 S_ABS_I32"),
        ("ScalarMov", "S_MOV_B32 S_MOV_B64 S_CMOV_B32 S_CMOV_B64 S_MOVK_I32 S_CMOVK_I32"),
        ("ScalarMovRel", "S_MOVRELS_B32 S_MOVRELS_B64 S_MOVRELD_B32 S_MOVRELD_B64"),
        ("ScalarCmp", "S_MIN_I32 S_MIN_U32 S_MAX_I32 S_MAX_U32"),
        ("ScalarSelect", "S_CSELECT_B32 S_CSELECT_B64"),
        ("ScalarBitField", "S_BFM_B32 S_BFM_B64 S_BFE_U32 S_BFE_I32 S_BFE_U64 S_BFE_I64"),
        ("ScalarConv", "S_SEXT_I32_I8 S_SEXT_I32_I16"),
        ("ScalarQuadMask", "S_WQM_B32 S_WQM_B64 S_QUADMASK_B32 S_QUADMASK_B64"),
        ("ScalarProgFlow", "S_ENDPGM S_BRANCH S_CBRANCH_SCC0 S_CBRANCH_SCC1 S_CBRANCH_VCCZ S_CBRANCH_VCCNZ "
                           "S_CBRANCH_EXECZ S_CBRANCH_EXECNZ S_SENDMSG S_SENDMSGHALT S_GETPC_B64 S_SETPC_B64 "
                           "S_SWAPPC_B64 S_GETREG_B32 S_CBRANCH_G_FORK S_CBRANCH_I_FORK S_CBRANCH_JOIN S_SETVSKIP"),
        ("ScalarSync", "S_BARRIER S_WAITCNT S_SLEEP S_SETPRIO"),
        ("ScalarWait", "S_NOP"),
        ("ScalarCache", "S_ICACHE_INV"),
        ("ScalarRegAccess", "S_SETREG_B32 S_SETREG_IMM32_B32"),
        ("DbgProf", "S_INCPERFLEVEL S_DECPERFLEVEL S_TTRACEDATA"),
    ]
    for cls, names in table:
        if in_list(name, names):
            return cls
    if starts(name, "S_CMP_", "S_BITCMP0_", "S_BITCMP1_", "S_CMPK_"):
        return "ScalarCmp"
    if name.endswith("_SAVEEXEC_B64"):
        return "ScalarExecMask"
    if name.split("_")[1] in ("AND", "OR", "XOR", "ANDN2", "ORN2", "NAND", "NOR", "XNOR", "NOT"):
        return "ScalarBitLogic"
    if starts(name, "S_LSHL_", "S_LSHR_", "S_ASHR_", "S_BREV_", "S_BCNT0_", "S_BCNT1_", "S_FF0_", "S_FF1_",
              "S_FLBIT_", "S_BITSET0_", "S_BITSET1_"):
        return "ScalarBitManip"
    return "Undefined"


def vector_class(name, encoding):
    table = [
        ("VectorRegMov", "V_MOV_B32"),
        ("VectorMovRel", "V_MOVRELD_B32 V_MOVRELS_B32 V_MOVRELSD_B32"),
        ("VectorLane", "V_READLANE_B32 V_WRITELANE_B32 V_READFIRSTLANE_B32"),
        ("VectorThreadMask", "V_CNDMASK_B32 V_BCNT_U32_B32 V_MBCNT_LO_U32_B32 V_MBCNT_HI_U32_B32"),
        ("VectorBitLogic", "V_AND_B32 V_OR_B32 V_XOR_B32 V_NOT_B32 V_BFI_B32"),
        ("VectorBitField32", "V_LSHR_B32 V_LSHRREV_B32 V_ASHR_I32 V_ASHRREV_I32 V_LSHL_B32 V_LSHLREV_B32 V_BFM_B32 "
                             "V_BFREV_B32 V_FFBH_U32 V_FFBL_B32 V_FFBH_I32 V_BFE_U32 V_BFE_I32 V_ALIGNBIT_B32 V_ALIGNBYTE_B32"),
        ("VectorBitField64", "V_LSHL_B64 V_LSHR_B64 V_ASHR_I64"),
        ("VectorFpArith16", "V_ADD_F16 V_SUB_F16 V_SUBREV_F16 V_MUL_F16 V_MAX_F16 V_MIN_F16 V_LDEXP_F16 V_MAD_F16 "
                            "V_MIN3_F16 V_MAX3_F16 V_MED3_F16 V_PK_FMA_F16 V_PK_ADD_F16 V_PK_MUL_F16 V_PK_MIN_F16 V_PK_MAX_F16"),
        ("VectorFpArith32", "V_ADD_F32 V_SUB_F32 V_SUBREV_F32 V_MAC_LEGACY_F32 V_MUL_LEGACY_F32 V_MUL_F32 "
                            "V_MIN_LEGACY_F32 V_MAX_LEGACY_F32 V_MIN_F32 V_MAX_F32 V_MAC_F32 V_MADMK_F32 V_MADAK_F32 "
                            "V_MAD_LEGACY_F32 V_MAD_F32 V_FMA_F32 V_MIN3_F32 V_MAX3_F32 V_MED3_F32 V_MAD_MIX_F32 "
                            "V_MAD_MIXLO_F16 V_MAD_MIXHI_F16"),
        ("VectorFpArith64", "V_FMA_F64 V_ADD_F64 V_MUL_F64 V_MIN_F64 V_MAX_F64"),
        ("VectorFpRound32", "V_FRACT_F32 V_TRUNC_F32 V_CEIL_F32 V_RNDNE_F32 V_FLOOR_F32"),
        ("VectorFpRound64", "V_FRACT_F64 V_TRUNC_F64 V_CEIL_F64 V_RNDNE_F64 V_FLOOR_F64"),
        ("VectorFpField32", "V_LDEXP_F32 V_FREXP_EXP_I32_F32 V_FREXP_MANT_F32"),
        ("VectorFpField64", "V_LDEXP_F64 V_FREXP_EXP_I32_F64 V_FREXP_MANT_F64"),
        ("VectorFpTran16", "V_RCP_F16 V_SQRT_F16"),
        ("VectorFpTran32", "V_EXP_F32 V_LOG_CLAMP_F32 V_LOG_F32 V_RCP_CLAMP_F32 V_RCP_LEGACY_F32 V_RCP_F32 "
                           "V_RCP_IFLAG_F32 V_RSQ_CLAMP_F32 V_RSQ_LEGACY_F32 V_RSQ_F32 V_SQRT_F32 V_SIN_F32 V_COS_F32 "
                           "V_DIV_FIXUP_F32 V_DIV_SCALE_F32 V_DIV_FMAS_F32"),
        ("VectorFpTran64", "V_RCP_F64 V_RCP_CLAMP_F64 V_RSQ_F64 V_RSQ_CLAMP_F64 V_SQRT_F64 V_DIV_FIXUP_F64 "
                           "V_DIV_SCALE_F64 V_DIV_FMAS_F64 V_TRIG_PREOP_F64"),
        ("VectorIntArith16", "V_ADD_NC_U16 V_ADD_NC_I16 V_SUB_NC_I16 V_LSHLREV_B16 V_LSHRREV_B16 V_ASHRREV_I16 V_MAD_I16"),
        ("VectorIntArith32", "V_MUL_I32_I24 V_MUL_HI_I32_I24 V_MUL_U32_U24 V_MUL_HI_U32_U24 V_MIN_I32 V_MAX_I32 "
                             "V_MIN_U32 V_MAX_U32 V_ADD_I32 V_SUB_I32 V_SUBREV_I32 V_ADDC_U32 V_SUBB_U32 V_SUBBREV_U32 "
                             "V_MAD_I32_I24 V_MAD_U32_U24 V_MIN3_I32 V_MIN3_U32 V_MAX3_I32 V_MAX3_U32 V_MED3_I32 "
                             "V_MED3_U32 V_MUL_LO_U32 V_MUL_HI_U32 V_MUL_LO_I32 V_MUL_HI_I32 V_SUB_CO_U32 "
                             "V_LSHL_ADD_U32 V_ADD_LSHL_U32 V_ADD3_U32 V_LSHL_OR_B32 V_AND_OR_B32 V_OR3_B32"),
        ("VectorIntArith64", "V_MAD_U64_U32 V_MAD_I64_I32"),
        ("VectorFpGraph32", "V_CUBEID_F32 V_CUBESC_F32 V_CUBETC_F32 V_CUBEMA_F32 V_MULLIT_F32"),
        ("VectorIntGraph", "V_LERP_U8 V_SAD_U8 V_SAD_HI_U8 V_SAD_U16 V_SAD_U32 V_MSAD_U8 V_MQSAD_U32_U8"),
        ("VectorMisc", "V_NOP"),
        ("VectorInterpFpCache", "V_INTERP_P1_F32 V_INTERP_P2_F32 V_INTERP_MOV_F32"),
    ]
    if encoding == "VOP3" and in_list(name, "V_CVT_F32_I32 V_CVT_F32_U32 V_CVT_U32_F32 V_CVT_I32_F32"):
        return "VectorFpTran32"
    for cls, names in table:
        if in_list(name, names):
            return cls
    if starts(name, "V_PK_"):
        return "VectorIntArith16"
    if starts(name, "V_CMP"):
        ty = name.split("_")[-1]
        kind = "Fp" if ty.startswith("F") else "Int"
        return f"Vector{kind}Cmp{ty[1:]}"
    if starts(name, "V_CVT_"):
        return "VectorConv"
    return "Undefined"


def ds_class(name):
    if name == "DS_GWS_BARRIER":
        return "ScalarSync"
    if name == "DS_NOP":
        return "DsDataShareMisc"
    if starts(name, "DS_GWS_"):
        return "GdsSync"
    if name in ("DS_APPEND", "DS_CONSUME"):
        return "DsAppendCon"
    if name == "DS_SWIZZLE_B32":
        return "DsDataShareUt"
    if name == "DS_ORDERED_COUNT":
        return "GdsOrdCnt"
    if name in ("DS_WRITE_B96", "DS_WRITE_B128", "DS_CONDXCHG32_RTN_B128", "DS_READ_B96", "DS_READ_B128"):
        return "Undefined"
    if starts(name, "DS_READ"):
        return "DsIdxRd"
    if starts(name, "DS_WRITE"):
        return "DsIdxWr"
    if starts(name, "DS_WRXCHG"):
        return "DsIdxWrXchg"
    if starts(name, "DS_CONDXCHG32"):
        return "DsIdxCondXchg"
    if starts(name, "DS_WRAP"):
        return "DsIdxWrap"
    width = "64" if name.endswith("64") else "32"
    op = name.split("_")[1]
    if op in ("ADD", "SUB", "RSUB", "INC", "DEC"):
        return "DsAtomicArith" + width
    if op in ("MIN", "MAX"):
        return "DsAtomicMinMax" + width
    if op in ("AND", "OR", "XOR", "MSKOR"):
        return "DsAtomicLogic" + width
    if op == "CMPST":
        return "DsAtomicCmpSt" + width
    raise ValueError(name)


ZERO_ROW = ("Undefined", "Undefined", 0, 0, "Undefined", "Undefined")

# Opcodes named by the enumeration whose rows stay all zero (the decoder rejects them).
ZERO_ROWS = {
    "SOPK": {20}, "SOP1": {51}, "SOPP": {11}, "VOPC": {169}, "VOP2": {52}, "VOP1": {69, 70},
    "VOP3": {169, 170, 171, 172, 173, 174, 453, 454, 407, 408, 409, 410},
}
# Rows with a class but no operand types (rejected as well).
UNTYPED_ROWS = {
    "SOP2": {43}, "SOPK": {17}, "SOP1": {50}, "SOPC": {16}, "VOP3": {384, 401, 402, 403, 404, 449},
    "VOP1": {65}, "DS": {20, 24, 25, 26, 27, 28, 29, 222, 223, 253, 254, 255},
    "MIMG": set(range(105, 112)), "SMRD": {29},
}
# Rows accepted with class and category Undefined.
NO_CATEGORY = {"S_RFE_B64", "S_MOV_FED_B32", "S_SETHALT", "S_CBRANCH_CDBGSYS", "S_CBRANCH_CDBGUSER",
               "S_CBRANCH_CDBGSYS_OR_USER", "S_CBRANCH_CDBGSYS_AND_USER", "V_MOV_FED_B32",
               "V_QSAD_PK_U16_U8", "V_MQSAD_PK_U16_U8"}
CATEGORY_EXCEPTIONS = {
    "S_CBRANCH_G_FORK": "FlowControl", "S_CBRANCH_I_FORK": "FlowControl", "S_GETREG_B32": "FlowControl",
    "S_SETREG_B32": "FlowControl", "S_SETREG_IMM32_B32": "FlowControl", "S_GETPC_B64": "FlowControl",
    "S_SETPC_B64": "FlowControl", "S_SWAPPC_B64": "FlowControl", "S_CBRANCH_JOIN": "FlowControl",
    "S_SETVSKIP": "FlowControl", "DS_GWS_BARRIER": "FlowControl",
}
ENCODING_CATEGORY = {
    "SOP2": "ScalarALU", "SOPK": "ScalarALU", "SOP1": "ScalarALU", "SOPC": "ScalarALU", "SOPP": "FlowControl",
    "VOPC": "VectorALU", "VOP2": "VectorALU", "VOP1": "VectorALU", "VOP3": "VectorALU", "VOP3P": "VectorALU",
    "SMRD": "ScalarMemory", "VINTRP": "VectorInterpolation", "DS": "DataShare", "MUBUF": "VectorMemory",
    "MTBUF": "VectorMemory", "MIMG": "VectorMemory", "EXP": "Export",
}

VOP2_FORM_THREE_SOURCES = "V_CNDMASK_B32 V_MADMK_F32 V_MADAK_F32 V_ADD_I32 V_SUB_I32 V_SUBREV_I32 V_ADDC_U32 V_SUBB_U32 V_SUBBREV_U32"
VOP3_ONLY_TWO_SOURCES = ("V_LSHL_B64 V_LSHR_B64 V_ASHR_I64 V_ADD_F64 V_MUL_F64 V_MIN_F64 V_MAX_F64 V_LDEXP_F64 "
                         "V_MUL_LO_U32 V_MUL_HI_U32 V_MUL_LO_I32 V_MUL_HI_I32 V_TRIG_PREOP_F64 V_ADD_NC_U16 "
                         "V_ADD_NC_I16 V_SUB_NC_I16 V_SUB_CO_U32 V_LSHLREV_B16 V_LSHRREV_B16 V_ASHRREV_I16")
VOP3P_THREE_SOURCES = "V_PK_MAD_I16 V_PK_MAD_U16 V_PK_FMA_F16 V_MAD_MIX_F32 V_MAD_MIXLO_F16 V_MAD_MIXHI_F16"


def vop3_name(field):
    """The opcode a VOP3 opcode field names: a compare, a VOP2 or VOP1 form, or a VOP3-only opcode."""
    if field < 248:
        return VOPC.get(field), "VOPC"
    if 256 <= field <= 315:
        return VOP2.get(field - 256), "VOP2"
    if 384 <= field <= 469:
        return VOP1.get(field - 384), "VOP1"
    return VOP3_ONLY.get(field), "VOP3"


def source_count(encoding, name, form):
    if encoding in ("SOP2", "SOPC", "VOPC", "VOP2"):
        return 2
    if encoding in ("SOPK", "SOPP"):
        return 0
    if encoding == "DS":
        return 3
    if encoding in ("MUBUF", "MTBUF", "MIMG", "EXP"):
        return 0 if name in ("BUFFER_WBINVL1", "BUFFER_WBINVL1_SC") else 4
    if encoding in ("SOP1", "VOP1", "VINTRP", "SMRD"):
        return 0 if name in ("S_GETPC_B64", "V_NOP", "S_MEMTIME", "S_DCACHE_INV") else 1
    if encoding == "VOP3P":
        return 3 if in_list(name, VOP3P_THREE_SOURCES) else 2
    assert encoding == "VOP3"
    if form == "VOPC":
        return 2
    if form == "VOP2":
        return 3 if in_list(name, VOP2_FORM_THREE_SOURCES) else 2
    if form == "VOP1":
        return 0 if name == "V_NOP" else 1
    return 2 if in_list(name, VOP3_ONLY_TWO_SOURCES) else 3


def operand_types(encoding, name):
    if encoding == "SMRD":
        if name == "S_MEMTIME":
            return ("Any", "Uint64")
        if name == "S_DCACHE_INV":
            return ("Any", "Any")
        return ("Float32", "Float32") if starts(name, "S_BUFFER_LOAD") else ("Uint32", "Uint32")
    if encoding == "VINTRP":
        return ("Float32", "Float32")
    if encoding == "EXP":
        return ("Float32", "Any")
    if encoding == "DS":
        if name in ("DS_WRITE_B8", "DS_WRITE_B16", "DS_READ_U8", "DS_READ_U16", "DS_SWIZZLE_B32",
                    "DS_APPEND", "DS_CONSUME", "DS_ORDERED_COUNT"):
            return ("Uint32", "Uint32")
        if name in ("DS_READ_I8", "DS_READ_I16"):
            return ("Sint32", "Sint32")
        return suffix_types(name)
    if encoding in ("MUBUF", "MTBUF"):
        if name in ("BUFFER_WBINVL1", "BUFFER_WBINVL1_SC"):
            return ("Any", "Any")
        if "ATOMIC" not in name:
            return ("Uint32", "Float32")
        is_float = name.split("_")[2] in ("FCMPSWAP", "FMIN", "FMAX")
        if name.endswith("_X2"):
            return ("Float64", "Float64") if is_float else ("Uint64", "Uint32")
        return ("Float32", "Float32") if is_float else ("Uint32", "Uint32")
    if encoding == "MIMG":
        if starts(name, "IMAGE_LOAD", "IMAGE_STORE"):
            return ("Uint32", "Float32")
        if starts(name, "IMAGE_ATOMIC"):
            if name in ("IMAGE_ATOMIC_SMIN", "IMAGE_ATOMIC_SMAX"):
                return ("Sint32", "Sint32")
            if name in ("IMAGE_ATOMIC_FCMPSWAP", "IMAGE_ATOMIC_FMIN", "IMAGE_ATOMIC_FMAX"):
                return ("Float32", "Float32")
            return ("Uint32", "Uint32")
        if starts(name, "IMAGE_SAMPLE"):
            return ("Float32", "Float32")
        if starts(name, "IMAGE_GATHER4"):
            return ("Uint32", "Float32")
        if name == "IMAGE_GET_RESINFO":
            return ("Uint32", "Uint32")
        if name == "IMAGE_GET_LOD":
            return ("Float32", "Float32")
        raise ValueError(name)
    return suffix_types(name)


def inst_class(encoding, name, form):
    if name in NO_CATEGORY or name in ("S_TRAP", "V_CLREXCP") or starts(name, "DS_WRITE_B96", "DS_WRITE_B128",
                                                                       "DS_READ_B96", "DS_READ_B128",
                                                                       "DS_CONDXCHG32_RTN_B128"):
        return "Undefined"
    if encoding in ("SOP2", "SOPK", "SOP1", "SOPC", "SOPP"):
        return scalar_class(name)
    if encoding == "SMRD":
        return "ScalarMemRd" if "LOAD" in name else "ScalarMemUt"
    if encoding == "DS":
        return ds_class(name)
    if encoding in ("MUBUF", "MTBUF"):
        if "FORMAT" in name:
            return "VectorMemBufFmt"
        if "ATOMIC" in name:
            return "VectorMemBufAtomic"
        if "WBINVL1" in name:
            return "VectorMemL1Cache"
        return "VectorMemBufNoFmt"
    if encoding == "MIMG":
        if starts(name, "IMAGE_SAMPLE", "IMAGE_GATHER4"):
            return "VectorMemImgSmp"
        if name in ("IMAGE_GET_RESINFO", "IMAGE_GET_LOD"):
            return "VectorMemImgUt"
        return "VectorMemImgNoSmp"
    if encoding == "EXP":
        return "Exp"
    return vector_class(name, encoding)


def format_row(encoding, field):
    if encoding == "VOP3":
        name, form = vop3_name(field)
    else:
        name, form = ENCODINGS[encoding].get(field), encoding
    if name is None and not (encoding == "SMRD" and field == 29):
        return ZERO_ROW, None
    if field in ZERO_ROWS.get(encoding, ()):
        return ZERO_ROW, name
    if name is None:  # SMRD 29: a cache operation without an enumerator
        return ("ScalarMemUt", "ScalarMemory", 1, 1, "Undefined", "Undefined"), "(unnamed)"
    cls = inst_class(encoding, name, form)
    if name in NO_CATEGORY:
        category = "Undefined"
    elif name in CATEGORY_EXCEPTIONS:
        category = CATEGORY_EXCEPTIONS[name]
    elif cls == "DbgProf":
        category = "DebugProfile"
    else:
        category = ENCODING_CATEGORY[encoding]
    if name == "V_CLREXCP":
        category = "VectorALU"
    src = source_count(encoding, name, form)
    dst = 0 if name in ("BUFFER_WBINVL1", "BUFFER_WBINVL1_SC", "S_DCACHE_INV") else 1
    if field in UNTYPED_ROWS.get(encoding, ()):
        return (cls, category, src, dst, "Undefined", "Undefined"), name
    src_type, dst_type = operand_types(encoding, name)
    return (cls, category, src, dst, src_type, dst_type), name


MIMG_SUFFIX = {"CL": "LodClamp", "D": "Derivative", "CD": "CoarseDerivative", "L": "Lod", "B": "LodBias",
               "LZ": "Level0", "C": "Pcf", "O": "Offset"}


def mimg_modifiers(name):
    if name is None:
        return []
    for base in ("IMAGE_SAMPLE", "IMAGE_GATHER4"):
        if name.startswith(base + "_"):
            return [MIMG_SUFFIX[s] for s in name[len(base) + 1:].split("_")]
    return []


def opcode_entries():
    entries = []
    for encoding, ops in ENCODINGS.items():
        for field, name in ops.items():
            entries.append((OP_MAP[encoding] + field, name))
    for field, name in VOP3_ONLY.items():
        entries.append((OP_MAP["VOP3"] + field, name))
    entries.sort()
    values = [v for v, _ in entries]
    assert len(values) == len(set(values)), "two opcodes share a value"
    names = [n for _, n in entries]
    assert len(names) == len(set(names)), "two opcodes share a name"
    return entries


HEADER = "// Generated by tools/gcn/gen_format_tables.py; edit the script, not this file.\n"


def write_opcodes(out):
    entries = opcode_entries()
    lines = [HEADER,
             "// GCN_OPCODE(name, value): every opcode of every encoding in one numbering, the",
             "// encoding's base plus its opcode field. GCN_OPCODE_ALIAS(alias, name): a second spelling.", ""]
    lines += [f"GCN_OPCODE({name}, {value})" for value, name in entries]
    lines.append("")
    lines += [f"GCN_OPCODE_ALIAS({alias}, {name})" for alias, name in ALIASES]
    (out / "opcodes.inc").write_text("\n".join(lines) + "\n")
    return len(entries)


def write_tables(out):
    lines = [HEADER,
             "// One table of InstFormat rows per encoding, indexed by the encoding's opcode field:",
             "// {class, category, source count, destination count, source type, destination type}.", ""]
    counts = {}
    for encoding in TABLE_ORDER:
        rows = TABLE_ROWS[encoding]
        accepted = 0
        lines.append(f"constexpr std::array<InstFormat, {rows}> InstructionFormat{encoding} = {{{{")
        for field in range(rows):
            row, name = format_row(encoding, field)
            if row[4] != "Undefined" and row[5] != "Undefined":
                accepted += 1
            if row == ZERO_ROW:
                comment = f"  // {field}" + (f" {name}" if name else "")
                lines.append(f"    {{}},{comment}")
                continue
            cls, cat, src, dst, st, dt = row
            lines.append(f"    {{InstClass::{cls}, InstCategory::{cat}, {src}, {dst}, ScalarType::{st}, "
                         f"ScalarType::{dt}}},  // {field} {name}")
        lines.append("}};")
        lines.append("")
        counts[encoding] = accepted
    modifiers = []
    for field in range(TABLE_ROWS["MIMG"]):
        mods = mimg_modifiers(MIMG.get(field)) if MIMG.get(field) != "IMAGE_SAMPLE" else []
        expr = " | ".join(f"MimgFlag(MimgModifier::{m})" for m in mods) if mods else "0"
        modifiers.append(f"    {expr},  // {field} {MIMG.get(field, '')}".rstrip())
    lines.append("// The MimgModifier set of each MIMG opcode, following its name's suffixes.")
    lines.append(f"constexpr std::array<MimgModifierFlags, {TABLE_ROWS['MIMG']}> MimgModifierTable = {{{{")
    lines += modifiers
    lines.append("}};")
    (out / "format_tables.inc").write_text("\n".join(lines) + "\n")
    return counts


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "gpu/pelorin/shader_recompiler/frontend")
    named = write_opcodes(out)
    counts = write_tables(out)
    print(f"{named} opcodes named")
    for encoding in TABLE_ORDER:
        print(f"{encoding}: {TABLE_ROWS[encoding]} rows, {counts[encoding]} accepted")


if __name__ == "__main__":
    main()
