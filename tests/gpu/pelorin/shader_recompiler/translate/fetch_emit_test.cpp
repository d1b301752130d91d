// The inlined fetch through the evaluator: descriptor formats pick conversions and swizzles;
// attribute limits; the dump file and its refusal to follow symbolic links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../../video_core/amdgpu/fake_guest_memory.h"
#include "shader_recompiler/frontend/decode.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace fetch_emit_test {

using IR::Attribute;

// The call jumps to the address in s[4:5] and leaves the return address in s[0:1], the pair
// through which SetPc at the end of a subroutine goes back.
constexpr u32 SwapPc = 0xBE802104;   // s_swappc_b64 s[0:1], s[4:5]
constexpr u32 SLoadX4_8 = 0xC0840300;  // s_load_dwordx4 s[8:11], s[2:3], 0x0
// The offset counts dwords, so 0x4 is 16 bytes into the table, the second descriptor.
constexpr u32 SLoadX4_12 = 0xC0860304; // s_load_dwordx4 s[12:15], s[2:3], 0x4
constexpr u32 SetPc = 0xBE802000;      // s_setpc_b64 s[0:1]
// buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
constexpr u32 LoadXyzw4[] = {0xE00C2000, 0x80020400};
// buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
constexpr u32 LoadXyzw8[] = {0xE00C2000, 0x80030800};
// tbuffer_load_format_xy v[12:13], v3, s[8:11], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] idxen
// with the number format changed to 6, SNORM without zero, which the assembler has no name for.
constexpr u32 TLoadXy12[] = {0xEB292000, 0x80020C03};

/// dword 3 of a buffer descriptor: four selects, number and data format.
constexpr u32 Word3(u32 x, u32 y, u32 z, u32 w, u32 nfmt, u32 dfmt) {
    // The fields are joined without masking, so selects and number format must stay below 8 or
    // they spill into the next field. Word3(4, 5, 6, 7, 7, 14) is 0xFAC | 0x7000 | 0x70000 =
    // 0x77FAC.
    return x | (y << 3) | (z << 6) | (w << 9) | (nfmt << 12) | (dfmt << 15);
}
// Selects 4 to 7 pick a component of the fetched value; 0 and 1 deliver those constants instead.
constexpr u32 Red = 4, Green = 5, Blue = 6, Alpha = 7, Zero = 0, One = 1;
constexpr u32 Float = 7, Format32 = 4, Format10_10_10_2 = 8, Format32_32_32_32 = 14;

u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Holds a fetch subroutine and a descriptor table in host memory, with their addresses in user
// data 2 to 5, matching s[2:3] and s[4:5] in the encodings above. Those addresses and the mappings
// refer to this object's own storage, so an instance must stay where it was built.
struct FetchEmitFixture : TranslateFixture {
    FetchEmitFixture(std::vector<u32> subroutine, VAddr table_address) : TranslateFixture{HwStage::Vertex, SwStage::Vertex}, fetch{std::move(subroutine)} {
        const auto code = reinterpret_cast<VAddr>(fetch.data());
        user_data[2] = static_cast<u32>(table_address);
        user_data[3] = static_cast<u32>(table_address >> 32);
        user_data[4] = static_cast<u32>(code);
        user_data[5] = static_cast<u32>(code >> 32);
        memory.Map(fetch.data(), fetch.size() * 4);
        // The table is mapped whatever table_address says. Tests that use it patch user data 2 and
        // 3 afterwards, because the address is not known before the object exists.
        memory.Map(table.data(), sizeof(table));
    }

    // Only the call instruction is decoded here; the subroutine's words are reached through the
    // address in user data. The block is also run, so descriptors and parameters must be set
    // beforehand.
    void Translate() {
        GcnCodeSlice slice{&SwapPc, &SwapPc + 1};
        GcnDecodeContext context;
        const GcnInst call = context.decodeInstruction(slice);
        Translator translator{info, runtime_info, profile};
        translator.Translate(block, 0, IR::Condition::True, std::span{&call, 1});
        Run();
    }

    void SetParam(u32 index, std::array<u32, 4> values) {
        for (u32 c = 0; c < 4; ++c) {
            // The n-th buffer load of a subroutine, counted from 0, takes its input from Param n.
            // The bits are stored as given, so integer formats can be fed with plain integers.
            wave.attributes[{RegAdd(Attribute::Param0, static_cast<int>(index)), c}].fill(values[c]);
        }
    }

