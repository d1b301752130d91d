// Flow control: the control-flow graph and the syntax list already carry branches, the program
// end and waits; what is left is the program counter, the barrier and geometry messages.
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// S_SENDMSG message types and their geometry operations.
constexpr u32 MsgGs = 2;
constexpr u32 MsgGsDone = 3;
constexpr u32 GsOpNop = 0;
constexpr u32 GsOpCut = 1;
constexpr u32 GsOpEmit = 2;

} // namespace

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_WAITCNT:
        return;
    case Opcode::S_BARRIER:
        return S_BARRIER();
    case Opcode::S_SLEEP:
        LOG_WARNING(Render_Vulkan, "S_SLEEP instruction ignored (wave scheduling delay is not emulated).");
        return;
    case Opcode::S_SETPRIO:
        LOG_WARNING(Render_Vulkan, "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING(Render_Vulkan, "S_TRAP instruction!");
        return;
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    default:
        UNREACHABLE();
    }
}

// The pair receives the offset of the next instruction within the program, high half zero; the
// low half stays a GetPcLo so that an inline constant buffer addressed from it is recognised.
void Translator::S_GETPC_B64(const GcnInst& inst) {
    const auto reg = static_cast<IR::ScalarReg>(inst.dst[0].code);
    ir.SetScalarReg(reg, ir.GetPcLo(ir.Imm32(pc)));
    ir.SetScalarReg(RegAdd(reg, 1), ir.Imm32(0u));
}

void Translator::S_BARRIER() {
    ir.Barrier();
}

// The stream number (bits 8-9) does not matter: the host has one vertex stream per emit.
void Translator::S_SENDMSG(const GcnInst& inst) {
    const u32 raw = static_cast<u16>(inst.control.sopp.simm.Value());
    const u32 message = raw & 0xF;
    if (message == MsgGsDone) {
        return;
    }
    if (message != MsgGs) {
        UNREACHABLE_MSG("S_SENDMSG message type {}", message);
    }
    switch ((raw >> 4) & 3) {
    case GsOpNop:
        return;
    case GsOpCut:
        return ir.EmitPrimitive();
    case GsOpEmit:
        return ir.EmitVertex();
    default:
        UNREACHABLE();
    }
}

} // namespace Shader::Gcn
