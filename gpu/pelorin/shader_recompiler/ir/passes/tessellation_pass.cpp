// Hull and domain programs exchange control points and patch constants through LDS at addresses
// computed from the game's tessellation constants. The host stages pass them as per-vertex,
// per-control-point and per-patch attributes instead: these passes fold the constants, tell
// which region each LDS access addresses and rewrite the accesses as attribute reads and writes.
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/breadth_first_search.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

/// Dword indices of the constants' buffer.
enum class TessConstantAttribute : u32 {
    LsStride = 0,
    HsCpStride = 1,
    HsNumPatch = 2,
    HsOutputBase = 3,
    PatchConstSize = 4,
    PatchConstBase = 5,
    PatchOutputSize = 6,
    OffChipTessellationFactorThreshold = 7,
    FirstEdgeTessFactorIndex = 8,
};
// One past the last index above; TessellationPreprocess checks constant reads against it.
constexpr u32 NumTessConstants = 9;

/// Where an LDS address of a tessellation stage points; the numbers are the region counters the
/// use walk leaves on the access.
enum class AttributeRegion : u32 {
    // The numbers also work as sums: an address built from HsNumPatch or HsOutputBase alone counts
    // 1, one built from both counts 1 + 1 = 2, and one built from PatchConstBase alone counts 2.
    // An address that no walk reached stays at 0, the input region.
    InputCP = 0,
    OutputCP = 1,
    PatchConst = 2,
};

// `ptr_base` is ScalarReg::Max when the V# lies in the user-data registers themselves, and
// `dword_offset` is then its first register. Otherwise `ptr_base` holds the low half of a pointer
// and the V# is read at that offset from it. The comparison serves to check that the LDS addresses
// agree on one V#.
struct TessConstantLocation {
    IR::ScalarReg ptr_base;
    u32 dword_offset;

    bool operator==(const TessConstantLocation&) const = default;
};

bool IsLdsAccess(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU32:
    case Opcode::WriteSharedU64:
        return true;
    default:
        return false;
    }
}

bool IsAttributeRead(const Value& value, IR::Attribute attribute) {
    const Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == Opcode::GetAttributeU32 &&
           inst->Arg(0).Attribute() == attribute;
}

/// The region counter kept in the low flag word of an LDS access.
u32 RegionCounter(const Inst& inst) {
    // TessConstantUseWalker adds to this word and GetAttributeRegionKind reads it, so it must be
    // zero before the walks and stay untouched until the accesses are rewritten.
    return inst.Flags<u32>();
}

/// Where the V# that `read` (a ReadConstBuffer) reads through comes from, when it is one of the
/// two shapes the compilers generate for the tessellation constants.
std::optional<TessConstantLocation> FindTessConstantSharp(const Inst& read) {
    // Just the first dword of the V# is traced to its source; the other three are not compared.
    const Inst* const sharp = read.Arg(0).TryInst();
    if (sharp == nullptr || sharp->GetOpcode() != Opcode::CompositeConstructU32x4) {
        return std::nullopt;
    }
    const Inst* const low = sharp->Arg(0).TryInst();
    if (low == nullptr) {
        return std::nullopt;
    }
    if (low->GetOpcode() == Opcode::GetUserData) {
        return TessConstantLocation{IR::ScalarReg::Max, static_cast<u32>(low->Arg(0).ScalarReg())};
    }
    // The second shape loads the V# through a pointer held in user data. The offset has to be an
    // immediate because it becomes part of the location.
    if (low->GetOpcode() != Opcode::ReadConst || !low->Arg(1).IsImmediate()) {
        return std::nullopt;
    }
    const Inst* const pointer = low->Arg(0).TryInst();
    if (pointer == nullptr || pointer->GetOpcode() != Opcode::CompositeConstructU32x2) {
        return std::nullopt;
    }
    const Inst* const pointer_low = pointer->Arg(0).TryInst();
    if (pointer_low == nullptr || pointer_low->GetOpcode() != Opcode::GetUserData) {
        return std::nullopt;
    }
    return TessConstantLocation{pointer_low->Arg(0).ScalarReg(), low->Arg(1).U32()};
}

