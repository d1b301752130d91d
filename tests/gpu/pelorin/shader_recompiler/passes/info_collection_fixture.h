// A program with its Info for the collection-pass tests, and the check of the bindings the
// pass adds itself.
#pragma once

#include <array>

#include "pass_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"

namespace Shader::IR::Test {

class InfoCollectionFixture : public PassFixture {
protected:
    InfoCollectionFixture() : info{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 0xC0FFEE}} {
        program.info = &info;
    }

    /// Two user-data reads and one constant read with flat-buffer slot `flat_offset` (0: none).
    void BuildConstantReads(u32 flat_offset) {
        MakeBlocks(1);
        IREmitter ir = At(0);
        const U32 lo = ir.GetUserData(ScalarReg::S0);
        const U32 hi = ir.GetUserData(ScalarReg::S1);
        const U32 read = ir.ReadConst(ir.CompositeConstruct(lo, hi), ir.Imm32(4u));
        read.Inst()->SetFlags<u32>(flat_offset);
        ir.SetVectorReg(VectorReg::V0, read);
        Finish();
    }

    /// A binding the renderer fills itself: no descriptor, no edit.
    static void ExpectInternal(const BufferResource& buffer, BufferType type, Type used, bool written) {
        EXPECT_EQ(buffer.buffer_type, type);
        EXPECT_EQ(buffer.used_types, used);
        EXPECT_EQ(buffer.is_written, written);
        EXPECT_FALSE(buffer.is_formatted);
        EXPECT_EQ(buffer.post_op, SharpFetchPostOp::None);
        EXPECT_EQ(buffer.sharp_fetch.summary, SharpSummary::MultiLoad);
        EXPECT_EQ(buffer.sharp_fetch.load_mask, 0);
        for (const u32 immediate : buffer.sharp_fetch.immediates) {
            EXPECT_EQ(immediate, 0u);
        }
    }

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 1> code{};
    Info info;
    Profile profile{};
};

} // namespace Shader::IR::Test
