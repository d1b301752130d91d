// The emit context's helper functions run on lavapipe: the packed 10/11-bit float conversions
// against a CPU reference and the driver's own B10G11R11 decode and encode, and the page-table
// reads of direct memory access over real buffer device addresses. The profile of these modules
// is taken from the device's own properties.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "emit_fixture.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_context_vulkan_test {

using SiritTest::VulkanRunner;

// Steps on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa". The last test uses it to prove that a warning was logged once.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

/// A compute module of the context with an extra body: `body` gets the invocation index.
template <typename Body>
Words BuildCompute(StageFixture& s, Body&& body) {
    // The context is built from the fixture as it stands now, so buffers, flags and profile must
    // be set before the call. `body` is run once, here on the CPU, to record instructions into the
    // open main block; the shader then executes them per invocation.
    EmitContext ctx{s.profile, s.runtime, s.info, s.bindings};
    const Id gid = ctx.DefineVariable(ctx.U32[3], spv::BuiltIn::GlobalInvocationId, spv::StorageClass::Input);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, ctx.TypeFunction(ctx.void_id));
    ctx.AddLabel();
    // Comes before the body because it records into main, and a body may ask for buffer sizes, as
    // the page-table test does with GetBufferSize.
    ctx.DefineBufferProperties();
    const Id index = ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], gid), 0u);
    body(ctx, index);
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    // The interface list is read after the body has run, so that a variable the body pushes onto
    // it, like the texel buffer of the decode test, is still named by the entry point.
    ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", Sirit::Span<Id>(ctx.interfaces));
    // 64 invocations per group is what the callers divide by: 2048 codes make 2048 / 64 = 32
    // groups. An element count that is no multiple of 64 would lose its tail.
    ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64u, 1u, 1u);
    SetupCapabilities(s.info, s.profile, s.runtime, ctx);
    SetupFloatControls(ctx, s.profile, s.runtime, main);
    return ctx.Assemble();
}

/// Stores a u32 into element `index` of buffer `b`'s U32 view.
void Store(EmitContext& ctx, size_t b, Id index, Id value) {
    // `b` follows the order of the fixture's AddBuffer calls, and the tests bind their Vulkan
    // buffers under the same numbers. The first index of the access chain, zero, picks the array
    // inside the block, the second the element.
    const auto& view = ctx.buffers[b][EmitContext::PointerType::U32];
    ctx.OpStore(ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, index), value);
}

// Counterpart of Store on the same view. The result is a raw u32, so a shader that wants a float
// has to bitcast it.
Id Load(EmitContext& ctx, size_t b, Id index) {
    const auto& view = ctx.buffers[b][EmitContext::PointerType::U32];
    return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero_value, index));
}

// Gives each invocation its own record of `stride` dwords, so parallel writes do not collide.
// Invocation 5 with stride 4 and field 2 writes dword 5 * 4 + 2 = 22.
Id Element(EmitContext& ctx, Id index, u32 stride, u32 field) {
    return ctx.OpIAdd(ctx.U32[1], ctx.OpIMul(ctx.U32[1], index, ctx.ConstU32(stride)), ctx.ConstU32(field));
}

// ---- CPU references of the small unsigned floats (M mantissa bits, 5-bit exponent, bias 15) ----

float UfloatToF32(u32 bits, u32 m) {
    const u32 e = (bits >> m) & 31;
    const u32 mant = bits & ((1u << m) - 1);
    // Denormals have no implicit leading one and share the exponent -14, so the value is mant *
    // 2^-(14 + m). With m = 6 code 1 is 2^-20, and code 0 falls out as zero without a case of its
    // own.
    if (e == 0) {
        return std::ldexp(static_cast<float>(mant), -static_cast<int>(14 + m));
    }
    if (e == 31) {
        return mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    }
    // Normal codes: 0x3C0 with m = 6 has e = 15 and mant = 0, hence (1 + 0) * 2^0 = 1.0.
    return std::ldexp(1.0f + std::ldexp(static_cast<float>(mant), -static_cast<int>(m)), static_cast<int>(e) - 15);
}

