// Vector memory: MUBUF and MTBUF buffer accesses, MIMG image accesses and samples. Addresses and
// descriptors stay raw here (the address as (index, VGPR offset, scalar offset), descriptors as
// the SGPRs that hold them); later passes resolve both from the modifier words.
#include <bit>
#include <span>
#include <type_traits>

#include "shader_recompiler/frontend/translate/translate.h"
#include "shim/common/assert.h"

namespace Shader::Gcn {

namespace {

using Mod = MimgModifier;

// The modifiers are a bit set in the instruction word, so several can hold at once, such as a
// depth compare together with an offset.
bool HasMod(const GcnInst& inst, MimgModifier modifier) {
    return (inst.control.mimg.mod & MimgFlag(modifier)) != 0;
}

// Turns an operand's register number into a VGPR, n registers further on. The image handlers pass
// a running n to walk packed data registers.
IR::VectorReg Vgpr(u32 code, int n = 0) {
    return RegAdd(static_cast<IR::VectorReg>(code), n);
}

// Reads four consecutive SGPRs into one composite. Buffer descriptors, samplers and each half of
// an image descriptor all go through here, and the contents are not interpreted.
IR::Value Sharp(IR::IREmitter& ir, IR::ScalarReg base) {
    return ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(RegAdd(base, 1)),
                                 ir.GetScalarReg(RegAdd(base, 2)), ir.GetScalarReg(RegAdd(base, 3)));
}

/// The image descriptor: eight SGPRs, or four with an empty high half for a 128-bit one.
IR::Value ImageSharp(IR::IREmitter& ir, u32 first_sgpr, bool is_r128) {
    const auto base = static_cast<IR::ScalarReg>(first_sgpr);
    const IR::Value low = Sharp(ir, base);
    // For a 128-bit descriptor the four SGPRs after the low half are not read at all, since they
    // may hold unrelated data. The empty value marks the missing half.
    const IR::Value high = is_r128 ? IR::Value{} : Sharp(ir, RegAdd(base, 4));
    return ir.ImageHandle(low, high);
}

/// Four consecutive VGPRs from `first`, the ones at `count` and past it as 0.0.
template <typename T>
IR::Value VgprVector(IR::IREmitter& ir, IR::VectorReg first, u32 count = 4) {
    std::array<IR::Value, 4> values;
    for (u32 i = 0; i < 4; ++i) {
        // The filler is a float whatever T is. The U32 callers all take the default count of four,
        // so they never reach it and the composite keeps one element type.
        values[i] = i < count ? IR::Value{ir.GetVectorReg<T>(RegAdd(first, static_cast<int>(i)))}
                              : IR::Value{ir.Imm32(0.0f)};
    }
    return ir.CompositeConstruct(values[0], values[1], values[2], values[3]);
}

/// The modifier word of an image access other than a sample: array, 128-bit descriptor, mip.
IR::TextureInstInfo ImageInfo(const GcnInst& inst, bool has_mip = false) {
    IR::TextureInstInfo info{};
    // This flag is the only trace of the mip form. The level itself stays among the raw address
    // registers that the caller passes on.
    info.has_lod.Assign(has_mip);
    info.is_array.Assign(inst.control.mimg.da != 0);
    info.is_r128.Assign(inst.control.mimg.r128 != 0);
    return info;
}

} // namespace

