// The per-category entry points. Opcodes not translated here are reported as missing.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitScalarAlu(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_MOV_B32:
        return SetDst(inst.dst[0], GetSrc<IR::U32>(inst.src[0]));
    case Opcode::S_MOV_B64:
        return SetDst64(inst.dst[0], GetSrc64<IR::U64>(inst.src[0]));
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::EmitVectorAlu(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_MOV_B32:
        return SetDst(inst.dst[0], GetSrc<IR::U32>(inst.src[0]));
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    // Block ends, waits and hints: the control-flow graph already holds what they mean.
    case Opcode::S_NOP:
    case Opcode::S_WAITCNT:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_ENDPGM:
        return;
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::EmitScalarMemory(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

void Translator::EmitVectorMemory(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

void Translator::EmitDataShare(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

void Translator::EmitExport(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