u32 F32ToUfloat(float value, u32 m) {
    const u32 bits = std::bit_cast<u32>(value);
    // The format has no sign, so anything with the sign bit set becomes 0, including -0.0 and
    // minus infinity. This stands before the NaN test, so a NaN with its sign bit set gives 0 as
    // well.
    if (bits == 0 || (bits >> 31)) {
        return 0;
    }
    if (std::isnan(value)) {
        return (31u << m) | 1;
    }
    if (std::isinf(value)) {
        return 31u << m;
    }
    // The largest finite value is (2 - 2^-m) * 2^15: 65024 for m = 6 and 64512 for m = 5. Finite
    // values above it are clamped to the top finite code, and infinity, handled before, keeps its
    // own code.
    const double max_finite = std::ldexp(2.0 - std::ldexp(1.0, -static_cast<int>(m)), 15);
    if (value > max_finite) {
        return (30u << m) | ((1u << m) - 1); // saturated
    }
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
    // Below 2^-14 the result counts units of 2^-(14 + m). For 2^-15 and m = 6 that is 2^-15 * 2^20
    // = 32, or 0x20. Rounding up to 1 << m yields exponent 1 with mantissa 0, the smallest normal
    // code, so no gap opens between the two ranges.
    if (exponent <= -15) {
        const u32 d = static_cast<u32>(std::nearbyint(std::ldexp(static_cast<double>(value), m + 14)));
        return (d >> m) ? 1u << m : d;
    }
    // Scales the value so that the implicit one lands on bit m, then rounds, with ties going to
    // even under the default rounding mode.
    u32 n = static_cast<u32>(std::nearbyint(std::ldexp(static_cast<double>(value), static_cast<int>(m) - exponent)));
    int biased = exponent + 15;
    // Rounding can carry into the next power of two. 1.999 with m = 6 scales to 127.94 and rounds
    // to 128, so n becomes 64 and the exponent goes from 15 to 16, which is the code of 2.0. The
    // clamp above keeps this from ever reaching exponent 31.
    if (n >= (2u << m)) {
        n >>= 1;
        ++biased;
    }
    return (static_cast<u32>(biased) << m) | (n & ((1u << m) - 1));
}