std::optional<TessConstantLocation> RecordedLocation(const Info& info) {
    // A negative offset marks a location that has not been recorded.
    if (info.tess_consts_dword_offset < 0) {
        return std::nullopt;
    }
    return TessConstantLocation{info.tess_consts_ptr_base, static_cast<u32>(info.tess_consts_dword_offset)};
}

void InitTessConstants(const TessConstantLocation& location, Info& info, RuntimeInfo& runtime_info,
                       TessellationDataConstantBuffer& constants) {
    // The location is recorded before the read, because ReadTessConstantBuffer is handed nothing
    // but the buffer to fill.
    info.tess_consts_ptr_base = location.ptr_base;
    info.tess_consts_dword_offset = static_cast<s32>(location.dword_offset);
    ASSERT_MSG(info.ReadTessConstantBuffer(constants), "Shader {:#x}: its tessellation constants are not readable",
               info.pgm_hash);
    runtime_info.InitFromTessConstants(constants);
}

/// Adds the region of one constant to every LDS access whose address is built from it. A phi
/// remembers the operand through which the first constant reached it; another constant arriving
/// through another operand makes every address behind the phi ambiguous.
class TessConstantUseWalker {
public:
    // Must run before the read's uses are replaced, since it follows them to the LDS accesses.
    void WalkUsersOfTessConstant(Inst& read, TessConstantAttribute attribute) {
        u32 inc = 0;
        switch (attribute) {
        case TessConstantAttribute::HsNumPatch:
        case TessConstantAttribute::HsOutputBase:
            inc = static_cast<u32>(AttributeRegion::OutputCP);
            break;
        case TessConstantAttribute::PatchConstBase:
            inc = static_cast<u32>(AttributeRegion::PatchConst);
            break;
        default:
            UNREACHABLE();
        }
        for (const IR::Use& use : read.Uses()) {
            WalkUsersOfTessConstantHelper(use, inc, false);
        }
        // A new number per walk lets a phi tell a second arrival in the same walk from the arrival
        // of another constant.
        ++seq_num;
    }

private:
    struct PhiInfo {
        u32 seq_num;
        // The operand of the first arrival; later walks are compared with it and do not change it.
        u32 unique_edge;
    };

    // Follows the uses depth first and stops at an LDS access reached through its address, operand
    // 0; reaching the written data adds nothing to the counter. Cycles between SSA values run
    // through phis, so the check made there is what ends the recursion.
    void WalkUsersOfTessConstantHelper(const IR::Use& use, u32 inc, bool propagate_error) {
        Inst& user = *use.user;
        if (IsLdsAccess(user) && use.operand == 0) {
            user.SetFlags<u32>(RegionCounter(user) + inc);
            if (propagate_error) {
                UNREACHABLE_MSG("LDS instruction {} accesses ambiguous attribute type", user.GetOpcode());
            }
            return;
        }
        if (user.GetOpcode() == Opcode::Phi) {
            const auto [it, inserted] = phi_infos.try_emplace(&user, PhiInfo{seq_num, use.operand});
            if (!inserted) {
                PhiInfo& phi = it->second;
                // The phi was reached again in the same walk, by a loop or by another operand. The
                // uses behind it have been taken care of, and going on would add `inc` to them
                // twice.
                if (phi.seq_num == seq_num) {
                    return;
                }
                ASSERT(phi.seq_num < seq_num);
                phi.seq_num = seq_num;
                // If the first constant came in through operand 0, a second one through operand 0
                // is part of the same address and is added to it. One through operand 1 belongs to
                // an alternative address, and the sum behind the phi would describe neither.
                propagate_error = use.operand != phi.unique_edge;
            }
        }
        for (const IR::Use& next : user.Uses()) {
            WalkUsersOfTessConstantHelper(next, inc, propagate_error);
        }
    }

