// The emit context's declarations for every stage: each module passes spirv-val for Vulkan 1.3 and
// its declarations equal a reviewed golden disassembly; the edge cases of the resource, interface
// and capability rules are checked on the instructions themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "kq_test_paths.h"
#include "../../video_core/amdgpu/fake_guest_memory.h"
#include "emit_fixture.h"
#include "spirv_tools.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_context_test {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using IR::Attribute;
using Qualifier = Info::Interpolation::Qualifier;

/// The disassembly up to the first function: names, decorations, types and variables.
std::string Declarations(const Words& words) {
    // The module is disassembled whole and the text is cut afterwards, so a golden covers what is
    // printed before the first function. Function bodies, those of the helper functions included,
    // stay outside the comparison; the validator still sees them.
    const std::string text = SiritTest::Disassemble(words);
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        // The opcode follows a result id, as in "%main = OpFunction ...", so it is searched for
        // anywhere in the line. The trailing space belongs to the match. OpTypeFunction lines are
        // declarations and pass through, because they do not contain the text "OpFunction ".
        if (line.find("OpFunction ") != std::string::npos) {
            break;
        }
        // rfind with position 0 is a prefix test. The generator line describes the tool that wrote
        // the module, so a change there alone must not make the goldens differ.
        if (line.rfind("; Generator", 0) == 0) {
            continue;
        }
        // getline drops the newline, so it is put back. The result ends in a newline, and a golden
        // edited by hand must end in one too.
        out += line + "\n";
    }
    return out;
}