// One dispatch covers each of the 2048 11-bit codes, and so each 10-bit code twice. An invocation
// writes four words: our 11-bit decode, the driver's, our 10-bit decode, the driver's. The CPU
// side then compares ours with both the reference and the driver.
TEST(EmitContextVulkan, UfloatDecodeMatchesTheReferenceAndTheDriver) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    s.info.uses_unpack_10_11_11 = true;
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    constexpr u32 NumCodes = 2048;
    const Words code = BuildCompute(s, [&](EmitContext& ctx, Id i) {
        // The context does not know this texel buffer, so the body declares everything it needs
        // itself: capability, variable, set, binding and interface entry. Binding 1 is free
        // because the fixture's single buffer takes binding 0.
        ctx.AddCapability(spv::Capability::SampledBuffer);
        // The driver's decode of the same bits: texel i of a B10G11R11 buffer holds R = G = i and
        // B = i mod 1024.
        const Id image_type = ctx.TypeImage(ctx.F32[1], spv::Dim::Buffer, 0, 0, 0, 1, spv::ImageFormat::Unknown);
        const Id texels = ctx.DefineVar(image_type, spv::StorageClass::UniformConstant);
        ctx.Decorate(texels, spv::Decoration::DescriptorSet, 0u);
        ctx.Decorate(texels, spv::Decoration::Binding, 1u);
        ctx.interfaces.push_back(texels);
        const Id texel = ctx.OpImageFetch(ctx.F32[4], ctx.OpLoad(image_type, texels), i);
        const Id code10 = ctx.OpBitwiseAnd(ctx.U32[1], i, ctx.ConstU32(1023));
        Store(ctx, 0, Element(ctx, i, 4, 0), ctx.OpBitcast(ctx.U32[1], ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, i)));
        Store(ctx, 0, Element(ctx, i, 4, 1), ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.F32[1], texel, 0u)));
        Store(ctx, 0, Element(ctx, i, 4, 2),
              ctx.OpBitcast(ctx.U32[1], ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, code10)));
        Store(ctx, 0, Element(ctx, i, 4, 3), ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.F32[1], texel, 2u)));
    });
    ASSERT_TRUE(SiritTest::Validates(code));

    auto& out = vk.CreateBuffer(NumCodes * 16);
    auto& packed = vk.CreateBuffer(NumCodes * 4, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
    for (u32 i = 0; i < NumCodes; ++i) {
        // R sits in bits 0 to 10, G in bits 11 to 21 and B in bits 22 to 31. B has one bit less,
        // hence the mask: without it the top bit of `i` would be shifted out of the word anyway,
        // but the intent would be hidden.
        packed.As<u32>()[i] = i | (i << 11) | ((i & 1023) << 22);
    }
    const VkBufferView view = vk.CreateTexelView(packed, VK_FORMAT_B10G11R11_UFLOAT_PACK32);
    const std::array<VulkanRunner::Binding, 2> bindings{{{0, &out}, {1, &packed, view}}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, NumCodes / 64));

    // NaN never equals itself and its payload may differ between decoders, so two NaNs count as a
    // match. Infinities and finite values must compare equal.
    const auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    const u32* r = out.As<u32>();
    for (u32 i = 0; i < NumCodes; ++i) {
        const float ours11 = std::bit_cast<float>(r[4 * i]);
        const float driver11 = std::bit_cast<float>(r[4 * i + 1]);
        ASSERT_TRUE(same(ours11, UfloatToF32(i, 6))) << "uf11 " << i << ": " << ours11;
        ASSERT_TRUE(same(ours11, driver11)) << "uf11 " << i << ": " << ours11 << " driver " << driver11;
        const float ours10 = std::bit_cast<float>(r[4 * i + 2]);
        const float driver10 = std::bit_cast<float>(r[4 * i + 3]);
        ASSERT_TRUE(same(ours10, UfloatToF32(i & 1023, 5))) << "uf10 " << (i & 1023);
        ASSERT_TRUE(same(ours10, driver10)) << "uf10 " << (i & 1023) << ": " << ours10 << " driver " << driver10;
    }
    // Two fixed points that do not depend on the reference function: 0x3C0 is exponent 15 with
    // mantissa 0, and code 1 is the smallest denormal.
    EXPECT_EQ(r[4 * 0x3C0], std::bit_cast<u32>(1.0f));
    EXPECT_EQ(r[4 * 0x001], std::bit_cast<u32>(std::ldexp(1.0f, -20)));
}

std::vector<float> EncodeSweep() {
    // The encode test addresses entries 4 (1.0), 6 (1.999) and 9 (2^-15) by position, so new
    // values belong behind those. 65024 and 64512 are the largest finite values of the two
    // formats, each followed by a value just past it.
    std::vector<float> v{0.0f, -0.0f, -2.5f, -1e-30f, 1.0f, 2.5f, 1.999f, 1.99f, 1.999999f,
                         std::ldexp(1.0f, -15), std::ldexp(1.0f, -20), std::ldexp(1.0f, -21), std::ldexp(1.0f, -14),
                         std::ldexp(1.0f, -14) * 0.999f, 1e-38f, 1e-45f, 0.3333f, 3.14159f, 1000.5f,
                         65024.0f, 65025.0f, 65535.0f, 65536.0f, 70000.0f, 1e10f, 3.0e38f, 64512.0f, 64513.0f,
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};
    // The range runs from below the smallest denormal to above the largest finite value. 1.9921875
    // is 127.5 / 64, a tie for the 11-bit format that rounds to even and carries into the next
    // exponent wherever the result is a normal number.
    for (int e = -24; e <= 17; ++e) {
        v.push_back(std::ldexp(1.37f, e));
        v.push_back(std::ldexp(1.9921875f, e));
    }
    // Fills the last workgroup: 31 listed values and 84 from the loop make 115, padded to 128 for
    // two groups of 64.
    while (v.size() % 64) {
        v.push_back(0.5f);
    }
    return v;
}

