// The recompiler's IR passes. Each runs on the compiling thread over one program and returns
// whether it changed the program; broken invariants stop the process.
#pragma once

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Info;
struct Profile;
struct RuntimeInfo;
enum class BufferType : u8;
} // namespace Shader

namespace Shader {

/// Fragment programs of pipelines that emulate clip distances: reads the four distances the
/// vertex stage passes as the input after the program's own and discards the fragment when one
/// is negative; counts that input in the fragment record's `num_inputs`. Other programs stay.
bool InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);

} // namespace Shader

namespace Shader::Optimization {

/// Replaces every register, goto-variable and virtual-register read by the value that reaches it,
/// with phis where control flow merges; trivial phis are removed. Register writes stay.
bool SsaRewritePass(IR::Program& program);

/// Routes every use that its definition no longer dominates (after structuring) through a fresh
/// virtual register, so that the following SsaRewritePass rebuilds SSA form.
bool SsaRepairPass(IR::Program& program);

/// Fragment programs in SSA form: a V_INTERP_P1/P2 pair over the prologue's barycentrics becomes
/// one read of the host-interpolated input, its qualifier recorded in the Info. Every other
/// interpolation step of an input (at barycentrics the program computed, or a step whose value
/// the program reads otherwise) makes all of that input's steps the GPU's arithmetic over its
/// per-vertex values, the input recorded as PerVertex; on a host without per-vertex inputs that
/// stops the process with a message naming the shader and the instruction. On such a host the
/// prologue's barycentric reads become undefined values.
bool ResolveInterpolationPass(IR::Program& program, const Profile& profile);

/// Replaces every read of a fixed lane whose value an earlier lane write gives (through chains of
/// writes and phis of the vector register) by the written value. Lane phis built for it that turn
/// out trivial are removed.
bool ReadLaneEliminationPass(IR::Program& program);

/// Hull and domain programs: finds the V# of the game's tessellation constants from the LDS
/// addresses built with it, records it in the program's Info, reads the constants (guest memory,
/// through the record's user data) into the runtime info's strides, replaces the reads of the
/// strides and bases by immediates, marks each 32- and 64-bit LDS access with the region its
/// address was built from, and folds constants. A program without such an address reads no
/// constants. Stops on constants it cannot match or read.
bool TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);

/// After TessellationPreprocess: a hull program's LDS accesses become control-point and patch
/// attribute accesses and its tessellation-factor stores become writes of the factor patches;
/// a pass-through program copies its input control point to its output.
bool HullShaderTransform(IR::Program& program, RuntimeInfo& runtime_info);

/// After TessellationPreprocess: a domain program's LDS reads become reads of the hull stage's
/// output control points and patch constants.
bool DomainShaderTransform(IR::Program& program, RuntimeInfo& runtime_info);

/// Vertex data passed between stages through memory becomes attributes: a local program's LDS
/// writes, an export program's ES-GS ring stores, and a geometry program's ring reads and GS-VS
/// ring stores (mapped to outputs by the copy shader in the runtime info, which is parsed into
/// the record's `gs_copy_data`). Other stages are unchanged.
bool RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info);

/// Phi groups whose incoming values all come from one pure one-operand operation carry its
/// operand, with one instance after the phis; groups computing the same values are merged. Sets
/// every phi's scc_index; what it leaves unused stays for dead-code elimination.
bool PhiSimplificationPass(IR::Program& program);

/// Rebuilds inverse ballots of lane masks as the same computation on booleans, and removes
/// vectors rebuilt from their own components and 64-bit values repacked from their own halves.
bool InverseBallotEliminationPass(IR::Program& program);

/// Turns every phi into register reads (and, for untagged phis, writes of a fresh virtual
/// register at the end of each predecessor) so that structuring sees a program without phis.
bool LowerPhisToRegsPass(IR::Program& program);

/// Orders the shared-memory accesses of a compute program with barriers, keeping workgroup
/// barriers out of divergent control flow.
bool SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile);

/// Folds instructions of immediates and removes redundant round trips, visiting the blocks in
/// reverse post-order once. Folded instructions become Void with their uses redirected; nothing is
/// unlinked. Undefined folds (a zero divisor, a bit field out of range) stay, with one warning.
bool ConstantPropagationPass(const IR::BlockList& post_order_blocks);

/// For devices without doubles: every double operation becomes its single-precision form and the
/// moves between doubles and register pairs become bit conversions of the two layouts.
bool LowerFp64ToFp32(IR::Program& program);

/// The binary64 bit pattern (low dword, high dword) of `value`, built at `ir`'s insertion point.
/// Exact for every float: denormals become the doubles they stand for, NaNs stay NaNs.
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::F32& value);

