// Resource discovery: where every dword of each resource instruction's descriptor comes from, and
// the descriptor edits the guest shader makes in registers that the renderer replays. Shared by
// the discovery pass, the flattening pass (through the `sharp_source` flag it sets) and the
// resource binding passes that turn the records into bindings.
#pragma once

#include <array>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/resource.h"

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace AmdGpu {
struct Buffer;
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

/// Appends the record of one buffer instruction of the program `info` describes (null: unnamed).
void DiscoverBufferSharp(IR::Block& block, IR::Inst& inst, ResourceDiscoveryList& records,
                         const Info* info = nullptr);
/// Appends the record of one image instruction.
void DiscoverImageSharp(IR::Block& block, IR::Inst& inst, ResourceDiscoveryList& records,
                        const Info* info = nullptr);
/// Sets `sharp_source` on the ReadConstBuffer dwords of `sharp`; stops on a dword made by
/// anything but a constant-memory source.
void MarkReadConstBufferSharpSources(const SharpReference& sharp, const Info* info = nullptr);
/// `inst` when it is ReadConst, ReadConstBuffer or GetUserData; otherwise the descriptor is
/// computed by the program (a scratch descriptor whose base has the wave's offset added, as LLVM
/// builds it, is made by IAdd32), which is not supported: stops with a message naming the
/// shader `info` describes, when there is one, and the operation.
IR::Inst* FindSharpSource(IR::Inst* inst, const Info* info = nullptr);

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

/// Where the renderer reads one descriptor dword back: the user-data register of a GetUserData,
/// the flat-buffer slot the flattening pass gave a ReadConst or ReadConstBuffer, or 0xFFFF (with a
/// warning) for a read the flattening pass gave no slot.
SharpLocation SharpLocationFromSource(const IR::Inst& source);

/// Turns the discovery records into the Info's buffer, image, sampler and FMask lists, names each
/// resource instruction's binding in its operand 0, then gives every buffer instruction its
/// element address, every image instruction host coordinates, level and sample operands, and
/// every global-data-share access a buffer access on the one GDS binding. Reads the descriptors
/// through the Info's user data. Stops, naming the program, when a list is full. The
/// seamless-cube switch (KQ_CUBE_SEAMLESS, on unless it starts with '0') is read once per process.
bool ResourcePatchingPass(IR::Program& program, Info& info, const ResourceDiscoveryList& records,
                          const Profile& profile);

/// Replaces every typed buffer load and store (LoadBufferFormatF32, StoreBufferFormatF32) by raw
/// loads or stores with the unpacking or packing, number conversion and swizzle of its format.
/// Runs after ResourcePatchingPass, which left the binding in operand 0 and the element address in
/// operand 1. A null descriptor gives zeros (and a warning); its stores are dropped.
bool LowerBufferFormatToRaw(IR::Program& program);

} // namespace Shader::Optimization

namespace Shader::IR {

/// Component `comp` (index, vector offset, scalar offset) of a raw buffer instruction's address.
U32 GetBufferAddressComponent(const Inst* inst, u32 comp);

/// The element address of a raw buffer access in units of its element size, from the GCN
/// addressing fields and the V#.
U32 CalculateBufferAddress(IREmitter& ir, const Inst* inst, const Info& info, const AmdGpu::Buffer& buffer,
                           u32 stride);

/// An sRGB colour made linear: the first three components converted, the fourth kept.
Value ApplyForceDegamma(IREmitter& ir, const Value& color);

} // namespace Shader::IR
