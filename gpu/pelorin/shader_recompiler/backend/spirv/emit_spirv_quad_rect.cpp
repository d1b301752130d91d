/*
 * Builds small SPIR-V modules that turn a guest rect or quad list into patches of a quad domain.
 * The constructor declares the common types and picks the attribute locations to forward, then one
 * Emit method writes the body between DefineEntry and Finish, and Assemble returns the words. A
 * control shader puts its four control points in the order 2 * v + u, which is the index the
 * evaluation shader computes from its tessellation coordinate. Both stages must therefore agree on
 * that order, on tessellation levels of 1 and on the forwarded locations.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"

#include <algorithm>
#include <array>

#include "sirit/sirit.h"

namespace Shader::Backend::SPIRV {

namespace {

using Sirit::Id;

// Declared length of the per-vertex input arrays in both stages; the bodies index no further than
// vertex 3.
constexpr u32 MaxInputVertices = 32;
// Control points per output patch, one for each corner of the quad domain.
constexpr u32 NumCorners = 4;

// Holds one module under construction. DefineEntry appends to the interface, input and output
// lists and opens the function, so an instance serves for a single Emit call.
class QuadRectListEmitter : public Sirit::Module {
public:
    // 0x10500 selects SPIR-V 1.5. Since 1.4, OpSelect accepts a scalar condition with vector
    // operands, as the rect shader uses, and the entry point must list its global variables of
    // every storage class, not just inputs and outputs.
    QuadRectListEmitter(u32 num_vertex_exports_, const HwFragmentRuntimeInfo& fs_info_)
        : Sirit::Module{0x10500}, num_vertex_exports{num_vertex_exports_}, fs_info{fs_info_} {
        void_id = TypeVoid();
        bool_id = TypeBool();
        float_id = TypeFloat(32);
        uint_id = TypeInt(32, false);
        int_id = TypeInt(32, true);
        bvec2_id = TypeVector(bool_id, 2);
        vec2_id = TypeVector(float_id, 2);
        vec3_id = TypeVector(float_id, 3);
        vec4_id = TypeVector(float_id, 4);
        float_one = Constant(float_id, 1.0f);
        float_min_one = Constant(float_id, -1.0f);
        int_zero = Constant(int_id, 0);

        const Id one_float_array = TypeArray(float_id, Constant(uint_id, 1u));
        // One block type serves gl_in and gl_out. The member order must match the decorations
        // below, and Position must stay member 0 because the position accesses index it with
        // int_zero.
        gl_per_vertex_type = TypeStruct(vec4_id, float_id, one_float_array, one_float_array);
        Decorate(gl_per_vertex_type, spv::Decoration::Block);
        MemberDecorate(gl_per_vertex_type, 0, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::Position));
        MemberDecorate(gl_per_vertex_type, 1, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::PointSize));
        MemberDecorate(gl_per_vertex_type, 2, spv::Decoration::BuiltIn,
                       static_cast<u32>(spv::BuiltIn::ClipDistance));
        MemberDecorate(gl_per_vertex_type, 3, spv::Decoration::BuiltIn,
                       static_cast<u32>(spv::BuiltIn::CullDistance));

        // Inputs past the vertex stage's exports have no source to forward. With 5 fragment inputs
        // and 3 exports, inputs 0 to 2 are considered.
        const u32 num_forwarded = std::min(fs_info.num_inputs, num_vertex_exports);
        for (u32 i = 0; i < num_forwarded; ++i) {
            const auto& input = fs_info.inputs[i];
            if (!input.IsDefault()) {
                locations.push_back(input.param_index);
            }
        }
    }

    // Runs once per output control point. Invocations 0 to 2 pass on the three input vertices,
    // rotated so that the right-angle corner comes first, and invocation 3 writes the computed
    // corner. In the domain the right angle thus lands at (0, 0) and the new corner opposite it at
    // (1, 1).
    void EmitRectListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        StoreTessLevels();

        std::array<Id, 3> positions;
        for (u32 v = 0; v < 3; ++v) {
            positions[v] = InputPosition(Int(v));
        }
        // equal[v] compares x and y of vertex v with those of the next vertex, wrapping from 2 to
        // 0. The comparison is exact and ordered, so a NaN counts as unequal.
        std::array<Id, 3> equal;
        for (u32 v = 0; v < 3; ++v) {
            const Id a = OpVectorShuffle(vec2_id, positions[v], positions[v], 0u, 1u);
            const Id b = OpVectorShuffle(vec2_id, positions[(v + 1) % 3], positions[(v + 1) % 3], 0u, 1u);
            equal[v] = OpFOrdEqual(bvec2_id, a, b);
        }
        // Vertex v is the right-angle corner when it shares one coordinate with each neighbour.
        std::array<Id, 3> corner;
        std::array<Id, 3> coef;
        // The edges meeting at v are equal[v] and equal[(v + 2) % 3]. For (0,0), (1,0), (0,1),
        // vertex 0 shares y with vertex 1 and x with vertex 2, so corner[0] is true and the
        // coefficients are -1, 1, 1.
        for (u32 v = 0; v < 3; ++v) {
            const Id eq = equal[v];
            const Id prev = equal[(v + 2) % 3];
            const Id x_then_y = OpLogicalAnd(bool_id, OpCompositeExtract(bool_id, eq, 0u),
                                             OpCompositeExtract(bool_id, prev, 1u));
            const Id y_then_x = OpLogicalAnd(bool_id, OpCompositeExtract(bool_id, eq, 1u),
                                             OpCompositeExtract(bool_id, prev, 0u));
            corner[v] = OpLogicalOr(bool_id, x_then_y, y_then_x);
            coef[v] = OpSelect(float_id, corner[v], float_min_one, float_one);
        }
        // Vertex 0 needs no test: it is the result when neither 1 nor 2 is the corner.
        const Id first = OpSelect(int_id, corner[1], Int(1), OpSelect(int_id, corner[2], Int(2), Int(0)));
        const Id id = OpLoad(int_id, gl_invocation_id);
        const Id is_fourth = OpIEqual(bool_id, id, Int(3));
        // With first = 1, invocations 0, 1, 2 read vertices 1, 2, 0. Invocation 3 wraps back to
        // vertex 1, which keeps the index in range for the loads below, since OpSelect needs both
        // of its operands computed.
        const Id source = OpSMod(int_id, OpIAdd(int_id, first, id), Int(3));

        // Sums the two other vertices and subtracts the corner, completing the parallelogram:
        // (1,0) + (0,1) - (0,0) = (1,1). Working on whole vectors treats z and w alike, so w = 1
        // throughout gives 1 + 1 - 1 = 1.
        const auto extrapolate = [&](const std::array<Id, 3>& values) {
            const Id tail = OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, values[1], coef[1]),
                                   OpVectorTimesScalar(vec4_id, values[2], coef[2]));
            return OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, values[0], coef[0]), tail);
        };
        const Id fourth = extrapolate(positions);
        const Id position = OpSelect(vec4_id, is_fourth, fourth, InputPosition(source));
        OpStore(OpAccessChain(TypePointer(spv::StorageClass::Output, vec4_id), gl_out, id, int_zero), position);

        // Attributes reuse the coefficients found from the positions, so they stay linear across
        // the rect: 10 at the corner with 20 and 30 beside it gives 40 at the fourth.
        for (size_t a = 0; a < inputs.size(); ++a) {
            std::array<Id, 3> values;
            for (u32 v = 0; v < 3; ++v) {
                values[v] = InputAttribute(a, Int(v));
            }
            const Id value = OpSelect(vec4_id, is_fourth, extrapolate(values), InputAttribute(a, source));
            OpStore(OpAccessChain(output_vec4, outputs[a], id), value);
        }
        Finish();
    }

    // Copies one guest vertex per invocation, choosing it through the order table; nothing is
    // computed from the vertices themselves.
    void EmitQuadListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        // The guest's quad order (0, 1, 2, 3) against the quad domain's corner order.
        const Id order_type = TypeArray(int_id, Constant(uint_id, NumCorners));
        const Id order_pointer = TypePointer(spv::StorageClass::Function, order_type);
        // Control points 0 to 3 take guest vertices 1, 2, 0, 3, so guest order 0, 1, 2, 3 walks
        // the domain's edge through (0,1), (0,0), (1,0), (1,1). The table is a variable because a
        // composite extract takes literal indices, not the invocation id. SPIR-V wants function
        // variables first in the entry block, hence its place before StoreTessLevels.
        const Id order = AddLocalVariable(order_pointer, spv::StorageClass::Function,
                                          ConstantComposite(order_type, Int(1), Int(2), Int(0), Int(3)));
        StoreTessLevels();
        const Id id = OpLoad(int_id, gl_invocation_id);
        const Id source =
            OpLoad(int_id, OpAccessChain(TypePointer(spv::StorageClass::Function, int_id), order, id));
        OpStore(OpAccessChain(TypePointer(spv::StorageClass::Output, vec4_id), gl_out, id, int_zero),
                InputPosition(source));
        for (size_t a = 0; a < inputs.size(); ++a) {
            OpStore(OpAccessChain(output_vec4, outputs[a], id), InputAttribute(a, source));
        }
        Finish();
    }

    // Runs at the domain's corners and copies a control point to each without interpolating.
    void EmitPassthroughTES() {
        DefineEntry(spv::ExecutionModel::TessellationEvaluation);
        const Id coord = OpLoad(vec3_id, gl_tess_coord);
        // Levels of 1 leave coordinates of exactly 0 or 1, so the conversion loses nothing. Other
        // levels would create vertices between the corners, and truncation would collapse them
        // onto a corner.
        const Id u = OpConvertFToS(int_id, OpCompositeExtract(float_id, coord, 0u));
        const Id v = OpConvertFToS(int_id, OpCompositeExtract(float_id, coord, 1u));
        // The corner (u, v) = (1, 0) reads control point 1, (0, 1) reads 2 and (1, 1) reads 3.
        const Id index = OpIAdd(int_id, OpIMul(int_id, v, Int(2)), u);
        OpStore(OpAccessChain(TypePointer(spv::StorageClass::Output, vec4_id), gl_out, int_zero),
                InputPosition(index));
        for (size_t a = 0; a < inputs.size(); ++a) {
            OpStore(outputs[a], InputAttribute(a, index));
        }
        Finish();
    }

private:
    Id Int(s32 value) {
        return Constant(int_id, value);
    }

    // Adds a module variable and records it for the entry point; a variable created without this
    // helper would be missing from the interface list.
    Id Global(Id type, spv::StorageClass storage_class) {
        const Id id = AddGlobalVariable(TypePointer(storage_class, type), storage_class);
        interfaces.push_back(id);
        return id;
    }

    // Declares the stage's variables and leaves the entry block open. It must run before code that
    // uses inputs, outputs or the built-ins, as their ids are set here.
    void DefineEntry(spv::ExecutionModel model) {
        const bool hull = model == spv::ExecutionModel::TessellationControl;
        AddCapability(spv::Capability::Shader);
        AddCapability(spv::Capability::Tessellation);
        main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
        if (hull) {
            AddExecutionMode(main, spv::ExecutionMode::OutputVertices, NumCorners);
            gl_invocation_id = Global(int_id, spv::StorageClass::Input);
            Decorate(gl_invocation_id, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::InvocationId));
        } else {
            AddExecutionMode(main, spv::ExecutionMode::Quads);
            AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
            gl_tess_coord = Global(vec3_id, spv::StorageClass::Input);
            Decorate(gl_tess_coord, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::TessCoord));
        }
        gl_in = Global(TypeArray(gl_per_vertex_type, Constant(uint_id, MaxInputVertices)),
                       spv::StorageClass::Input);
        const Id input_array = TypeArray(vec4_id, Int(static_cast<s32>(MaxInputVertices)));
        // The lists stay parallel: inputs[a] and outputs[a] both carry the location locations[a].
        for (const u32 location : locations) {
            const Id id = Global(input_array, spv::StorageClass::Input);
            Decorate(id, spv::Decoration::Location, location);
            inputs.push_back(id);
        }
        output_vec4 = TypePointer(spv::StorageClass::Output, vec4_id);
        if (hull) {
            gl_out = Global(TypeArray(gl_per_vertex_type, Constant(uint_id, NumCorners)), spv::StorageClass::Output);
            gl_tess_level_inner = Global(TypeArray(float_id, Constant(uint_id, 2u)), spv::StorageClass::Output);
            Decorate(gl_tess_level_inner, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::TessLevelInner));
            Decorate(gl_tess_level_inner, spv::Decoration::Patch);
            gl_tess_level_outer = Global(TypeArray(float_id, Constant(uint_id, 4u)), spv::StorageClass::Output);
            Decorate(gl_tess_level_outer, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::TessLevelOuter));
            Decorate(gl_tess_level_outer, spv::Decoration::Patch);
        } else {
            gl_out = Global(gl_per_vertex_type, spv::StorageClass::Output);
        }
        // A control shader writes an element per control point, an evaluation shader a single
        // vertex, which is why the latter stores to outputs[a] without an access chain.
        const Id output_type = hull ? TypeArray(vec4_id, Int(static_cast<s32>(NumCorners))) : vec4_id;
        for (const u32 location : locations) {
            const Id id = Global(output_type, spv::StorageClass::Output);
            Decorate(id, spv::Decoration::Location, location);
            outputs.push_back(id);
        }
        // Comes after the last Global call so that the interface list is complete.
        AddEntryPoint(model, main, "main", Sirit::Span<Id>(interfaces.data(), interfaces.size()));
        AddLabel();
    }

    // Each control point invocation stores the same 1.0 to these per-patch outputs, so no
    // invocation check is needed.
    void StoreTessLevels() {
        const Id pointer = TypePointer(spv::StorageClass::Output, float_id);
        for (s32 i = 0; i < 4; ++i) {
            OpStore(OpAccessChain(pointer, gl_tess_level_outer, Int(i)), float_one);
        }
        for (s32 i = 0; i < 2; ++i) {
            OpStore(OpAccessChain(pointer, gl_tess_level_inner, Int(i)), float_one);
        }
    }

    Id InputPosition(Id vertex) {
        return OpLoad(vec4_id, OpAccessChain(TypePointer(spv::StorageClass::Input, vec4_id), gl_in, vertex, int_zero));
    }

    Id InputAttribute(size_t attribute, Id vertex) {
        return OpLoad(vec4_id,
                      OpAccessChain(TypePointer(spv::StorageClass::Input, vec4_id), inputs[attribute], vertex));
    }

    // Closes the single block that DefineEntry opened; instructions for the body must come before
    // it.
    void Finish() {
        OpReturn();
        OpFunctionEnd();
    }

    u32 num_vertex_exports;
    HwFragmentRuntimeInfo fs_info;
    Id main;
    Id void_id, bool_id, float_id, uint_id, int_id, bvec2_id, vec2_id, vec3_id, vec4_id;
    Id float_one, float_min_one, int_zero;
    Id gl_per_vertex_type;
    Id gl_in;
    /// The hull shader's output array, or the domain shader's single output block.
    Id gl_out;
    Id gl_tess_level_inner, gl_tess_level_outer;
    Id gl_tess_coord, gl_invocation_id;
    Id output_vec4;
    /// Parameter locations of the forwarded attributes, in fragment-input order.
    std::vector<u32> locations;
    // Variable ids filled by DefineEntry, indexed like locations.
    std::vector<Id> inputs;
    std::vector<Id> outputs;
    std::vector<Id> interfaces;
};

} // namespace

// Uses a fresh emitter per call, so no ids or lists carry over. Control and evaluation shaders
// that run together need the same exports and fragment inputs, or their locations will not match.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, u32 num_vertex_exports,
                                        const HwFragmentRuntimeInfo& fs_info) {
    QuadRectListEmitter emitter{num_vertex_exports, fs_info};
    switch (type) {
    case AuxShaderType::RectListTCS:
        emitter.EmitRectListTCS();
        break;
    case AuxShaderType::QuadListTCS:
        emitter.EmitQuadListTCS();
        break;
    case AuxShaderType::PassthroughTES:
        emitter.EmitPassthroughTES();
        break;
    }
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