    absl::flat_hash_map<const Inst*, PhiInfo> phi_infos;
    u32 seq_num = 1;
};

AttributeRegion GetAttributeRegionKind(const Inst& inst, const Info& info, const RuntimeInfo& runtime_info) {
    const u32 count = RegionCounter(inst);
    if (count == 0) {
        return AttributeRegion::InputCP;
    }
    // In a passthrough hull program a count of 1 stands for the patch constants and not for
    // OutputCP, so the general mapping below must not see it.
    if (info.sw_stage == SwStage::TessellationControl && runtime_info.sw.tcs.IsPassthrough()) {
        ASSERT(count == 1);
        return AttributeRegion::PatchConst;
    }
    ASSERT(count <= 2);
    // The cast depends on the enumerators having the values of the counter sums.
    return static_cast<AttributeRegion>(count);
}

bool IsImmediateEqual(const Value& value, u32 expected) {
    // The type is tested before U32() is called, so an immediate of another type simply compares
    // unequal.
    return value.IsImmediate() && value.Type() == IR::Type::U32 && value.U32() == expected;
}

/// Whether `term` is a multiple of `stride` by its shape.
bool IsDivisibleByStride(const Value& term, u32 stride) {
    // An immediate counts only when it equals the stride; other multiples, 0 included, give false.
    // That leaves an addend in the sum that could have gone, but does not change the result.
    if (term.IsImmediate()) {
        return IsImmediateEqual(term, stride);
    }
    const Inst* const inst = term.TryInst();
    switch (inst->GetOpcode()) {
    // An extract of the low 24 bits is looked through, as it leaves a value that fits in those
    // bits unchanged. 24-bit multiplies take their operands in this form.
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract:
        return IsImmediateEqual(inst->Arg(1), 0) && IsImmediateEqual(inst->Arg(2), 24) &&
               IsDivisibleByStride(inst->Arg(0), stride);
    case Opcode::IMul32:
        // One factor is enough: `point * 64` vanishes modulo 64. The strides appear here as
        // immediates because TessellationPreprocess puts them in place of the constant reads.
        return IsDivisibleByStride(inst->Arg(0), stride) || IsDivisibleByStride(inst->Arg(1), stride);
    default:
        return false;
    }
}

/// Splits `term` into its addends; keeps those that are not multiples of `stride`. True when one
/// was dropped.
bool TryOptimizeAddendInModulo(const Value& term, u32 stride, std::vector<Value>& kept) {
    const Inst* const inst = term.TryInst();
    if (inst != nullptr && inst->GetOpcode() == Opcode::IAdd32) {
        const bool first = TryOptimizeAddendInModulo(inst->Arg(0), stride, kept);
        // Both sides are visited before the results are joined. With the calls inside the `||`, a
        // dropped addend on the first side would skip the second, and its addends would be missing
        // from `kept`.
        const bool second = TryOptimizeAddendInModulo(inst->Arg(1), stride, kept);
        return first || second;
    }
    if (IsDivisibleByStride(term, stride)) {
        return true;
    }
    kept.push_back(term);
    return false;
}

/// `address` without the addends that vanish modulo `stride`, so the host sees the in-point
/// offset as the constant it is.
IR::U32 TryOptimizeAddressModulo(const IR::U32& address, u32 stride, IR::IREmitter& ir) {
    // With a stride of 64, `point * 64 + 20` keeps just the 20, and the sum becomes 0 + 20. If all
    // addends are dropped the result is 0; if none is, the address comes back as it was and no
    // instructions are added.
    std::vector<Value> kept;
    if (!TryOptimizeAddendInModulo(address, stride, kept)) {
        return address;
    }
    IR::U32 sum = ir.Imm32(0u);
    for (const Value& term : kept) {
        sum = IR::U32{ir.IAdd(sum, IR::U32{term})};
    }
    return sum;
}

