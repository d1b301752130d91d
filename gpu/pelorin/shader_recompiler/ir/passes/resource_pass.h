// Resource discovery: where every dword of each resource instruction's descriptor comes from, and
// the descriptor edits the guest shader makes in registers that the renderer replays. Shared by
// the discovery pass, the flattening pass (through the `sharp_source` flag it sets) and the
// resource binding passes that turn the records into bindings.
#pragma once

#include <array>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/resource.h"

namespace Shader {
struct Profile;
}

namespace Shader::Optimization {

/// The data of a recognised edit; which member is meaningful follows `SharpReference::post_op`.
union PostOpData {
    u32 dw1_mask;  ///< BitwiseOrDw1WithImm
    u32 dw2_shift; ///< ClearStrideAndBitshiftDw2WithImm
    IR::Value lod_prod; ///< DisableAnisoIfSingleLod: the T# dword 3 whose mip range is tested

    PostOpData() : lod_prod{} {}
};

/// One descriptor as the shader builds it: an immediate dword is a constant, an instruction dword
/// is a read of user data or of memory reached through it.
struct SharpReference {
    std::array<IR::Value, 8> dwords{};
    u32 num_dwords = 0;
    SharpFetchPostOp post_op = SharpFetchPostOp::None;
    PostOpData post_op_data{};
};

/// One resource instruction and its descriptors: sharps[0] the V# of a buffer instruction or the T#
/// of an image instruction, sharps[1] the S# of an ImageSampleRaw (empty otherwise). A data-ring
/// instruction has both empty.
struct ResourceDiscovery {
    IR::Inst* user = nullptr;
    std::array<SharpReference, 2> sharps{};
};

/// Records in program order; 32 live in place, which covers typical shaders without heap use.
using ResourceDiscoveryList = boost::container::small_vector<ResourceDiscovery, 32>;

/// Results of the pattern checks. A failed check returns its input dwords unchanged, `found`
/// false and its numeric field 0.
struct StridePatchResult {
    IR::Value vsharp_dw1;
    u32 dw1_mask;
    bool found;
};
struct ClearStrideAndPatchRecordsResult {
    IR::Value vsharp_dw1;
    IR::Value vsharp_dw2;
    u32 records_shift;
    bool found;
};
struct InlineCbufResult {
    IR::Value vsharp_dw0;
    bool found;
};
struct CubeTo2DArrayResult {
    IR::Value tsharp_dw3;
    IR::Value tsharp_dw4;
    bool found;
};
struct AnisoLod0Result {
    IR::Value ssharp_dw0;
    IR::Value tsharp_dw3; ///< empty when not found
    bool found;
};
struct SamplerPatchResult {
    IR::Value ssharp_dw0;
    bool found;
};

/// Walks the program once (blocks in list order) and returns one record per buffer, image and
/// data-ring instruction. Changes nothing in the IR except the `sharp_source` flag of the
/// constant-buffer reads that feed descriptors. Stops on a descriptor dword that is not a
/// constant-memory source and on an image instruction without an ImageHandle. The profile is not
/// consulted.
ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile& profile);

/// Appends the record of one buffer instruction.
void DiscoverBufferSharp(IR::Block& block, IR::Inst& inst, ResourceDiscoveryList& records);
/// Appends the record of one image instruction.
void DiscoverImageSharp(IR::Block& block, IR::Inst& inst, ResourceDiscoveryList& records);
/// Sets `sharp_source` on the ReadConstBuffer dwords of `sharp`; stops on a dword made by
/// anything but a constant-memory source.
void MarkReadConstBufferSharpSources(const SharpReference& sharp);
/// `inst` when it is ReadConst, ReadConstBuffer or GetUserData; stops otherwise.
IR::Inst* FindSharpSource(IR::Inst* inst);

bool IsBufferInstruction(const IR::Inst& inst);
bool IsImageInstruction(const IR::Inst& inst);
/// A global-data-share access: a shared-memory instruction flagged GDS, DataAppend or DataConsume.
bool IsDataRingInstruction(const IR::Inst& inst);

StridePatchResult CheckStridePatchPattern(IR::Value vsharp_dw1);
ClearStrideAndPatchRecordsResult CheckClearStrideAndPatchRecordsPattern(IR::Value vsharp_dw1, IR::Value vsharp_dw2);
InlineCbufResult CheckInlineCbufPattern(IR::Value vsharp_dw0);
CubeTo2DArrayResult CheckCubeTo2DArrayPattern(IR::Value tsharp_dw3, IR::Value tsharp_dw4);
AnisoLod0Result CheckDisableAnisoLod0Pattern(IR::Value ssharp_dw0);
SamplerPatchResult CheckForceClampToWrapPattern(IR::Value ssharp_dw0);
SamplerPatchResult CheckForceClampToLastTexelPattern(IR::Value ssharp_dw0);
SamplerPatchResult CheckClearAnisoRatioAndThresholdPattern(IR::Value ssharp_dw0);

} // namespace Shader::Optimization