// Maps each opcode to a handler and its parameters. For buffers these are the component count,
// whether the instruction carries the format (TBUFFER), whether the format comes from the
// descriptor (the untyped FORMAT opcodes), and for narrow accesses the width in bits and the
// signedness. The two format flags are never both set. An opcode without a case is logged and
// emits nothing here.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::BUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, false, true, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, true, false, inst);
    case Opcode::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst);
    // Narrow accesses pass a count of 1, since the 8-bit and 16-bit paths move a single register
    // and do not look at the count.
    case Opcode::BUFFER_LOAD_UBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, false, true, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, true, false, inst);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst);
    case Opcode::BUFFER_STORE_BYTE:
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);
    // The template argument picks the type in which the data registers are read: U32 for plain
    // integers, F32 for the float forms, and U64 for the X2 forms, which join two registers.
    case Opcode::BUFFER_ATOMIC_SWAP:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Umax, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::And, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC<IR::U32>(AtomicOp::Dec, inst);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmax, inst);
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umax, inst);
    // The cache invalidations have no operands to translate and become a memory barrier, so they
    // do not pass through the address and descriptor helpers.
    case Opcode::BUFFER_WBINVL1:
    case Opcode::BUFFER_WBINVL1_SC:
        return ir.DeviceMemoryBarrier();
    case Opcode::IMAGE_LOAD:
        return IMAGE_LOAD(false, inst);
    case Opcode::IMAGE_LOAD_MIP:
        return IMAGE_LOAD(true, inst);
    case Opcode::IMAGE_STORE:
        return IMAGE_STORE(false, inst);
    case Opcode::IMAGE_STORE_MIP:
        return IMAGE_STORE(true, inst);
    case Opcode::IMAGE_GET_RESINFO:
        return IMAGE_GET_RESINFO(inst);
    case Opcode::IMAGE_ATOMIC_SWAP:
        return IMAGE_ATOMIC(AtomicOp::Swap, inst);
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        return IMAGE_ATOMIC(AtomicOp::CmpSwap, inst);
    case Opcode::IMAGE_ATOMIC_ADD:
        return IMAGE_ATOMIC(AtomicOp::Add, inst);
    case Opcode::IMAGE_ATOMIC_SMIN:
        return IMAGE_ATOMIC(AtomicOp::Smin, inst);
    case Opcode::IMAGE_ATOMIC_UMIN:
        return IMAGE_ATOMIC(AtomicOp::Umin, inst);
    case Opcode::IMAGE_ATOMIC_SMAX:
        return IMAGE_ATOMIC(AtomicOp::Smax, inst);
    case Opcode::IMAGE_ATOMIC_UMAX:
        return IMAGE_ATOMIC(AtomicOp::Umax, inst);
    case Opcode::IMAGE_ATOMIC_AND:
        return IMAGE_ATOMIC(AtomicOp::And, inst);
    case Opcode::IMAGE_ATOMIC_OR:
        return IMAGE_ATOMIC(AtomicOp::Or, inst);
    case Opcode::IMAGE_ATOMIC_XOR:
        return IMAGE_ATOMIC(AtomicOp::Xor, inst);
    case Opcode::IMAGE_ATOMIC_INC:
        return IMAGE_ATOMIC(AtomicOp::Inc, inst);
    case Opcode::IMAGE_ATOMIC_DEC:
        return IMAGE_ATOMIC(AtomicOp::Dec, inst);
    case Opcode::IMAGE_ATOMIC_FMIN:
        return IMAGE_ATOMIC(AtomicOp::Fmin, inst);
    case Opcode::IMAGE_ATOMIC_FMAX:
        return IMAGE_ATOMIC(AtomicOp::Fmax, inst);
    // The sample variants share one handler because their differences (compare, bias, level,
    // offset, derivatives) are read from the modifier bits of the instruction, not from the
    // opcode. The gathers below work the same way.
    case Opcode::IMAGE_SAMPLE:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
        return IMAGE_SAMPLE(inst);
    case Opcode::IMAGE_GATHER4:
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_L:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return IMAGE_GATHER(inst);
    case Opcode::IMAGE_GET_LOD:
        return IMAGE_GET_LOD(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Builds the three-part address without adding it up. A part whose enable bit is clear becomes a
// constant zero, and BufferInfo records the same two enable bits, so a later reader can tell an
// absent part from a register that holds zero. The constant offset of the instruction is not
// included; it travels in the flags.
IR::Value Translator::BufferAddress(const GcnInst& inst) {
    const InstControlMUBUF& mubuf = inst.control.mubuf;
    const IR::VectorReg vaddr = Vgpr(inst.src[0].code);
    const IR::U32 index = mubuf.idxen ? ir.GetVectorReg(vaddr) : ir.Imm32(0u);
    // The offset register follows the index register only if there is an index. With vaddr at v4,
    // both enabled means index v4 and offset v5; with the offset alone enabled, it is v4.
    const IR::U32 voffset = mubuf.offen ? ir.GetVectorReg(RegAdd(vaddr, mubuf.idxen ? 1 : 0)) : ir.Imm32(0u);
    const IR::U32 soffset = GetSrc(inst.src[3]);
    return ir.CompositeConstruct(index, voffset, soffset);
}

IR::Value Translator::BufferSharp(const GcnInst& inst) {
    // The operand counts in groups of four SGPRs, so a code of 3 names s12 to s15. The image and
    // sampler operands are scaled in the same way.
    return Sharp(ir, static_cast<IR::ScalarReg>(inst.src[2].code * 4));
}

// Gathers what the access needs beyond its address and descriptor into one flag value. Each buffer
// handler passes it to the emitter and then sets it again on the emitted instruction, so both see
// the same bits.
IR::BufferInstInfo Translator::BufferInfo(const GcnInst& inst, bool is_inst_typed, bool is_buffer_typed) const {
    // MUBUF and MTBUF share every bit read here but the two format fields.
    const InstControlMTBUF& mtbuf = inst.control.mtbuf;
    IR::BufferInstInfo buffer_info{};
    buffer_info.index_enable.Assign(mtbuf.idxen != 0);
    buffer_info.voffset_enable.Assign(mtbuf.offen != 0);
    buffer_info.inst_offset.Assign(mtbuf.offset);
    buffer_info.globally_coherent.Assign(mtbuf.glc != 0);
    buffer_info.system_coherent.Assign(mtbuf.slc != 0);
    buffer_info.typed.Assign(is_inst_typed || is_buffer_typed);
    // Only MTBUF has the two format fields; in a MUBUF word those bits mean something else and
    // must not be read as a format. A format load or store of the MUBUF kind is therefore marked
    // typed while its format fields stay at zero.
    if (is_inst_typed) {
        buffer_info.inst_data_fmt.Assign(static_cast<AmdGpu::DataFormat>(mtbuf.dfmt.Value()));
        buffer_info.inst_num_fmt.Assign(static_cast<AmdGpu::NumberFormat>(mtbuf.nfmt.Value()));
    }
    // Only the low 16 bits of the program counter are kept, so 0x12345 is stored as 0x2345.
    buffer_info.pc.Assign(pc & 0xFFFF);
    return buffer_info;
}

// Acts on whichever instruction was emitted last. It has to be called straight after the buffer
// access, before any extract, conversion or register write is emitted, or the flags would land on
// that instruction.
void Translator::StampBufferInfo(IR::BufferInstInfo buffer_info) {
    // The emitter keeps a buffer instruction's low flag word; the program counter lives above it.
    std::prev(ir.insertion_point)->SetFlags(buffer_info);
}

// Picks one of three paths: formatted, whole dwords, or a single 8-bit or 16-bit value. Address
// and descriptor are read before any destination is written, so a load whose destination overlaps
// its own address registers still uses the old address.
void Translator::BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                             u32 scalar_width, bool is_signed) {
    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferSharp(inst);
    const IR::BufferInstInfo buffer_info = BufferInfo(inst, is_inst_typed, is_buffer_typed);
    // The data register is a source operand in this encoding even for a load, so src[1] is the
    // destination here.
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    if (buffer_info.typed) {
        // The formatted load gives a composite whatever the count. Only the first num_dwords
        // components are written, and the VGPRs after them keep their contents.
        const IR::Value value = ir.LoadBufferFormat(handle, address, buffer_info);
        StampBufferInfo(buffer_info);
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(RegAdd(vdata, static_cast<int>(i)), IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    switch (scalar_width) {
    case 32: {
        const IR::Value value = ir.LoadBufferU32(static_cast<int>(num_dwords), handle, address, buffer_info);
        StampBufferInfo(buffer_info);
        // A load of one dword gives a plain U32 and not a composite, so it must not go through
        // CompositeExtract.
        if (num_dwords == 1) {
            return ir.SetVectorReg(vdata, IR::U32{value});
        }
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(RegAdd(vdata, static_cast<int>(i)), IR::U32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    case 16:
    case 8: {
        const IR::U8U16U32U64 narrow = scalar_width == 16
                                           ? IR::U8U16U32U64{ir.LoadBufferU16(handle, address, buffer_info)}
                                           : IR::U8U16U32U64{ir.LoadBufferU8(handle, address, buffer_info)};
        StampBufferInfo(buffer_info);
        // VGPRs are 32 bits wide, so the narrow value is widened to fill one. A byte 0xFF becomes
        // 0xFFFFFFFF for the signed opcode and 0x000000FF for the unsigned one.
        const IR::U32 wide{is_signed ? ir.SConvert(32, narrow) : ir.UConvert(32, narrow)};
        return ir.SetVectorReg(vdata, wide);
    }
    default:
        UNREACHABLE();
    }
}

// Mirrors BUFFER_LOAD, with src[1] now truly a source. The access is the last instruction emitted
// on each path, which lets a single stamp at the end serve all three widths.
void Translator::BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                              u32 scalar_width) {
    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferSharp(inst);
    const IR::BufferInstInfo buffer_info = BufferInfo(inst, is_inst_typed, is_buffer_typed);
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    if (buffer_info.typed) {
        // A formatted store always carries four components; the format drops the extra ones.
        ir.StoreBufferFormat(handle, address, VgprVector<IR::F32>(ir, vdata, num_dwords), buffer_info);
        return StampBufferInfo(buffer_info);
    }
    std::array<IR::Value, 4> values;
    for (u32 i = 0; i < num_dwords; ++i) {
        values[i] = ir.GetVectorReg(RegAdd(vdata, static_cast<int>(i)));
    }
    // One dword is passed as a bare value, matching the load. For more, the span covers only the
    // first num_dwords entries, because the rest of the array was never filled.
    const IR::Value value =
        num_dwords == 1 ? values[0] : ir.CompositeConstruct(std::span<const IR::Value>{values.data(), num_dwords});
    switch (scalar_width) {
    case 32:
        ir.StoreBufferU32(static_cast<int>(num_dwords), handle, address, value, buffer_info);
        break;
    case 16:
        // The register is cut to its low bits before the store: 0x12345678 stores 0x5678 here and
        // 0x78 in the byte case.
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, IR::U32{value})}, buffer_info);
        break;
    case 8:
        ir.StoreBufferU8(handle, address, IR::U8{ir.UConvert(8, IR::U32{value})}, buffer_info);
        break;
    default:
        UNREACHABLE();
    }
    StampBufferInfo(buffer_info);
}

