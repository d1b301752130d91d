// A compute shader built with the module builder runs on the Vulkan device and fills a buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "sirit/sirit.h"
#include "spirv_tools.h"
#include "vulkan_runner.h"

namespace sirit_vulkan_test {

using Sirit::Id;

// Builds a compute module, checks it with the SPIR-V tools, runs it on a Vulkan device and
// compares the whole buffer with values computed on the CPU. BuildShader returns the assembled
// words, the test dispatches them, and Expected gives in closed form what the shader sums in a
// loop. The constants tie both sides together: 4 groups of 64 invocations write 256 elements, one
// each.
constexpr std::uint32_t kGroupSize = 64;
constexpr std::uint32_t kGroups = 4;
constexpr std::uint32_t kCount = kGroupSize * kGroups;

// Uses the closed form instead of repeating the shader's loop: i = 6 gives 6 * 7 / 2 * 3 + 5 = 68.
std::uint32_t Expected(std::uint32_t i) {
    return i * (i + 1) / 2 * 3 + (i < 5 ? i : 5);
}

/// out[i] = 3 * (0 + 1 + ... + i) + min(i, 5), the sum taken by a loop whose counter and sum are
/// deferred phis, the minimum through GLSL.std.450.
std::vector<std::uint32_t> BuildShader() {
    Sirit::Module m{0x10300};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_t = m.Name(m.TypeVoid(), "void");
    const Id bool_t = m.TypeBool();
    const Id u32 = m.Name(m.TypeUInt(32), "u32");
    const Id uvec3 = m.TypeVector(u32, 3);
    const Id array = m.Decorate(m.TypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4u);
    const Id block = m.Decorate(m.TypeStruct(array), spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    m.MemberName(block, 0, "data");
    const Id buffer = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                          spv::StorageClass::StorageBuffer);
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(buffer, spv::Decoration::Binding, 0u);
    m.Name(buffer, "out");
    const Id gid = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3), spv::StorageClass::Input);
    m.Decorate(gid, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);
    const Id zero = m.Constant(u32, 0u);
    const Id one = m.Constant(u32, 1u);

    const Id main = m.OpFunction(void_t, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_t));
    const Id entry = m.AddLabel();
    const Id index = m.OpCompositeExtract(u32, m.OpLoad(uvec3, gid), 0u);
    // These ids are taken before their blocks are placed, because the branches, the loop merge and
    // the phis refer to blocks further on.
    const Id header = m.OpLabel();
    const Id body = m.OpLabel();
    const Id cont = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpBranch(header);

    m.AddLabel(header);
    // next_k and next_sum don't exist yet, so the phis name only their parent blocks here and get
    // their values from PatchDeferredPhi.
    const Id k = m.DeferredOpPhi(u32, std::array{entry, cont});
    const Id sum = m.DeferredOpPhi(u32, std::array{entry, cont});
    const Id more = m.OpULessThanEqual(bool_t, k, index);
    m.OpLoopMerge(merge, cont, spv::LoopControlMask::MaskNone);
    m.OpBranchConditional(more, body, merge);
    m.AddLabel(body);
    m.OpBranch(cont);
    m.AddLabel(cont);
    // Adds k before it is incremented: index 2 sums 0, 1 and 2, then leaves the loop at k = 3 with
    // sum = 3.
    const Id next_sum = m.OpIAdd(u32, sum, k);
    const Id next_k = m.OpIAdd(u32, k, one);
    m.OpBranch(header);

    m.AddLabel(merge);
    const Id value = m.OpIAdd(u32, m.OpIMul(u32, sum, m.Constant(u32, 3u)), m.OpUMin(u32, index, m.Constant(u32, 5u)));
    const Id element = m.OpAccessChain(m.TypePointer(spv::StorageClass::StorageBuffer, u32), buffer, zero, index);
    m.OpStore(element, value);
    m.OpReturn();
    m.OpFunctionEnd();

    // Rows follow the order in which the phis were created, k then sum; columns follow their
    // parents, entry then cont.
    const std::array<std::array<Id, 2>, 2> values{{{zero, next_k}, {zero, next_sum}}};
    int phi = -1;
    m.PatchDeferredPhi([&](std::size_t i, Id parent) {
        // Operand 0 marks the start of the next phi, so phi moves from -1 to 0 for k and to 1 for
        // sum.
        phi += i == 0 ? 1 : 0;
        return Sirit::PhiOperand{values[phi][i], parent};
    });
    // Before SPIR-V 1.4 the interface lists only Input and Output variables, so gid is named and
    // the storage buffer is not.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", gid);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, kGroupSize, 1u, 1u);
    return m.Assemble();
}

TEST(SiritVulkan, ComputeModuleWritesTheExpectedBuffer) {
    const std::vector<std::uint32_t> code = BuildShader();
    ASSERT_TRUE(SiritTest::IsGood(code, "vulkan1.1"));

    SiritTest::VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    auto& out = vk.CreateBuffer(kCount * sizeof(std::uint32_t));
    // A nonzero fill exposes elements the shader never wrote; with zeroed memory a missing out[0]
    // would pass, as its expected value is 0.
    std::memset(out.mapped, 0xCD, out.size);
    const std::array<SiritTest::VulkanRunner::Binding, 1> bindings{{{0, &out}}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, kGroups));
    const auto* values = out.As<std::uint32_t>();
    for (std::uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(values[i], Expected(i)) << "element " << i;
    }
}

} // namespace sirit_vulkan_test
