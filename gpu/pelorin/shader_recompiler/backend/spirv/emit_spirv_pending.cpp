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
