// The stages before tessellation and geometry pass their vertices through LDS and the ES-GS and
// GS-VS rings; the host pipeline passes them as stage outputs and inputs. Vertex layout in all
// three: 16-byte attributes of four dwords.
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/export_position.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;

/// Ring accesses carry both the slc and the glc bit.
bool IsRingAccess(const Inst& inst) {
    // The flags are read as BufferInstInfo whatever the opcode is, so the result means something
    // only together with an opcode test. The callers make both tests before they change an
    // instruction.
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    return flags.system_coherent && flags.globally_coherent;
}

// Relies on the Param attributes being consecutive enumerators. The index is not checked here, so
// the caller's offset must lie within them.
IR::Attribute ParamAttribute(u32 index) {
    return static_cast<IR::Attribute>(static_cast<u32>(IR::Attribute::Param0) + index);
}

bool IsPosition(IR::Attribute attribute) {
    return attribute >= IR::Attribute::Position0 && attribute <= IR::Attribute::Position3;
}

/// An immediate component of a ring address; the compilers never compute these.
u32 ImmediateAddressComponent(const Inst& inst, u32 comp, const Info& info) {
    // The attribute, component and vertex are chosen while the shader is compiled, so a computed
    // component cannot be handled and stops the pass.
    const IR::U32 value = IR::GetBufferAddressComponent(&inst, comp);
    ASSERT_MSG(value.IsImmediate(), "Shader {:#x}: ring access {} has a computed address component {}",
               info.pgm_hash, inst.GetOpcode(), comp);
    return value.U32();
}

/// One dword written to the local program's vertex at byte `address`.
void SetLocalAttribute(IR::IREmitter& ir, u32 address, const IR::U32& dword) {
    // Sixteen bytes make one attribute and four bytes one component: address 20 is Param1,
    // component 1.
    ir.SetAttribute(ParamAttribute(address / 16), ir.BitCast<IR::F32>(dword), (address / 4) & 3);
}

// Turns each LDS write of the local stage into attribute writes. There is no Position case here:
// byte 0 of the vertex is Param0, unlike in the ES-GS ring.
bool EliminateLocal(IR::Program& program) {
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
                continue;
            }
            const IR::Value address_value = inst.Arg(0);
            ASSERT_MSG(address_value.IsImmediate(), "Shader {:#x}: local program writes LDS at a computed address",
                       program.info->pgm_hash);
            const u32 address = address_value.U32();
            // The emitter inserts in front of the current instruction, so the loop does not visit
            // the new ones.
            IR::IREmitter ir{*block, it};
            if (op == Opcode::WriteSharedU32) {
                SetLocalAttribute(ir, address, IR::U32{inst.Arg(1)});
            } else {
                const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                // The low half belongs to the lower address. The halves are placed separately
                // because they can fall into different attributes: a write at byte 12 fills Param0
                // component 3 and Param1 component 0.
                SetLocalAttribute(ir, address, IR::U32{ir.CompositeExtract(halves, 0)});
                SetLocalAttribute(ir, address + 4, IR::U32{ir.CompositeExtract(halves, 1)});
            }
            inst.Invalidate();
            changed = true;
        }
    }
    return changed;
}

bool EliminateExport(IR::Program& program, const RuntimeInfo& runtime_info) {
    bool changed = false;
    // vertex_data_size counts dwords, while the store offsets below are in bytes.
    const u32 vertex_bytes = 4 * runtime_info.hw.es.vertex_data_size;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
                continue;
            }
            const u32 offset = inst.Flags<IR::BufferInstInfo>().inst_offset;
            ASSERT_MSG(offset < vertex_bytes, "Shader {:#x}: ES-GS ring store at byte {} past a {}-byte vertex",
                       program.info->pgm_hash, offset, vertex_bytes);
            // The first 16 bytes are the position and the parameters follow, hence the minus one.
            // Offset 36 gives 36 / 16 - 1 = 1, so Param1, and component (36 / 4) & 3 = 1.
            const IR::Attribute attribute = offset < 16 ? IR::Attribute::Position0 : ParamAttribute(offset / 16 - 1);
            IR::IREmitter ir{*block, it};
            ir.SetAttribute(attribute, ir.BitCast<IR::F32>(IR::U32{inst.Arg(2)}), (offset / 4) & 3);
            inst.Invalidate();
            changed = true;
        }
    }
    return changed;
}

