// Emitters whose SPIR-V is not written yet: each stops compilation with a message naming it, so a
// shader that needs one fails loudly instead of producing a wrong module. An emitter leaves this
// list when its real implementation lands in its own unit.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

#include "shim/common/assert.h"

namespace Shader::Backend::SPIRV {

#define PENDING(name) UNIMPLEMENTED_MSG("SPIR-V emitter Emit{} is not implemented", #name)

Id EmitImageSampleImplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, const IR::Value&) {
    PENDING(ImageSampleImplicitLod);
}
Id EmitImageSampleExplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, const IR::Value&) {
    PENDING(ImageSampleExplicitLod);
}
Id EmitImageSampleDrefImplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&) {
    PENDING(ImageSampleDrefImplicitLod);
}
Id EmitImageSampleDrefExplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&) {
    PENDING(ImageSampleDrefExplicitLod);
}
Id EmitImageGather(EmitContext&, IR::Inst*, u32, Id, const IR::Value&) {
    PENDING(ImageGather);
}
Id EmitImageGatherDref(EmitContext&, IR::Inst*, u32, Id, const IR::Value&, Id) {
    PENDING(ImageGatherDref);
}
Id EmitImageQueryDimensions(EmitContext&, IR::Inst*, u32, Id, bool) {
    PENDING(ImageQueryDimensions);
}
Id EmitImageQueryLod(EmitContext&, IR::Inst*, u32, Id) {
    PENDING(ImageQueryLod);
}
Id EmitImageGradient(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&, const IR::Value&) {
    PENDING(ImageGradient);
}
Id EmitImageRead(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    PENDING(ImageRead);
}
void EmitImageWrite(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id) {
    PENDING(ImageWrite);
}
Id EmitCubeFaceIndex(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(CubeFaceIndex);
}
Id EmitCubeFaceCoordS(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(CubeFaceCoordS);
}
Id EmitCubeFaceCoordT(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(CubeFaceCoordT);
}
Id EmitCubeFaceMajorAxis(EmitContext&, IR::Inst*, Id, Id, Id) {
    PENDING(CubeFaceMajorAxis);
}

#undef PENDING

} // namespace Shader::Backend::SPIRV