/// Compares with data/<name>.spvasm; KQ_UPDATE_GOLDENS=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const Words& words) {
    const std::string actual = Declarations(words);
    const std::filesystem::path path = std::filesystem::path(KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/spirv/data") / (name + ".spvasm");
    // The first character decides: an unset or empty variable, or one that starts with anything
    // but '1', leaves the comparison on.
    if (const char* update = std::getenv("KQ_UPDATE_GOLDENS"); update && update[0] == '1') {
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // return. Nothing is compared in this mode; a second run without the variable is needed to
        // check the result.
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    // ASSERT leaves this helper but not its caller, so a loop over several modules goes on and
    // reports each golden that is absent in one run.
    ASSERT_TRUE(in) << "missing golden " << path;
    // istreambuf_iterator reads raw characters and keeps whitespace, which the exact comparison
    // needs; the empty braces are the end-of-stream iterator.
    const std::string expected{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(actual, expected) << "declarations of " << name << " differ from " << path;
}

std::string Dis(const Words& words) {
    return SiritTest::Disassemble(words);
}

// Searches for an ECMAScript regex anywhere in the text. A dot does not cross a line end, so
// patterns that span lines use [\s\S]*. Literal dots must be escaped, and a number at the end of a
// line needs a closing \n, or "Location 1" would also match "Location 10".
bool Has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

size_t Count(const std::string& text, const std::string& pattern) {
    // The iterators keep a pointer to the regex, so it has to be a named object that outlives
    // them. Matches do not overlap, so two decorations on neighbouring lines count as two.
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

// Describes one fragment input. is_default alone means that no variable is declared for it, while
// is_default together with is_flat still gives one; FragmentBasic contains both combinations.
HwFragmentRuntimeInfo::PsInput PsIn(u32 param, bool is_default = false, bool flat = false) {
    HwFragmentRuntimeInfo::PsInput in{};
    in.param_index = param;
    in.is_default = is_default;
    in.is_flat = flat;
    return in;
}

// ---- Fixtures of every stage ---------------------------------------------------------------------

StageFixture FragmentBasic() {
    // The four inputs take four different paths: a smooth centroid vec4, a flat default, a plain
    // default without a variable, and a per-vertex array. FragmentInputsFollowTheirInterpolation
    // checks them by index, so reordering them breaks that test as well as the goldens.
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    auto& fs = s.runtime.hw.fs;
    fs.num_inputs = 4;
    fs.inputs[0] = PsIn(0);
    fs.inputs[1] = PsIn(1, true, true); // flat default: declared like any other
    fs.inputs[2] = PsIn(2, true, false); // default: no variable
    fs.inputs[3] = PsIn(3);
    s.info.fs_interpolation[0] = {Qualifier::Smooth, Qualifier::Centroid};
    s.info.fs_interpolation[1] = {Qualifier::Flat, Qualifier::None};
    s.info.fs_interpolation[2] = {Qualifier::Smooth, Qualifier::None};
    s.info.fs_interpolation[3] = {Qualifier::PerVertex, Qualifier::None};
    // The number format of a color buffer picks the component type of its output: the Uint target
    // below becomes a u32vec4 variable. Target 0 keeps the float case in the same module.
    fs.color_buffers[0].num_format = static_cast<u32>(NumberFormat::Unorm);
    fs.color_buffers[1].num_format = static_cast<u32>(NumberFormat::Uint);
    s.info.stores.Set(Attribute::RenderTarget0, 0);
    s.info.stores.Set(Attribute::RenderTarget1, 3);
    s.info.stores.Set(Attribute::Depth, 0);
    s.info.loads.Set(Attribute::FragCoord, 1);
    s.info.loads.Set(Attribute::IsFrontFace, 0);
    // The SampleId built-in requires the SampleRateShading capability in SPIR-V, and the
    // interpolation test expects that capability from this fixture.
    s.info.loads.Set(Attribute::SampleIndex, 0);
    s.info.loads.Set(Attribute::BaryCoordSmooth, 0);
    s.info.loads.Set(Attribute::BaryCoordNoPersp, 0);
    return s;
}

StageFixture FragmentClipEmulation() {
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    auto& fs = s.runtime.hw.fs;
    fs.clip_distance_emulation = 1;
    // Three inputs are announced but just two are described. Entry 2 still gets a variable, which
    // is no array; ClipEmulationMovesFragmentInputsUpByOne looks for it at input_params[2].
    fs.num_inputs = 3;
    fs.inputs[0] = PsIn(0);
    fs.inputs[1] = PsIn(1);
    s.info.fs_interpolation[0] = {Qualifier::Smooth, Qualifier::None};
    s.info.fs_interpolation[1] = {Qualifier::NoPerspective, Qualifier::Sample};
    AmdGpu::PsInput addr{};
    addr.linear_sample_ena.Assign(1); // what the hardware sets for sample interpolation
    // No sample index is loaded here, so these flags are what brings in SampleRateShading. The
    // Sample decoration on input 1 needs that capability, and the module would not validate
    // without it.
    fs.addr_flags = addr.raw;
    s.info.stores.Set(Attribute::RenderTarget0, 0);
    return s;
}

StageFixture FragmentDualSource() {
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    // Two exports are the maximum with dual source blending. Both go to Location 0 and differ in
    // their Index, 0 and 1; the test adds a third target to reach the assertion.
    s.runtime.hw.fs.dual_source_blending = 1;
    s.info.stores.Set(Attribute::RenderTarget0, 0);
    s.info.stores.Set(Attribute::RenderTarget1, 0);
    return s;
}

/// The AMD explicit-vertex branch; checked by the validator and the golden only.
StageFixture FragmentAmdExplicit() {
    // The generic barycentric support of the basic fixture is left as it is, since the AMD path
    // wins when both are present. The pull-model load adds a kind that has its own AMD built-in.
    StageFixture s = FragmentBasic();
    s.profile.supports_amd_shader_explicit_vertex_parameter = true;
    s.info.loads.Set(Attribute::BaryCoordPullModel, 0);
    return s;
}

/// A fetch subroutine with an untyped load over a Float Format8 buffer and a typed 16_16 Snorm
/// load of the same buffer indexed per instance (encodings from llvm-mc -mcpu=bonaire).
struct VertexFetch {
    std::vector<u32> code{
        0xC0840300,             // s_load_dwordx4 s[8:11], s[2:3], 0x0
        0xBF8C007F,             // s_waitcnt lgkmcnt(0)
        0xE00C2000, 0x80020400, // buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
        0xE8A92000, 0x80020C03, // tbuffer_load_format_xy v[12:13], v3, s[8:11], 0 [16_16, SNORM] idxen
        0xBF8C0000,             // s_waitcnt 0
        0xBE802000,             // s_setpc_b64 s[0:1]
    };
    // Holds the buffer descriptor that the subroutine's s_load_dwordx4 reads. Code and table are
    // members, so their addresses stay fixed as long as the VertexFetch itself is neither moved
    // nor destroyed.
    std::array<u32, 4> table{};
    AmdGpu::TestSupport::FakeGuestMemory memory;

    void Attach(StageFixture& s) {
        AmdGpu::Buffer sharp{};
        sharp.base_address = 0x5000;
        sharp.num_records = 16;
        // The two loads share this descriptor but not its format. The untyped load takes Float
        // Format8 from here and becomes a u32 input, while the typed load carries 16_16 Snorm in
        // its own encoding and becomes an f32 input.
        sharp.data_format = static_cast<u32>(DataFormat::Format8);
        sharp.num_format = static_cast<u32>(NumberFormat::Float);
        table = TestSupport::Dwords<AmdGpu::Buffer, 4>(sharp);
        // Map takes a size in bytes: eight dwords of code make 32 bytes, and the table adds 16.
        // Both ranges are mapped before the fixture receives the addresses, so the fetch can be
        // read through the fake memory.
        memory.Map(code.data(), code.size() * 4);
        memory.Map(table.data(), sizeof(table));
        s.AttachFetch(code.data(), table.data());
    }
};

// The fetch is passed by reference because the fixture is given raw addresses inside it. The
// caller must keep it alive until the last Emit of the returned fixture.
StageFixture VertexWithFetch(VertexFetch& fetch) {
    StageFixture s{HwStage::Vertex, SwStage::Vertex};
    fetch.Attach(s);
    s.info.stores.Set(Attribute::Position0, 0);
    s.info.stores.Set(Attribute::Param0, 0);
    s.info.stores.Set(Attribute::Param2, 0); // sparse parameter numbers
    // The profile decides what becomes of this store: a ClipDistance built-in normally, or an
    // ordinary output at Location 0 when clip distance emulation is needed. The vertex fetch
    // goldens exist in both forms.
    s.info.stores.Set(Attribute::ClipDistance, 0);
    s.info.stores.Set(Attribute::PointSize, 0);
    // Writing the viewport index from a vertex stage needs ShaderViewportIndex, while the same
    // store in the geometry fixture needs MultiViewport. The two fixtures together keep those
    // cases apart.
    s.info.stores.Set(Attribute::ViewportIndex, 0);
    s.info.loads.Set(Attribute::BaseVertex, 0);
    return s;
}

StageFixture TessControl() {
    StageFixture s{HwStage::Hull, SwStage::TessellationControl};
    auto& tcs = s.runtime.sw.tcs;
    // Strides are in bytes and a vec4 takes 16, so 32 gives two attributes per control point.
    tcs.hs_output_cp_stride = 32;
    tcs.ls_stride = 32;
    // One thread with an output base of 0 is a passthrough hull, whose output vertex count is the
    // 4 input control points. With num_threads at 3 the count is 3 instead, which the tessellation
    // test checks.
    tcs.num_threads = 1;
    tcs.hs_output_base = 0;
    tcs.num_input_control_points = 4;
    s.info.stores_tess_level_outer = true;
    s.info.stores_tess_level_inner = true;
    // One bit per patch constant: bits 0 and 2 declare patch_out0 and patch_out2. Their locations
    // follow the two control point attributes and keep the gap, giving 2 + 0 = 2 and 2 + 2 = 4.
    s.info.uses_patches = 0b101;
    return s;
}

StageFixture TessEval() {
    // The evaluation shader runs on the hardware vertex stage, so the software stage is what
    // separates it from VertexWithFetch.
    StageFixture s{HwStage::Vertex, SwStage::TessellationEval};
    // 48 bytes are three vec4 per control point, so patch constant 1 lands on Location 3 + 1 = 4.
    // The stride differs from the one in TessControl; the two fixtures are not meant to be linked
    // as a pair.
    s.runtime.sw.tes.hs_output_cp_stride = 48;
    s.info.uses_patches = 0b10;
    s.info.stores.Set(Attribute::Position0, 0);
    s.info.stores.Set(Attribute::Param0, 0);
    s.info.stores.Set(Attribute::Param1, 0);
    s.info.stores.Set(Attribute::RenderTargetIndex, 0);
    return s;
}

// in_vertex_data_size is in dwords and includes the position. Twelve dwords leave (12 - 4) / 4 = 2
// attributes, eight leave one, and four or fewer leave none. The primitive sets how many vertices
// the input arrays hold.
StageFixture Geometry(AmdGpu::PrimitiveType primitive, u32 in_vertex_data_size) {
    StageFixture s{HwStage::Geometry, SwStage::Geometry};
    s.runtime.hw.gs.in_primitive = primitive;
    s.runtime.hw.gs.in_vertex_data_size = in_vertex_data_size;
    s.info.gs_copy_data.num_attrs = 2;
    s.info.stores.Set(Attribute::Position0, 0);
    s.info.stores.Set(Attribute::ViewportIndex, 0);
    s.info.stores.Set(Attribute::CullDistance, 0);
    return s;
}

/// Every kind of resource, direct memory access and every helper function.
StageFixture ComputeResources() {
    // The order of the additions below fixes the bindings that the tests and the golden expect:
    // buffers take 0 to 4, images 5 to 11 and the sampler 12. A resource inserted in the middle
    // shifts everything after it.
    StageFixture s = ComputeShared(IR::Type::U32);
    s.info.loads.Set(Attribute::WorkgroupIndex, 0);
    s.info.loads.Set(Attribute::LocalInvocationId, 0);
    s.profile.needs_buffer_offsets = true;
    s.AddBuffer(BufferType::Guest, IR::Type::U32 | IR::Type::F32, true, 3);
    // The set of used types decides which views and which offsets exist. This buffer needs word,
    // dword and qword offsets, while the one above, with two 32-bit types, needs just the dword
    // offset.
    s.AddBuffer(BufferType::Guest, IR::Type::U32 | IR::Type::U16 | IR::Type::U8 | IR::Type::U64, false, 3);
    s.AddBuffer(BufferType::Flatbuf, IR::Type::U32, false);
    s.AddBuffer(BufferType::BdaPagetable, IR::Type::U64, false);
    s.AddBuffer(BufferType::FaultBuffer, IR::Type::U32, true);
    s.AddImage(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, false, false);
    // A storage image with dynamic mip selection is an array with one binding per level. Levels 2
    // to 5 make 5 - 2 + 1 = 4 elements, so the next image starts four bindings later.
    s.AddImage(ImageType::Color2DArray, DataFormat::Format32, NumberFormat::Unorm, false, true, true,
               MipStorageFallbackMode::DynamicIndex, 2, 5);
    s.AddImage(ImageType::Cube, DataFormat::Format16_16_16_16, NumberFormat::Float, false, false);
    s.AddImage(ImageType::Color3D, DataFormat::Format32, NumberFormat::Sint, false, false);
    SamplerResource sampler{};
    sampler.sharp_fetch = TestSupport::Immediates<AmdGpu::Sampler>({0, 0, 0, 0});
    s.info.samplers.Add(sampler);
    s.info.uses_dma = true;
    // Sets the two lowest bits of the type mask at once, so that both kinds are present in one
    // module.
    s.info.readconst_types = static_cast<Info::ReadConstType>(3);
    s.info.uses_pack_10_11_11 = true;
    s.info.uses_unpack_10_11_11 = true;
    s.info.has_storage_images = true;
    return s;
}

// ---- Whole modules -------------------------------------------------------------------------------

TEST(EmitContext, EveryStageValidatesAndMatchesItsGolden) {
    // Declared outside the case table because the vertex cases capture it by reference and their
    // fixtures are built later, inside the loop.
    VertexFetch fetch;
    struct Case {
        std::string name;
        std::function<StageFixture()> make;
    };
    const std::vector<Case> cases{
        {"fragment_basic", FragmentBasic},
        {"fragment_clip_emulation", FragmentClipEmulation},
        {"fragment_dual_source", FragmentDualSource},
        {"fragment_amd_explicit", FragmentAmdExplicit},
        {"vertex_fetch", [&] { return VertexWithFetch(fetch); }},
        {"vertex_fetch_clip_emulation",
         [&] {
             StageFixture s = VertexWithFetch(fetch);
             // The same shader as the case before, changed in the host profile alone, so the
             // difference between the two goldens is the effect of the emulation.
             s.profile.needs_clip_distance_emulation = true;
             return s;
         }},
        {"vertex_local",
         [] {
             StageFixture s{HwStage::Local, SwStage::Vertex};
             s.runtime.hw.ls.ls_stride = 40;
             s.info.stores.Set(Attribute::Param0, 0);
             return s;
         }},
        {"tess_control", TessControl},
        {"tess_eval", TessEval},
        {"geometry_points", [] { return Geometry(AmdGpu::PrimitiveType::PointList, 12); }},
        {"geometry_line_strip", [] { return Geometry(AmdGpu::PrimitiveType::LineStrip, 12); }},
        {"geometry_triangles", [] { return Geometry(AmdGpu::PrimitiveType::TriangleList, 8); }},
        {"geometry_adj_lines", [] { return Geometry(AmdGpu::PrimitiveType::AdjLineList, 8); }},
        {"geometry_adj_triangles", [] { return Geometry(AmdGpu::PrimitiveType::AdjTriangleList, 8); }},
        {"geometry_rects", [] { return Geometry(AmdGpu::PrimitiveType::RectList, 8); }},
        {"compute_shared_u32", [] { return ComputeShared(IR::Type::U32); }},
        {"compute_shared_u16_u32", [] { return ComputeShared(IR::Type::U16 | IR::Type::U32); }},
        {"compute_shared_all",
         [] { return ComputeShared(IR::Type::U16 | IR::Type::U32 | IR::Type::U64); }},
        {"compute_resources", ComputeResources},
    };
    for (const Case& c : cases) {
        // Adds the case name to failures raised in the helpers, which could otherwise not be told
        // apart in this loop.
        SCOPED_TRACE(c.name);
        // The fixture is built here and not in the table, because Emit changes it: the binding
        // counters have moved on afterwards.
        StageFixture s = c.make();
        const Words words = s.Emit();
        // EXPECT lets the golden step run even when validation fails. That also keeps an invalid
        // module visible as a failure while the goldens are being rewritten.
        EXPECT_TRUE(SiritTest::Validates(words, "vulkan1.3"));
        ExpectGolden(c.name, words);
    }
}

// ---- Types, constants and resources --------------------------------------------------------------

TEST(EmitContext, ArithmeticTypesAndThePushBlockAreAlwaysDeclared) {
    // With no shared types and no resources, whatever is declared here does not depend on what the
    // shader uses.
    StageFixture s = ComputeShared(IR::Type::Void);
    const std::string text = Dis(s.Emit());
    for (const char* name : {"void_id", "bool_id", "u8_id", "i8_id", "u16_id", "i16_id", "f32_id", "i32_id",
                             "u32_id", "u64_id", "f32vec4_id", "bvec3_id", "full_result_u32x2", "frexp_result_f32",
                             "input_f32", "output_s32"}) {
        // The name is matched together with its quotes, so "u8_id" cannot be satisfied by a longer
        // name that contains it.
        EXPECT_TRUE(Has(text, std::string("OpName %[0-9a-z_]+ \"") + name + "\"")) << name;
    }
    EXPECT_FALSE(Has(text, "f16_id|f64_id|frexp_result_f64")) << "only with fp16 / fp64";
    EXPECT_TRUE(Has(text, "OpString \"0xc0ffee\"")) << "the program hash";
    // The constant is two pi, in the digits the disassembler prints for a 32-bit float. It is
    // declared even though this shader does not use it.
    EXPECT_TRUE(Has(text, "%f32_id 6\\.28318548"));
    // AuxData matches Shader::PushData byte for byte.
    for (const auto& [member, offset] : std::vector<std::pair<int, int>>{
             {0, 0}, {3, 12}, {4, 16}, {7, 64}, {8, 72}, {9, 76}}) {
        EXPECT_TRUE(Has(text, "OpMemberDecorate %AuxData " + std::to_string(member) + " Offset " +
                                  std::to_string(offset) + "\n"))
            << member;
    }
    // Ties the host struct to the block. The offsets fill three 16-byte vectors, members 4 to 6 at
    // bytes 16 to 63, and the 8-byte member 7 at 64. The next field is then member 8 at byte 72. A
    // field put in between on one side breaks this equality.
    EXPECT_EQ(offsetof(PushData, buf_offsets) + 48 + 8, offsetof(PushData, motion_param));

    s.info.uses_fp16 = s.info.uses_fp64 = true;
    const Words both = s.Emit();
    EXPECT_TRUE(SiritTest::Validates(both));
    // The pattern also fixes an order: the vector type is named before the frexp result struct.
    EXPECT_TRUE(Has(Dis(both), "\"f64vec4_id\"[\\s\\S]*\"frexp_result_f64\""));
}

TEST(EmitContext, SharedMemoryIsPlainForOneTypeAndAliasedBlocksForSeveral) {
    // 6 + 1000 bytes.
    const std::string one = Dis(ComputeShared(IR::Type::U32).Emit());
    EXPECT_TRUE(Has(one, "OpName %shared_mem_u32 \"shared_mem_u32\""));
    // The size is rounded up to whole elements: 1006 / 4 = 251.5 becomes 252. Rounding down would
    // leave the last two bytes outside the array. For 16-bit elements the division is exact, 1006
    // / 2 = 503.
    EXPECT_TRUE(Has(one, "OpTypeArray %u32_id %u32_id_252\n"));
    // A single view is an ordinary Workgroup array. Strides and aliasing belong to the explicit
    // layout, which is not used for one type.
    EXPECT_FALSE(Has(one, "Aliased|ArrayStride"));

    StageFixture two = ComputeShared(IR::Type::U16 | IR::Type::U32);
    const Words words = two.Emit();
    const std::string text = Dis(words);
    // Both variables name the same memory, and Aliased tells the compiler that a write through one
    // may change what the other reads.
    EXPECT_EQ(Count(text, "OpDecorate %shared_mem_u(16|32) Aliased"), 2u);
    EXPECT_TRUE(Has(text, "OpTypeArray %u16_id %u32_id_503\n"));
    EXPECT_TRUE(Has(text, "OpTypeArray %u32_id %u32_id_252\n"));
    EXPECT_EQ(Count(text, "OpDecorate %[_a-zA-Z0-9]+ Block"), 3u) << "AuxData and the two views";
    EXPECT_TRUE(HasCapability(words, spv::Capability::WorkgroupMemoryExplicitLayoutKHR));
    EXPECT_FALSE(HasCapability(ComputeShared(IR::Type::U32).Emit(), spv::Capability::WorkgroupMemoryExplicitLayoutKHR));

    // The same fixture is emitted again with the host feature off, so the capability has to follow
    // the profile and not just the number of types.
    two.profile.supports_workgroup_explicit_memory_layout = false;
    EXPECT_FALSE(HasCapability(two.Emit(), spv::Capability::WorkgroupMemoryExplicitLayoutKHR));

    StageFixture fragment{HwStage::Fragment, SwStage::Fragment};
    fragment.info.shared_types = IR::Type::U32;
    // EXPECT_EXIT runs the emission in a child process and checks its exit code and stderr. The
    // test itself survives the assertion, which applies because a fragment shader has no workgroup
    // memory.
    EXPECT_EXIT(fragment.Emit(), testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(EmitContext, BufferAliasesShareTheBindingAndDecorationsFollowTheWrites) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    // The first counter numbers descriptor bindings and the second numbers buffers. Different
    // starting values show which of the two a result comes from; four buffers later they stand at
    // 9 and 6.
    s.bindings = {5, 2};
    s.AddBuffer(BufferType::Guest, IR::Type::U32 | IR::Type::F32, true, 3);  // written, coherent memory
    s.AddBuffer(BufferType::Guest, IR::Type::U32, false, 3);                 // read-only, coherent memory
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true, 0);                  // written, plain memory
    s.AddBuffer(BufferType::SharedMemory, IR::Type::U32, true, 0);
    std::vector<EmitContext::BufferDefinition> defs;
    const Words words = s.Emit([&](EmitContext& ctx) {
        // The definitions are copied inside the callback, where the context is accessible, and
        // examined after Emit.
        defs.assign(ctx.buffers.begin(), ctx.buffers.end());
        EXPECT_EQ(ctx.binding, (Bindings{9, 6}));
    });
    ASSERT_TRUE(SiritTest::Validates(words));
    const std::string text = Dis(words);
    EXPECT_EQ(Count(text, "Binding 5\n"), 2u) << "the U32 and F32 views of one buffer";
    // The name uses the buffer counter after its increment, 2 + 1 = 3, while the stored definition
    // keeps the value before it, 2. The read-only second buffer is therefore ssbo_4 further down.
    EXPECT_TRUE(Has(text, "OpName %ssbo_3 \"ssbo_3\"")) << "named after the advanced buffer counter";
    EXPECT_TRUE(Has(text, "OpName %ssbo_shmem \"ssbo_shmem\""));
    // The u32 runtime array type is shared between the buffers, so its stride must be decorated
    // once. Repeating the decoration for each user would put it on the same id several times.
    EXPECT_EQ(Count(text, "OpDecorate %_runtimearr_u32_id ArrayStride 4"), 1u) << "decorated once, reused";
    EXPECT_EQ(Count(text, "NonWritable"), 1u);
    EXPECT_EQ(Count(text, "Coherent"), 3u) << "two views of the coherent buffer and the shared-memory one";
    ASSERT_EQ(defs.size(), 4u);
    EXPECT_EQ(defs[0].binding, 2u);
    EXPECT_EQ(defs[3].binding, 5u);
    EXPECT_TRUE(defs[0][EmitContext::PointerType::U32].id);
    EXPECT_TRUE(defs[0][EmitContext::PointerType::F32].id);
    // A view that was not requested keeps a null id, so a definition must be tested before a type
    // outside its used set is taken from it.
    EXPECT_FALSE(defs[0][EmitContext::PointerType::U64].id);
    for (const auto& def : defs) {
        EXPECT_EQ(def.offsets, (std::array<Id, 4>{})) << "no offsets without needs_buffer_offsets";
    }
    // The NonWritable buffer is the read-only one, never also Coherent.
    EXPECT_TRUE(Has(text, "OpDecorate %ssbo_4 NonWritable"));
    EXPECT_FALSE(Has(text, "OpDecorate %ssbo_4 Coherent"));
}

TEST(EmitContext, BufferOffsetsComeFromThePushBlockBytes) {
    StageFixture s = ComputeResources();
    // The message about the high binding goes to stdout, and the capture has to begin before Emit
    // to catch it.
    testing::internal::CaptureStdout();
    // The second counter selects the byte in the push block, so the guest buffers start at slot 41
    // while their descriptor bindings still start at 0.
    s.bindings = {0, 41};
    const Words words = s.Emit();
    const std::string out = testing::internal::GetCapturedStdout();
    // The two guest buffers have slots 41 and 42: bytes 1 and 2 of component 2 of buf_offsets2.
    EXPECT_NE(out.find("Shader 0000000000c0ffee: buffer binding 41 uses its offset (past binding 40)\n"),
              std::string::npos);
    const std::string text = Dis(words);
    // Slot 41 is worked out as 41 = 2 * 16 + 9, which gives vector 2, and 9 = 2 * 4 + 1, which
    // gives component 2, byte 1. The field therefore starts at bit 8 and is 8 bits wide. Slot 42
    // is the next byte and starts at bit 16.
    EXPECT_TRUE(Has(text, "%buf41_off = OpBitFieldUExtract %u32_id %[0-9a-z_]+ %u32_id_8 %u32_id_8"));
    EXPECT_TRUE(Has(text, "%buf42_off = OpBitFieldUExtract %u32_id %[0-9a-z_]+ %u32_id_16 %u32_id_8"));
    EXPECT_TRUE(Has(text, "buf41_dword_off"));
    EXPECT_FALSE(Has(text, "buf41_word_off|buf41_qword_off"));
    EXPECT_TRUE(Has(text, "buf42_word_off[\\s\\S]*buf42_dword_off[\\s\\S]*buf42_qword_off"));
    EXPECT_FALSE(Has(text, "buf43_off")) << "the flat buffer, page table and fault buffer have none";
}

TEST(EmitContext, ImagesTakeTheirBindingsTypesAndFormats) {
    StageFixture s = ComputeResources();
    std::vector<EmitContext::TextureDefinition> images;
    const Words words = s.Emit([&](EmitContext& ctx) { images.assign(ctx.images.begin(), ctx.images.end()); });
    const std::string text = Dis(words);
    // Five buffers take bindings 0 to 4; the mip array of levels 2 to 5 takes 6 to 9.
    EXPECT_TRUE(Has(text, "OpDecorate %cs_img0 Binding 5\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %cs_img1 Binding 6\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %cs_img2 Binding 10\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %cs_img3 Binding 11\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %cs_samp0 Binding 12\n"));
    // The mip array advances the first counter by four but is one image. 5 buffers + 1 + 4 + 1 + 1
    // image bindings + 1 sampler = 13, and the buffer counter stands at 5.
    EXPECT_EQ(s.bindings, (Bindings{13, 5}));
    // The non-array view of a 2D array is a plain 2D storage image of R32ui (Unorm Format32 is Uint).
    EXPECT_TRUE(Has(text, "OpTypeImage %u32_id 2D 0 0 0 2 R32ui\n"));
    EXPECT_TRUE(Has(text, "OpTypeArray %[0-9a-z_]+ %u32_id_4\n"));
    // This is the cube image: it is declared as an arrayed 2D image, with 1 as its arrayed
    // operand, although its view type remains Cube below. Code that samples it has to address a
    // face as a layer.
    EXPECT_TRUE(Has(text, "OpTypeImage %f32_id 2D 0 1 0 1 Unknown"));
    EXPECT_TRUE(Has(text, "OpTypeImage %i32_id 3D 0 0 0 1 Unknown"));
    ASSERT_EQ(images.size(), 4u);
    // The view type, not the guest's Color2DArray, describes the declared variable. Coordinates
    // built from the guest type would have one component too many.
    EXPECT_EQ(images[1].view_type, ImageType::Color2D);
    EXPECT_TRUE(images[1].is_storage && images[1].is_integer);
    EXPECT_EQ(images[2].view_type, ImageType::Cube);
    EXPECT_FALSE(images[0].is_integer);
}

TEST(EmitContext, StorageFormatsFollowTheRemappedNumberFormat) {
    const auto image = [](DataFormat data, NumberFormat num) {
        AmdGpu::Image img{};
        img.data_format = static_cast<u32>(data);
        img.num_format = static_cast<u32>(num);
        return img;
    };
    EXPECT_EQ(GetFormat(image(DataFormat::Format32, NumberFormat::Unorm)), spv::ImageFormat::R32ui);
    EXPECT_EQ(GetFormat(image(DataFormat::Format32, NumberFormat::Float)), spv::ImageFormat::R32f);
    EXPECT_EQ(GetFormat(image(DataFormat::Format8, NumberFormat::Unorm)), spv::ImageFormat::R8);
    EXPECT_EQ(GetFormat(image(DataFormat::Format11_11_10, NumberFormat::Float)), spv::ImageFormat::R11fG11fB10f);
    EXPECT_EQ(GetFormat(image(DataFormat::Format16_16_16_16, NumberFormat::Unorm)), spv::ImageFormat::Rgba16);
    // The message prints the data format as Format1_5_5_5 for an image created as Format5_5_5_1,
    // so the expected text must use that spelling.
    EXPECT_EXIT(GetFormat(image(DataFormat::Format5_5_5_1, NumberFormat::Unorm)), testing::ExitedWithCode(23),
                "Unknown storage format data_format=Format1_5_5_5, num_format=Unorm");
}

TEST(EmitContext, InvalidTexturesAndImmediatesStop) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.AddImage(ImageType::Color2DMsaaArray, DataFormat::Format8_8_8_8, NumberFormat::Unorm, true, false);
    EXPECT_EXIT(s.Emit(), testing::ExitedWithCode(23), "Invalid texture type 15");

    StageFixture c{HwStage::Compute, SwStage::Compute};
    c.Emit([](EmitContext& ctx) {
        // An empty value maps to a null id instead of stopping, unlike the unsupported U16
        // immediate at the end of this callback.
        EXPECT_EQ(ctx.Def(IR::Value{}), Id{});
        EXPECT_EQ(ctx.Def(IR::Value{true}), ctx.true_value);
        EXPECT_EQ(ctx.Def(IR::Value{u32{0}}), ctx.u32_zero_value);
        EXPECT_EQ(ctx.Def(IR::Value{1.0f}), ctx.f32_one_value);
        EXPECT_EQ(ctx.Def(IR::Value{u64{1}}), ctx.u64_one_value);
        // Building the same composite again yields the same id, so equality of ids is enough to
        // compare constants.
        EXPECT_EQ(ctx.ConstF32(1.0f, 0.0f), ctx.ConstantComposite(ctx.F32[2], ctx.f32_one_value, ctx.f32_zero_value));
        EXPECT_EXIT(ctx.Def(IR::Value{u16{1}}), testing::ExitedWithCode(23), "Immediate type U16");
    });
}

TEST(EmitContext, BindingCountersContinueAcrossThePipelinesStages) {
    Bindings bindings{};
    StageFixture vs{HwStage::Vertex, SwStage::Vertex};
    vs.AddBuffer(BufferType::Guest, IR::Type::U32, false);
    vs.AddImage(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, false, false);
    // The counters are passed on by hand, as they are between the stages of a pipeline. The vertex
    // stage uses one buffer and one image, so the fragment stage starts from {2, 1} and ends at
    // {3, 2}.
    vs.bindings = bindings;
    vs.Emit();
    StageFixture fs{HwStage::Fragment, SwStage::Fragment};
    fs.AddBuffer(BufferType::Guest, IR::Type::U32, false);
    fs.bindings = vs.bindings;
    const std::string text = Dis(fs.Emit());
    EXPECT_TRUE(Has(text, "OpDecorate %ssbo_2 Binding 2\n")) << text;
    EXPECT_EQ(fs.bindings, (Bindings{3, 2}));
}

// ---- Stage interfaces ----------------------------------------------------------------------------

TEST(EmitContext, FragmentInputsFollowTheirInterpolation) {
    StageFixture s = FragmentBasic();
    std::array<EmitContext::SpirvAttribute, 32> inputs{};
    const Words words = s.Emit([&](EmitContext& ctx) { inputs = ctx.input_params; });
    const std::string text = Dis(words);
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr0 Location 0\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr0 Centroid"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr1 Flat")) << "a flat default is declared";
    EXPECT_FALSE(Has(text, "fs_in_attr2")) << "a default value has no variable";
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr3_p PerVertexKHR"));
    EXPECT_FALSE(inputs[2].id);
    // A per-vertex input holds one value for each vertex of the primitive. Readers must check
    // is_array, because the variant without barycentrics below declares the same input as a single
    // vec4.
    EXPECT_TRUE(inputs[3].is_array);
    EXPECT_TRUE(Has(text, "OpDecorate %frag_color1 Location 1\n"));
    EXPECT_TRUE(Has(text, "%frag_color1 = OpVariable %_ptr_Output_u32vec4_id Output")) << "Uint target";
    EXPECT_TRUE(Has(text, "BuiltIn BaryCoordKHR"));
    EXPECT_TRUE(Has(text, "BuiltIn BaryCoordNoPerspKHR"));
    EXPECT_TRUE(HasCapability(words, spv::Capability::SampleRateShading));

    // Without barycentrics or the AMD extension a per-vertex input is a plain vec4; PerVertexKHR
    // would need the missing capability, so it reads the provoking vertex.
    s.profile.supports_fragment_shader_barycentric = false;
    const Words plain = s.Emit();
    EXPECT_TRUE(SiritTest::Validates(plain));
    const std::string plain_text = Dis(plain);
    EXPECT_TRUE(Has(plain_text, "OpDecorate %fs_in_attr3 Flat"));
    EXPECT_FALSE(Has(plain_text, "PerVertexKHR"));
    EXPECT_TRUE(Has(plain_text, "%fs_in_attr3 = OpVariable %_ptr_Input_f32vec4_id Input"));
    EXPECT_FALSE(Has(plain_text, "BaryCoord"));
}

