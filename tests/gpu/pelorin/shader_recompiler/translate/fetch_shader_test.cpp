// Fetch subroutines assembled by llvm-mc -arch=amdgcn -mcpu=bonaire: their attributes, offset
// SGPRs and size; the per-thread cache; subroutines that end nowhere or index past the tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../video_core/amdgpu/fake_guest_memory.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace Shader::Gcn::Test {
namespace fetch_shader_test {

// The load offset counts dwords, so 0x4 in the next constant picks the second 16-byte descriptor
// of the table and shows up as dword_offset 4.
constexpr u32 SLoadX4_8 = 0xC0840300;     // s_load_dwordx4 s[8:11], s[2:3], 0x0
constexpr u32 SLoadX4_12 = 0xC0860304;    // s_load_dwordx4 s[12:15], s[2:3], 0x4
constexpr u32 SLoadX4_104 = 0xC0B40300;   // the same into SGPR 104, past the register file
constexpr u32 WaitLgkm = 0xBF8C007F;      // s_waitcnt lgkmcnt(0)
constexpr u32 WaitAll = 0xBF8C0000;       // s_waitcnt 0
constexpr u32 SetPc = 0xBE802000;         // s_setpc_b64 s[0:1]
// The register added to decides the meaning: v0 makes s4 the vertex offset, v3 makes s5 the
// instance offset, and v1 is neither, which stops the parse.
constexpr u32 AddV0S4 = 0x4A000004;       // v_add_i32 v0, vcc, s4, v0
constexpr u32 AddV3S5 = 0x4A060605;       // v_add_i32 v3, vcc, s5, v3
constexpr u32 AddV1S4 = 0x4A020204;       // v_add_i32 v1, vcc, s4, v1
constexpr u32 MovV7One = 0x7E0E02F2;      // v_mov_b32 v7, 1.0
// buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
constexpr u32 LoadXyzw4[] = {0xE00C2000, 0x80020400};
// buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen offset:20
constexpr u32 LoadXyzw8[] = {0xE00C2014, 0x80030800};
// tbuffer_load_format_xy v[12:13], v3, s[8:11], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] idxen
constexpr u32 TLoadXy12[] = {0xE8A92000, 0x80020C03};

// Nine words, 36 bytes. Word 5 starts the second load and its lowest byte is the offset 20, which
// the cache test patches in place.
std::vector<u32> TwoAttributes() {
    return {SLoadX4_8, SLoadX4_12, WaitLgkm, LoadXyzw4[0], LoadXyzw4[1], LoadXyzw8[0], LoadXyzw8[1], WaitAll, SetPc};
}

// The subroutine's address is taken from the storage of code, so that vector must not grow or be
// replaced after construction. The tests change user_data once info exists and expect info to see
// it, so both have to stay in the same fixture.
struct FetchFixture {
    explicit FetchFixture(std::vector<u32> words) : code{std::move(words)} {
        const auto address = reinterpret_cast<VAddr>(code.data());
        user_data[0] = static_cast<u32>(address);
        user_data[1] = static_cast<u32>(address >> 32);
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = 0;
        memory.Map(code.data(), code.size() * 4);
    }

    FetchShaderData Parse() {
        FetchShaderData data;
        EXPECT_TRUE(ParseFetchShader(info, data));
        return data;
    }

    std::vector<u32> code;
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> program{};
    Info info{HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, program, 0x99}};
    AmdGpu::TestSupport::FakeGuestMemory memory;
};

// Each buffer load is traced back through its descriptor register to the scalar load that filled
// it: s[12:15] came from s[2:3] at dword 4, hence sgpr_base 2 and dword_offset 4. The 20 is the
// buffer load's own byte offset.
TEST(FetchShader, TwoBufferLoadsBecomeTwoAttributes) {
    FetchFixture f{TwoAttributes()};
    const FetchShaderData data = f.Parse();
    ASSERT_EQ(data.attributes.size(), 2u);
    EXPECT_EQ(data.attributes[0], (VertexAttribute{.dest_vgpr = 4, .num_elements = 4, .sgpr_base = 2,
                                                   .dword_offset = 0, .instance_data = 0, .inst_offset = 0}));
    EXPECT_EQ(data.attributes[1], (VertexAttribute{.dest_vgpr = 8, .num_elements = 4, .sgpr_base = 2,
                                                   .dword_offset = 4, .instance_data = 0, .inst_offset = 20}));
    EXPECT_EQ(data.size, 9u * 4) << "S_SETPC_B64 included";
    // With no add to v0 or v3 in the subroutine, both offset SGPRs stay at -1.
    EXPECT_EQ(data.vertex_offset_sgpr, -1);
    EXPECT_EQ(data.instance_offset_sgpr, -1);
}

