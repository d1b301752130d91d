// The recompiler driver and the SPIR-V back end end to end on lavapipe: GCN compute programs
// assembled by llvm-mc (-arch=amdgcn -mcpu=bonaire) go through TranslateProgram and EmitSPIRV,
// spirv-val and a run under the validation layer. The programs keep their results in shared
// memory; the test appends a barrier and a copy of the shared words into a buffer of its own to
// the program's last block, so what the translated code left there can be read back.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace recompiler_vulkan_test {

using SiritTest::VulkanRunner;

constexpr u32 Invocations = 64;
constexpr u32 UserData0 = 0xC0FFEE;

/// A translated module and the bindings of its buffers.
struct Translated {
    Words code;
    /// The flat user-data buffer's, when the program reads user data.
    std::optional<u32> user_data;
    u32 copy;
};

/// Translates `words` as a compute program of 64 invocations with 1 KiB of shared memory, appends
/// the copy of shared dwords 0 to `dwords` - 1 into a buffer (invocation i copies dwords i,
/// i + 64, ...) and emits the module.
Translated TranslateAndEmit(StageFixture& s, std::span<const u32> words, u32 dwords) {
    s.runtime.props.num_user_data = 4;
    s.runtime.hw.cs.workgroup_size = {Invocations, 1, 1};
    s.runtime.hw.cs.tgid_enable = {true, false, false};
    s.runtime.hw.cs.shared_memory_size = 1024;
    Pools pools;
    IR::Program program = TranslateProgram(words, pools, s.info, s.runtime, s.profile);
    Translated out{};
    for (u32 b = 0; b < s.info.buffers.size(); ++b) {
        if (s.info.buffers[b].buffer_type == BufferType::Flatbuf) {
            out.user_data = b;
        }
    }

    IR::Block* last = nullptr;
    for (const auto& node : program.syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            last = node.data.block;
        }
    }
    EXPECT_NE(last, nullptr);
    out.copy = static_cast<u32>(s.info.buffers.size());
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    s.info.loads.Set(IR::Attribute::LocalInvocationId, 0);
    IR::IREmitter ir{*last};
    ir.Barrier();
    const IR::U32 i = ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
    for (u32 at = 0; at < dwords; at += Invocations) {
        const IR::U32 dword = IR::U32{ir.IAdd(i, ir.Imm32(at))};
        const IR::Value value =
            IR::Value{last->AppendNewInst(IR::Opcode::LoadSharedU32, {ir.ShiftLeftLogical(dword, ir.Imm32(2u))})};
        last->AppendNewInst(IR::Opcode::StoreBufferU32, {ir.Imm32(out.copy), dword, value});
    }
    out.code = EmitSPIRV(s.profile, s.runtime, program, s.bindings);
    return out;
}

/// Runs the module once with user data word 0 set; returns the copied shared dwords.
std::vector<u32> RunCopy(VulkanRunner& vk, const Translated& module, u32 dwords) {
    EXPECT_TRUE(SiritTest::Validates(module.code)) << SiritTest::Disassemble(module.code);
    auto& user_data = vk.CreateBuffer(256);
    user_data.As<u32>()[0] = UserData0;
    auto& copy = vk.CreateBuffer(dwords * 4);
    std::vector<VulkanRunner::Binding> bindings{{module.copy, &copy}};
    if (module.user_data) {
        bindings.push_back({*module.user_data, &user_data});
    }
    EXPECT_TRUE(vk.RunCompute(module.code, bindings, 1));
    return {copy.As<u32>(), copy.As<u32>() + dwords};
}

StageFixture ComputeProgram(const VulkanRunner& vk) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    return s;
}