TEST(EmitContextVulkan, UfloatEncodeMatchesTheReferenceAndSaturatesLikeTheDriver) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    s.info.uses_pack_10_11_11 = true;
    s.AddBuffer(BufferType::Guest, IR::Type::U32, false);
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    const Words code = BuildCompute(s, [&](EmitContext& ctx, Id i) {
        // The input travels as raw bits and is bitcast in the shader, so it shares the u32 view
        // that Load reads. Each invocation writes two words, the 11-bit code and then the 10-bit
        // one.
        const Id value = ctx.OpBitcast(ctx.F32[1], Load(ctx, 0, i));
        Store(ctx, 1, Element(ctx, i, 2, 0), ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, value));
        Store(ctx, 1, Element(ctx, i, 2, 1), ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, value));
    });
    ASSERT_TRUE(SiritTest::Validates(code));

    const std::vector<float> values = EncodeSweep();
    const auto count = static_cast<u32>(values.size());
    auto& in = vk.CreateBuffer(count * 4);
    auto& out = vk.CreateBuffer(count * 8);
    std::memcpy(in.mapped, values.data(), count * 4);
    const std::array<VulkanRunner::Binding, 2> bindings{{{0, &in}, {1, &out}}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, count / 64));
    const u32* r = out.As<u32>();
    for (u32 i = 0; i < count; ++i) {
        EXPECT_EQ(r[2 * i], F32ToUfloat(values[i], 6)) << "uf11 of " << values[i];
        EXPECT_EQ(r[2 * i + 1], F32ToUfloat(values[i], 5)) << "uf10 of " << values[i];
    }
    // 1.0 has the biased exponent 15 in both formats: 15 << 6 = 0x3C0 and 15 << 5 = 0x1E0.
    EXPECT_EQ(r[2 * 4], 0x3C0u) << "1.0";
    EXPECT_EQ(r[2 * 4 + 1], 0x1E0u) << "1.0";
    EXPECT_EQ(r[2 * 6], 16u << 6) << "1.999 rounds up to 2.0";
    EXPECT_EQ(r[2 * 9], 0x20u) << "2^-15 is a denormal";

    // Past the largest finite value (and at 2^16, where the 5-bit exponent would wrap) the
    // driver's own encode saturates; so must ours. The clears put R = G = B = v.
    std::vector<std::array<float, 4>> colors;
    std::vector<u32> picked;
    for (u32 i = 0; i < count; ++i) {
        const float v = values[i];
        const bool exact = std::isfinite(v) && v >= 0 && F32ToUfloat(v, 5) == F32ToUfloat(v, 5) &&
                           UfloatToF32(F32ToUfloat(v, 5), 5) == v;
        // Values that would need rounding below 65024 are left out, so the comparison does not
        // depend on how the driver rounds a clear color. A value exact in 10 bits is exact in 11
        // bits too, as both formats share the exponent range.
        if (v >= 65024.0f || exact) {
            colors.push_back({v, v, v, 1.0f});
            // Remembers the index in the sweep, since texel k of the clears belongs to shader
            // result picked[k].
            picked.push_back(i);
        }
    }
    // Guards against a selection that has become nearly empty, with which the loop below would
    // pass without proving much.
    ASSERT_GE(picked.size(), 8u);
    std::vector<u32> texels;
    ASSERT_TRUE(vk.ClearColors(VK_FORMAT_B10G11R11_UFLOAT_PACK32, colors, texels));
    for (size_t k = 0; k < picked.size(); ++k) {
        const u32 i = picked[k];
        EXPECT_EQ(r[2 * i], texels[k] & 0x7FF) << "uf11 of " << values[i] << " against the driver";
        EXPECT_EQ(r[2 * i + 1], texels[k] >> 22) << "uf10 of " << values[i] << " against the driver";
    }
}

