// Cross-lane operations of the wave on the host subgroup. Ballot masks are u64 in the IR and four-word
// vectors in SPIR-V, of which words 0 and 1 carry the mask.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

#include "shim/common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

/// The u64 mask as a four-word ballot with words 2 and 3 zero.
Id BallotVector(EmitContext& ctx, Id mask) {
    const Id words = ctx.OpBitcast(ctx.U32[2], mask);
    return ctx.OpCompositeConstruct(ctx.U32[4], ctx.OpCompositeExtract(ctx.U32[1], words, 0u),
                                    ctx.OpCompositeExtract(ctx.U32[1], words, 1u), ctx.u32_zero_value,
                                    ctx.u32_zero_value);
}

} // namespace

Id SubgroupScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
}

Id EmitLaneId(EmitContext& ctx) {
    return ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
}

void EmitWarpId(EmitContext&) {
    UNREACHABLE();
}

Id EmitReadFirstLane(EmitContext& ctx, Id value, Id exec) {
    // Every lane of the wave runs it, whatever EXEC holds: the first lane is the first with its
    // EXEC bit, lane 0 when there is none.
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), exec);
    const Id first = ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], SubgroupScope(ctx), ballot);
    const Id any = ctx.OpAny(ctx.U1[1], ctx.OpINotEqual(ctx.U1[4], ballot, ctx.ConstantNull(ctx.U32[4])));
    const Id lane = ctx.OpSelect(ctx.U32[1], any, first, ctx.u32_zero_value);
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, u32 lane) {
    // The named lane's VGPR gets the value, the others keep theirs.
    const Id mine = ctx.OpIEqual(ctx.U1[1], EmitLaneId(ctx), ctx.ConstU32(lane & 63));
    return ctx.OpSelect(ctx.U32[1], mine, write_value, value);
}

Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffle(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.U32[1], SubgroupScope(ctx), value, mask);
}

Id EmitBallot(EmitContext& ctx, Id bit) {
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), bit);
    return ctx.OpBitcast(ctx.U64, ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, 0u, 1u));
}

Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], SubgroupScope(ctx), BallotVector(ctx, mask));
}

Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformInverseBallot(ctx.U1[1], SubgroupScope(ctx), BallotVector(ctx, mask));
}

Id EmitGroupAny(EmitContext& ctx, Id bit) {
    // The shader record has no flag for votes; the capability is declared where it is needed.
    ctx.AddCapability(spv::Capability::GroupNonUniformVote);
    return ctx.OpGroupNonUniformAny(ctx.U1[1], SubgroupScope(ctx), bit);
}

} // namespace Shader::Backend::SPIRV
