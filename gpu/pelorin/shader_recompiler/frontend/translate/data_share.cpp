// Data share: LDS and GDS reads, writes and atomics, the cross-lane swizzle, the GDS counters,
// and the lane accesses. Addresses are 32-bit byte addresses.
#include "shim/common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/wave_model.h"

namespace Shader::Gcn {

// Turns each guest data share opcode into IR by switching on it and handing a common handler the
// width, pairing, stride and return flags that tell the variants apart. Loads, stores and atomics
// add the instruction's offset to a byte address from a register, take their data from registers,
// and pass the GDS bit on so that the IR operation picks the memory. Fragment reads and writes
// leave that path and become moves to and from scratch VGPRs. The swizzle only moves register
// values between lanes, and append and consume find their counter through M0. The lane accesses at
// the end are not reached through this switch.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32:
        return DS_OP(inst, AtomicOp::Add, false);
    case Opcode::DS_SUB_U32:
        return DS_OP(inst, AtomicOp::Sub, false);
    case Opcode::DS_INC_U32:
        return DS_OP(inst, AtomicOp::Inc, false);
    case Opcode::DS_DEC_U32:
        return DS_OP(inst, AtomicOp::Dec, false);
    case Opcode::DS_MIN_I32:
        return DS_OP(inst, AtomicOp::Smin, false);
    case Opcode::DS_MAX_I32:
        return DS_OP(inst, AtomicOp::Smax, false);
    case Opcode::DS_MIN_U32:
        return DS_OP(inst, AtomicOp::Umin, false);
    case Opcode::DS_MAX_U32:
        return DS_OP(inst, AtomicOp::Umax, false);
    case Opcode::DS_AND_B32:
        return DS_OP(inst, AtomicOp::And, false);
    case Opcode::DS_OR_B32:
        return DS_OP(inst, AtomicOp::Or, false);
    case Opcode::DS_XOR_B32:
        return DS_OP(inst, AtomicOp::Xor, false);
    case Opcode::DS_ADD_RTN_U32:
        return DS_OP(inst, AtomicOp::Add, true);
    case Opcode::DS_SUB_RTN_U32:
        return DS_OP(inst, AtomicOp::Sub, true);
    case Opcode::DS_MIN_RTN_U32:
        return DS_OP(inst, AtomicOp::Umin, true);
    case Opcode::DS_MAX_RTN_U32:
        return DS_OP(inst, AtomicOp::Umax, true);
    case Opcode::DS_AND_RTN_B32:
        return DS_OP(inst, AtomicOp::And, true);
    case Opcode::DS_OR_RTN_B32:
        return DS_OP(inst, AtomicOp::Or, true);
    case Opcode::DS_XOR_RTN_B32:
        return DS_OP(inst, AtomicOp::Xor, true);
    case Opcode::DS_ADD_U64:
        // The explicit type makes DS_OP read its operand as a 64-bit pair; the calls without one
        // use the 32-bit form.
        return DS_OP<IR::U64>(inst, AtomicOp::Add, false);
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, false, true, true, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, false, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, false, true, true, inst);
    case Opcode::DS_CMPST_B32:
        return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_RTN_B32:
        return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_B64:
        return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B64:
        return DS_CMPST(64, true, inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_APPEND:
        return DS_APPEND(inst);
    case Opcode::DS_CONSUME:
        return DS_CONSUME(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

namespace {

/// The single-address offset: offset1 is its high byte.
u32 Offset16(const GcnInst& inst) {
    // For example, offset0 = 0x10 and offset1 = 0x02 give 0x210, a byte offset that is not scaled
    // by the element size.
    return inst.control.ds.offset0 | (inst.control.ds.offset1 << 8);
}

/// The address of a single access or of each half of a pair: pairs scale their 8-bit offsets by
/// the element size, and by 64 elements more for the ST64 forms.
std::pair<u32, u32> PairOffsets(const GcnInst& inst, int bit_size, bool stride64) {
    // Pairs come only in 32 and 64 bits, so any width but 32 counts as 64 here. A 32-bit ST64 pair
    // shifts by 2 + 6 = 8, so an offset of 1 means 256 bytes; the 64-bit form shifts by 9, making
    // it 512.
    const u32 shift = (bit_size == 32 ? 2u : 3u) + (stride64 ? 6u : 0u);
    return {inst.control.ds.offset0 << shift, inst.control.ds.offset1 << shift};
}

/// A fragment shader's LDS holds per-lane scratch (no other lane shares it): each 256-byte slot
/// becomes a VGPR of its own, so only single dword accesses at the start of a slot are accepted.
IR::VectorReg FragmentScratch(Translator& translator, const GcnInst& inst, int bit_size, bool is_pair) {
    const u32 offset = Offset16(inst);
    // With offset0 at zero the offset is a multiple of 256, so each accepted value names one slot:
    // offset1 = 3 gives 0x300. Anything else would need part of a VGPR or several of them, which
    // this mapping cannot express.
    ASSERT_MSG(bit_size == 32 && !is_pair && inst.control.ds.offset0 == 0,
               "Unexpected shared memory offset alignment: {}", offset);
    return static_cast<IR::VectorReg>(translator.GetScratchVgpr(offset));
}

} // namespace

// Stores one value, or two for a pair, at the address VGPR plus the immediate offsets. A single
// access uses the joined 16-bit offset, while a pair uses its two scaled 8-bit offsets, so the two
// forms must not share their offset code.
void Translator::DS_WRITE(int bit_size, bool /*is_signed*/, bool is_pair, bool stride64, const GcnInst& inst) {
    const bool is_gds = inst.control.ds.gds;
    const auto data0 = static_cast<IR::VectorReg>(inst.src[1].code);
    const auto data1 = static_cast<IR::VectorReg>(inst.src[2].code);
    if (info.hw_stage == HwStage::Fragment) {
        // The slot follows from the immediate offset alone, so the address VGPR is not read.
        // DS_READ maps the same offset to a VGPR in the same way, which is how a later read finds
        // this value.
        const IR::VectorReg scratch = FragmentScratch(*this, inst, bit_size, is_pair);
        return ir.SetVectorReg(scratch, ir.GetVectorReg<IR::U32>(data0));
    }
    const IR::U32 addr{ir.GetVectorReg<IR::U32>(static_cast<IR::VectorReg>(inst.src[0].code))};
    // Builds the value at the width of the access: 16 bits keep the low half of the VGPR, and 64
    // bits join two consecutive VGPRs with the lower-numbered one as the low dword.
    const auto value = [&](IR::VectorReg reg) -> IR::Value {
        switch (bit_size) {
        case 16:
            return ir.UConvert(16, ir.GetVectorReg<IR::U32>(reg));
        case 64:
            return ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg<IR::U32>(reg),
                                                         ir.GetVectorReg<IR::U32>(RegAdd(reg, 1))));
        default:
            return ir.GetVectorReg<IR::U32>(reg);
        }
    };
    if (!is_pair) {
        const IR::U32 address{ir.IAdd(addr, ir.Imm32(Offset16(inst)))};
        return ir.WriteShared(bit_size, value(data0), address, is_gds);
    }
    const auto [offset0, offset1] = PairOffsets(inst, bit_size, stride64);
    const IR::U32 address0{ir.IAdd(addr, ir.Imm32(offset0))};
    // The stores are emitted in offset order, so when both offsets are equal the value of data1 is
    // written last.
    ir.WriteShared(bit_size, value(data0), address0, is_gds);
    const IR::U32 address1{ir.IAdd(addr, ir.Imm32(offset1))};
    ir.WriteShared(bit_size, value(data1), address1, is_gds);
}