TEST(EmitContext, BarycentricsFollowTheHost) {
    // Loads six barycentric kinds under a chosen pair of host features. Four are smooth and two
    // are non-perspective, which lets the counts below tell separate variables from shared ones.
    const auto emit = [](bool amd, bool generic) {
        StageFixture s{HwStage::Fragment, SwStage::Fragment};
        s.profile.supports_amd_shader_explicit_vertex_parameter = amd;
        s.profile.supports_fragment_shader_barycentric = generic;
        for (const Attribute a : {Attribute::BaryCoordSmooth, Attribute::BaryCoordPullModel,
                                  Attribute::BaryCoordSmoothCentroid, Attribute::BaryCoordSmoothSample,
                                  Attribute::BaryCoordNoPersp, Attribute::BaryCoordNoPerspSample}) {
            s.info.loads.Set(a, 0);
        }
        const Words words = s.Emit();
        EXPECT_TRUE(SiritTest::Validates(words)) << amd << generic;
        return Dis(words);
    };
    const std::string amd = emit(true, true);
    EXPECT_EQ(Count(amd, "OpDecorate %[0-9a-z_]+ BuiltIn BaryCoord[A-Za-z]+AMD\n"), 6u);
    // The closing line end restricts the match to lines that finish in KHR, such as the generic
    // built-in and its capability. Neither may appear next to the AMD path.
    EXPECT_FALSE(Has(amd, "KHR\n"));
    const std::string generic = emit(false, true);
    EXPECT_EQ(Count(generic, "BuiltIn BaryCoordKHR\n"), 1u) << "the smooth kinds share one variable";
    EXPECT_TRUE(Has(generic, "BuiltIn SampleId")) << "smooth sample needs the sample index";
    EXPECT_FALSE(Has(generic, "AMD"));
    EXPECT_FALSE(Has(emit(false, false), "BaryCoord"));
}