TEST(RecompilerVulkan, SharedMemoryBarriersFromTheDriverOrderTheWorkgroup) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // s_mov_b32 vcc_hi, 0x2222; v_mov_b32 v1, s0; ds_write_b32 v0, v1; s_waitcnt lgkmcnt(0);
    // ds_read_b32 v2, v0 offset:4; s_waitcnt lgkmcnt(0); ds_write_b32 v0, v2 offset:8; s_endpgm
    // Every invocation writes s0 at byte v0 = its index, reads the dword 4 bytes on and writes it
    // 8 bytes on: without a barrier between the write and the read of other subgroups' dwords
    // the read may see memory nobody wrote yet.
    const std::vector<u32> words{0xbeeb03ff, 0x00002222, 0x7e020200, 0xd8340000, 0x00000100, 0xbf8c007f,
                                 0xd8d80004, 0x02000000, 0xbf8c007f, 0xd8340008, 0x00000200, 0xbf810000};
    StageFixture s = ComputeProgram(vk);
    s.profile.needs_lds_barriers = true;
    const Translated module = TranslateAndEmit(s, words, Invocations);
    ASSERT_TRUE(module.user_data) << "the program reads s0";
    EXPECT_EQ(s.info.shared_types, IR::Type::U32);
    EXPECT_GE(SiritTest::Find(module.code, spv::Op::OpControlBarrier).size(), 2u)
        << "the driver's barrier and the copy's";
    const std::vector<u32> shared = RunCopy(vk, module, Invocations);
    // Bytes 0 to 63 hold s0 after the first writes; the second ones put what they read 4 bytes on
    // 8 bytes on, which fills dword 16 from dword 15. (Dword 17 takes dword 16 as it was when
    // read, before or after its own write, so either.)
    for (u32 dword = 0; dword < 17; ++dword) {
        EXPECT_EQ(shared[dword], UserData0) << "dword " << dword;
    }
}

TEST(RecompilerVulkan, BarrierLaneReadAndSharedAtomicRunAsTranslated) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // s_mov_b32 vcc_hi, 0x4444
    // v_lshlrev_b32 v1, 2, v0          ; v1 = 4 * i
    // ds_write_b32 v1, v0              ; shared[i] = i
    // s_waitcnt lgkmcnt(0)
    // s_barrier
    // v_xor_b32 v2, 4, v1
    // ds_read_b32 v3, v2               ; v3 = shared[i ^ 1]
    // s_waitcnt lgkmcnt(0)
    // s_barrier
    // ds_add_u32 v1, v3                ; shared[i] += i ^ 1
    // v_readfirstlane_b32 s4, v3
    // v_mov_b32 v4, s4
    // ds_write_b32 v1, v4 offset:256   ; shared[64 + i] = v3 of the first lane
    // s_endpgm
    const std::vector<u32> words{0xbeeb03ff, 0x00004444, 0x34020082, 0xd8340000, 0x00000001, 0xbf8c007f,
                                 0xbf8a0000, 0x3a040284, 0xd8d80000, 0x03000002, 0xbf8c007f, 0xbf8a0000,
                                 0xd8000000, 0x00000301, 0x7e080503, 0x7e080204, 0xd8340100, 0x00000401,
                                 0xbf810000};
    StageFixture s = ComputeProgram(vk);
    ASSERT_LT(s.profile.subgroup_size, 64u) << "lavapipe's subgroups hold part of a wave";
    const Translated module = TranslateAndEmit(s, words, 2 * Invocations);
    EXPECT_EQ(SiritTest::Find(module.code, spv::Op::OpAtomicIAdd).size(), 1u);
    // The first lane is the wave's: read through workgroup memory, not from the host subgroup.
    EXPECT_EQ(SiritTest::Find(module.code, spv::Op::OpGroupNonUniformBroadcastFirst).size(), 0u);
    const std::vector<u32> shared = RunCopy(vk, module, 2 * Invocations);
    for (u32 i = 0; i < Invocations; ++i) {
        EXPECT_EQ(shared[i], i + (i ^ 1)) << "invocation " << i;
        EXPECT_EQ(shared[Invocations + i], (i & ~63u) ^ 1) << "invocation " << i;
    }
}

} // namespace recompiler_vulkan_test
} // namespace Shader::Backend::SPIRV::Test