// Loads one value or a pair and spreads it over consecutive VGPRs from the destination on. The
// address is fetched once, before any destination is written.
void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst) {
    const bool is_gds = inst.control.ds.gds;
    const auto vdst = static_cast<IR::VectorReg>(inst.dst[0].code);
    if (info.hw_stage == HwStage::Fragment) {
        const IR::VectorReg scratch = FragmentScratch(*this, inst, bit_size, is_pair);
        return ir.SetVectorReg(vdst, ir.GetVectorReg<IR::U32>(scratch));
    }
    const IR::U32 addr{ir.GetVectorReg<IR::U32>(static_cast<IR::VectorReg>(inst.src[0].code))};
    // Writes a value read into VGPRs from `first` on; returns the next VGPR.
    const auto write = [&](const IR::Value& value, IR::VectorReg first) {
        switch (bit_size) {
        case 16:
            // The load yields a U16, which is zero-extended so that the whole destination VGPR is
            // defined, upper half included.
            ir.SetVectorReg(first, IR::U32{ir.UConvert(32, IR::U16{value})});
            return RegAdd(first, 1);
        case 64: {
            const IR::Value halves = ir.UnpackUint2x32(IR::U64{value});
            ir.SetVectorReg(first, IR::U32{ir.CompositeExtract(halves, 0)});
            ir.SetVectorReg(RegAdd(first, 1), IR::U32{ir.CompositeExtract(halves, 1)});
            return RegAdd(first, 2);
        }
        default:
            ir.SetVectorReg(first, IR::U32{value});
            return RegAdd(first, 1);
        }
    };
    if (!is_pair) {
        const IR::U32 address{ir.IAdd(addr, ir.Imm32(Offset16(inst)))};
        write(ir.LoadShared(bit_size, is_signed, address, is_gds), vdst);
        return;
    }
    const auto [offset0, offset1] = PairOffsets(inst, bit_size, stride64);
    const IR::U32 address0{ir.IAdd(addr, ir.Imm32(offset0))};
    const IR::U32 address1{ir.IAdd(addr, ir.Imm32(offset1))};
    // Both loads come before any write, so a destination that overlaps the address stays read.
    const IR::Value first = ir.LoadShared(bit_size, is_signed, address0, is_gds);
    const IR::Value second = ir.LoadShared(bit_size, is_signed, address1, is_gds);
    // The inner call runs first and returns the register after the first value. For a 64-bit pair
    // into v4, the first value fills v4 and v5 and the second v6 and v7.
    write(second, write(first, vdst));
}