TEST(EmitContext, ClipEmulationMovesFragmentInputsUpByOne) {
    StageFixture s = FragmentClipEmulation();
    std::array<EmitContext::SpirvAttribute, 32> inputs{};
    const std::string text = Dis(s.Emit([&](EmitContext& ctx) { inputs = ctx.input_params; }));
    // Location 0 is given to the emulated clip distances, so guest parameter n moves to n + 1. The
    // vertex side shifts its outputs in the same way, and both must agree or each input would read
    // its neighbour.
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr0 Location 1\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr1 Location 2\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr1 NoPerspective"));
    EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr1 Sample"));
    EXPECT_TRUE(Has(text, "OpDecorate %cldist_attr0 Location 0\n"));
    EXPECT_TRUE(inputs[2].id);
    EXPECT_FALSE(inputs[2].is_array);
}

TEST(EmitContext, DualSourceBlendingSharesLocationZero) {
    const std::string text = Dis(FragmentDualSource().Emit());
    // The pattern joins the two decorations with whitespace, so the Index has to follow directly
    // after the Location of the same variable.
    EXPECT_TRUE(Has(text, "OpDecorate %frag_color0 Location 0\\s+OpDecorate %frag_color0 Index 0\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %frag_color1 Location 0\\s+OpDecorate %frag_color1 Index 1\n"));

    StageFixture three = FragmentDualSource();
    three.info.stores.Set(Attribute::RenderTarget2, 0);
    EXPECT_EXIT(three.Emit(), testing::ExitedWithCode(23),
                "Dual source blending enabled, there must be at most two MRT exports");
}