struct ControlPointSlot {
    IR::U32 control_point;
    IR::U32 attribute;
    IR::U32 component;
};

/// Control point, 16-byte attribute and component of dword `dword` of the access at byte
/// `address` in a region of `stride`-byte control points.
ControlPointSlot ControlPointAddress(IR::U32 address, u32 stride, IR::IREmitter& ir, u32 dword, const Info& info) {
    ASSERT_MSG(stride != 0, "Shader {:#x}: its tessellation constants give control points a stride of 0",
               info.pgm_hash);
    // The address is moved before it is split, so that the second dword can carry into the next
    // attribute: offset 28 in a point is attribute 1, component 3, and its second dword at 32 is
    // attribute 2, component 0.
    if (dword == 1) {
        address = IR::U32{ir.IAdd(address, ir.Imm32(4u))};
    }
    const IR::U32 stride_value = ir.Imm32(stride);
    // The control point needs the full address, while the offset can do without the multiples of
    // the stride. With a stride of 64, address 212 is point 3 and offset 20, which gives attribute
    // 1 and component 1.
    const IR::U32 control_point = ir.IDiv(address, stride_value);
    const IR::U32 offset = ir.IMod(TryOptimizeAddressModulo(address, stride, ir), stride_value);
    const IR::U32 attribute{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
    const IR::U32 component{ir.ShiftRightLogical(ir.BitwiseAnd(offset, ir.Imm32(15u)), ir.Imm32(2u))};
    return {control_point, attribute, component};
}

IR::F32 ReadTessControlPointAttribute(const IR::U32& address, u32 stride, IR::IREmitter& ir, u32 dword,
                                      bool is_output_read_in_tcs, const Info& info) {
    const ControlPointSlot slot = ControlPointAddress(address, stride, ir, dword, info);
    // A hull program reads back its own outputs through a separate accessor. A domain program
    // passes false for the same region, because the hull's outputs are its inputs.
    if (is_output_read_in_tcs) {
        return ir.ReadTcsGenericOuputAttribute(slot.control_point, slot.attribute, slot.component);
    }
    return ir.GetTessGenericAttribute(slot.control_point, slot.attribute, slot.component);
}

/// The byte offset of a patch-constant access, which the compilers always give as an immediate.
u32 PatchAddress(const Inst& inst) {
    const Value address = inst.Arg(0);
    // The address depends on TessellationPreprocess to become an immediate: that puts 0 in place
    // of the region constants and then folds the sums built on them.
    ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}", inst.GetOpcode());
    return address.U32();
}

IR::Patch PatchDword(u32 byte_address, u32 dword) {
    // Byte address 20 is dword 5, so the second half of a 64-bit access there is patch component
    // 6.
    return IR::PatchComponent(byte_address / 4 + dword);
}

/// Replaces an LDS load of 32 or 64 bits by `read` (F32 of dword 0 or 1).
template <typename Read>
void ReplaceLdsLoad(Inst& inst, IR::IREmitter& ir, Read&& read) {
    if (inst.GetOpcode() == Opcode::LoadSharedU32) {
        inst.ReplaceUsesWith(ir.BitCast<IR::U32>(read(0u)));
        return;
    }
    // Dword 0 is the low half, the same order that WrittenDwords gives for stores. The values are
    // cast bit for bit, so integers kept in float attributes come through unchanged.
    const IR::U32 low = ir.BitCast<IR::U32>(read(0u));
    const IR::U32 high = ir.BitCast<IR::U32>(read(1u));
    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
}