    std::vector<u32> fetch;
    std::array<u32, 8> table{};
    AmdGpu::TestSupport::FakeGuestMemory memory;
};

TEST(FetchEmit, DescriptorFormatsChooseSwizzleAndConversion) {
    FetchEmitFixture f{{SLoadX4_8, SLoadX4_12, LoadXyzw4[0], LoadXyzw4[1], LoadXyzw8[0], LoadXyzw8[1],
                        TLoadXy12[0], TLoadXy12[1], SetPc},
                       0};
    f.user_data[2] = static_cast<u32>(reinterpret_cast<VAddr>(f.table.data()));
    f.user_data[3] = static_cast<u32>(reinterpret_cast<VAddr>(f.table.data()) >> 32);
    // Dword 3 of the first descriptor; index 7 below is the same dword of the second. The
    // remaining dwords stay zero, as the values come from the parameters and not from a vertex
    // buffer.
    f.table[3] = Word3(Red, Green, Blue, Alpha, Float, Format10_10_10_2);
    f.table[7] = Word3(Red, Zero, One, Alpha, Float, Format32);
    f.SetParam(0, {Bits(0.1f), Bits(0.2f), Bits(0.3f), Bits(0.4f)});
    f.SetParam(1, {Bits(5.0f), Bits(6.0f), Bits(7.0f), Bits(8.0f)});
    // Integers for the typed load: -1 gives (-2 + 1) / 65535 and 32767 gives (65534 + 1) / 65535 =
    // 1.
    f.SetParam(2, {static_cast<u32>(-1), 32767, 0, 0});
    f.Translate();
    const auto v = [&](u32 reg) { return std::bit_cast<f32>(f.wave.vgpr[reg][0]); };
    EXPECT_TRUE(f.info.has_fetch_shader);
    // The 4 is the first register of s[4:5], the pair the call jumps through.
    EXPECT_EQ(f.info.fetch_shader_sgpr_base, 4u);
    // 10_10_10_2 delivers alpha, blue, green, red.
    EXPECT_EQ(v(4), 0.4f);
    EXPECT_EQ(v(5), 0.3f);
    EXPECT_EQ(v(6), 0.2f);
    EXPECT_EQ(v(7), 0.1f);
    // A one-component format reads red where alpha was asked for.
    EXPECT_EQ(v(8), 5.0f);
    EXPECT_EQ(v(9), 0.0f);
    EXPECT_EQ(v(10), 1.0f);
    EXPECT_EQ(v(11), 5.0f);
    // The typed load's 16_16 SNORM replaces the descriptor's format: (2x + 1) / 65535.
    EXPECT_EQ(v(12), -1.0f / 65535.0f);
    EXPECT_EQ(v(13), 65535.0f / 65535.0f);
}

TEST(FetchEmit, SmallTableAddressReadsZeros) {
    // No memory is mapped at 0xFFFF, so the translator has to recognise such an address and use a
    // zero descriptor without reading it. The nonzero parameters show that the zeros come from its
    // selects.
    FetchEmitFixture f{{SLoadX4_8, LoadXyzw4[0], LoadXyzw4[1], SetPc}, 0xFFFF};
    f.SetParam(0, {Bits(1.0f), Bits(2.0f), Bits(3.0f), Bits(4.0f)});
    f.Translate();
    for (u32 reg = 4; reg < 8; ++reg) {
        EXPECT_EQ(f.wave.vgpr[reg][0], 0u) << "V" << reg;
    }
}

TEST(FetchEmitDeathTest, UnreadableDescriptorTableStops) {
    const auto translate = [] {
        // Too large to count as a small address and not mapped either, so reading the descriptor
        // fails and translation must stop rather than go on with zeros.
        FetchEmitFixture f{{SLoadX4_8, LoadXyzw4[0], LoadXyzw4[1], SetPc}, 0x7F00'0000'0000};
        f.Translate();
    };
    EXPECT_EXIT(translate(), testing::ExitedWithCode(23), "Fetch descriptor of attribute 0 is not readable");
}