// Handles both sides of the geometry stage: ring stores become outputs, looked up in the map of
// the parsed copy shader, and ring loads become reads of the previous stage's attributes for a
// given vertex.
bool EliminateGeometry(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    const HwGeometryRuntimeInfo& gs = runtime_info.hw.gs;
    // The result is kept in Info, and copy below refers to that member, so the parse has to come
    // first.
    info.gs_copy_data = ParseCopyShader(gs.vs_copy);
    const CopyShaderData& copy = info.gs_copy_data;

    // The larger of the two counts is used. Too small a count would shorten stream_bytes, and the
    // offsets of the last components would wrap onto those of the first.
    u32 dwords_per_vertex = gs.out_vertex_data_size;
    if (copy.num_comps != 0 && gs.out_vertex_data_size < copy.num_comps) {
        LOG_WARNING(Render_Vulkan, "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    gs.out_vertex_data_size, copy.num_comps);
        dwords_per_vertex = copy.num_comps;
    }
    // Output offsets wrap modulo these; a copy shader mapping fewer than two offsets, or a
    // runtime info without vertices, gives none.
    const u32 vertex_stride = 4 * copy.output_vertices;
    const u32 stream_bytes = 4 * gs.output_vertices * dwords_per_vertex;

    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            if (!IsRingAccess(inst)) {
                continue;
            }
            IR::IREmitter ir{*block, it};
            if (inst.GetOpcode() == Opcode::StoreBufferU32) {
                // Asserted at the store rather than before the loop, so a program without ring
                // stores passes with zero counts. Both values are divisors below.
                ASSERT_MSG(vertex_stride != 0, "Shader {:#x}: its copy shader gives no output vertex count",
                           info.pgm_hash);
                ASSERT_MSG(stream_bytes != 0,
                           "Shader {:#x}: its runtime info gives {} output vertices of {} dwords", info.pgm_hash,
                           gs.output_vertices, dwords_per_vertex);
                const u32 offset = inst.Flags<IR::BufferInstInfo>().inst_offset;
                // Drops the vertex part of the offset, then the stream part. With 4 output
                // vertices and 8 dwords per vertex the stride is 16 and the stream 128 bytes:
                // offset 164 gives base 160, wraps to 32, and is looked up as 512.
                u32 base = offset - offset % vertex_stride;
                if (base >= stream_bytes) {
                    base %= stream_bytes;
                }
                const auto entry = copy.attr_map.find(16 * base);
                ASSERT_MSG(entry != copy.attr_map.end(), "Shader {:#x}: GS-VS ring offset {} has no copy-shader output",
                           info.pgm_hash, 16 * base);
                const auto [attribute, comp] = entry->second;
                const IR::F32 value = ir.BitCast<IR::F32>(IR::U32{inst.Arg(2)});
                // Positions go through ExportPosition, which also takes the stage's runtime info;
                // other attributes are written directly.
                if (IsPosition(attribute)) {
                    IR::ExportPosition(ir, gs, false, attribute, comp, value);
                } else {
                    ir.SetAttribute(attribute, value, comp);
                }
                inst.Invalidate();
                changed = true;
            } else if (inst.GetOpcode() == Opcode::LoadBufferU32) {
                // The vertex offset sits in address component 0 for indexed loads and in component
                // 1 otherwise. Divided by 4 it gives the vertex number passed to GetAttribute.
                const bool indexed = inst.Flags<IR::BufferInstInfo>().index_enable;
                const u32 vertex_offset = ImmediateAddressComponent(inst, indexed ? 0 : 1, info);
                const u32 soffset = ImmediateAddressComponent(inst, 2, info);
                // In this ring a component spans 256 bytes and an attribute 1024, the position
                // first. An soffset of 2304 gives 2304 / 1024 - 1 = 1, so Param1, and component
                // (2304 >> 8) & 3 = 1.
                const IR::Attribute attribute =
                    soffset < 1024 ? IR::Attribute::Position0 : ParamAttribute(soffset / 1024 - 1);
                const IR::F32 value = ir.GetAttribute(attribute, (soffset >> 8) & 3, vertex_offset / 4);
                inst.ReplaceUsesWith(ir.BitCast<IR::U32>(value));
                changed = true;
            }
        }
    }
    return changed;
}

} // namespace

// The hardware stage selects the rewrite, since each stage addresses its memory differently. The
// result tells whether an instruction was replaced; the remaining stages are left as they are.
bool RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info->hw_stage) {
    case HwStage::Local:
        return EliminateLocal(program);
    case HwStage::Export:
        return EliminateExport(program, runtime_info);
    case HwStage::Geometry:
        return EliminateGeometry(program, runtime_info);
    default:
        return false;
    }
}

} // namespace Shader::Optimization