/// The factor patch that factor dword `index` of the factor buffer holds.
IR::Patch GetFactorAttr(u32 index, AmdGpu::TessellationType type) {
    switch (type) {
    case AmdGpu::TessellationType::Quad:
        // Quads have four edge factors and two interior ones. The cast depends on these six
        // patches having the numbers 0 to 5 in IR::Patch, in the order of the factor buffer.
        ASSERT(index < 6);
        return static_cast<IR::Patch>(index);
    case AmdGpu::TessellationType::Triangle:
        ASSERT(index <= 3);
        // A triangle has three edges and one interior factor, so its dword 3 is the interior one,
        // while for a quad number 3 is the fourth edge. A plain cast would hit the wrong patch.
        return index == 3 ? IR::Patch::TessellationLodInteriorU : static_cast<IR::Patch>(index);
    case AmdGpu::TessellationType::Isoline:
        ASSERT(index < 2);
        return static_cast<IR::Patch>(index);
    default:
        UNREACHABLE();
    }
}

/// A store of the tessellation factors (its address relative to the factor buffer) becomes
/// writes of the factor patches, and true is returned. Other stores stay.
bool RewriteTessFactorStore(Inst& inst, IR::IREmitter& ir, const RuntimeInfo& runtime_info) {
    // The third address component tells these stores from the program's other buffer stores: here
    // it is read from the attribute that holds the factor buffer's base.
    if (!IsAttributeRead(IR::GetBufferAddressComponent(&inst, 2), IR::Attribute::TessFactorsBufferBase)) {
        return false;
    }
    const IR::U32 index = IR::GetBufferAddressComponent(&inst, 0);
    const IR::U32 offset = IR::GetBufferAddressComponent(&inst, 1);
    ASSERT_MSG(IsImmediateEqual(index, 0) && offset.IsImmediate() && offset.Type() == IR::Type::U32,
               "unhandled pattern in tess factor store");
    // The instruction's offset and the address offset add up in bytes: 8 + 4 = 12 is dword 3,
    // which is the interior factor of a triangle.
    const u32 first = (inst.Flags<IR::BufferInstInfo>().inst_offset + offset.U32()) >> 2;
    u32 num_dwords = 1;
    Opcode composite = Opcode::Void;
    switch (inst.GetOpcode()) {
    case Opcode::StoreBufferU32x2:
        num_dwords = 2;
        composite = Opcode::CompositeConstructU32x2;
        break;
    case Opcode::StoreBufferU32x3:
        num_dwords = 3;
        composite = Opcode::CompositeConstructU32x3;
        break;
    case Opcode::StoreBufferU32x4:
        num_dwords = 4;
        composite = Opcode::CompositeConstructU32x4;
        break;
    default:
        break;
    }
    const Value data = inst.Arg(2);
    const Inst* const parts = data.TryInst();
    // A vector store can be taken apart because its data comes from the construct of the same
    // width. For a single dword `parts` may be null, and it is not used then.
    if (num_dwords > 1) {
        ASSERT(parts != nullptr && parts->GetOpcode() == composite);
    }
    for (u32 j = 0; j < num_dwords; ++j) {
        const Value dword = num_dwords == 1 ? data : parts->Arg(j);
        const Inst* const producer = dword.TryInst();
        // A dword that was cast from a float yields that float directly, which saves a cast there
        // and back.
        const IR::F32 value = producer != nullptr && producer->GetOpcode() == Opcode::BitCastU32F32
                                  ? IR::F32{producer->Arg(0)}
                                  : ir.BitCast<IR::F32>(IR::U32{dword});
        ir.SetPatch(GetFactorAttr(first + j, runtime_info.sw.tcs.tess_type), value);
    }
    inst.Invalidate();
    return true;
}

/// The dwords of an LDS write's data, as floats.
std::vector<IR::F32> WrittenDwords(const Inst& inst, IR::IREmitter& ir) {
    // The length of the result, 1 or 2, is also the number of dwords that HullShaderTransform goes
    // through.
    if (inst.GetOpcode() == Opcode::WriteSharedU32) {
        return {ir.BitCast<IR::F32>(IR::U32{inst.Arg(1)})};
    }
    const Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
    return {ir.BitCast<IR::F32>(IR::U32{ir.CompositeExtract(halves, 0)}),
            ir.BitCast<IR::F32>(IR::U32{ir.CompositeExtract(halves, 1)})};
}

