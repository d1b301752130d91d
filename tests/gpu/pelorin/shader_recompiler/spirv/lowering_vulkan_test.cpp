// The float lowerings emitted and run on lavapipe (which keeps signed zeros, infinities and NaNs):
// binary64 to binary32 and back for devices without doubles, and the class test of a mask known
// only at run time, each against the host references the wave-evaluator tests use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "../passes/float_references.h"
#include "emit_fixture.h"
#include "program_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace lowering_vulkan_test {

using IR::Attribute;
using SiritTest::VulkanRunner;

/// Runs one invocation per record of `stride` dwords: `build` reads the record's first dwords
/// from `base` and writes its results after them. The program goes through `lower` before it is
/// emitted. Returns the buffer afterwards.
std::vector<u32> RunLowered(VulkanRunner& vk, u32 stride, const std::vector<u32>& records,
                            const std::function<void(IR::IREmitter&, const IR::U32& base)>& build,
                            const std::function<void(IR::Program&)>& lower) {
    StageFixture s = ComputeStage(vk);
    ProgramBuilder p{s.info};
    IR::Block* entry = p.NewBlock();
    IR::IREmitter ir{*entry};
    ir.Prologue();
    // The global record number is group * 64 + local, so the formula counts on 64 invocations per
    // workgroup. With a stride of 3, local 5 of group 2 gets index 133 and starts at dword 399. No
    // two invocations share a record as long as local stays below 64.
    const IR::U32 local = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    const IR::U32 group = ir.GetAttributeU32(Attribute::WorkgroupId, 0);
    const IR::U32 index = IR::U32{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(64u))}, local)};
    build(ir, IR::U32{ir.IMul(index, ir.Imm32(stride))});
    p.Block(entry);
    p.Return();
    // Lowering has to wait until the block and its return are in the program, and has to come
    // before EmitSPIRV, which then sees only the lowered form.
    lower(p.program);

    const Words code = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
    // EXPECT is used because ASSERT needs a void function; after a failed check the run goes on
    // and still returns a buffer.
    EXPECT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    // Rounds up to whole workgroups: 130 records give (130 + 63) / 64 = 3 groups, which is 192
    // invocations.
    const u32 groups = static_cast<u32>((records.size() / stride + 63) / 64);
    std::vector<u32> padded = records;
    // The spare invocations of the last group also read and write a record, so zeroed records are
    // appended to keep their accesses inside the buffer.
    padded.resize(std::size_t{groups} * 64 * stride);
    auto& buffer = vk.CreateBuffer(padded.size() * 4);
    std::copy(padded.begin(), padded.end(), buffer.As<u32>());
    const std::array<VulkanRunner::Binding, 1> bindings{{{0, &buffer}}};
    EXPECT_TRUE(vk.RunCompute(code, bindings, groups));
    // Cuts the padding off again, so the result lines up dword for dword with `records`.
    return {buffer.As<u32>(), buffer.As<u32>() + records.size()};
}

// `offset` counts dwords from the start of the invocation's record, not bytes.
IR::U32 Load(IR::IREmitter& ir, const IR::U32& base, u32 offset) {
    return IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u), ir.IAdd(base, ir.Imm32(offset)), {})};
}

void Store(IR::IREmitter& ir, const IR::U32& base, u32 offset, const IR::U32& value) {
    ir.StoreBufferU32(1, ir.Imm32(0u), ir.IAdd(base, ir.Imm32(offset)), value, {});
}

void LowerDoubles(IR::Program& program) {
    // A failed ASSERT leaves only this function; RunLowered still emits and runs the program, with
    // the failure already recorded.
    ASSERT_TRUE(Optimization::LowerFp64ToFp32(program));
}

