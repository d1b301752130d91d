// Copy shaders assembled by llvm-mc -arch=amdgcn -mcpu=bonaire (tools/gcn/gen_copy_shaders.py):
// the ring offsets each exports, the soffset registers the parse follows, and the shapes it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/shim/common/stop_capture.h"
#include "shader_recompiler/frontend/copy_shader.h"

namespace Shader::Test {
namespace {

#include "data/copy_shaders.inc"

using IR::Attribute;
using AttrMap = std::map<u32, std::pair<Attribute, u32>>;

struct Expected {
    const char* name;
    std::span<const u32> code;
    AttrMap attr_map;
    u32 num_attrs;
    u32 output_vertices;
    u32 num_comps;
};

TEST(CopyShader, RingOffsetsMapToExportedComponents) {
    const Expected cases[] = {
        {"Param0FourOffsets",
         Param0FourOffsets,
         {{0, {Attribute::Param0, 0}}, {256, {Attribute::Param0, 1}}, {512, {Attribute::Param0, 2}},
          {768, {Attribute::Param0, 3}}},
         1, 4, 4},
        // soffset 0x400 from s_movk_i32, then 0x500 after s_addk_i32 0x100.
        {"SoffsetMovk",
         SoffsetMovk,
         {{1024, {Attribute::Param2, 0}}, {1280, {Attribute::Param2, 1}}, {1536, {Attribute::Param2, 2}}},
         3, 4, 3},
        // The constant fourth component has no ring offset; positions add no parameter.
        {"PositionsOnly",
         PositionsOnly,
         {{0, {Attribute::Position0, 0}}, {256, {Attribute::Position0, 1}}, {512, {Attribute::Position0, 2}}},
         0, 4, 3},
        // 4 << 8, ((1 << 2) - 1) << 9, 1 << 32 (0), 64 << 40 (0) and the low word of an all-ones
        // mask << 8 (0xFFFFFF00, wrapping 260 to 4); a literal soffset.
        {"ShiftedSoffsets",
         ShiftedSoffsets,
         {{1024, {Attribute::Param1, 0}}, {1536, {Attribute::Param1, 1}}, {16, {Attribute::Param1, 2}},
          {32, {Attribute::Param1, 3}}, {0x12345, {Attribute::Param3, 0}}, {4, {Attribute::Param3, 1}}},
         4, 0, 6},
        // v64, v200 and v255 lie past the offsets table: no entries. The later export of offset
        // 512 takes it over.
        {"HighVgprAndOverwrite",
         HighVgprAndOverwrite,
         {{0, {Attribute::Param0, 0}}, {512, {Attribute::Param4, 1}}},
         5, 8, 2},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.name);
        const CopyShaderData data = ParseCopyShader(c.code);
        EXPECT_EQ(data.attr_map, c.attr_map);
        EXPECT_EQ(data.num_attrs, c.num_attrs);
        EXPECT_EQ(data.output_vertices, c.output_vertices);
        EXPECT_EQ(data.num_comps, c.num_comps);
    }
}

TEST(CopyShader, UnexpectedShapesStopWithTheirMessage) {
    const std::vector<u32> truncated(std::begin(Param0FourOffsets), std::begin(Param0FourOffsets) + 4);
    struct Case {
        const char* name;
        std::span<const u32> code;
        const char* message;
    } const cases[] = {
        {"NoPrologue", NoPrologue, "First instruction is not s_mov_b32 vcc_hi, #imm"},
        {"Empty", {}, "First instruction is not s_mov_b32 vcc_hi, #imm"},
        {"LoadPastTable", LoadPastTable, "offsets array for geometry shaders is too short"},
        {"UnknownSoffset", UnknownSoffset, "Assertion Failed!"},
        {"ShiftOfRegister", ShiftOfRegister, "Assertion Failed!"},
        // The code ends inside a ring load: the decoder refuses it, nothing past the end is read.
        {"Truncated", truncated, "Assertion Failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Kq::Test::CaptureStop([&] { ParseCopyShader(c.code); });
        EXPECT_TRUE(result.stopped);
        EXPECT_NE(result.log.find(c.message), std::string::npos) << result.log;
    }
}

} // namespace
} // namespace Shader::Test