/// After the instruction behind the entry block's prologue: every input attribute of the
/// invocation's control point copied to its output control point. Whether there was any.
bool EmitPassthroughCopy(IR::Program& program, const RuntimeInfo& runtime_info) {
    ASSERT(!program.blocks.empty());
    IR::Block& entry = *program.blocks.front();
    auto it = entry.begin();
    while (it != entry.end() && it->GetOpcode() != Opcode::Prologue) {
        ++it;
    }
    // The insertion point lies two instructions past the prologue, so the block must hold at least
    // one instruction behind it.
    ASSERT(it != entry.end() && std::next(it) != entry.end());
    IR::IREmitter ir{entry, std::next(std::next(it))};
    // Rounds up to whole attributes: a stride of 40 gives 55 / 16 = 3, and all four components of
    // each are copied. A stride of 0 copies nothing and the function returns false.
    const u32 num_attributes = (runtime_info.sw.tcs.ls_stride + 15) / 16;
    for (u32 attribute = 0; attribute < num_attributes; ++attribute) {
        for (u32 component = 0; component < 4; ++component) {
            // The invocation's number selects the input point, so output point n receives input
            // point n.
            const IR::F32 value = ir.GetTessGenericAttribute(ir.GetAttributeU32(IR::Attribute::InvocationId),
                                                             ir.Imm32(attribute), ir.Imm32(component));
            ir.SetTcsGenericAttribute(value, ir.Imm32(attribute), ir.Imm32(component));
        }
    }
    return num_attributes != 0;
}

} // namespace