TEST(EmitContext, FragmentMotionVectorsYieldToRenderTarget7) {
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    s.runtime.hw.fs.motion_vectors = 1;
    const std::string text = Dis(s.Emit());
    EXPECT_TRUE(Has(text, "OpDecorate %motion_vector Location 7\n"));
    EXPECT_TRUE(Has(text, "BuiltIn FragCoord"));
    // The class [01] accepts Locations 30 and 31, and a count of two means that both are in use.
    // These numbers lie at the top of the range, away from the low ones given to ordinary
    // parameters.
    EXPECT_EQ(Count(text, "Location 3[01]\n"), 2u);

    // The guest's target 7 would use the same Location 7 as the motion vectors. Two outputs cannot
    // share it, so the shader's own export takes precedence.
    s.info.stores.Set(Attribute::RenderTarget7, 0);
    const std::string with_rt7 = Dis(s.Emit());
    EXPECT_FALSE(Has(with_rt7, "motion_vector"));
}

TEST(EmitContext, VertexAttributesTakeTheFetchsFormats) {
    VertexFetch fetch;
    StageFixture s = VertexWithFetch(fetch);
    const Words words = s.Emit();
    const std::string text = Dis(words);
    // The untyped load reads a Float Format8 buffer: u32; the typed load keeps its Snorm format.
    EXPECT_TRUE(Has(text, "%vs_in_attr0 = OpVariable %_ptr_Input_u32vec4_id Input"));
    // The suffix counts attributes across both kinds: the per-instance attribute is number 1, at
    // Location 1, even though it is the first of its kind.
    EXPECT_TRUE(Has(text, "%vs_instance_attr1 = OpVariable %_ptr_Input_f32vec4_id Input"));
    EXPECT_TRUE(Has(text, "OpDecorate %vs_instance_attr1 Location 1\n"));
    EXPECT_TRUE(Has(text, "BuiltIn BaseVertex"));
    EXPECT_FALSE(Has(text, "BuiltIn BaseInstance"));
    EXPECT_TRUE(HasCapability(words, spv::Capability::ShaderViewportIndex));
    EXPECT_TRUE(HasCapability(words, spv::Capability::DrawParameters));
    EXPECT_FALSE(HasCapability(words, spv::Capability::MultiViewport));

    // No fetch subroutine: no attribute inputs.
    StageFixture bare{HwStage::Vertex, SwStage::Vertex};
    EXPECT_FALSE(Has(Dis(bare.Emit()), "vs_in_attr"));
}