TEST(EmitContextVulkan, PageTableReadsThroughMappedPagesAndMarksUnmappedOnes) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    const u32 shift = s.profile.sparse_page_shift;
    const u64 page_size = u64{1} << shift;
    s.info.uses_dma = true;
    s.info.readconst_types = static_cast<Info::ReadConstType>(3);
    // The order fixes the numbers used from here on: 0 flat buffer, 1 page table, 2 fault bits, 3
    // input, 4 output. The bindings of the dispatch repeat it and must change along with it.
    s.AddBuffer(BufferType::Flatbuf, IR::Type::U32, false);
    s.AddBuffer(BufferType::BdaPagetable, IR::Type::U64, false);
    s.AddBuffer(BufferType::FaultBuffer, IR::Type::U32, true);
    s.AddBuffer(BufferType::Guest, IR::Type::U32, false);
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    // Two buffer descriptors in the flat buffer at dwords 64 and 68: stride 16, then stride 0.
    constexpr u32 SizeSharp = 64;
    const Words code = BuildCompute(s, [&](EmitContext& ctx, Id i) {
        const Id lo = Load(ctx, 3, Element(ctx, i, 4, 0));
        const Id hi = Load(ctx, 3, Element(ctx, i, 4, 1));
        const Id offset = Load(ctx, 3, Element(ctx, i, 4, 2));
        // Both halves are widened to 64 bits before the shift; shifting the high word as a u32
        // would lose it.
        const Id address = ctx.OpBitwiseOr(ctx.U64, ctx.OpUConvert(ctx.U64, lo),
                                           ctx.OpShiftLeftLogical(ctx.U64, ctx.OpUConvert(ctx.U64, hi), ctx.ConstU32(32)));
        const Id pointer = ctx.OpFunctionCall(ctx.U64, ctx.get_bda_pointer, address);
        Store(ctx, 4, Element(ctx, i, 4, 0), ctx.OpUConvert(ctx.U32[1], pointer));
        Store(ctx, 4, Element(ctx, i, 4, 1),
              ctx.OpUConvert(ctx.U32[1], ctx.OpShiftRightLogical(ctx.U64, pointer, ctx.ConstU32(32))));
        const Id base = ctx.OpCompositeConstruct(ctx.U32[2], lo, hi);
        // The last argument is the dword of the flat buffer to fall back on. Passing the
        // invocation index makes each fallback recognizable: invocation 7 must return 0xF1A70007.
        Store(ctx, 4, Element(ctx, i, 4, 2), ctx.OpFunctionCall(ctx.U32[1], ctx.read_const, base, offset, i));
        Store(ctx, 4, Element(ctx, i, 4, 3), ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic, base, offset));
        // Dwords 256 and 257 lie just behind the 64 records of 4 dwords, which is why the output
        // buffer has 8 extra bytes. All invocations store the same two values there.
        Store(ctx, 4, ctx.ConstU32(256), ctx.GetBufferSize(SizeSharp));
        Store(ctx, 4, ctx.ConstU32(257), ctx.GetBufferSize(SizeSharp + 4));
    });
    ASSERT_TRUE(SiritTest::Validates(code));

    // Guest memory: two host pages of data. Page table: guest page 0 -> data page 0, guest
    // page 2 -> data page 1, pages 1 and 3 to 7 unmapped; the table has 8 entries.
    auto& data = vk.CreateBuffer(2 * page_size);
    // Each dword holds its own index, so a wrong page or offset shows up in the value that was
    // read.
    for (u32 j = 0; j < 2 * page_size / 4; ++j) {
        data.As<u32>()[j] = 0xDA000000u + j;
    }
    auto& table = vk.CreateBuffer(8 * 8);
    table.As<u64>()[0] = data.address;
    table.As<u64>()[2] = data.address + page_size;
    auto& fault = vk.CreateBuffer(2 * 4);
    auto& flat = vk.CreateBuffer(128 * 4);
    // Stops at dword 64, where the descriptors begin; the 64 invocations use fallback indices 0 to
    // 63.
    for (u32 j = 0; j < 64; ++j) {
        flat.As<u32>()[j] = 0xF1A70000u + j;
    }
    // The stride occupies the upper half of a descriptor's second dword, and the third dword is
    // the record count.
    flat.As<u32>()[SizeSharp + 1] = 16u << 16;
    flat.As<u32>()[SizeSharp + 2] = 256;
    flat.As<u32>()[SizeSharp + 4 + 2] = 256;

    // Invocation 0 reads page 0, 1 reads page 2, 2 reads the page 2^32 + 2 that a 32-bit page
    // number would alias onto page 2, and invocation i >= 3 reads page i: unmapped, inside the
    // table up to 7 and past it from 8 on. All of them fault together into the two bit words.
    constexpr u32 Count = 64;
    auto& in = vk.CreateBuffer(Count * 16);
    std::vector<u64> addresses(Count);
    for (u32 i = 0; i < Count; ++i) {
        const u64 page = i == 0 ? 0 : i == 1 ? 2 : i == 2 ? (u64{1} << 32) + 2 : i;
        // The offset in the page differs per invocation, to show that it survives the translation.
        // The largest is 0x40 * 63 = 0xFC0, which stays within a page of 4 KiB or more.
        addresses[i] = (page << shift) + 0x40 * i;
        in.As<u32>()[4 * i] = static_cast<u32>(addresses[i]);
        in.As<u32>()[4 * i + 1] = static_cast<u32>(addresses[i] >> 32);
        in.As<u32>()[4 * i + 2] = 3; // dword offset of the constant
    }
    auto& out = vk.CreateBuffer(Count * 16 + 8);
    const std::array<VulkanRunner::Binding, 5> bindings{{{0, &flat}, {1, &table}, {2, &fault}, {3, &in}, {4, &out}}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));

    const u32* r = out.As<u32>();
    const auto result_pointer = [&](u32 i) { return u64{r[4 * i]} | (u64{r[4 * i + 1]} << 32); };
    EXPECT_EQ(result_pointer(0), data.address + 0x0);
    EXPECT_EQ(result_pointer(1), data.address + page_size + 0x40);
    EXPECT_EQ(r[4 * 0 + 2], 0xDA000000u + 3);
    // In dwords: the second data page starts at page_size / 4, the address adds 0x40 / 4 = 16 and
    // the constant's offset 3. With 64 KiB pages that is 16384 + 16 + 3 = 16403.
    EXPECT_EQ(r[4 * 1 + 3], 0xDA000000u + page_size / 4 + 0x40 / 4 + 3);
    for (u32 i = 2; i < Count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(result_pointer(i), 0u) << "an unmapped page has no host pointer";
        EXPECT_EQ(r[4 * i + 2], 0xF1A70000u + i) << "read_const falls back to the flat buffer's copy";
        EXPECT_EQ(r[4 * i + 3], 0u) << "read_const_dynamic falls back to 0";
    }
    // Exactly the bits of pages 3 to 63: none for the mapped pages 0 and 2, none for the unmapped
    // page 1 that nobody read, and none lost between invocations that faulted together.
    EXPECT_EQ(fault.As<u32>()[0], 0xFFFFFFF8u);
    EXPECT_EQ(fault.As<u32>()[1], 0xFFFFFFFFu);
    EXPECT_EQ(r[256], 4096u) << "256 records of 16 bytes";
    EXPECT_EQ(r[257], 256u) << "stride 0: the size is the record count";
}