// Has to run before HullShaderTransform and DomainShaderTransform, which rely on the region
// counters it leaves on the LDS accesses and on the constants it loads into `runtime_info`.
// Inside, the constants are located first, then their reads are walked and replaced, and the
// arithmetic built on them is folded last.
bool TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    bool changed = false;
    const bool is_hull = info.sw_stage == SwStage::TessellationControl;
    TessellationDataConstantBuffer constants{};
    bool located = false;

    // The constants' V# is the one an LDS address is computed from.
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            // An immediate address has no instructions behind it to search.
            if (!IsLdsAccess(inst) || inst.Arg(0).IsImmediate()) {
                continue;
            }
            const std::optional<const Inst*> read =
                IR::BreadthFirstSearch(inst.Arg(0), [](const Inst* candidate) -> std::optional<const Inst*> {
                    if (candidate->GetOpcode() == Opcode::ReadConstBuffer) {
                        return candidate;
                    }
                    return std::nullopt;
                });
            if (!read) {
                continue;
            }
            const std::optional<TessConstantLocation> location = FindTessConstantSharp(**read);
            ASSERT_MSG(location.has_value(), "Failed to match tess constant sharp");
            const std::optional<TessConstantLocation> recorded = RecordedLocation(info);
            ASSERT_MSG(!recorded || *recorded == *location, "TessConstants V# is ambiguous");
            InitTessConstants(*location, info, runtime_info, constants);
            located = true;
            // Ends the search in this block but not in the others, so the first matching access of
            // each block is checked against the recorded V#.
            break;
        }
    }
    // A program none of whose LDS addresses comes from the constants has nothing to place, and
    // its LDS accesses all keep the input region.
    const std::optional<TessConstantLocation> location = located ? RecordedLocation(info) : std::nullopt;

    if (location) {
        TessConstantUseWalker walker;
        for (IR::Block* const block : program.blocks) {
            for (Inst& inst : *block) {
                // Reads of other constant buffers drop out here: they yield another location, or
                // nullopt when they match neither shape, and `location` holds a value at this
                // point.
                if (inst.GetOpcode() != Opcode::ReadConstBuffer || FindTessConstantSharp(inst) != location) {
                    continue;
                }
                const Value index = inst.Arg(1);
                ASSERT_MSG(index.IsImmediate(), "Tessellation constant read with dynamic index");
                ASSERT(index.U32() < NumTessConstants);
                const auto attribute = static_cast<TessConstantAttribute>(index.U32());
                switch (attribute) {
                case TessConstantAttribute::LsStride:
                    ASSERT(is_hull);
                    // The real number goes in, so that IsDivisibleByStride can later match it
                    // against the stride of the access.
                    inst.ReplaceUsesWith(IR::IREmitter::Imm32(constants.ls_stride));
                    changed = true;
                    break;
                case TessConstantAttribute::HsCpStride:
                    inst.ReplaceUsesWith(IR::IREmitter::Imm32(constants.hs_cp_stride));
                    changed = true;
                    break;
                case TessConstantAttribute::HsNumPatch:
                case TessConstantAttribute::HsOutputBase:
                case TessConstantAttribute::PatchConstBase:
                    // The walk comes first, since the replacement leaves the read without uses to
                    // follow. With 0 for the base, the address counts from the start of its
                    // region: HsOutputBase + point * 64 + 20 becomes point * 64 + 20, and the
                    // region counter keeps what the base told.
                    walker.WalkUsersOfTessConstant(inst, attribute);
                    inst.ReplaceUsesWith(IR::IREmitter::Imm32(0u));
                    changed = true;
                    break;
                // The remaining constants stay as buffer reads.
                default:
                    break;
                }
            }
        }
    }

    if (is_hull) {
        // The packed word holds the patch in the thread group (bits 0-7) and the output control
        // point (bits 8-12); the host runs one patch per group.
        for (IR::Block* const block : program.blocks) {
            for (auto it = block->begin(); it != block->end(); ++it) {
                Inst& inst = *it;
                if (inst.GetOpcode() != Opcode::BitFieldUExtract ||
                    !IsAttributeRead(inst.Arg(0), IR::Attribute::PackedHullInvocationInfo)) {
                    continue;
                }
                changed = true;
                if (IsImmediateEqual(inst.Arg(1), 0) && IsImmediateEqual(inst.Arg(2), 8)) {
                    inst.ReplaceUsesWith(IR::IREmitter::Imm32(0u));
                    continue;
                }
                // Bits 8 to 12 are the one other field that is handled.
                ASSERT(IsImmediateEqual(inst.Arg(1), 8) && IsImmediateEqual(inst.Arg(2), 5));
                // In a passthrough program the point is fixed at 0; the copying for each host
                // invocation is left to EmitPassthroughCopy.
                if (runtime_info.sw.tcs.IsPassthrough()) {
                    inst.ReplaceUsesWith(IR::IREmitter::Imm32(0u));
                } else {
                    IR::IREmitter ir{*block, it};
                    inst.ReplaceUsesWith(ir.GetAttributeU32(IR::Attribute::InvocationId));
                }
            }
        }
    }

    // The call stands first so that it runs even when `changed` is already true. The other way
    // round, `||` would skip it, and PatchAddress would meet sums that are not yet immediates.
    return ConstantPropagationPass(program.post_order_blocks) || changed;
}