// Emits one atomic on the address operand plus the 16-bit offset. T sets the width of the operand
// and of the result; the value found in memory is kept in an untyped IR value until the end, where
// it is given type T again.
template <typename T>
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool rtn) {
    constexpr bool is_64 = std::is_same_v<T, IR::U64>;
    const bool is_gds = inst.control.ds.gds;
    const IR::U32 addr{GetSrc(inst.src[0])};
    const IR::U32 address{ir.IAdd(addr, ir.Imm32(Offset16(inst)))};
    // The branch must be resolved at compile time, because the two source getters return different
    // IR types and only one of them converts to T.
    const auto data = [&]() -> T {
        if constexpr (is_64) {
            return GetSrc64(inst.src[1]);
        } else {
            return GetSrc(inst.src[1]);
        }
    };
    IR::Value original;
    switch (op) {
    case AtomicOp::Add:
        original = ir.SharedAtomicIAdd(address, data(), is_gds);
        break;
    case AtomicOp::Sub:
        original = ir.SharedAtomicISub(address, data(), is_gds);
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // Signed and unsigned forms share one IR call, and the flag tells them apart: 0xFFFFFFFF
        // is -1 for Smin but the largest value for Umin.
        original = ir.SharedAtomicIMin(address, data(), op == AtomicOp::Smin, is_gds);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        original = ir.SharedAtomicIMax(address, data(), op == AtomicOp::Smax, is_gds);
        break;
    case AtomicOp::And:
        original = ir.SharedAtomicAnd(address, data(), is_gds);
        break;
    case AtomicOp::Or:
        original = ir.SharedAtomicOr(address, data(), is_gds);
        break;
    case AtomicOp::Xor:
        original = ir.SharedAtomicXor(address, data(), is_gds);
        break;
    case AtomicOp::Inc:
        original = ir.SharedAtomicInc<T>(address, is_gds);
        break;
    case AtomicOp::Dec:
        original = ir.SharedAtomicDec<T>(address, is_gds);
        break;
    default:
        UNREACHABLE();
    }
    // The atomic has been emitted by now. Opcodes without RTN have no result to store, so the
    // destination must not be touched.
    if (!rtn) {
        return;
    }
    if constexpr (is_64) {
        SetDst64(inst.dst[0], IR::U64{original});
    } else {
        SetDst(inst.dst[0], IR::U32{original});
    }
}

