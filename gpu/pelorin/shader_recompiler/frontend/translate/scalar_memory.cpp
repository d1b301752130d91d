// Scalar memory: one read per destination dword, so that the passes see each resource-table read
// and each constant-buffer dword on its own.
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::Gcn {

namespace {

constexpr u32 SmrdLiteralOffset = 255;

} // namespace

void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME:
        return SetDst64(inst.dst[0], ir.Memtime());
    case Opcode::S_DCACHE_INV:
        // Guest memory is read coherently; there is no scalar cache to drop.
        return;
    default:
        return LogMissingOpcode(inst);
    }
}

namespace {

/// The dword offset of a scalar load: the immediate (in dwords), the literal (in dwords) or an
/// SGPR holding a byte offset.
IR::U32 SmrdDwordOffset(Translator& translator, IR::IREmitter& ir, const GcnInst& inst) {
    const InstControlSMRD& smrd = inst.control.smrd;
    if (smrd.imm) {
        return ir.Imm32(smrd.offset.Value());
    }
    if (smrd.offset == SmrdLiteralOffset) {
        return ir.Imm32(inst.src[1].code);
    }
    const IR::U32 bytes{translator.GetSrc(inst.src[1])};
    return IR::U32{ir.ShiftRightLogical(bytes, ir.Imm32(2u))};
}

} // namespace

void Translator::S_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const auto sbase = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::Value base = ir.CompositeConstruct(ir.GetScalarReg(sbase), ir.GetScalarReg(RegAdd(sbase, 1)));
    const IR::U32 dword_offset = SmrdDwordOffset(*this, ir, inst);
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(dword_offset, ir.Imm32(static_cast<u32>(i)))};
        ir.SetScalarReg(RegAdd(dst, i), ir.ReadConst(base, index));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const auto sbase = static_cast<IR::ScalarReg>(inst.src[0].code * 2);
    const IR::Value vsharp = ir.CompositeConstruct(ir.GetScalarReg(sbase), ir.GetScalarReg(RegAdd(sbase, 1)),
                                                   ir.GetScalarReg(RegAdd(sbase, 2)),
                                                   ir.GetScalarReg(RegAdd(sbase, 3)));
    const IR::U32 dword_offset = SmrdDwordOffset(*this, ir, inst);
    IR::BufferInstInfo info{};
    info.pc.Assign(pc & 0xFFFF);
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(dword_offset, ir.Imm32(static_cast<u32>(i)))};
        const IR::U32 value{ir.ReadConstBuffer(vsharp, index, info)};
        StampBufferInfo(info); // the program counter lies above the flag word the emitter keeps
        ir.SetScalarReg(RegAdd(dst, i), value);
    }
}

} // namespace Shader::Gcn