bool HullShaderTransform(IR::Program& program, RuntimeInfo& runtime_info) {
    const Info& info = *program.info;
    const SwTessControlRuntimeInfo& tcs = runtime_info.sw.tcs;
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            // Emits in front of the access, so the attribute reads that replace a load stand ahead
            // of the load's uses.
            IR::IREmitter ir{*block, it};
            switch (inst.GetOpcode()) {
            case Opcode::StoreBufferU32:
            case Opcode::StoreBufferU32x2:
            case Opcode::StoreBufferU32x3:
            case Opcode::StoreBufferU32x4:
                // Stores to buffers other than the factor buffer return false and are not counted
                // as a change.
                changed |= RewriteTessFactorStore(inst, ir, runtime_info);
                break;
            case Opcode::LoadSharedU32:
            case Opcode::LoadSharedU64: {
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                ASSERT_MSG(region != AttributeRegion::PatchConst,
                           "Unhandled read of patchconst attribute in hull shader");
                const bool output = region == AttributeRegion::OutputCP;
                // Input and output points are laid out with different strides, and the stride
                // decides both the point and the attribute, so it has to follow the region.
                const u32 stride = output ? tcs.hs_output_cp_stride : tcs.ls_stride;
                const IR::U32 address{inst.Arg(0)};
                ReplaceLdsLoad(inst, ir, [&](u32 dword) {
                    return ReadTessControlPointAttribute(address, stride, ir, dword, output, info);
                });
                changed = true;
                break;
            }
            case Opcode::WriteSharedU32:
            case Opcode::WriteSharedU64: {
                const AttributeRegion region = GetAttributeRegionKind(inst, info, runtime_info);
                const std::vector<IR::F32> values = WrittenDwords(inst, ir);
                for (u32 dword = 0; dword < values.size(); ++dword) {
                    switch (region) {
                    case AttributeRegion::OutputCP: {
                        const ControlPointSlot slot =
                            ControlPointAddress(IR::U32{inst.Arg(0)}, tcs.hs_output_cp_stride, ir, dword, info);
                        // The slot's control point is not used: a hull invocation writes the
                        // outputs of its own point, and the setter takes no point.
                        ir.SetTcsGenericAttribute(values[dword], slot.attribute, slot.component);
                        break;
                    }
                    case AttributeRegion::PatchConst:
                        ir.SetPatch(PatchDword(PatchAddress(inst), dword), values[dword]);
                        break;
                    default:
                        ASSERT_MSG(false, "Shader {:#x}: {} writes an input control point", info.pgm_hash,
                                   inst.GetOpcode());
                    }
                }
                // Has to come after the loop, which still reads the address from the instruction's
                // arguments.
                inst.Invalidate();
                changed = true;
                break;
            }
            default:
                break;
            }
        }
    }
    if (tcs.IsPassthrough()) {
        changed |= EmitPassthroughCopy(program, runtime_info);
    }
    return changed;
}

bool DomainShaderTransform(IR::Program& program, RuntimeInfo& runtime_info) {
    const Info& info = *program.info;
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            // Only loads are rewritten; an LDS write in a domain program is passed over.
            if (inst.GetOpcode() != Opcode::LoadSharedU32 && inst.GetOpcode() != Opcode::LoadSharedU64) {
                continue;
            }
            IR::IREmitter ir{*block, it};
            changed = true;
            switch (GetAttributeRegionKind(inst, info, runtime_info)) {
            case AttributeRegion::OutputCP: {
                const IR::U32 address{inst.Arg(0)};
                // The points read here were written by the hull stage, so their stride is that of
                // the hull's output.
                const u32 stride = runtime_info.sw.tes.hs_output_cp_stride;
                ReplaceLdsLoad(inst, ir, [&](u32 dword) {
                    return ReadTessControlPointAttribute(address, stride, ir, dword, false, info);
                });
                break;
            }
            case AttributeRegion::PatchConst: {
                // Patch constants belong to no control point, so the byte address maps straight to
                // patch components: a 64-bit load at byte 8 reads components 2 and 3.
                const u32 address = PatchAddress(inst);
                ReplaceLdsLoad(inst, ir, [&](u32 dword) { return ir.GetPatch(PatchDword(address, dword)); });
                break;
            }
            default:
                // Reached when none of the region constants went into the address, which leaves
                // its counter at 0.
                ASSERT_MSG(false, "Shader {:#x}: {} of a domain program reads an input control point",
                           info.pgm_hash, inst.GetOpcode());
            }
        }
    }
    return changed;
}

} // namespace Shader::Optimization