TEST(EmitContext, EmulatedClipDistancesTakeAnUnusedRecordWithSparseParameters) {
    VertexFetch fetch;
    StageFixture s = VertexWithFetch(fetch);
    s.profile.needs_clip_distance_emulation = true;
    std::array<EmitContext::SpirvAttribute, 32> outputs{};
    Id clip;
    const std::string text = Dis(s.Emit([&](EmitContext& ctx) {
        outputs = ctx.output_params;
        clip = ctx.clip_distances;
    }));
    // Locations keep the guest's parameter numbers plus one, so parameter 2 goes to Location 3 and
    // the unused parameter 1 leaves Location 2 empty. Packing them would break the match with the
    // fragment inputs.
    EXPECT_TRUE(Has(text, "OpDecorate %out_attr0 Location 1\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %out_attr2 Location 3\n"));
    EXPECT_TRUE(Has(text, "OpDecorate %cldist_attr0 Location 0\n"));
    EXPECT_FALSE(Has(text, "BuiltIn ClipDistance"));
    // Parameters 0 and 2 are written: entry 2 keeps parameter 2 and the clip record takes entry 1.
    EXPECT_EQ(outputs[1].id, clip);
    EXPECT_NE(outputs[2].id, clip);
    EXPECT_TRUE(outputs[2].id);
}

TEST(EmitContext, TessellationStagesSizeTheirAttributeArrays) {
    const std::string tcs = Dis(TessControl().Emit());
    // Passthrough hull: the output vertices are the input control points.
    EXPECT_TRUE(Has(tcs, "%_arr__arr_f32vec4_id_u32_id_2_u32_id_4 = OpTypeArray"));
    EXPECT_TRUE(Has(tcs, "OpDecorate %patch_out0 Location 2\n"));
    EXPECT_TRUE(Has(tcs, "OpDecorate %patch_out2 Location 4\n"));
    EXPECT_TRUE(Has(tcs, "BuiltIn TessLevelOuter"));

    StageFixture threads = TessControl();
    threads.runtime.sw.tcs.num_threads = 3;
    EXPECT_TRUE(Has(Dis(threads.Emit()), "%_arr__arr_f32vec4_id_u32_id_2_u32_id_3 = OpTypeArray"));

    const std::string tes = Dis(TessEval().Emit());
    EXPECT_TRUE(Has(tes, "OpDecorate %patch_in1 Location 4\n")) << "k = 3 vec4 per control point";
    EXPECT_TRUE(Has(tes, "OpDecorate %patch_in1 Patch"));
}

