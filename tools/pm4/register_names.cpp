/*
 * Turns a register number into the name of the place it has in the register structure
 * AmdGpu::Regs. Constant tables list members by dword position and size, taken from the structures
 * with offsetof and sizeof, so a name follows its member when the layout changes. RegisterName
 * starts a lookup in the table for Regs; NameWithin finds the entry that covers the dword, adds an
 * array index where there is one, and calls itself on the table of a nested program structure.
 * Each nested table counts from the start of its own structure, so one table can serve several
 * program members.
 */
#include "register_names.h"

#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "video_core/amdgpu/regs.h"

namespace Pm4Tool {

namespace {

/// A member of a register structure: its first dword, its dwords, the dwords of one element when
/// it is an array, and the members of its own structure when they are named too.
struct Member {
    // Counted from the start of the structure the table describes, not from the start of Regs;
    // NameWithin subtracts the outer member's position before it looks into a nested table.
    u32 first;
    u32 dwords;
    // Zero marks a member that is not an array, and NameWithin tests for that before it divides by
    // this value.
    u32 element;
    const char* name;
    // Empty for a member without named parts. The span only refers to its table, so that table
    // must have static storage.
    std::span<const Member> members;
};

// The members' places and sizes are the structures' own.
#define KQ_MEMBER(type, member) Member{offsetof(type, member) / 4, sizeof(type::member) / 4, 0, #member, {}}
// The member must have a value_type, as std::array does. Sizes are whole dwords by integer
// division: an element smaller than four bytes would give 0 here and be treated as no array.
#define KQ_ARRAY(type, member)                                                                            \
    Member{offsetof(type, member) / 4, sizeof(type::member) / 4, sizeof(decltype(type::member)::value_type) / 4, #member, {}}
// The table must describe the member's own type, because its positions are relative to that
// member.
#define KQ_NESTED(type, member, table)                                                                    \
    Member{offsetof(type, member) / 4, sizeof(type::member) / 4, 0, #member, table}

using AmdGpu::ComputeProgram;
using AmdGpu::Regs;
using AmdGpu::ShaderProgram;

// Shared by the six graphics program members of Regs. A dword of the structure that no row covers
// is still named, as an offset from the outer member.
constexpr Member ProgramMembers[] = {
    KQ_MEMBER(ShaderProgram, address),
    KQ_MEMBER(ShaderProgram, settings),
    KQ_ARRAY(ShaderProgram, user_data),
};

// The compute program has a structure of its own, so it needs its own table.
constexpr Member ComputeMembers[] = {
    KQ_MEMBER(ComputeProgram, dispatch_initiator), KQ_MEMBER(ComputeProgram, dim_x),
    KQ_MEMBER(ComputeProgram, dim_y),              KQ_MEMBER(ComputeProgram, dim_z),
    KQ_MEMBER(ComputeProgram, start_x),            KQ_MEMBER(ComputeProgram, start_y),
    KQ_MEMBER(ComputeProgram, start_z),            KQ_MEMBER(ComputeProgram, num_thread_x),
    KQ_MEMBER(ComputeProgram, num_thread_y),       KQ_MEMBER(ComputeProgram, num_thread_z),
    KQ_MEMBER(ComputeProgram, max_wave_id),        KQ_MEMBER(ComputeProgram, address),
    KQ_MEMBER(ComputeProgram, settings),           KQ_MEMBER(ComputeProgram, resource_limits),
    KQ_ARRAY(ComputeProgram, user_data),
};

// A member without a row here is simply not named: pm4_decode then prints the bare register
// number.
constexpr Member RegsMembers[] = {
    KQ_NESTED(Regs, ps_program, ProgramMembers),
    KQ_NESTED(Regs, vs_program, ProgramMembers),
    KQ_NESTED(Regs, gs_program, ProgramMembers),
    KQ_NESTED(Regs, es_program, ProgramMembers),
    KQ_NESTED(Regs, hs_program, ProgramMembers),
    KQ_NESTED(Regs, ls_program, ProgramMembers),
    KQ_NESTED(Regs, cs_program, ComputeMembers),
    KQ_MEMBER(Regs, depth_render_control),
    KQ_MEMBER(Regs, depth_view),
    KQ_MEMBER(Regs, depth_render_override),
    KQ_MEMBER(Regs, depth_htile_data_base),
    KQ_MEMBER(Regs, depth_bounds_min),
    KQ_MEMBER(Regs, depth_bounds_max),
    KQ_MEMBER(Regs, stencil_clear),
    KQ_MEMBER(Regs, depth_clear),
    KQ_MEMBER(Regs, screen_scissor),
    KQ_MEMBER(Regs, depth_buffer),
    KQ_MEMBER(Regs, ta_bc_base),
    KQ_MEMBER(Regs, window_offset),
    KQ_MEMBER(Regs, window_scissor),
    KQ_MEMBER(Regs, color_target_mask),
    KQ_MEMBER(Regs, color_shader_mask),
    KQ_MEMBER(Regs, generic_scissor),
    KQ_ARRAY(Regs, viewport_scissors),
    KQ_ARRAY(Regs, viewport_depths),
    KQ_MEMBER(Regs, index_offset),
    KQ_MEMBER(Regs, primitive_restart_index),
    KQ_MEMBER(Regs, blend_constants),
    KQ_MEMBER(Regs, stencil_control),
    KQ_MEMBER(Regs, stencil_ref_front),
    KQ_MEMBER(Regs, stencil_ref_back),
    KQ_ARRAY(Regs, viewports),
    KQ_ARRAY(Regs, clip_user_data),
    KQ_ARRAY(Regs, ps_inputs),
    KQ_MEMBER(Regs, vs_output_config),
    KQ_MEMBER(Regs, ps_input_ena),
    KQ_MEMBER(Regs, ps_input_addr),
    KQ_MEMBER(Regs, num_interp),
    KQ_MEMBER(Regs, barycentric_control),
    KQ_MEMBER(Regs, shader_pos_format),
    KQ_MEMBER(Regs, z_export_format),
    KQ_MEMBER(Regs, color_export_format),
    KQ_ARRAY(Regs, blend_control),
    KQ_MEMBER(Regs, index_base_address),
    KQ_MEMBER(Regs, draw_initiator),
    KQ_MEMBER(Regs, depth_control),
    KQ_MEMBER(Regs, color_control),
    KQ_MEMBER(Regs, depth_shader_control),
    KQ_MEMBER(Regs, clipper_control),
    KQ_MEMBER(Regs, polygon_control),
    KQ_MEMBER(Regs, viewport_control),
    KQ_MEMBER(Regs, vs_output_control),
    KQ_MEMBER(Regs, line_control),
    KQ_MEMBER(Regs, hs_clamp),
    KQ_MEMBER(Regs, vgt_gs_mode),
    KQ_MEMBER(Regs, vgt_gs_onchip_control),
    KQ_MEMBER(Regs, mode_control),
    KQ_MEMBER(Regs, vgt_gsvs_ring_offset_1),
    KQ_MEMBER(Regs, vgt_gsvs_ring_offset_2),
    KQ_MEMBER(Regs, vgt_gsvs_ring_offset_3),
    KQ_MEMBER(Regs, vgt_gs_out_prim_type),
    KQ_MEMBER(Regs, index_size),
    KQ_MEMBER(Regs, max_index_size),
    KQ_MEMBER(Regs, index_buffer_type),
    KQ_MEMBER(Regs, enable_primitive_id),
    KQ_MEMBER(Regs, enable_primitive_restart),
    KQ_MEMBER(Regs, vgt_instance_step_rate_0),
    KQ_MEMBER(Regs, vgt_instance_step_rate_1),
    KQ_MEMBER(Regs, vgt_esgs_ring_itemsize),
    KQ_MEMBER(Regs, vgt_gsvs_ring_itemsize),
    KQ_MEMBER(Regs, vgt_gs_max_vert_out),
    KQ_MEMBER(Regs, stage_enable),
    KQ_MEMBER(Regs, ls_hs_config),
    KQ_ARRAY(Regs, vgt_gs_vert_itemsize),
    KQ_MEMBER(Regs, tess_config),
    KQ_MEMBER(Regs, poly_offset),
    KQ_MEMBER(Regs, vgt_gs_instance_cnt),
    KQ_MEMBER(Regs, vgt_strmout_config),
    KQ_MEMBER(Regs, vgt_strmout_buffer_config),
    KQ_MEMBER(Regs, aa_config),
    KQ_ARRAY(Regs, color_buffers),
    KQ_MEMBER(Regs, cp_strmout_cntl),
    KQ_MEMBER(Regs, vgt_esgs_ring_size),
    KQ_MEMBER(Regs, vgt_gsvs_ring_size),
    KQ_MEMBER(Regs, primitive_type),
    KQ_MEMBER(Regs, num_indices),
    KQ_MEMBER(Regs, num_instances),
    KQ_MEMBER(Regs, vgt_tf_memory_base),
};

#undef KQ_MEMBER
#undef KQ_ARRAY
#undef KQ_NESTED

/// The name of dword `dword` within the members `members`, or empty when none holds it.
std::string NameWithin(std::span<const Member> members, u32 dword) {
    // The first entry that covers the dword wins, so row order matters only if two entries
    // overlap.
    for (const Member& member : members) {
        // The range is half open: a member with first 10 and 4 dwords holds 10 to 13, and 14
        // belongs to a later entry.
        if (dword < member.first || dword >= member.first + member.dwords) {
            continue;
        }
        u32 within = dword - member.first;
        std::string name = member.name;
        // With two-dword elements, dword 5 of the member gives index 5 / 2 = 2 and leaves 5 % 2 =
        // 1, which ends up as "[2]+1".
        if (member.element != 0) {
            name += fmt::format("[{}]", within / member.element);
            within %= member.element;
        }
        if (!member.members.empty()) {
            // An empty inner name means a gap in the nested table; control then falls through to
            // the plain offset form below.
            const std::string inner = NameWithin(member.members, within);
            if (!inner.empty()) {
                return name + "." + inner;
            }
        }
        return within == 0 ? name : fmt::format("{}+{}", name, within);
    }
    return {};
}

} // namespace

// The number is a dword index from the start of Regs, not a byte address.
std::string RegisterName(u32 reg) {
    return NameWithin(RegsMembers, reg);
}

} // namespace Pm4Tool