// Emits one atomic on a buffer. T is the type of the data registers, while op selects the
// operation. The old memory value is written back to the data register only if the instruction
// asks for it through glc.
template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const IR::Value address = BufferAddress(inst);
    const IR::Value handle = BufferSharp(inst);
    IR::BufferInstInfo buffer_info = BufferInfo(inst, false, false);
    const IR::VectorReg vdata = Vgpr(inst.src[1].code);
    // A lambda, so that the register reads are emitted only by the operations that use them. The
    // 64-bit form takes its low half from vdata and its high half from the next register.
    const auto data = [&]() -> IR::Value {
        if constexpr (std::is_same_v<T, IR::U64>) {
            return ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg(vdata), ir.GetVectorReg(RegAdd(vdata, 1))));
        } else {
            return ir.GetVectorReg<T>(vdata);
        }
    };
    // The compare value has the data's type (the float compare-swap's too, whose opcode takes two
    // floats).
    const auto compare = [&]() -> IR::Value {
        if constexpr (std::is_same_v<T, IR::F32>) {
            return ir.GetVectorReg<IR::F32>(RegAdd(vdata, 1));
        } else {
            return ir.GetVectorReg(RegAdd(vdata, 1));
        }
    };
    IR::Value original;
    switch (op) {
    case AtomicOp::Swap:
        original = ir.BufferAtomicSwap(handle, address, data(), buffer_info);
        break;
    case AtomicOp::CmpSwap: {
        // Both lambdas emit instructions, and C++ leaves the order in which call arguments are
        // evaluated open. Taking the data into a local first fixes the order of the reads in the
        // IR.
        const IR::Value value = data();
        original = ir.BufferAtomicCmpSwap(handle, address, value, compare(), buffer_info);
        break;
    }
    case AtomicOp::Add:
        original = ir.BufferAtomicIAdd(handle, address, data(), buffer_info);
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // Signed and unsigned minimum share one emitter call, told apart by the flag computed from
        // op. The maximum below does the same.
        original = ir.BufferAtomicIMin(handle, address, data(), op == AtomicOp::Smin, buffer_info);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        original = ir.BufferAtomicIMax(handle, address, data(), op == AtomicOp::Smax, buffer_info);
        break;
    case AtomicOp::And:
        original = ir.BufferAtomicAnd(handle, address, data(), buffer_info);
        break;
    case AtomicOp::Or:
        original = ir.BufferAtomicOr(handle, address, data(), buffer_info);
        break;
    case AtomicOp::Xor:
        original = ir.BufferAtomicXor(handle, address, data(), buffer_info);
        break;
    case AtomicOp::Inc:
        original = ir.BufferAtomicInc(handle, address, buffer_info);
        break;
    case AtomicOp::Dec:
        original = ir.BufferAtomicDec(handle, address, buffer_info);
        break;
    case AtomicOp::FCmpSwap: {
        const IR::Value value = data();
        original = ir.BufferAtomicFCmpSwap(handle, address, value, compare(), buffer_info);
        break;
    }
    case AtomicOp::Fmin:
        original = ir.BufferAtomicFMin(handle, address, data(), buffer_info);
        break;
    case AtomicOp::Fmax:
        original = ir.BufferAtomicFMax(handle, address, data(), buffer_info);
        break;
    default:
        UNREACHABLE();
    }
    // The flags are set through the returned value's own instruction, so unlike StampBufferInfo
    // this does not depend on what was emitted last.
    original.Inst()->SetFlags(buffer_info);
    // Without glc the data register must stay as it was, because the program may go on using the
    // operand it put there.
    if (!inst.control.mubuf.glc) {
        return;
    }
    if constexpr (std::is_same_v<T, IR::U64>) {
        UNREACHABLE();
    } else {
        ir.SetVectorReg(vdata, T{original});
    }
}