TEST(FetchEmit, IndirectDrawBaseMustBeTheRegisterTheFetchAdds) {
    constexpr u32 AddV0S4 = 0x4A000004; // v_add_i32 v0, vcc, s4, v0
    constexpr u32 AddV3S5 = 0x4A060605; // v_add_i32 v3, vcc, s5, v3
    const auto translate = [](u16 vertex_offset, u16 instance_offset) {
        // The small table address avoids the need for a descriptor; this test looks at the ids and
        // bases alone.
        FetchEmitFixture f{{SLoadX4_8, AddV0S4, AddV3S5, LoadXyzw4[0], LoadXyzw4[1], SetPc}, 0xFFFF};
        f.runtime_info.sw.vs.is_indirect = true;
        f.runtime_info.sw.vs.vertex_sgpr_offset = vertex_offset;
        f.runtime_info.sw.vs.instance_sgpr_offset = instance_offset;
        f.SetParam(0, {0, 0, 0, 0});
        f.wave.attributes[{Attribute::VertexId, 0}].fill(40);
        f.wave.attributes[{Attribute::InstanceId, 0}].fill(9);
        f.wave.attributes[{Attribute::BaseVertex, 0}].fill(30);
        f.wave.attributes[{Attribute::BaseInstance, 0}].fill(5);
        // Spelled out because the fixture's Translate runs the block at its end, and here the
        // prologue has to be added before the run.
        GcnCodeSlice slice{&SwapPc, &SwapPc + 1};
        GcnDecodeContext context;
        const GcnInst call = context.decodeInstruction(slice);
        Translator translator{f.info, f.runtime_info, f.profile};
        translator.Translate(f.block, 0, IR::Condition::True, std::span{&call, 1});
        translator.EmitPrologue(f.block);
        f.Run();
        return std::pair{f.wave.vgpr[0][0], f.wave.sgpr[4]};
    };
    // The draw writes its bases where the subroutine adds them: the ids stay unadjusted.
    const auto [vertex_id, base] = translate(0x4C + 4, 0x4C + 5);
    // 40 is the raw vertex id; an adjustment by the base of 30 would have given 10 or 70. The
    // offsets are 0x4C plus the SGPR number, so 4 and 5 match the s4 and s5 used by the two adds.
    EXPECT_EQ(vertex_id, 40u);
    EXPECT_EQ(base, 30u);
    // Names s6 while the subroutine adds s4. The instance offset is correct here, so the message
    // has to come from the vertex check; the next call reverses the roles.
    EXPECT_EXIT(translate(0x4C + 6, 0x4C + 5), testing::ExitedWithCode(23),
                "Fetch shader in indirect draw uses wrong base vertex");
    EXPECT_EXIT(translate(0x4C + 4, 0x4C + 7), testing::ExitedWithCode(23),
                "Fetch shader in indirect draw uses wrong base instance");
}

std::vector<u32> Loads(u32 count) {
    std::vector<u32> code{SLoadX4_8};
    for (u32 i = 0; i < count; ++i) {
        // buffer_load_format_x into V(16 + i)
        code.push_back(0xE0002000);
        // Bits 8 to 15 hold the destination: i = 0 writes v16 and i = 31 writes v47. The loads
        // share the descriptor in s[8:11], so one s_load is enough for them.
        code.push_back(0x80020000 | ((16 + i) << 8));
    }
    code.push_back(SetPc);
    return code;
}

TEST(FetchEmit, ThirtyTwoAttributesAreTheLimit) {
    FetchEmitFixture f{Loads(32), 0};
    f.user_data[2] = static_cast<u32>(reinterpret_cast<VAddr>(f.table.data()));
    f.user_data[3] = static_cast<u32>(reinterpret_cast<VAddr>(f.table.data()) >> 32);
    f.table[3] = Word3(Red, Green, Blue, Alpha, Float, Format32_32_32_32);
    for (u32 i = 0; i < 32; ++i) {
        // A different value per parameter shows that the last load really reads Param31, 100 + 31
        // = 131, and not a neighbour.
        f.SetParam(i, {100 + i, 0, 0, 0});
    }
    f.Translate();
    EXPECT_EQ(f.wave.vgpr[16][0], 100u);
    EXPECT_EQ(f.wave.vgpr[47][0], 131u) << "Param31";
    const auto thirty_three = [] {
        // The 33rd load would need a parameter past Param31. The stop comes from the register
        // arithmetic, so no valid table is needed to reach it.
        FetchEmitFixture g{Loads(33), 0};
        g.Translate();
    };
    EXPECT_EXIT(thirty_three(), testing::ExitedWithCode(23), "Overflow on register arithmetic");
}

