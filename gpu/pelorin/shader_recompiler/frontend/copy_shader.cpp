/*
 * Runs a small constant evaluation over a copy shader to find which ring offset feeds each
 * exported component. The instructions are walked once, in code order: scalar moves, adds and
 * shifts update a table of known register values, a buffer load adds its scalar offset from that
 * table and records the sum for the VGPR it fills, and an export looks its VGPRs up there. A load
 * must therefore come before the export that uses it. The attribute and vertex counts are derived
 * after the walk.
 */
#include "shader_recompiler/frontend/copy_shader.h"

#include <algorithm>
#include <array>

#include "shim/common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader {

namespace {

// s_mov_b32 vcc_hi, <literal>: the first word of every copy shader the compiler emits.
constexpr u32 CopyShaderPrologue = 0xBEEB03FF;
// Both tables start filled with this mark, so that a register nothing has set is told apart from
// an offset of 0.
constexpr s32 Unknown = -1;
constexpr std::size_t NumVgprOffsets = 64;

/// The value of a positive inline integer constant operand (codes 129..192 hold 1..64).
u32 PositiveConstant(const Gcn::InstOperand& operand) {
    ASSERT(operand.field == Gcn::OperandField::SignedConstIntPos);
    return operand.code - static_cast<u32>(Gcn::OperandField::ConstZero);
}

/// The low 32 bits of a left shift by up to 64, as the hardware gives them.
s32 ShiftLeft(u64 value, u32 shift) {
    return static_cast<s32>(static_cast<u32>(shift >= 64 ? 0 : value << shift));
}

} // namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code[0] == CopyShaderPrologue,
               "First instruction is not s_mov_b32 vcc_hi, #imm");

    std::array<s32, 256> sources;
    sources.fill(Unknown);
    std::array<s32, NumVgprOffsets> offsets;
    offsets.fill(Unknown);
    u32 last_attr = static_cast<u32>(IR::Attribute::Position0);
    CopyShaderData data{};

    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice{code.data(), code.data() + code.size()};
    while (!slice.atEnd()) {
        const Gcn::GcnInst inst = decoder.decodeInstruction(slice);
        switch (inst.opcode) {
        case Gcn::Opcode::S_MOV_B32:
            // For a literal operand the decoder has put the literal word itself in code, so this
            // stores its value.
            sources[inst.dst[0].code] = static_cast<s32>(inst.src[0].code);
            break;
        case Gcn::Opcode::S_MOVK_I32:
            sources[inst.dst[0].code] = inst.control.sopk.simm;
            break;
        case Gcn::Opcode::S_ADDK_I32: {
            s32& value = sources[inst.dst[0].code];
            value = static_cast<s32>(static_cast<u32>(value) + static_cast<u32>(s32{inst.control.sopk.simm}));
            break;
        }
        case Gcn::Opcode::S_LSHL_B32:
            sources[inst.dst[0].code] = ShiftLeft(PositiveConstant(inst.src[0]), PositiveConstant(inst.src[1]));
            break;
        case Gcn::Opcode::S_BFM_B32: {
            const u32 width = PositiveConstant(inst.src[0]);
            // C++ leaves a u64 shift by 64 undefined, so that width takes the full mask directly.
            // Width 4 shifted by 8 gives 0xF00.
            const u64 mask = width >= 64 ? ~u64{0} : (u64{1} << width) - 1;
            sources[inst.dst[0].code] = ShiftLeft(mask, PositiveConstant(inst.src[1]));
            break;
        }
        case Gcn::Opcode::BUFFER_LOAD_DWORD: {
            const u32 vdata = inst.src[1].code;
            ASSERT_MSG(vdata < NumVgprOffsets, "offsets array for geometry shaders is too short");
            u32 offset = inst.control.mubuf.offset;
            const Gcn::InstOperand& soffset = inst.src[3];
            if (soffset.field != Gcn::OperandField::ConstZero) {
                // Scalar destinations are 7-bit codes, so entries from 128 up stay Unknown and a
                // nonzero inline constant used as the offset stops at the assertion.
                const s32 value = sources[soffset.code];
                ASSERT(value != Unknown);
                offset += static_cast<u32>(value);
            }
            offsets[vdata] = static_cast<s32>(offset);
            ++data.num_comps;
            break;
        }
        case Gcn::Opcode::EXP: {
            const u32 target = inst.control.exp.target;
            const u32 count = std::min<u32>(inst.src_count, static_cast<u32>(inst.src.size()));
            for (u32 i = 0; i < count; ++i) {
                if (((inst.control.exp.en >> i) & 1) == 0) {
                    continue;
                }
                // A VGPR past the table was never a ring load's destination.
                const u32 vsrc = inst.src[i].code;
                const s32 ofs = vsrc < NumVgprOffsets ? offsets[vsrc] : Unknown;
                if (ofs == Unknown) {
                    continue;
                }
                // The target number is cast as it stands, so IR::Attribute must keep the numbering
                // of the export targets.
                data.attr_map[static_cast<u32>(ofs)] = {static_cast<IR::Attribute>(target), i};
                last_attr = std::max(last_attr, target);
            }
            break;
        }
        default:
            break;
        }
    }

    // Targets between the positions and Param0 name no parameter: they add none.
    if (last_attr >= static_cast<u32>(IR::Attribute::Param0)) {
        // Param2 as the highest target gives 3, even if Param0 or Param1 was never exported.
        data.num_attrs = last_attr - static_cast<u32>(IR::Attribute::Param0) + 1;
    }
    if (data.attr_map.size() >= 2) {
        const auto lowest = data.attr_map.begin();
        // Relies on attr_map iterating in ascending offset order. Lowest offsets of 0 and 256 give
        // 4.
        data.output_vertices = (std::next(lowest)->first - lowest->first) >> 6;
    }
    return data;
}

} // namespace Shader