// The template body lives in this source file, so another translation unit can link only against
// the types instantiated here. These three are the ones the dispatcher uses.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);

// Reads a texel and writes the components chosen by dmask to consecutive registers. Four address
// registers are passed on whatever the image's dimension, since that is not known from the
// instruction alone; they are read as U32 because loads address whole texels.
void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    const InstControlMIMG& mimg = inst.control.mimg;
    const IR::Value handle = ImageSharp(ir, inst.src[2].code * 4, mimg.r128 != 0);
    const IR::Value body = VgprVector<IR::U32>(ir, Vgpr(inst.src[0].code));
    const IR::Value texel = ir.ImageRead(handle, body, {}, {}, ImageInfo(inst, has_mip));
    int dst = 0;
    for (u32 i = 0; i < 4; ++i) {
        // The destination advances only for a selected component, so the results are packed. A
        // dmask of 0b1010 puts component 1 in the first register and component 3 in the second,
        // with no gap.
        if ((mimg.dmask >> i) & 1) {
            ir.SetVectorReg(Vgpr(inst.dst[0].code, dst++), IR::F32{ir.CompositeExtract(texel, i)});
        }
    }
}

// The reverse of IMAGE_LOAD, with dst[0] naming the registers that hold the data to be stored.
void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    const InstControlMIMG& mimg = inst.control.mimg;
    const IR::Value handle = ImageSharp(ir, inst.src[2].code * 4, mimg.r128 != 0);
    const IR::Value body = VgprVector<IR::U32>(ir, Vgpr(inst.src[0].code));
    std::array<IR::Value, 4> components;
    int src = 0;
    for (u32 i = 0; i < 4; ++i) {
        // Data registers are packed like those of a load. With dmask 0b0101, component 0 comes
        // from the first register and component 2 from the second, while 1 and 3 are stored as
        // 0.0. The counter must not advance for an unselected component.
        components[i] = (mimg.dmask >> i) & 1 ? IR::Value{ir.GetVectorReg<IR::F32>(Vgpr(inst.dst[0].code, src++))}
                                              : IR::Value{ir.Imm32(0.0f)};
    }
    const IR::Value value = ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
    ir.ImageWrite(handle, body, {}, {}, value, ImageInfo(inst, has_mip));
}