TEST(LoweringVulkan, DoublesNarrowAsTheHostTruncatesThem) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    const std::vector<u64> values = IR::Test::DoubleSweep(1000);
    std::vector<u32> records;
    for (const u64 bits : values) {
        // Low dword first, then high, then the result slot: 1.0 becomes {0, 0x3FF00000, 0}.
        records.insert(records.end(), {static_cast<u32>(bits), static_cast<u32>(bits >> 32), 0});
    }
    const auto out = RunLowered(
        vk, 3, records,
        [](IR::IREmitter& ir, const IR::U32& base) {
            const IR::F64 value = ir.PackDouble2x32(ir.CompositeConstruct(Load(ir, base, 0), Load(ir, base, 1)));
            // The result is stored as raw bits, so the comparison below tells -0 from +0 and one
            // NaN pattern from another.
            Store(ir, base, 2, ir.BitCast<IR::U32>(IR::F32{ir.FPConvert(32, value)}));
        },
        LowerDoubles);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(out[i * 3 + 2], IR::Test::NarrowReference(values[i])) << std::hex << "double 0x" << values[i];
    }
}

TEST(LoweringVulkan, FloatsWidenExactlyAndSurviveTheRoundTrip) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    const std::vector<u32> values = IR::Test::FloatSweep(2000);
    std::vector<u32> records;
    for (const u32 bits : values) {
        // One input dword and three result slots: low half, high half and the value narrowed back.
        records.insert(records.end(), {bits, 0, 0, 0});
    }
    const auto out = RunLowered(
        vk, 4, records,
        [](IR::IREmitter& ir, const IR::U32& base) {
            const IR::F32 value = ir.BitCast<IR::F32>(Load(ir, base, 0));
            const IR::Value pair = ir.UnpackDouble2x32(IR::F64{ir.FPConvert(64, value)});
            Store(ir, base, 1, IR::U32{ir.CompositeExtract(pair, 0)});
            Store(ir, base, 2, IR::U32{ir.CompositeExtract(pair, 1)});
            // Narrows the repacked pair rather than the original float, so the value passes
            // through both conversions.
            Store(ir, base, 3, ir.BitCast<IR::U32>(IR::F32{ir.FPConvert(32, ir.PackDouble2x32(pair))}));
        },
        LowerDoubles);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Dword 2 is the high half: 1.0f should give 0x3FF00000 there and 0 in dword 1, joined to
        // 0x3FF0000000000000.
        const u64 widened = (u64{out[i * 4 + 2]} << 32) | out[i * 4 + 1];
        ASSERT_EQ(widened, IR::Test::WidenReference(values[i])) << std::hex << "float 0x" << values[i];
        ASSERT_EQ(out[i * 4 + 3], values[i]) << std::hex << "float 0x" << values[i];
    }
}

TEST(LoweringVulkan, ClassTestOfEveryRunTimeMaskMatchesTheHostClassification) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    const std::vector<u32>& values = IR::Test::SpecialFloats;
    std::vector<u32> records;
    // Covers each combination of the ten low mask bits, paired with every special value.
    for (u32 mask = 0; mask < 1024; ++mask) {
        for (const u32 bits : values) {
            // The result slot starts at 2, which the shader never writes, so a record left
            // untouched fails against both possible answers.
            records.insert(records.end(), {bits, mask, 2});
        }
    }
    const auto out = RunLowered(
        vk, 3, records,
        [](IR::IREmitter& ir, const IR::U32& base) {
            // The mask is loaded from the buffer, so it is no constant when the program is lowered
            // and emitted.
            const IR::U1 in_class = ir.FPCmpClass32(ir.BitCast<IR::F32>(Load(ir, base, 0)), Load(ir, base, 1));
            Store(ir, base, 2, IR::U32{ir.Select(in_class, ir.Imm32(1u), ir.Imm32(0u))});
        },
        [](IR::Program& program) { ASSERT_TRUE(Optimization::LowerHardwareIntrinsics(program)); });
    for (std::size_t i = 0; i < records.size() / 3; ++i) {
        // Value and mask come from the host's own copy, so the expected answer does not depend on
        // what the shader left in the buffer. A mask of 0 must give 0 for every value.
        const u32 bits = records[i * 3];
        const u32 mask = records[i * 3 + 1];
        ASSERT_EQ(out[i * 3 + 2], (mask & IR::Test::ClassBit(bits)) != 0 ? 1u : 0u)
            << std::hex << "value 0x" << bits << " mask 0x" << mask;
    }
}

} // namespace lowering_vulkan_test
} // namespace Shader::Backend::SPIRV::Test