TEST(FetchShader, OffsetAddsTypedLoadsAndIgnoredMoves) {
    FetchFixture f{{SLoadX4_8, AddV0S4, AddV3S5, MovV7One, TLoadXy12[0], TLoadXy12[1], SetPc}};
    const FetchShaderData data = f.Parse();
    EXPECT_EQ(data.vertex_offset_sgpr, 4);
    EXPECT_EQ(data.instance_offset_sgpr, 5);
    ASSERT_EQ(data.attributes.size(), 1u);
    // The xy form gives two elements, and the index register v3 gives instance_data 3. Formats 5
    // and 1 come from the typed load's own bits, not from a descriptor.
    EXPECT_EQ(data.attributes[0], (VertexAttribute{.dest_vgpr = 12, .num_elements = 2, .sgpr_base = 2,
                                                   .dword_offset = 0, .instance_data = 3, .inst_offset = 0,
                                                   .data_format = 5, .num_format = 1}));
    EXPECT_EQ(data.attributes[0].GetStepRate(), VertexAttribute::Plain);
}

TEST(FetchShader, NoFetchShaderParsesNothing) {
    FetchFixture f{TwoAttributes()};
    f.info.has_fetch_shader = false;
    FetchShaderData data;
    EXPECT_FALSE(ParseFetchShader(f.info, data));
}

TEST(FetchShader, CacheServesOnlyByteIdenticalCode) {
    FetchFixture f{TwoAttributes()};
    f.Parse();
    // Taken after the first parse has filled the cache, so the difference below counts the second
    // call alone.
    const u64 before_hit = f.memory.Reads();
    EXPECT_EQ(f.Parse().attributes[1].inst_offset, 20);
    EXPECT_EQ(f.memory.Reads() - before_hit, 1u) << "a hit is one read of the whole subroutine";

    // Address and length stay the same, so only a comparison of the bytes can notice this edit.
    reinterpret_cast<u8*>(f.code.data())[5 * 4] = 24; // the second load's offset byte
    EXPECT_EQ(f.Parse().attributes[1].inst_offset, 24) << "one changed byte parses again";

    // The code has not changed since the last parse and would otherwise be a hit, so more than one
    // read shows that the cache was bypassed.
    runtime_disabled_optimizations.fetch_or(AmdGpu::ToggleBit(1));
    const u64 before_off = f.memory.Reads();
    EXPECT_EQ(f.Parse().attributes[1].inst_offset, 24);
    EXPECT_GT(f.memory.Reads() - before_off, 1u) << "with the cache switched off every call parses";
    // The toggle outlives this test, so it is put back for the ones that follow. The checks above
    // are EXPECTs, which do not return early.
    runtime_disabled_optimizations.fetch_and(~AmdGpu::ToggleBit(1));
}