TEST(EmitContext, GeometryInputsFollowThePrimitive) {
    const std::string lines = Dis(Geometry(AmdGpu::PrimitiveType::LineStrip, 12).Emit());
    // A line strip reaches the geometry stage as single lines, so two vertices arrive per
    // invocation.
    EXPECT_TRUE(Has(lines, "%_arr_gl_PerVertex_u32_id_2 = OpTypeArray"));
    // gs_in_attr1 is the second and last attribute of a 12-dword vertex; the first four dwords are
    // the position and get no attribute of their own.
    EXPECT_TRUE(Has(lines, "OpDecorate %gs_in_attr1 Location 1\n"));
    EXPECT_FALSE(Has(lines, "gs_in_attr2"));

    // A vertex of four dwords or fewer is only its position: no attribute inputs, no wrap.
    for (const u32 size : {0u, 2u, 4u}) {
        StageFixture s = Geometry(AmdGpu::PrimitiveType::TriangleList, size);
        const Words words = s.Emit();
        EXPECT_TRUE(SiritTest::Validates(words)) << size;
        EXPECT_FALSE(Has(Dis(words), "gs_in_attr")) << size;
    }
    const Words words = Geometry(AmdGpu::PrimitiveType::PointList, 8).Emit();
    EXPECT_TRUE(HasCapability(words, spv::Capability::MultiViewport));
    EXPECT_FALSE(HasCapability(words, spv::Capability::ShaderViewportIndex));
    EXPECT_FALSE(HasCapability(words, spv::Capability::ShaderLayer));

    EXPECT_EXIT(Geometry(AmdGpu::PrimitiveType::TriangleFan, 8).Emit(), testing::ExitedWithCode(23),
                "Unreachable code!");
}

// ---- Capabilities and float controls -------------------------------------------------------------

TEST(SetupCapabilities, BaseSetAndFlagDrivenCapabilities) {
    StageFixture base = ComputeShared(IR::Type::Void);
    const Words words = base.Emit();
    for (const auto cap : {spv::Capability::Image1D, spv::Capability::Sampled1D, spv::Capability::ImageQuery,
                           spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64,
                           spv::Capability::StorageBuffer8BitAccess, spv::Capability::StorageBuffer16BitAccess}) {
        EXPECT_TRUE(HasCapability(words, cap)) << static_cast<u32>(cap);
    }
    const auto caps = Capabilities(words);
    base.info.has_image_query = true;
    // The full capability list is compared, so the flag may neither add an entry nor duplicate the
    // one already present.
    EXPECT_EQ(Capabilities(base.Emit()), caps) << "ImageQuery is always there";

    struct Case {
        const char* what;
        std::function<void(StageFixture&)> set;
        spv::Capability cap;
        bool expected;
    };
    const std::vector<Case> cases{
        {"storage images", [](StageFixture& s) { s.info.has_storage_images = true; },
         spv::Capability::StorageImageWriteWithoutFormat, true},
        {"gather", [](StageFixture& s) { s.info.has_image_gather = true; }, spv::Capability::ImageGatherExtended,
         true},
        {"float atomics", [](StageFixture& s) { s.info.uses_buffer_atomic_float_min_max = true; },
         spv::Capability::AtomicFloat32MinMaxEXT, true},
        {"float atomics without host support",
         [](StageFixture& s) {
             s.info.uses_buffer_atomic_float_min_max = true;
             s.profile.supports_buffer_fp32_atomic_min_max = false;
         },
         spv::Capability::AtomicFloat32MinMaxEXT, false},
        {"lane id", [](StageFixture& s) { s.info.uses_lane_id = true; }, spv::Capability::GroupNonUniform, true},
        {"lt mask", [](StageFixture& s) { s.info.loads.Set(Attribute::SubgroupLtMask, 0); },
         spv::Capability::GroupNonUniformBallot, true},
        {"clock", [](StageFixture& s) { s.info.uses_shader_clock = true; }, spv::Capability::ShaderClockKHR, true},
        {"int64 atomics", [](StageFixture& s) { s.info.uses_shared_int64_atomics = true; },
         spv::Capability::Int64Atomics, true},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps a flag or profile change from leaking into the next
        // one.
        StageFixture s = ComputeShared(IR::Type::Void);
        c.set(s);
        const Words w = s.Emit();
        // Comparing with the expected value lets one table hold both directions, such as float
        // atomics with and without host support.
        EXPECT_EQ(HasCapability(w, c.cap), c.expected) << c.what;
        EXPECT_TRUE(SiritTest::Validates(w)) << c.what;
    }
}

TEST(SetupCapabilities, ClockWithoutHostSupportWarnsAndDeclaresNothing) {
    StageFixture s = ComputeShared(IR::Type::Void);
    s.info.uses_shader_clock = true;
    s.profile.supports_shader_subgroup_clock = false;
    testing::internal::CaptureStderr();
    const Words words = s.Emit();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Shader requires support for ShaderClockKHR capability that your Vulkan instance does not "
                       "advertise. Results may vary"),
              std::string::npos);
    // A missing clock is tolerated: the warning is logged and the module stays valid without the
    // capability. Missing 64-bit atomics, in contrast, end the process.
    EXPECT_FALSE(HasCapability(words, spv::Capability::ShaderClockKHR));
    EXPECT_TRUE(SiritTest::Validates(words));
}

TEST(SetupCapabilities, FragmentSampleRateAndLayer) {
    StageFixture linear{HwStage::Fragment, SwStage::Fragment};
    AmdGpu::PsInput addr{};
    addr.linear_sample_ena.Assign(1);
    linear.runtime.hw.fs.addr_flags = addr.raw;
    EXPECT_TRUE(HasCapability(linear.Emit(), spv::Capability::SampleRateShading));

    StageFixture plain{HwStage::Fragment, SwStage::Fragment};
    EXPECT_FALSE(HasCapability(plain.Emit(), spv::Capability::SampleRateShading));
    // Reading the layer in a fragment shader needs the Geometry capability although no geometry
    // stage is involved; the Layer built-in depends on it.
    plain.info.loads.Set(Attribute::RenderTargetIndex, 0);
    const Words layer = plain.Emit();
    EXPECT_TRUE(HasCapability(layer, spv::Capability::Geometry));
    EXPECT_TRUE(SiritTest::Validates(layer));
}

TEST(SetupCapabilities, MissingInt64AtomicsStop) {
    StageFixture s = ComputeShared(IR::Type::Void);
    s.info.uses_buffer_int64_atomics = true;
    s.profile.supports_buffer_int64_atomics = false;
    EXPECT_EXIT(s.Emit(), testing::ExitedWithCode(23),
                "Shader requires support for atomic Int64 buffer operations that your Vulkan instance does not "
                "advertise");
    StageFixture t = ComputeShared(IR::Type::Void);
    t.info.uses_shared_int64_atomics = true;
    t.profile.supports_shared_int64_atomics = false;
    // Buffer and shared memory atomics have separate profile flags and separate messages, so each
    // needs its own fixture with just that flag off.
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23), "atomic Int64 shared memory operations");
}

struct ModeWord {
    spv::ExecutionMode mode;
    u32 width;
    // The defaulted comparison is what lets EXPECT_EQ compare whole vectors of modes, including
    // their order.
    bool operator==(const ModeWord&) const = default;
};

