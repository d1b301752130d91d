// A shader program whose resource tables live in test memory: user data pointing at tables that
// point at further tables, the IR that reads them, and the walker the flattening pass generates.
// Guest memory is mapped at its own addresses, so host memory stands in for it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/decoder.h"
#include "gpu/pelorin/common/objdump_listing.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/walker_code.h"

namespace Shader::IR::Test {

/// A table of dwords; dword i holds `fill + i` unless set otherwise.
struct Table {
    explicit Table(u32 dwords, u32 fill) : words(dwords) {
        for (u32 i = 0; i < dwords; ++i) {
            words[i] = fill + i;
        }
    }
    /// Stores the 64-bit address of `target` in dwords `at` and `at + 1`.
    void Point(u32 at, const void* target) {
        const u64 address = reinterpret_cast<u64>(target);
        words[at] = static_cast<u32>(address);
        words[at + 1] = static_cast<u32>(address >> 32);
    }
    std::vector<u32> words;
};

inline ScalarReg Sgpr(u32 index) {
    return static_cast<ScalarReg>(index);
}

struct SrtProgram {
    SrtProgram() {
        program.info = &info;
    }

    void MakeBlocks(int count) {
        for (int i = 0; i < count; ++i) {
            program.blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        }
    }
    IREmitter At(int block) {
        return IREmitter{*program.blocks.at(block)};
    }

    /// Points user-data registers `reg` and `reg + 1` at `target`.
    void PointUserData(u32 reg, const void* target) {
        const u64 address = reinterpret_cast<u64>(target);
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(address >> 32);
    }

    /// The two-dword base held in user-data registers `reg` and `reg + 1`.
    static Value RootBase(IREmitter& ir, u32 reg) {
        return ir.CompositeConstruct(ir.GetUserData(Sgpr(reg)), ir.GetUserData(Sgpr(reg + 1)));
    }
    /// The two-dword base read from dwords `at` and `at + 1` of the table at `base`.
    static Value NestedBase(IREmitter& ir, const Value& base, u32 at) {
        return ir.CompositeConstruct(ir.ReadConst(base, ir.Imm32(at)), ir.ReadConst(base, ir.Imm32(at + 1)));
    }
    /// A read that the program keeps (stored to a fresh VGPR).
    Inst* Read(IREmitter& ir, const Value& base, const Value& offset) {
        const U32 value = ir.ReadConst(base, U32{offset});
        ir.SetVectorReg(static_cast<VectorReg>(sink++), value);
        return value.Inst();
    }

    void Flatten() {
        program.post_order_blocks = PostOrder(program.blocks.front());
        Optimization::FlattenExtendedUserdataPass(program);
    }

    u32 Flat(const Inst* read) const {
        return info.flattened_ud_buf.at(Optimization::GetFlatbufOffset(*read));
    }
    std::vector<u8> WalkerBytes() const {
        const auto* code = reinterpret_cast<const u8*>(info.srt_info.walker_func);
        return {code, code + info.srt_info.walker_func_size};
    }
    /// Zydis's listing of the walker, normalised as the objdump oracle's.
    std::vector<std::string> Listing() const {
        std::vector<std::string> lines;
        const std::vector<u8> bytes = WalkerBytes();
        auto& decoder = *Common::Decoder::Instance();
        const u64 base = reinterpret_cast<u64>(info.srt_info.walker_func);
        for (size_t at = 0; at < bytes.size();) {
            ZydisDecodedInstruction inst;
            ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
            if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, bytes.data() + at, bytes.size() - at))) {
                lines.push_back("(undecodable)");
                break;
            }
            lines.push_back(KqTest::Normalise(decoder.disassembleInst(inst, operands, base + at)));
            at += inst.length;
        }
        return lines;
    }
    /// The walker's text agrees with objdump's and holds only the forms stored walkers may have.
    void ExpectListingMatchesObjdump() const {
        const std::vector<u8> bytes = WalkerBytes();
        EXPECT_EQ(Listing(), KqTest::ObjdumpListing(bytes, reinterpret_cast<u64>(info.srt_info.walker_func)));
        EXPECT_EQ(CheckWalkerCode(bytes, info.srt_info.flattened_bufsize_dw), "");
    }

    Pools pools;
    Program program;
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code{};
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 0x5157}};
    u32 sink = 0;
};

} // namespace Shader::IR::Test