// The attributes are built by hand and nothing is parsed; only GetSharp's lookup is under test. A
// descriptor it cannot reach must come back as zeros and not stop the process.
TEST(FetchShader, GetSharpFindsTheDescriptorOrAllZeros) {
    FetchFixture f{TwoAttributes()};
    std::array<u32, 8> table{0x1000, 0x2000, 0x3000, 0x4000, 0x11, 0x22, 0x33, 0x44};
    f.memory.Map(table.data(), sizeof(table));
    const auto mapped = reinterpret_cast<VAddr>(table.data());
    // Pages far from anything the test maps: the fake refuses them like the runtime would.
    const VAddr unmapped = 0x7F00'0000'0000;
    f.user_data[8] = 0xA0;
    f.user_data[9] = 0xA1;
    f.user_data[10] = 0xA2;
    f.user_data[11] = 0xA3;
    struct Case {
        const char* name;
        VAddr table;
        u8 sgpr_base;
        u8 dword_offset;
        std::array<u32, 4> expected;
    };
    // An sgpr_base of 104 means the descriptor lies in the user data itself, so dword_offset 8
    // reads user_data[8] to [11]. Otherwise sgpr_base names the pair holding the table's address:
    // entry 4 yields 0x11 to 0x44, while entry 8 starts 32 bytes in, just where the mapped table
    // ends.
    const Case cases[] = {
        {"table entry 1", mapped, 2, 4, {0x11, 0x22, 0x33, 0x44}},
        {"upper 16 bits ignored", mapped | (u64{0xBEEF} << 48), 2, 0, {0x1000, 0x2000, 0x3000, 0x4000}},
        {"in the user data", 0, 104, 8, {0xA0, 0xA1, 0xA2, 0xA3}},
        {"no table", 0xFFFF, 2, 0, {}},
        {"unmapped table", unmapped, 2, 0, {}},
        {"entry past the mapped table", mapped, 2, 8, {}},
        {"user-data descriptor past the user data", 0, 104, 254, {}},
        {"table SGPR past the user data", mapped, 126, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SGPRs 2 and 3 are rewritten for every case, so no table address carries over from the
        // one before.
        f.user_data[2] = static_cast<u32>(c.table);
        f.user_data[3] = static_cast<u32>(c.table >> 32);
        const VertexAttribute attribute{.dest_vgpr = 4, .num_elements = 4, .sgpr_base = c.sgpr_base,
                                        .dword_offset = c.dword_offset};
        const AmdGpu::Buffer sharp = attribute.GetSharp(f.info);
        std::array<u32, 4> words;
        std::memcpy(words.data(), &sharp, sizeof(words));
        EXPECT_EQ(words, c.expected);
    }
}

TEST(FetchShaderDeathTest, MalformedSubroutinesStopWithAMessage) {
    // The fixture maps all its words, so they are mapped again with only the first mapped_words
    // readable. That lets a case end the memory before the subroutine ends. EXPECT_EXIT runs each
    // call in a child process, so a stop does not end the test run.
    const auto parse = [](std::vector<u32> words, u32 mapped_words) {
        FetchFixture f{std::move(words)};
        f.memory.Unmap(f.code.data());
        f.memory.Map(f.code.data(), u64{mapped_words} * 4);
        FetchShaderData data;
        ParseFetchShader(f.info, data);
    };
    // Three readable words and no S_SETPC_B64 send the parser on to a fourth word, at byte 12, or
    // 0xc.
    EXPECT_EXIT(parse({SLoadX4_8, WaitAll, WaitAll}, 3), testing::ExitedWithCode(23),
                "is not readable at offset 0xc");
    EXPECT_EXIT(parse(TwoAttributes(), 0), testing::ExitedWithCode(23), "is not readable at offset 0x0");
    // All 2048 words, 8192 bytes, are readable, so the 4096-byte limit has to end the scan before
    // a failed read can.
    EXPECT_EXIT(parse(std::vector<u32>(2048, WaitAll), 2048), testing::ExitedWithCode(23),
                "has no S_SETPC_B64 within 4096 bytes");
    EXPECT_EXIT(parse({SLoadX4_104, SetPc}, 2), testing::ExitedWithCode(23),
                "loads a descriptor into SGPR 104");
    // srsrc 26 names SGPR 104.
    EXPECT_EXIT(parse({LoadXyzw4[0], 0x801A0400, SetPc}, 3), testing::ExitedWithCode(23),
                "reads a descriptor from SGPR 104");
    EXPECT_EXIT(parse({AddV1S4, SetPc}, 2), testing::ExitedWithCode(23), "Unreachable code!");
    // This is a vector instruction of the same encoding as MovV7One but with opcode 5 in place of
    // 1: moves are skipped, other opcodes are not.
    EXPECT_EXIT(parse({0x7E000000 | (5u << 9), SetPc}, 2), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(parse({0xD8000000, 0, SetPc}, 3), testing::ExitedWithCode(23),
                "Unexpected instruction encoding in fetch shader");
}

} // namespace fetch_shader_test
} // namespace Shader::Gcn::Test