// Collects the float control modes in module order. It is meant for compute modules: LocalSize is
// skipped, and the remaining modes must carry a width. A fragment module has modes without a
// literal, such as OriginUpperLeft, for which operand 2 does not exist.
std::vector<ModeWord> FloatModes(const Words& words) {
    std::vector<ModeWord> out;
    for (const auto& inst : SiritTest::Find(words, spv::Op::OpExecutionMode)) {
        // Operand 0 is the entry point, operand 1 the mode, and operand 2 its first literal, here
        // the bit width.
        const auto mode = static_cast<spv::ExecutionMode>(inst.operands[1]);
        if (mode != spv::ExecutionMode::LocalSize) {
            out.push_back({mode, inst.operands[2]});
        }
    }
    return out;
}

TEST(SetupFloatControls, ModesFollowTheGuestsDenormAndRoundingModes) {
    using M = spv::ExecutionMode;
    using AmdGpu::FpDenormMode;
    using AmdGpu::FpRoundMode;
    struct Case {
        const char* what;
        FpDenormMode denorm32, denorm16_64;
        FpRoundMode round32, round16_64;
        bool fp16, fp64;
        std::vector<ModeWord> modes;
    };
    // The modes are listed in emission order: denormals, then rounding, then signed zero, with
    // width 32 first in each group. The 16-bit and 64-bit denormal modes come as a pair once
    // either type is used, whereas signed zero preservation is declared per type in use.
    const std::vector<Case> cases{
        {"flush 32 only", FpDenormMode::InOutFlush, FpDenormMode::InOutFlush, FpRoundMode::NearestEven,
         FpRoundMode::NearestEven, false, false, {{M::DenormFlushToZero, 32}, {M::SignedZeroInfNanPreserve, 32}}},
        {"fp64 preserves both 16 and 64", FpDenormMode::InOutFlush, FpDenormMode::InOutAllow,
         FpRoundMode::NearestEven, FpRoundMode::NearestEven, false, true,
         {{M::DenormFlushToZero, 32}, {M::DenormPreserve, 16}, {M::DenormPreserve, 64},
          {M::SignedZeroInfNanPreserve, 32}, {M::SignedZeroInfNanPreserve, 64}}},
        {"allow 32 preserves 32-bit denormals", FpDenormMode::InOutAllow, FpDenormMode::InOutAllow,
         FpRoundMode::NearestEven, FpRoundMode::NearestEven, false, false,
         {{M::DenormPreserve, 32}, {M::SignedZeroInfNanPreserve, 32}}},
        {"flushing only outputs declares nothing", FpDenormMode::InAllowOutFlush, FpDenormMode::InAllowOutFlush,
         FpRoundMode::NearestEven, FpRoundMode::NearestEven, false, false, {{M::SignedZeroInfNanPreserve, 32}}},
        {"RTZ 16 only with fp16", FpDenormMode::InOutAllow, FpDenormMode::InOutAllow, FpRoundMode::NearestEven,
         FpRoundMode::ToZero, true, false,
         {{M::DenormPreserve, 32}, {M::DenormPreserve, 16}, {M::DenormPreserve, 64}, {M::RoundingModeRTZ, 16},
          {M::SignedZeroInfNanPreserve, 32}, {M::SignedZeroInfNanPreserve, 16}}},
        {"RTZ 32", FpDenormMode::InOutAllow, FpDenormMode::InOutAllow, FpRoundMode::ToZero, FpRoundMode::ToZero,
         false, false, {{M::DenormPreserve, 32}, {M::RoundingModeRTZ, 32}, {M::SignedZeroInfNanPreserve, 32}}},
        {"plus-inf rounding declares nothing", FpDenormMode::InOutAllow, FpDenormMode::InOutAllow,
         FpRoundMode::PlusInf, FpRoundMode::PlusInf, false, false,
         {{M::DenormPreserve, 32}, {M::SignedZeroInfNanPreserve, 32}}},
    };
    for (const Case& c : cases) {
        StageFixture s = ComputeShared(IR::Type::Void);
        s.runtime.props.fp_denorm_mode32 = static_cast<u32>(c.denorm32);
        s.runtime.props.fp_denorm_mode16_64 = static_cast<u32>(c.denorm16_64);
        s.runtime.props.fp_round_mode32 = static_cast<u32>(c.round32);
        s.runtime.props.fp_round_mode16_64 = static_cast<u32>(c.round16_64);
        s.info.uses_fp16 = c.fp16;
        s.info.uses_fp64 = c.fp64;
        // Unsupported modes are reported on stderr without stopping, so the text is captured for
        // each case and examined after the mode comparison.
        testing::internal::CaptureStderr();
        const Words words = s.Emit();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(FloatModes(words), c.modes) << c.what;
        EXPECT_TRUE(SiritTest::Validates(words)) << c.what;
        if (c.round32 == FpRoundMode::PlusInf) {
            EXPECT_NE(err.find("Unimplemented FP rounding mode PlusInf"), std::string::npos) << err;
        }
        // The message holds the numeric value of the mode, and 1 is InAllowOutFlush. The module is
        // still emitted, with no denormal mode for that width.
        if (c.denorm32 == FpDenormMode::InAllowOutFlush) {
            EXPECT_NE(err.find("Unknown FP denorm mode 1"), std::string::npos) << err;
        }
    }
}

TEST(SetupFloatControls, MissingHostControlsWarnOncePerProcess) {
    // A fresh process, so no earlier test has used up the once-only warnings.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        StageFixture s = ComputeShared(IR::Type::Void);
        s.profile.support_fp16_signed_zero_inf_nan_preserve = false;
        s.profile.support_fp32_signed_zero_inf_nan_preserve = false;
        s.profile.support_fp64_signed_zero_inf_nan_preserve = false;
        s.profile.support_fp32_denorm_flush = false;
        s.profile.support_fp32_denorm_preserve = false;
        std::string logs;
        // A program that flushes 32-bit denormals, then one that keeps them.
        for (const auto mode : {AmdGpu::FpDenormMode::InOutFlush, AmdGpu::FpDenormMode::InOutFlush,
                                AmdGpu::FpDenormMode::InOutAllow, AmdGpu::FpDenormMode::InOutAllow}) {
            s.runtime.props.fp_denorm_mode32 = static_cast<u32>(mode);
            s.runtime.props.fp_denorm_mode16_64 = static_cast<u32>(mode);
            testing::internal::CaptureStderr();
            const Words words = s.Emit();
            logs += testing::internal::GetCapturedStderr();
            if (HasCapability(words, spv::Capability::SignedZeroInfNanPreserve) ||
                HasCapability(words, spv::Capability::DenormFlushToZero) ||
                HasCapability(words, spv::Capability::DenormPreserve) || !FloatModes(words).empty()) {
                // Assertions made in the child do not reach the parent, so results travel as exit
                // codes. Code 2 means that a mode or capability was declared despite the missing
                // support, code 1 that a warning count was wrong.
                std::_Exit(2);
            }
        }
        const auto count = [&](const std::string& what) { return Count(logs, what); };
        std::_Exit(count("Float32 signed zero/inf/nan preserve mode is not supported by the GPU") == 1 &&
                           count("Float32 denorm flushing is not supported by the GPU") == 1 &&
                           count("Float32 denorm preserving is not supported by the GPU") == 1
                       ? 0
                       : 1);
    };
    // run() is evaluated in the child, where it ends in _Exit. The parent sees the code alone, and
    // 0 requires each of the three messages exactly once.
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

} // namespace emit_context_test
} // namespace Shader::Backend::SPIRV::Test
