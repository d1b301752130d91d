// The per-category entry points. Opcodes not translated here are reported as missing.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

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