// Queries the size of an image at the level held in the first address register. The results are
// integers, unlike those of a load, and are packed by dmask in the same way.
void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const InstControlMIMG& mimg = inst.control.mimg;
    const IR::Value handle = ImageSharp(ir, inst.src[2].code * 4, mimg.r128 != 0);
    const IR::U32 lod = ir.GetVectorReg(Vgpr(inst.src[0].code));
    const bool skip_mips = (mimg.dmask >> static_cast<u32>(ImageResComponent::MipCount)) & 1;
    const IR::Value size = ir.ImageQueryDimension(handle, lod, ir.Imm1(skip_mips), ImageInfo(inst));
    int dst = 0;
    for (u32 i = 0; i < 4; ++i) {
        if ((mimg.dmask >> i) & 1) {
            ir.SetVectorReg(Vgpr(inst.dst[0].code, dst++), IR::U32{ir.CompositeExtract(size, i)});
        }
    }
}

// Emits one atomic on an image texel. The data register dst[0] is both the operand and, with glc,
// the place for the old value, so the operand is read before anything is written.
void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const InstControlMIMG& mimg = inst.control.mimg;
    const IR::VectorReg vdata = Vgpr(inst.dst[0].code);
    // The float minimum and maximum take a float, like their opcodes; every other atomic a U32.
    const bool is_float = op == AtomicOp::Fmin || op == AtomicOp::Fmax;
    const IR::Value value = is_float ? IR::Value{ir.GetVectorReg<IR::F32>(vdata)} : IR::Value{ir.GetVectorReg(vdata)};
    const IR::Value handle = ImageSharp(ir, inst.src[2].code * 4, mimg.r128 != 0);
    const IR::Value body = VgprVector<IR::U32>(ir, Vgpr(inst.src[0].code));
    const IR::TextureInstInfo image_info = ImageInfo(inst);
    IR::Value original;
    switch (op) {
    case AtomicOp::Swap:
        original = ir.ImageAtomicExchange(handle, body, value, image_info);
        break;
    case AtomicOp::CmpSwap:
        // The new value is in the first data register and the value to compare against in the one
        // after it.
        original = ir.ImageAtomicCmpSwap(handle, body, value, ir.GetVectorReg(RegAdd(vdata, 1)), image_info);
        break;
    case AtomicOp::Add:
        original = ir.ImageAtomicIAdd(handle, body, value, image_info);
        break;
    case AtomicOp::Smin:
        // The signed minimum and maximum use the call that takes a signedness flag, while the
        // unsigned ones have emitter calls of their own.
        original = ir.ImageAtomicIMin(handle, body, value, true, image_info);
        break;
    case AtomicOp::Umin:
        original = ir.ImageAtomicUMin(handle, body, value, image_info);
        break;
    case AtomicOp::Smax:
        original = ir.ImageAtomicIMax(handle, body, value, true, image_info);
        break;
    case AtomicOp::Umax:
        original = ir.ImageAtomicUMax(handle, body, value, image_info);
        break;
    case AtomicOp::And:
        original = ir.ImageAtomicAnd(handle, body, value, image_info);
        break;
    case AtomicOp::Or:
        original = ir.ImageAtomicOr(handle, body, value, image_info);
        break;
    case AtomicOp::Xor:
        original = ir.ImageAtomicXor(handle, body, value, image_info);
        break;
    case AtomicOp::Inc:
        original = ir.ImageAtomicInc(handle, body, value, image_info);
        break;
    case AtomicOp::Dec:
        original = ir.ImageAtomicDec(handle, body, value, image_info);
        break;
    case AtomicOp::Fmin:
        original = ir.ImageAtomicFMin(handle, body, value, image_info);
        break;
    case AtomicOp::Fmax:
        original = ir.ImageAtomicFMax(handle, body, value, image_info);
        break;
    default:
        UNREACHABLE();
    }
    if (mimg.glc) {
        // The result is wrapped in the type the operand was read with, float for the minimum and
        // maximum of floats and U32 otherwise, so the write matches the value.
        ir.SetVectorReg(vdata, is_float ? IR::U32F32{IR::F32{original}} : IR::U32F32{IR::U32{original}});
    }
}

