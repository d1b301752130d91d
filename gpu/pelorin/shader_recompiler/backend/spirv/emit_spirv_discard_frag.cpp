/*
 * Builds a whole SPIR-V fragment module that demotes a fragment when a clip distance it receives
 * is below zero. Constructing the emitter scans the export map and records where clip distances
 * occur; emission then turns the records into one input and a chain of tests, and the module is
 * assembled into words. A map without clip distances gives a shader that has no input and simply
 * returns. Each call uses its own emitter, so calls share no state.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"

#include <set>

#include <fmt/format.h>

#include "shim/common/assert.h"
#include "sirit/sirit.h"

namespace Shader::Backend::SPIRV {

namespace {

using Sirit::Id;

/// Where the emulating vertex shader leaves its clip distances (see the stage outputs).
constexpr u32 ClipDistanceLocation = 0;
constexpr u32 NumEmulatedClipDistances = 4;

// Only `distance` decides what is read; `group` and `component` serve the group count and the
// debug name.
struct ClipLocation {
    u8 group;
    u8 component;
    /// The clip distance's number: its component in the emulated vec4.
    u8 distance;
};

class DiscardShaderEmitter : public Sirit::Module {
public:
    explicit DiscardShaderEmitter(const OutputMap& outputs) : Sirit::Module{0x10500} {
        void_id = TypeVoid();
        bool_id = TypeBool();
        float_id = TypeFloat(32);
        vec4_id = TypeVector(float_id, 4);
        float_zero = Constant(float_id, 0.0f);
        for (u8 g = 0; g < outputs.size(); ++g) {
            for (u8 c = 0; c < outputs[g].size(); ++c) {
                const auto out = static_cast<u32>(outputs[g][c]);
                const auto first = static_cast<u32>(Output::ClipDist0);
                // Relies on the eight clip distance enumerators being consecutive: ClipDist2 is
                // recorded with distance 2, wherever the map places it.
                if (out >= first && out <= static_cast<u32>(Output::ClipDist7)) {
                    clip_locations.push_back({g, c, static_cast<u8>(out - first)});
                }
            }
        }
    }

    void EmitDiscardShader() {
        std::set<u8> groups;
        for (const auto& location : clip_locations) {
            groups.insert(location.group);
        }
        ASSERT_MSG(groups.size() <= 2, "more than 2 clip planes locations");

        AddCapability(spv::Capability::Shader);
        AddExtension("SPV_EXT_demote_to_helper_invocation");
        AddCapability(spv::Capability::DemoteToHelperInvocationEXT);
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));

        // Every clip distance arrives in the one vec4 the emulating vertex shader writes.
        Id input;
        std::vector<Id> interfaces;
        if (!clip_locations.empty()) {
            // Declared only when needed, so `input` otherwise stays an empty Id and the tests
            // below are skipped.
            input = AddGlobalVariable(TypePointer(spv::StorageClass::Input, vec4_id), spv::StorageClass::Input);
            Decorate(input, spv::Decoration::Location, ClipDistanceLocation);
            Name(input, "ccdist0_in");
            interfaces.push_back(input);
        }
        AddEntryPoint(spv::ExecutionModel::Fragment, main, "main",
                      Sirit::Span<Id>(interfaces.data(), interfaces.size()));
        AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        AddLabel();
        if (input) {
            const Id distances = Name(OpLoad(vec4_id, input), "ccdist0");
            for (const auto& location : clip_locations) {
                // The vec4 carries distances 0 to 3, so an export of ClipDist4 or above stops
                // here.
                ASSERT_MSG(location.distance < NumEmulatedClipDistances, "Clip distance {} is not emulated",
                           location.distance);
                // ClipDist1 exported in group 1, component 2 is read from component 1 and named
                // `plane6`.
                const Id d = OpCompositeExtract(float_id, distances, static_cast<u32>(location.distance));
                Name(d, fmt::format("plane{}", 4 * location.group + location.component));
                // The comparison is ordered and strict: a distance of exactly 0 keeps the
                // fragment, and so does NaN.
                const Id outside = OpFOrdLessThan(bool_id, d, float_zero);
                const Id demote = OpLabel();
                const Id keep = OpLabel();
                OpSelectionMerge(keep, spv::SelectionControlMask::MaskNone);
                OpBranchConditional(outside, demote, keep);
                AddLabel(demote);
                OpDemoteToHelperInvocationEXT();
                // Demoting does not end the block, so it still needs its branch, and control goes
                // on to the next test.
                OpBranch(keep);
                AddLabel(keep);
            }
        }
        OpReturn();
        OpFunctionEnd();
    }

private:
    Id main;
    Id void_id, bool_id, float_id, vec4_id;
    Id float_zero;
    std::vector<ClipLocation> clip_locations;
};

} // namespace

std::vector<u32> EmitDiscardFragmentShader(const OutputMap& outputs) {
    DiscardShaderEmitter emitter{outputs};
    emitter.EmitDiscardShader();
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