TEST(FetchEmit, ReadConversions) {
    using AmdGpu::NumberConversion;
    struct Case {
        NumberConversion conversion;
        // Raw register bits: a float for the unorm and sRGB inputs, an integer for the others.
        u32 input;
        f32 expected;
    };
    // The signed "Nz" conversions compute (2x + 1) / (2^bits - 1): 127 gives 255 / 255 and -32768
    // gives -65535 / 65535. UnormToUbnorm computes 2x - 1, so 0.25 gives -0.5. The two sRGB inputs
    // lie on either side of the curve's switch from its linear part to its power part.
    const Case cases[] = {
        {NumberConversion::None, Bits(0.75f), 0.75f},
        {NumberConversion::UintToUscaled, 300, 300.0f},
        {NumberConversion::SintToSscaled, static_cast<u32>(-7), -7.0f},
        {NumberConversion::UnormToUbnorm, Bits(0.25f), -0.5f},
        {NumberConversion::Sint8ToSnormNz, 127, 1.0f},
        {NumberConversion::Sint16ToSnormNz, static_cast<u32>(-32768), -1.0f},
        {NumberConversion::Uint32ToUnorm, 0x80000000, 0.5f},
        {NumberConversion::SrgbToNorm, Bits(0.5f), std::pow((0.5f + 0.055f) * 0.94786733f, 2.4f)},
        {NumberConversion::SrgbToNorm, Bits(0.04f), 0.04f * 0.07739938f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.conversion));
        TranslateFixture f;
        f.wave.SetVgprAllLanes(1, c.input);
        IR::IREmitter ir{*f.block};
        // Read as F32 even when the register holds an integer, since the conversion takes a
        // float-typed value and reinterprets its bits where needed.
        const IR::F32 in = ir.GetVectorReg<IR::F32>(IR::VectorReg::V1);
        ir.SetVectorReg(IR::VectorReg::V2, ApplyReadNumberConversion(ir, in, c.conversion));
        f.Run();
        // Allows a few units in the last place, because the power function and the division need
        // not round as the host's do.
        EXPECT_FLOAT_EQ(std::bit_cast<f32>(f.wave.vgpr[2][0]), c.expected);
    }
}

class FetchDump : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing, and deleting,
        // one another's directory.
        root = std::filesystem::temp_directory_path() / ("fetch_dump_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
};

TEST_F(FetchDump, WritesExactlyTheSubroutine) {
    const std::vector<u8> code{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The span ends after 6 of the 9 bytes, so a dump that ran on past its length would show up.
    // The "dumps" directory does not exist yet; the call has to create it.
    DumpFetchShader(root / "dumps", 0xABCD, std::span{code}.first(6));
    std::ifstream file{root / "dumps" / "vs_0x000000000000abcd.fetch.bin", std::ios::binary};
    const std::vector<u8> read{std::istreambuf_iterator<char>{file}, {}};
    EXPECT_EQ(read, std::vector<u8>(code.begin(), code.begin() + 6));
}

TEST_F(FetchDump, NeverFollowsSymbolicLinks) {
    const std::vector<u8> code{1, 2, 3, 4};
    std::filesystem::create_directories(root / "elsewhere");
    std::filesystem::create_directory_symlink(root / "elsewhere", root / "dumps");
    // A link in place of the dump directory stops the program. This happens in the child process,
    // so the test itself goes on.
    EXPECT_EXIT(DumpFetchShader(root / "dumps", 1, code), testing::ExitedWithCode(23), "Failed to write to file");
    // Removes the link and leaves "elsewhere" alone, which clears the name for the real directory
    // created next.
    std::filesystem::remove(root / "dumps");
    std::filesystem::create_directories(root / "dumps");
    // A link under the dump's name is replaced by the dump; what it named keeps its contents.
    std::ofstream{root / "target"} << "keep";
    const std::filesystem::path link = root / "dumps" / "vs_0x0000000000000001.fetch.bin";
    std::filesystem::create_symlink(root / "target", link);
    DumpFetchShader(root / "dumps", 1, code);
    // symlink_status looks at the entry itself. A plain status call would follow a link left in
    // place and report its target, a regular file as well.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link)));
    EXPECT_EQ(std::filesystem::file_size(link), code.size());
    std::ifstream target{root / "target"};
    std::string text;
    target >> text;
    EXPECT_EQ(text, "keep");
}

} // namespace fetch_emit_test
} // namespace Shader::Gcn::Test