// Shared by samples and gathers. It takes plain register numbers, with the descriptor operands
// already multiplied by four, and does not look at the operands in inst, only at its control word.
// It returns the texel composite, except for a compare sample without gather, which returns a
// single float. Writing the destination registers and applying dmask to them is left to the
// caller.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, u32 tsharp_reg, u32 sampler_reg, u32 addr_reg,
                          bool gather, u32 pc) {
    const InstControlMIMG& mimg = inst.control.mimg;
    IR::TextureInstInfo info{};
    info.is_depth.Assign(HasMod(inst, Mod::Pcf));
    info.has_bias.Assign(HasMod(inst, Mod::LodBias));
    info.has_lod_clamp.Assign(HasMod(inst, Mod::LodClamp));
    info.force_level0.Assign(HasMod(inst, Mod::Level0));
    info.has_lod.Assign(HasMod(inst, Mod::Lod));
    info.has_offset.Assign(HasMod(inst, Mod::Offset));
    // Gathers never count as having derivatives, which also keeps six registers out of the address
    // count below.
    info.has_derivatives.Assign(!gather && (HasMod(inst, Mod::Derivative) || HasMod(inst, Mod::CoarseDerivative)));
    info.is_array.Assign(mimg.da != 0);
    info.is_unnormalized.Assign(mimg.unrm != 0);
    info.is_r128.Assign(mimg.r128 != 0);
    if (gather) {
        info.is_gather.Assign(true);
        // For a gather, dmask names the one channel to fetch, and this turns the bit into its
        // index: a dmask of 0b0100 has 29 leading zeros, and 31 - 29 gives 2. Zero is handled
        // apart because its 32 leading zeros would make the subtraction wrap.
        info.gather_comp.Assign(mimg.dmask ? 31u - static_cast<u32>(std::countl_zero(mimg.dmask.Value())) : 0u);
    }
    info.pc.Assign(pc & 0xFFFF);

    const IR::Value image_handle = ImageSharp(ir, tsharp_reg, mimg.r128 != 0);
    const IR::Value sampler_handle = Sharp(ir, static_cast<IR::ScalarReg>(sampler_reg));

    // Offsets, bias, depth reference, derivatives, coordinates and level share the address
    // registers in that order; operand rewriting splits them by the same modifier bits.
    const u32 num_addr_regs = 4 + info.has_offset + info.has_bias + info.is_depth + (info.has_derivatives ? 6 : 0);
    const auto addr = static_cast<IR::VectorReg>(addr_reg);
    // Registers past the count are not part of the instruction's address and become 0.0, so the
    // sample does not depend on them. A compare sample with an offset counts six: indices 4 and 5
    // are read, 6 to 12 are filled.
    const auto reg = [&](u32 k) -> IR::Value {
        return k < num_addr_regs ? IR::Value{ir.GetVectorReg<IR::F32>(RegAdd(addr, static_cast<int>(k)))}
                                 : IR::Value{ir.Imm32(0.0f)};
    };
    // No bound is needed here, since the count is never below four.
    const IR::Value address1 = VgprVector<IR::F32>(ir, addr);
    const IR::Value address2 = ir.CompositeConstruct(reg(4), reg(5), reg(6), reg(7));
    const IR::Value address3 = ir.CompositeConstruct(reg(8), reg(9), reg(10), reg(11));
    const IR::Value address4 = reg(12);
    const IR::Value texel =
        ir.ImageSampleRaw(image_handle, sampler_handle, address1, address2, address3, address4, info);
    // A compare yields one result, so it is unwrapped here and the caller must not extract from it
    // again. A gather keeps its composite even when comparing, because it has one result for each
    // of four texels.
    if (info.is_depth && !gather) {
        return ir.CompositeExtract(texel, 0);
    }
    return texel;
}