/// Replaces the masked lane count, the float class test and the reads of the packed ancillary
/// fragment input by host operations.
bool LowerHardwareIntrinsics(IR::Program& program);

/// Scales interpolated fragment inputs up by 1 + 2^-16 before each truncation to an integer, for
/// hosts whose interpolation lands just below whole numbers. Reports each patched program on
/// standard output, at most 32 times per process (any thread).
bool InterpolatedIntegerPass(IR::Program& program);

/// Records in the program's Info what the finished IR uses: attributes, features, and the flat,
/// page-table and fault buffers it needs. Changes nothing in the IR; the profile is not consulted.
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);

/// The collection rule for one instruction.
void Visit(Info& info, const IR::Inst& inst);

/// Appends the flat user-data buffer binding once per program; stops with a message naming the
/// program when its buffer list is full.
void AddFlatbuf(Info& info);

/// Gives every dword the program reads through a user-data pointer (and through pointers read
/// from those tables) a slot in the flat user-data buffer, stores the slot on the reading
/// ReadConst or ReadConstBuffer, generates the host walker that copies those dwords before each
/// draw into the process's walker code buffer, fills the record's `srt_info` and runs the walker
/// once. Runs after resource discovery, whose `sharp_source` flags it reads. The program must
/// have its Info. Stops on a table read whose address is not read from constant memory.
bool FlattenExtendedUserdataPass(IR::Program& program);

/// Appends a buffer the renderer binds itself, chosen by its type (no descriptor to fetch), and
/// returns its binding. Stops with a message naming the program and `list_name` when the
/// program's buffer list is full.
u32 AddInternalBuffer(Info& info, BufferType type, IR::Type used_types, bool is_written, const char* list_name);

/// Compute programs on hosts without explicit workgroup memory layout: 16-bit workgroup memory
/// accesses become 32-bit ones (stores as an atomic AND and OR of the dword), and 64-bit loads and
/// stores become pairs of 32-bit ones unless a 64-bit atomic needs the 64-bit view anyway.
bool SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);

/// U64 when the program has a 64-bit workgroup memory atomic, else Void.
IR::Type CalculateSpecialSharedAtomicTypes(IR::Program& program);

/// The element types of the program's workgroup memory accesses (U16, U32, U64).
IR::Type CalculateSharedMemoryTypes(IR::Program& program);

/// Compute programs whose workgroup memory the host cannot declare (larger than the profile's
/// maximum, with room for the wave64 scratch when the program has ballots or lane reads, or
/// several element types without explicit layout): every access goes to a storage
/// buffer appended to the record, workgroup w using bytes w * shared_memory_size onward. Stops on
/// a 64-bit workgroup increment or decrement, which has no buffer form, and on a full buffer list.
bool SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile);

/// Hardware vertex-stage programs: binds the clip plane buffer (always, whatever the mask) and,
/// for each plane enabled in the runtime info's `user_clip_plane_mask`, writes its clip distance
/// (the plane's dot product with the position) after the last position write. Programs that
/// export their own clip distances (a warning) or leave a position component unwritten get the
/// binding only. Stops on a full buffer list.
bool LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

/// Before structuring, in SSA form: reads of the first or a named lane of a value the whole wave
/// holds alike become that value; where the wave's lanes are exchanged through workgroup memory
/// (WaveModel), a ballot whose mask is only ever read back lane by lane (through bitwise
/// operations, selects, phis and its halves, by InverseBallot) becomes the lane's own bit at its
/// place in the mask, which needs no other lane. Dead readers do not count.
bool LowerLaneMasksPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile);

/// After structuring, in SSA form: lane writes become selects on the lane number; where the
/// wave's lanes are exchanged (WaveModel) the lane number, inverse ballots, masked bit counts
/// and lowest-bit searches become arithmetic on LocalInvocationIndex % 64, and ballots, lane reads
/// and WorkgroupAny (every model) exchange their values through workgroup memory after the
/// program's own, between workgroup barriers (its size in the record's
/// `shared_memory_scratch_size`). An exchange must stand where every invocation of the
/// workgroup arrives together (FindUniformBlocks); one that does not stops the process with a
/// message naming the shader and the operation. Reruns the SSA rewrite for the count of
/// exchanges it keeps in a virtual register.
bool LowerWaveOperationsPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile);

/// Removes every instruction that no instruction with side effects depends on.
bool DeadCodeEliminationPass(IR::Program& program);

/// Merges equal BitCastU32F32, BitCastF32U32, UnpackUint2x32 and Ballot instructions of `block`
/// behind its phis into the first of them.
bool DeduplicateBlockInsts(IR::Block& block);

} // namespace Shader::Optimization