TEST(EmitContextVulkan, TheDevicesOwnProfileGivesWarningsAndValidModules) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    const Profile profile = ProfileOf(vk);
    // A fresh process, so the once-only warnings are still unspent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process of the death test, where failed gtest assertions would not reach
    // the parent. Failures are therefore gathered as text, and every path ends in _Exit, whose
    // code is the verdict.
    const auto run = [&] {
        using Qualifier = Info::Interpolation::Qualifier;
        StageFixture fragment{HwStage::Fragment, SwStage::Fragment};
        fragment.profile = profile;
        fragment.runtime.hw.fs.num_inputs = 2;
        fragment.runtime.hw.fs.inputs[1].param_index = 1;
        fragment.info.fs_interpolation[0] = {Qualifier::PerVertex, Qualifier::None};
        fragment.info.fs_interpolation[1] = {Qualifier::Smooth, Qualifier::None};
        fragment.info.loads.Set(IR::Attribute::BaryCoordSmooth, 0);
        fragment.info.stores.Set(IR::Attribute::RenderTarget0, 0);
        fragment.info.uses_fp16 = true;
        // Asks for rounding to zero in both widths, so a device without it has to log the warnings
        // checked below.
        fragment.runtime.props.fp_round_mode32 = static_cast<u32>(AmdGpu::FpRoundMode::ToZero);
        fragment.runtime.props.fp_round_mode16_64 = static_cast<u32>(AmdGpu::FpRoundMode::ToZero);
        StageFixture compute = ComputeShared(IR::Type::U16 | IR::Type::U32);
        compute.profile = profile;
        // Stays 16 bytes below the device's limit, which leaves room for the 6 scratch bytes that
        // ComputeShared adds.
        compute.runtime.hw.cs.shared_memory_size = profile.max_shared_memory_size - 16;

        // Capturing spans just the two emissions. It has to end before the failures are printed,
        // or their text would land in the captured log.
        testing::internal::CaptureStderr();
        const Words fs = fragment.Emit();
        const Words cs = compute.Emit();
        const std::string logs = testing::internal::GetCapturedStderr();
        std::string failures;
        const auto expect = [&](bool ok, const std::string& what) {
            if (!ok) {
                failures += what + "\n";
            }
        };
        expect(SiritTest::Validates(fs), "fragment module invalid");
        expect(SiritTest::Validates(cs), "compute module invalid");
        expect(HasCapability(cs, spv::Capability::WorkgroupMemoryExplicitLayoutKHR) ==
                   profile.supports_workgroup_explicit_memory_layout,
               "explicit layout follows the device");
        // These checks read as "supported, or warned about", so the test holds on any device,
        // whatever it supports.
        expect(profile.support_fp32_round_to_zero ||
                   logs.find("Float32 rounding to zero is not supported by the GPU") != std::string::npos,
               "RTZ warning");
        expect(profile.support_fp16_round_to_zero ||
                   logs.find("Float16 rounding to zero is not supported by the GPU") != std::string::npos,
               "fp16 RTZ warning");
        expect(profile.support_fp32_denorm_flush ||
                   logs.find("Float32 denorm flushing is not supported by the GPU") != std::string::npos,
               "denorm flush warning");
        // Two modules, one line for each once-only warning.
        expect(profile.support_fp32_denorm_flush || Count(logs, "Float32 denorm flushing") == 1, "once only");
        // Checks one direction: a device with barycentrics must see the capability in the module,
        // while one without them is not tested here.
        expect(!profile.supports_fragment_shader_barycentric || HasCapability(fs, spv::Capability::FragmentBarycentricKHR),
               "barycentrics follow the device");
        if (!failures.empty()) {
            std::fprintf(stderr, "%s", failures.c_str());
            std::_Exit(1);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

} // namespace emit_context_vulkan_test
} // namespace Shader::Backend::SPIRV::Test
