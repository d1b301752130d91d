// Emitters whose SPIR-V is not written yet: each stops compilation with a message naming it, so a
// shader that needs one fails loudly instead of producing a wrong module. An emitter leaves this
// list when its real implementation lands in its own unit.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

#include "shim/common/assert.h"

namespace Shader::Backend::SPIRV {

#define PENDING(name) UNIMPLEMENTED_MSG("SPIR-V emitter Emit{} is not implemented", #name)

void EmitDiscard(EmitContext&) {
    PENDING(Discard);
}
void EmitDiscardCond(EmitContext&, Id) {
    PENDING(DiscardCond);
}
void EmitDebugPrint(EmitContext&, IR::Inst*, Id, Id, Id, Id, Id) {
    PENDING(DebugPrint);
}
Id EmitReadConst(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(ReadConst);
}
Id EmitReadConstBuffer(EmitContext&, u32, Id) {
    PENDING(ReadConstBuffer);
}
void EmitBarrier(EmitContext&) {
    PENDING(Barrier);
}
void EmitWorkgroupMemoryBarrier(EmitContext&) {
    PENDING(WorkgroupMemoryBarrier);
}
void EmitDeviceMemoryBarrier(EmitContext&) {
    PENDING(DeviceMemoryBarrier);
}
void EmitSubgroupBarrier(EmitContext&) {
    PENDING(SubgroupBarrier);
}
void EmitEmitVertex(EmitContext&) {
    PENDING(EmitVertex);
}
void EmitEmitPrimitive(EmitContext&) {
    PENDING(EmitPrimitive);
}
Id EmitLoadSharedU16(EmitContext&, Id) {
    PENDING(LoadSharedU16);
}
Id EmitLoadSharedU32(EmitContext&, Id) {
    PENDING(LoadSharedU32);
}
Id EmitLoadSharedU64(EmitContext&, Id) {
    PENDING(LoadSharedU64);
}
void EmitWriteSharedU16(EmitContext&, Id, Id) {
    PENDING(WriteSharedU16);
}
void EmitWriteSharedU32(EmitContext&, Id, Id) {
    PENDING(WriteSharedU32);
}
void EmitWriteSharedU64(EmitContext&, Id, Id) {
    PENDING(WriteSharedU64);
}
Id EmitSharedAtomicIAdd32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicIAdd32);
}
Id EmitSharedAtomicIAdd64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicIAdd64);
}
Id EmitSharedAtomicISub32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicISub32);
}
Id EmitSharedAtomicISub64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicISub64);
}
Id EmitSharedAtomicSMin32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicSMin32);
}
Id EmitSharedAtomicSMin64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicSMin64);
}
Id EmitSharedAtomicUMin32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicUMin32);
}
Id EmitSharedAtomicUMin64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicUMin64);
}
Id EmitSharedAtomicSMax32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicSMax32);
}
Id EmitSharedAtomicSMax64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicSMax64);
}
Id EmitSharedAtomicUMax32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicUMax32);
}
Id EmitSharedAtomicUMax64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicUMax64);
}
Id EmitSharedAtomicInc32(EmitContext&, Id) {
    PENDING(SharedAtomicInc32);
}
Id EmitSharedAtomicInc64(EmitContext&, Id) {
    PENDING(SharedAtomicInc64);
}
Id EmitSharedAtomicDec32(EmitContext&, Id) {
    PENDING(SharedAtomicDec32);
}
Id EmitSharedAtomicDec64(EmitContext&, Id) {
    PENDING(SharedAtomicDec64);
}
Id EmitSharedAtomicAnd32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicAnd32);
}
Id EmitSharedAtomicAnd64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicAnd64);
}
Id EmitSharedAtomicOr32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicOr32);
}
Id EmitSharedAtomicOr64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicOr64);
}
Id EmitSharedAtomicXor32(EmitContext&, Id, Id) {
    PENDING(SharedAtomicXor32);
}
Id EmitSharedAtomicXor64(EmitContext&, Id, Id) {
    PENDING(SharedAtomicXor64);
}
Id EmitSharedAtomicCmpSwap32(EmitContext&, Id, Id, Id) {
    PENDING(SharedAtomicCmpSwap32);
}
Id EmitSharedAtomicCmpSwap64(EmitContext&, Id, Id, Id) {
    PENDING(SharedAtomicCmpSwap64);
}
Id EmitGetUserData(EmitContext&, IR::ScalarReg) {
    PENDING(GetUserData);
}
Id EmitGetAttribute(EmitContext&, IR::Attribute, u32, u32) {
    PENDING(GetAttribute);
}
Id EmitGetAttributeU1(EmitContext&, IR::Attribute, u32) {
    PENDING(GetAttributeU1);
}
Id EmitGetPatch(EmitContext&, IR::Patch) {
    PENDING(GetPatch);
}
void EmitSetPatch(EmitContext&, IR::Patch, Id) {
    PENDING(SetPatch);
}
Id EmitGetTessGenericAttribute(EmitContext&, Id, Id, Id) {
    PENDING(GetTessGenericAttribute);
}
void EmitSetTcsGenericAttribute(EmitContext&, Id, Id, Id) {
    PENDING(SetTcsGenericAttribute);
}
Id EmitReadTcsGenericOuputAttribute(EmitContext&, Id, Id, Id) {
    PENDING(ReadTcsGenericOuputAttribute);
}
Id EmitUndefU1(EmitContext&) {
    PENDING(UndefU1);
}
Id EmitUndefU32(EmitContext&) {
    PENDING(UndefU32);
}
Id EmitUndefU32x2(EmitContext&) {
    PENDING(UndefU32x2);
}
Id EmitUndefU32x3(EmitContext&) {
    PENDING(UndefU32x3);
}
Id EmitUndefU32x4(EmitContext&) {
    PENDING(UndefU32x4);
}
Id EmitUndefF32(EmitContext&) {
    PENDING(UndefF32);
}
Id EmitUndefU64(EmitContext&) {
    PENDING(UndefU64);
}
Id EmitLoadBufferU8(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferU8);
}
Id EmitLoadBufferU16(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferU16);
}
Id EmitLoadBufferU32x2(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferU32x2);
}
Id EmitLoadBufferU32x3(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferU32x3);
}
Id EmitLoadBufferU32x4(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferU32x4);
}
Id EmitLoadBufferU64(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferU64);
}
Id EmitLoadBufferF32(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferF32);
}
Id EmitLoadBufferF32x2(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferF32x2);
}
Id EmitLoadBufferF32x3(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferF32x3);
}
Id EmitLoadBufferF32x4(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(LoadBufferF32x4);
}
void EmitStoreBufferU8(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferU8);
}
void EmitStoreBufferU16(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferU16);
}
void EmitStoreBufferU32x2(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferU32x2);
}
void EmitStoreBufferU32x3(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferU32x3);
}
void EmitStoreBufferU32x4(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferU32x4);
}
void EmitStoreBufferU64(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferU64);
}
void EmitStoreBufferF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferF32);
}
void EmitStoreBufferF32x2(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferF32x2);
}
void EmitStoreBufferF32x3(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferF32x3);
}
void EmitStoreBufferF32x4(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(StoreBufferF32x4);
}
Id EmitBufferAtomicIAdd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicIAdd32);
}
Id EmitBufferAtomicIAdd64(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicIAdd64);
}
Id EmitBufferAtomicISub32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicISub32);
}
Id EmitBufferAtomicSMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicSMin32);
}
Id EmitBufferAtomicSMin64(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicSMin64);
}
Id EmitBufferAtomicUMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicUMin32);
}
Id EmitBufferAtomicUMin64(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicUMin64);
}
Id EmitBufferAtomicFMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicFMin32);
}
Id EmitBufferAtomicSMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicSMax32);
}
Id EmitBufferAtomicSMax64(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicSMax64);
}
Id EmitBufferAtomicUMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicUMax32);
}
Id EmitBufferAtomicUMax64(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicUMax64);
}
Id EmitBufferAtomicFMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicFMax32);
}
Id EmitBufferAtomicInc32(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(BufferAtomicInc32);
}
Id EmitBufferAtomicDec32(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(BufferAtomicDec32);
}
Id EmitBufferAtomicAnd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicAnd32);
}
Id EmitBufferAtomicOr32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicOr32);
}
Id EmitBufferAtomicXor32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicXor32);
}
Id EmitBufferAtomicSwap32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(BufferAtomicSwap32);
}
Id EmitBufferAtomicCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    PENDING(BufferAtomicCmpSwap32);
}
Id EmitBufferAtomicFCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    PENDING(BufferAtomicFCmpSwap32);
}
Id EmitCompositeConstructU32x2x2(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(CompositeConstructU32x2x2);
}
Id EmitCompositeInsertU32x2(EmitContext&, Id, Id, u32) {
    PENDING(CompositeInsertU32x2);
}
Id EmitCompositeInsertU32x3(EmitContext&, Id, Id, u32) {
    PENDING(CompositeInsertU32x3);
}
Id EmitCompositeInsertU32x4(EmitContext&, Id, Id, u32) {
    PENDING(CompositeInsertU32x4);
}
Id EmitCompositeShuffleU32x2(EmitContext&, Id, Id, u32, u32) {
    PENDING(CompositeShuffleU32x2);
}
Id EmitCompositeShuffleU32x3(EmitContext&, Id, Id, u32, u32, u32) {
    PENDING(CompositeShuffleU32x3);
}
Id EmitCompositeShuffleU32x4(EmitContext&, Id, Id, u32, u32, u32, u32) {
    PENDING(CompositeShuffleU32x4);
}
Id EmitCompositeConstructF32x2x2(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(CompositeConstructF32x2x2);
}
Id EmitCompositeInsertF32x2(EmitContext&, Id, Id, u32) {
    PENDING(CompositeInsertF32x2);
}
Id EmitCompositeInsertF32x3(EmitContext&, Id, Id, u32) {
    PENDING(CompositeInsertF32x3);
}
Id EmitCompositeInsertF32x4(EmitContext&, Id, Id, u32) {
    PENDING(CompositeInsertF32x4);
}
Id EmitCompositeShuffleF32x2(EmitContext&, Id, Id, u32, u32) {
    PENDING(CompositeShuffleF32x2);
}
Id EmitCompositeShuffleF32x3(EmitContext&, Id, Id, u32, u32, u32) {
    PENDING(CompositeShuffleF32x3);
}
Id EmitCompositeShuffleF32x4(EmitContext&, Id, Id, u32, u32, u32, u32) {
    PENDING(CompositeShuffleF32x4);
}
Id EmitSelectU64(EmitContext&, Id, Id, Id) {
    PENDING(SelectU64);
}
Id EmitBitCastU16F16(EmitContext&, Id) {
    PENDING(BitCastU16F16);
}
Id EmitBitCastF16U16(EmitContext&, Id) {
    PENDING(BitCastF16U16);
}
Id EmitPackUint2x32(EmitContext&, Id) {
    PENDING(PackUint2x32);
}
Id EmitUnpackUint2x32(EmitContext&, Id) {
    PENDING(UnpackUint2x32);
}
Id EmitPackDouble2x32(EmitContext&, Id) {
    PENDING(PackDouble2x32);
}
Id EmitUnpackDouble2x32(EmitContext&, Id) {
    PENDING(UnpackDouble2x32);
}
Id EmitPackUnorm2x16(EmitContext&, Id) {
    PENDING(PackUnorm2x16);
}
Id EmitUnpackUnorm2x16(EmitContext&, Id) {
    PENDING(UnpackUnorm2x16);
}
Id EmitPackSnorm2x16(EmitContext&, Id) {
    PENDING(PackSnorm2x16);
}
Id EmitUnpackSnorm2x16(EmitContext&, Id) {
    PENDING(UnpackSnorm2x16);
}
Id EmitPackUint2x16(EmitContext&, Id) {
    PENDING(PackUint2x16);
}
Id EmitUnpackUint2x16(EmitContext&, Id) {
    PENDING(UnpackUint2x16);
}
Id EmitPackSint2x16(EmitContext&, Id) {
    PENDING(PackSint2x16);
}
Id EmitUnpackSint2x16(EmitContext&, Id) {
    PENDING(UnpackSint2x16);
}
Id EmitPackHalf2x16(EmitContext&, Id) {
    PENDING(PackHalf2x16);
}
Id EmitUnpackHalf2x16(EmitContext&, Id) {
    PENDING(UnpackHalf2x16);
}
Id EmitPackUnorm4x8(EmitContext&, Id) {
    PENDING(PackUnorm4x8);
}
Id EmitUnpackUnorm4x8(EmitContext&, Id) {
    PENDING(UnpackUnorm4x8);
}
Id EmitPackSnorm4x8(EmitContext&, Id) {
    PENDING(PackSnorm4x8);
}
Id EmitUnpackSnorm4x8(EmitContext&, Id) {
    PENDING(UnpackSnorm4x8);
}
Id EmitPackUint4x8(EmitContext&, Id) {
    PENDING(PackUint4x8);
}
Id EmitUnpackUint4x8(EmitContext&, Id) {
    PENDING(UnpackUint4x8);
}
Id EmitPackSint4x8(EmitContext&, Id) {
    PENDING(PackSint4x8);
}
Id EmitUnpackSint4x8(EmitContext&, Id) {
    PENDING(UnpackSint4x8);
}
Id EmitPackUfloat10_11_11(EmitContext&, Id) {
    PENDING(PackUfloat10_11_11);
}
Id EmitUnpackUfloat10_11_11(EmitContext&, Id) {
    PENDING(UnpackUfloat10_11_11);
}
Id EmitPackUnorm2_10_10_10(EmitContext&, Id) {
    PENDING(PackUnorm2_10_10_10);
}
Id EmitUnpackUnorm2_10_10_10(EmitContext&, Id) {
    PENDING(UnpackUnorm2_10_10_10);
}
Id EmitPackSnorm2_10_10_10(EmitContext&, Id) {
    PENDING(PackSnorm2_10_10_10);
}
Id EmitUnpackSnorm2_10_10_10(EmitContext&, Id) {
    PENDING(UnpackSnorm2_10_10_10);
}
Id EmitPackUint2_10_10_10(EmitContext&, Id) {
    PENDING(PackUint2_10_10_10);
}
Id EmitUnpackUint2_10_10_10(EmitContext&, Id) {
    PENDING(UnpackUint2_10_10_10);
}
Id EmitPackSint2_10_10_10(EmitContext&, Id) {
    PENDING(PackSint2_10_10_10);
}
Id EmitUnpackSint2_10_10_10(EmitContext&, Id) {
    PENDING(UnpackSint2_10_10_10);
}
Id EmitFPAbs32(EmitContext&, Id) {
    PENDING(FPAbs32);
}
Id EmitFPAbs64(EmitContext&, Id) {
    PENDING(FPAbs64);
}
Id EmitFPAdd64(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(FPAdd64);
}
Id EmitFPFma32(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(FPFma32);
}
Id EmitFPFma64(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(FPFma64);
}
Id EmitFPMax32(EmitContext&, Id, Id) {
    PENDING(FPMax32);
}
Id EmitFPMax64(EmitContext&, Id, Id) {
    PENDING(FPMax64);
}
Id EmitFPMin32(EmitContext&, Id, Id) {
    PENDING(FPMin32);
}
Id EmitFPMin64(EmitContext&, Id, Id) {
    PENDING(FPMin64);
}
Id EmitFPMinTri32(EmitContext&, Id, Id, Id) {
    PENDING(FPMinTri32);
}
Id EmitFPMaxTri32(EmitContext&, Id, Id, Id) {
    PENDING(FPMaxTri32);
}
Id EmitFPMedTri32(EmitContext&, Id, Id, Id) {
    PENDING(FPMedTri32);
}
Id EmitFPMul64(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(FPMul64);
}
Id EmitFPDiv32(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(FPDiv32);
}
Id EmitFPDiv64(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(FPDiv64);
}
Id EmitFPNeg32(EmitContext&, Id) {
    PENDING(FPNeg32);
}
Id EmitFPNeg64(EmitContext&, Id) {
    PENDING(FPNeg64);
}
Id EmitFPRecip32(EmitContext&, Id) {
    PENDING(FPRecip32);
}
Id EmitFPRecip64(EmitContext&, Id) {
    PENDING(FPRecip64);
}
Id EmitFPRecipSqrt32(EmitContext&, Id) {
    PENDING(FPRecipSqrt32);
}
Id EmitFPRecipSqrt64(EmitContext&, Id) {
    PENDING(FPRecipSqrt64);
}
Id EmitFPSqrt(EmitContext&, Id) {
    PENDING(FPSqrt);
}
Id EmitFPSin(EmitContext&, Id) {
    PENDING(FPSin);
}
Id EmitFPExp2(EmitContext&, Id) {
    PENDING(FPExp2);
}
Id EmitFPPow(EmitContext&, Id, Id) {
    PENDING(FPPow);
}
Id EmitFPLdexp(EmitContext&, Id, Id) {
    PENDING(FPLdexp);
}
Id EmitFPCos(EmitContext&, Id) {
    PENDING(FPCos);
}
Id EmitFPLog2(EmitContext&, Id) {
    PENDING(FPLog2);
}
Id EmitFPSaturate32(EmitContext&, Id) {
    PENDING(FPSaturate32);
}
Id EmitFPSaturate64(EmitContext&, Id) {
    PENDING(FPSaturate64);
}
Id EmitFPClamp32(EmitContext&, Id, Id, Id) {
    PENDING(FPClamp32);
}
Id EmitFPClamp64(EmitContext&, Id, Id, Id) {
    PENDING(FPClamp64);
}
Id EmitFPRoundEven32(EmitContext&, Id) {
    PENDING(FPRoundEven32);
}
Id EmitFPRoundEven64(EmitContext&, Id) {
    PENDING(FPRoundEven64);
}
Id EmitFPFloor32(EmitContext&, Id) {
    PENDING(FPFloor32);
}
Id EmitFPFloor64(EmitContext&, Id) {
    PENDING(FPFloor64);
}
Id EmitFPCeil32(EmitContext&, Id) {
    PENDING(FPCeil32);
}
Id EmitFPCeil64(EmitContext&, Id) {
    PENDING(FPCeil64);
}
Id EmitFPTrunc32(EmitContext&, Id) {
    PENDING(FPTrunc32);
}
Id EmitFPTrunc64(EmitContext&, Id) {
    PENDING(FPTrunc64);
}
Id EmitFPFract32(EmitContext&, Id) {
    PENDING(FPFract32);
}
Id EmitFPFract64(EmitContext&, Id) {
    PENDING(FPFract64);
}
Id EmitFPFrexpSig32(EmitContext&, Id) {
    PENDING(FPFrexpSig32);
}
Id EmitFPFrexpSig64(EmitContext&, Id) {
    PENDING(FPFrexpSig64);
}
Id EmitFPFrexpExp32(EmitContext&, Id) {
    PENDING(FPFrexpExp32);
}
Id EmitFPFrexpExp64(EmitContext&, Id) {
    PENDING(FPFrexpExp64);
}
Id EmitFPOrdEqual64(EmitContext&, Id, Id) {
    PENDING(FPOrdEqual64);
}
Id EmitFPUnordEqual64(EmitContext&, Id, Id) {
    PENDING(FPUnordEqual64);
}
Id EmitFPOrdNotEqual64(EmitContext&, Id, Id) {
    PENDING(FPOrdNotEqual64);
}
Id EmitFPUnordNotEqual64(EmitContext&, Id, Id) {
    PENDING(FPUnordNotEqual64);
}
Id EmitFPOrdLessThan64(EmitContext&, Id, Id) {
    PENDING(FPOrdLessThan64);
}
Id EmitFPUnordLessThan64(EmitContext&, Id, Id) {
    PENDING(FPUnordLessThan64);
}
Id EmitFPOrdGreaterThan64(EmitContext&, Id, Id) {
    PENDING(FPOrdGreaterThan64);
}
Id EmitFPUnordGreaterThan64(EmitContext&, Id, Id) {
    PENDING(FPUnordGreaterThan64);
}
Id EmitFPOrdLessThanEqual64(EmitContext&, Id, Id) {
    PENDING(FPOrdLessThanEqual64);
}
Id EmitFPUnordLessThanEqual64(EmitContext&, Id, Id) {
    PENDING(FPUnordLessThanEqual64);
}
Id EmitFPOrdGreaterThanEqual64(EmitContext&, Id, Id) {
    PENDING(FPOrdGreaterThanEqual64);
}
Id EmitFPUnordGreaterThanEqual64(EmitContext&, Id, Id) {
    PENDING(FPUnordGreaterThanEqual64);
}
Id EmitFPIsNan32(EmitContext&, Id) {
    PENDING(FPIsNan32);
}
Id EmitFPIsNan64(EmitContext&, Id) {
    PENDING(FPIsNan64);
}
Id EmitFPIsInf32(EmitContext&, Id) {
    PENDING(FPIsInf32);
}
Id EmitFPIsInf64(EmitContext&, Id) {
    PENDING(FPIsInf64);
}
Id EmitIAdd64(EmitContext&, Id, Id) {
    PENDING(IAdd64);
}
Id EmitISub64(EmitContext&, Id, Id) {
    PENDING(ISub64);
}
Id EmitIMul64(EmitContext&, Id, Id) {
    PENDING(IMul64);
}
Id EmitSMulHi(EmitContext&, Id, Id) {
    PENDING(SMulHi);
}
Id EmitUMulHi(EmitContext&, Id, Id) {
    PENDING(UMulHi);
}
Id EmitSDiv32(EmitContext&, Id, Id) {
    PENDING(SDiv32);
}
Id EmitUDiv32(EmitContext&, Id, Id) {
    PENDING(UDiv32);
}
Id EmitSMod32(EmitContext&, Id, Id) {
    PENDING(SMod32);
}
Id EmitUMod32(EmitContext&, Id, Id) {
    PENDING(UMod32);
}
Id EmitINeg32(EmitContext&, Id) {
    PENDING(INeg32);
}
Id EmitINeg64(EmitContext&, Id) {
    PENDING(INeg64);
}
Id EmitIAbs32(EmitContext&, Id) {
    PENDING(IAbs32);
}
Id EmitShiftLeftLogical32(EmitContext&, Id, Id) {
    PENDING(ShiftLeftLogical32);
}
Id EmitShiftLeftLogical64(EmitContext&, Id, Id) {
    PENDING(ShiftLeftLogical64);
}
Id EmitShiftRightLogical32(EmitContext&, Id, Id) {
    PENDING(ShiftRightLogical32);
}
Id EmitShiftRightLogical64(EmitContext&, Id, Id) {
    PENDING(ShiftRightLogical64);
}
Id EmitShiftRightArithmetic32(EmitContext&, Id, Id) {
    PENDING(ShiftRightArithmetic32);
}
Id EmitShiftRightArithmetic64(EmitContext&, Id, Id) {
    PENDING(ShiftRightArithmetic64);
}
Id EmitBitwiseAnd32(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(BitwiseAnd32);
}
Id EmitBitwiseAnd64(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(BitwiseAnd64);
}
Id EmitBitwiseOr32(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(BitwiseOr32);
}
Id EmitBitwiseOr64(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(BitwiseOr64);
}
Id EmitBitwiseXor32(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(BitwiseXor32);
}
Id EmitBitwiseXor64(EmitContext&, IR::Inst*, Id, Id) {
    PENDING(BitwiseXor64);
}
Id EmitBitFieldInsert32(EmitContext&, Id, Id, Id, Id) {
    PENDING(BitFieldInsert32);
}
Id EmitBitFieldInsert64(EmitContext&, Id, Id, Id, Id) {
    PENDING(BitFieldInsert64);
}
Id EmitBitFieldSExtract(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(BitFieldSExtract);
}
Id EmitBitFieldUExtract(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(BitFieldUExtract);
}
Id EmitBitReverse32(EmitContext&, Id) {
    PENDING(BitReverse32);
}
Id EmitBitCount32(EmitContext&, Id) {
    PENDING(BitCount32);
}
Id EmitBitCount64(EmitContext&, Id) {
    PENDING(BitCount64);
}
Id EmitBitwiseNot32(EmitContext&, Id) {
    PENDING(BitwiseNot32);
}
Id EmitBitwiseNot64(EmitContext&, Id) {
    PENDING(BitwiseNot64);
}
Id EmitFindSMsb32(EmitContext&, Id) {
    PENDING(FindSMsb32);
}
Id EmitFindUMsb32(EmitContext&, Id) {
    PENDING(FindUMsb32);
}
Id EmitFindUMsb64(EmitContext&, Id) {
    PENDING(FindUMsb64);
}
Id EmitFindILsb32(EmitContext&, Id) {
    PENDING(FindILsb32);
}
Id EmitFindILsb64(EmitContext&, Id) {
    PENDING(FindILsb64);
}
Id EmitSMin32(EmitContext&, Id, Id) {
    PENDING(SMin32);
}
Id EmitUMin32(EmitContext&, Id, Id) {
    PENDING(UMin32);
}
Id EmitSMax32(EmitContext&, Id, Id) {
    PENDING(SMax32);
}
Id EmitUMax32(EmitContext&, Id, Id) {
    PENDING(UMax32);
}
Id EmitSMinTri32(EmitContext&, Id, Id, Id) {
    PENDING(SMinTri32);
}
Id EmitUMinTri32(EmitContext&, Id, Id, Id) {
    PENDING(UMinTri32);
}
Id EmitSMaxTri32(EmitContext&, Id, Id, Id) {
    PENDING(SMaxTri32);
}
Id EmitUMaxTri32(EmitContext&, Id, Id, Id) {
    PENDING(UMaxTri32);
}
Id EmitSMedTri32(EmitContext&, Id, Id, Id) {
    PENDING(SMedTri32);
}
Id EmitUMedTri32(EmitContext&, Id, Id, Id) {
    PENDING(UMedTri32);
}
Id EmitSClamp32(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(SClamp32);
}
Id EmitUClamp32(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(UClamp32);
}
Id EmitSLessThan64(EmitContext&, Id, Id) {
    PENDING(SLessThan64);
}
Id EmitULessThan64(EmitContext&, Id, Id) {
    PENDING(ULessThan64);
}
Id EmitIEqual64(EmitContext&, Id, Id) {
    PENDING(IEqual64);
}
Id EmitSLessThanEqual64(EmitContext&, Id, Id) {
    PENDING(SLessThanEqual64);
}
Id EmitULessThanEqual64(EmitContext&, Id, Id) {
    PENDING(ULessThanEqual64);
}
Id EmitSGreaterThan64(EmitContext&, Id, Id) {
    PENDING(SGreaterThan64);
}
Id EmitUGreaterThan64(EmitContext&, Id, Id) {
    PENDING(UGreaterThan64);
}
Id EmitINotEqual64(EmitContext&, Id, Id) {
    PENDING(INotEqual64);
}
Id EmitSGreaterThanEqual64(EmitContext&, Id, Id) {
    PENDING(SGreaterThanEqual64);
}
Id EmitUGreaterThanEqual64(EmitContext&, Id, Id) {
    PENDING(UGreaterThanEqual64);
}
Id EmitConvertS32F32(EmitContext&, Id) {
    PENDING(ConvertS32F32);
}
Id EmitConvertS32F64(EmitContext&, Id) {
    PENDING(ConvertS32F64);
}
Id EmitConvertU32F32(EmitContext&, Id) {
    PENDING(ConvertU32F32);
}
Id EmitConvertF16F32(EmitContext&, Id) {
    PENDING(ConvertF16F32);
}
Id EmitConvertF32F16(EmitContext&, Id) {
    PENDING(ConvertF32F16);
}
Id EmitConvertF32F64(EmitContext&, Id) {
    PENDING(ConvertF32F64);
}
Id EmitConvertF64F32(EmitContext&, Id) {
    PENDING(ConvertF64F32);
}
Id EmitConvertF32S32(EmitContext&, Id) {
    PENDING(ConvertF32S32);
}
Id EmitConvertF32U32(EmitContext&, Id) {
    PENDING(ConvertF32U32);
}
Id EmitConvertF64S32(EmitContext&, Id) {
    PENDING(ConvertF64S32);
}
Id EmitConvertF64U32(EmitContext&, Id) {
    PENDING(ConvertF64U32);
}
Id EmitConvertF32U16(EmitContext&, Id) {
    PENDING(ConvertF32U16);
}
Id EmitConvertU16U32(EmitContext&, Id) {
    PENDING(ConvertU16U32);
}
Id EmitConvertU32U16(EmitContext&, Id) {
    PENDING(ConvertU32U16);
}
Id EmitConvertU64U32(EmitContext&, Id) {
    PENDING(ConvertU64U32);
}
Id EmitConvertU8U32(EmitContext&, Id) {
    PENDING(ConvertU8U32);
}
Id EmitConvertU32U8(EmitContext&, Id) {
    PENDING(ConvertU32U8);
}
Id EmitConvertS32S8(EmitContext&, Id) {
    PENDING(ConvertS32S8);
}
Id EmitConvertS32S16(EmitContext&, Id) {
    PENDING(ConvertS32S16);
}
Id EmitImageSampleImplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, const IR::Value&) {
    PENDING(ImageSampleImplicitLod);
}
Id EmitImageSampleExplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, const IR::Value&) {
    PENDING(ImageSampleExplicitLod);
}
Id EmitImageSampleDrefImplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&) {
    PENDING(ImageSampleDrefImplicitLod);
}
Id EmitImageSampleDrefExplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&) {
    PENDING(ImageSampleDrefExplicitLod);
}
Id EmitImageGather(EmitContext&, IR::Inst*, u32, Id, const IR::Value&) {
    PENDING(ImageGather);
}
Id EmitImageGatherDref(EmitContext&, IR::Inst*, u32, Id, const IR::Value&, Id) {
    PENDING(ImageGatherDref);
}
Id EmitImageQueryDimensions(EmitContext&, IR::Inst*, u32, Id, bool) {
    PENDING(ImageQueryDimensions);
}
Id EmitImageQueryLod(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(ImageQueryLod);
}
Id EmitImageGradient(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&, const IR::Value&) {
    PENDING(ImageGradient);
}
Id EmitImageRead(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    PENDING(ImageRead);
}
void EmitImageWrite(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id) {
    PENDING(ImageWrite);
}
Id EmitImageAtomicIAdd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicIAdd32);
}
Id EmitImageAtomicSMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicSMin32);
}
Id EmitImageAtomicUMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicUMin32);
}
Id EmitImageAtomicSMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicSMax32);
}
Id EmitImageAtomicUMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicUMax32);
}
Id EmitImageAtomicFMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicFMax32);
}
Id EmitImageAtomicFMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicFMin32);
}
Id EmitImageAtomicAnd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicAnd32);
}
Id EmitImageAtomicOr32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicOr32);
}
Id EmitImageAtomicXor32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicXor32);
}
Id EmitImageAtomicExchange32(EmitContext&, IR::Inst*, u32, Id, Id) {
    PENDING(ImageAtomicExchange32);
}
Id EmitImageAtomicCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    PENDING(ImageAtomicCmpSwap32);
}
Id EmitCubeFaceIndex(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(CubeFaceIndex);
}
Id EmitCubeFaceCoordS(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(CubeFaceCoordS);
}
Id EmitCubeFaceCoordT(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(CubeFaceCoordT);
}
Id EmitCubeFaceMajorAxis(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(CubeFaceMajorAxis);
}
Id EmitLaneId(EmitContext&) {
    PENDING(LaneId);
}
Id EmitQuadBroadcast(EmitContext&, Id, Id) {
    PENDING(QuadBroadcast);
}
Id EmitShuffle(EmitContext&, Id, Id) {
    PENDING(Shuffle);
}
Id EmitShuffleXor(EmitContext&, Id, Id) {
    PENDING(ShuffleXor);
}
Id EmitReadFirstLane(EmitContext&, Id) {
    PENDING(ReadFirstLane);
}
Id EmitReadLane(EmitContext&, Id, Id) {
    PENDING(ReadLane);
}
Id EmitWriteLane(EmitContext&, Id, Id, u32) {
    PENDING(WriteLane);
}
Id EmitBallot(EmitContext&, Id) {
    PENDING(Ballot);
}
Id EmitBallotFindLsb(EmitContext&, Id) {
    PENDING(BallotFindLsb);
}
Id EmitInverseBallot(EmitContext&, Id) {
    PENDING(InverseBallot);
}
Id EmitGroupAny(EmitContext&, Id) {
    PENDING(GroupAny);
}
Id EmitMemtime(EmitContext&) {
    PENDING(Memtime);
}

#undef PENDING

} // namespace Shader::Backend::SPIRV