// The template's body is in this source file, so both widths are instantiated here for callers
// that see only its declaration.
template void Translator::DS_OP<IR::U32>(const GcnInst&, AtomicOp, bool);
template void Translator::DS_OP<IR::U64>(const GcnInst&, AtomicOp, bool);

// Compare and swap: src[1] holds the value to compare with and src[2] the one to store. The IR
// call takes them the other way round, new value first, so swapping the arguments would still
// compile but break the exchange.
void Translator::DS_CMPST(int bit_size, bool rtn, const GcnInst& inst) {
    const bool is_gds = inst.control.ds.gds;
    const IR::U32 addr{GetSrc(inst.src[0])};
    const IR::U32 address{ir.IAdd(addr, ir.Imm32(Offset16(inst)))};
    if (bit_size == 64) {
        const IR::U64 cmp_value{GetSrc64(inst.src[1])};
        const IR::U64 write_value{GetSrc64(inst.src[2])};
        const IR::U64 original{ir.SharedAtomicCmpSwap(address, write_value, cmp_value, is_gds)};
        if (rtn) {
            SetDst64(inst.dst[0], original);
        }
        return;
    }
    const IR::U32 cmp_value{GetSrc(inst.src[1])};
    const IR::U32 write_value{GetSrc(inst.src[2])};
    const IR::U32 original{ir.SharedAtomicCmpSwap(address, write_value, cmp_value, is_gds)};
    if (rtn) {
        SetDst(inst.dst[0], original);
    }
}

// Lane numbers are those of the guest's 64-lane wave: the bit-mask mode works within each group
// of 32 lanes, the quad mode within each quad. The swizzle runs under EXEC, where lanes cannot
// meet in workgroup memory: where the wave is wider than the host's subgroups (WaveModel), a
// pattern must keep each lane in its own subgroup, whose lanes are the low bits of the wave's
// lane number; one that reaches another subgroup stops.
void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const IR::U32 src{GetSrc(inst.src[0])};
    const u32 offset = Offset16(inst);
    const Optimization::WaveModel model = Optimization::WaveModel::Of(runtime_info, profile);
    // The host lane to read from, given the wave lane.
    const auto host_lane = [&](const IR::U32& lane) {
        // The mask works because subgroup sizes are powers of two: with 16 lanes per subgroup,
        // wave lane 37 is lane 5 of its own subgroup.
        return model.exchanged ? IR::U32{ir.BitwiseAnd(lane, ir.Imm32(model.subgroup_size - 1))} : lane;
    };
    IR::U32 result;
    // Bit 15 selects the mode. When set, the low byte holds four 2-bit selectors, one for each
    // lane of a quad; when clear, the low 15 bits are three 5-bit masks.
    if (offset & 0x8000) {
        const u32 pattern = offset & 0xFF;
        // In these four patterns all selectors are equal, so the whole quad reads one lane and the
        // lowest selector names it: 0xAA gives lane 2.
        if (pattern == 0x00 || pattern == 0x55 || pattern == 0xAA || pattern == 0xFF) {
            result = ir.QuadBroadcast(src, ir.Imm32(pattern & 3));
        } else {
            const IR::U32 lane_id{ir.LaneId()};
            const IR::U32 id_in_quad{ir.BitwiseAnd(lane_id, ir.Imm32(3u))};
            const IR::U32 shift{ir.ShiftLeftLogical(id_in_quad, ir.Imm32(1u))};
            // Each lane picks its own selector, at twice its position in the quad. With pattern
            // 0xB1, lane 6 has position 2, extracts bits 4 and 5, which are 3, and so reads lane 4
            // | 3 = 7.
            const IR::U32 sel{ir.BitFieldExtract(ir.Imm32(pattern), shift, ir.Imm32(2u), false)};
            const IR::U32 quad_base{ir.BitwiseAnd(lane_id, ir.Imm32(0xFFFFFFFCu))};
            result = ir.Shuffle(src, host_lane(IR::U32{ir.BitwiseOr(quad_base, sel)}));
        }
    } else {
        const u32 and_mask = offset & 0x1F;
        const u32 or_mask = (offset >> 5) & 0x1F;
        const u32 xor_mask = (offset >> 10) & 0x1F;
        if (model.exchanged) {
            // Lane bits at or above the subgroup's size must come through unchanged.
            const u32 outside = 0x1F & ~(model.subgroup_size - 1);
            // With 16-lane subgroups `outside` is 0x10: the AND mask must keep that bit, and the
            // OR and XOR masks must leave it alone. With 32 lanes or more it is 0 and every
            // pattern passes.
            ASSERT_MSG((and_mask & outside) == outside && ((or_mask | xor_mask) & outside) == 0,
                       "Shader {}_{:#018x}: DS_SWIZZLE_B32 with offset {:#x} reads lanes of other subgroups of {} "
                       "lanes under EXEC, which is not supported",
                       HwStageShortName(info.hw_stage), info.pgm_hash, offset, model.subgroup_size);
        }
        // With nothing masked off or forced on, the source is simply the lane number XOR a
        // constant. An XOR mask of 0x1F makes lane 3 read lane 28. No host_lane is needed, as the
        // check above keeps the mask within the subgroup.
        if (and_mask == 0x1F && or_mask == 0) {
            result = ir.ShuffleXor(src, ir.Imm32(xor_mask));
        } else {
            const IR::U32 lane_id{ir.LaneId()};
            const IR::U32 local{ir.BitwiseAnd(lane_id, ir.Imm32(31u))};
            // The group's base is set aside and put back at the end, so the masks act on the low
            // five bits only. With AND 0x1E, OR 1 and XOR 0, lane 38 splits into 32 and 6, 6
            // becomes 7, and lane 39 is read.
            const IR::U32 half{ir.BitwiseAnd(lane_id, ir.Imm32(0xFFFFFFE0u))};
            const IR::U32 masked{ir.BitwiseAnd(local, ir.Imm32(and_mask | 0xE0u))};
            const IR::U32 ored{ir.BitwiseOr(masked, ir.Imm32(or_mask))};
            const IR::U32 xored{ir.BitwiseXor(ored, ir.Imm32(xor_mask))};
            result = ir.Shuffle(src, host_lane(IR::U32{ir.BitwiseOr(xored, half)}));
        }
    }
    SetDst(inst.dst[0], result);
}

