// The per-category entry points. Opcodes not translated here are reported as missing.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitVectorAlu(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_MOV_B32:
        return SetDst(inst.dst[0], GetSrc<IR::U32>(inst.src[0]));
    case Opcode::V_READFIRSTLANE_B32:
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::EmitVectorMemory(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

void Translator::EmitExport(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