// Writes the sampled components chosen by dmask to consecutive registers, packed as in IMAGE_LOAD.
void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const InstControlMIMG& mimg = inst.control.mimg;
    const IR::Value texel = EmitImageSample(ir, inst, inst.src[2].code * 4, inst.src[3].code * 4, inst.src[0].code,
                                            false, pc);
    // Must test the same modifier as EmitImageSample does, since it decides whether texel is a
    // single float or a composite.
    const bool is_depth = HasMod(inst, Mod::Pcf);
    int dst = 0;
    for (u32 i = 0; i < 4; ++i) {
        if (!((mimg.dmask >> i) & 1)) {
            continue;
        }
        // A compare sample has one result; a fourth component reads as 1.0.
        const IR::F32 value = is_depth ? (i < 3 ? IR::F32{texel} : ir.Imm32(1.0f)) : IR::F32{ir.CompositeExtract(texel, i)};
        // The counter moves only past the skip above. A compare sample with dmask 0b1001 writes
        // its result to the first register and 1.0 to the second.
        ir.SetVectorReg(Vgpr(inst.dst[0].code, dst++), value);
    }
}

void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const u32 dmask = inst.control.mimg.dmask;
    // In a gather dmask selects a source channel and not the results to write, so exactly one bit
    // has to be set. A compare gather can only name the first channel.
    ASSERT_MSG(std::popcount(dmask) == 1, "Unexpected bits in gather dmask");
    ASSERT(!HasMod(inst, Mod::Pcf) || dmask == 1);
    const IR::Value texel = EmitImageSample(ir, inst, inst.src[2].code * 4, inst.src[3].code * 4, inst.src[0].code,
                                            true, pc);
    // All four registers are written whatever dmask is, one for each gathered texel.
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(Vgpr(inst.dst[0].code, static_cast<int>(i)), IR::F32{ir.CompositeExtract(texel, i)});
    }
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const InstControlMIMG& mimg = inst.control.mimg;
    const IR::Value handle = ImageSharp(ir, inst.src[2].code * 4, mimg.r128 != 0);
    // The coordinates are read as floats here, unlike the integer texel addresses of loads, stores
    // and atomics.
    const IR::Value body = VgprVector<IR::F32>(ir, Vgpr(inst.src[0].code));
    const IR::Value lod = ir.ImageQueryLod(handle, body, ImageInfo(inst));
    int dst = 0;
    // The query has two results, so only the low two bits of dmask are looked at. With dmask 0b10
    // the second result goes to the first destination register.
    for (u32 i = 0; i < 2; ++i) {
        if ((mimg.dmask >> i) & 1) {
            ir.SetVectorReg(Vgpr(inst.dst[0].code, dst++), IR::F32{ir.CompositeExtract(lod, i)});
        }
    }
}

} // namespace Shader::Gcn