namespace {

/// The GDS dword of a counter: M0's upper half holds the GDS base in bytes.
IR::U32 CounterDword(IR::IREmitter& ir, const GcnInst& inst) {
    const IR::U32 base{ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u), false)};
    const IR::U32 bytes{ir.IAdd(base, ir.Imm32(Offset16(inst)))};
    // The IR counter operations take a dword index, so the byte sum is divided by four: a base of
    // 0x10 and an offset of 4 give 0x14, dword 5.
    return IR::U32{ir.ShiftRightLogical(bytes, ir.Imm32(2u))};
}

} // namespace

// The counter's place comes from M0 and the offset alone. No address VGPR is read, and the GDS bit
// is not consulted.
void Translator::DS_APPEND(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataAppend(CounterDword(ir, inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataConsume(CounterDword(ir, inst)));
}

// EXEC is passed along because the lane to read is chosen among the active ones, not fixed by the
// instruction.
void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.src[0])};
    SetDst(inst.dst[0], ir.ReadFirstLane(value, ir.GetExec()));
}

// The source must be a VGPR, since only those hold a value per lane; any other operand stops
// translation.
void Translator::V_READLANE_B32(const GcnInst& inst) {
    ASSERT(inst.src[0].field == OperandField::VectorGPR);
    const IR::U32 value{GetSrc(inst.src[0])};
    const IR::U32 lane{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.ReadLane(value, lane));
}

// The destination is also an input: its old value is read first so that every lane but the chosen
// one keeps what it had.
void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    const IR::U32 old{GetSrc(inst.dst[0])};
    const IR::U32 value{GetSrc(inst.src[0])};
    const IR::U32 lane{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.WriteLane(old, value, lane));
}

} // namespace Shader::Gcn
