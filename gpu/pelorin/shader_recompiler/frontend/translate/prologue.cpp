// The hardware's initial register contents of each stage, emitted before the translated code.
#include "shader_recompiler/frontend/translate/translate.h"
#include "shim/common/assert.h"
#include "video_core/amdgpu/regs.h"

namespace Shader::Gcn {

// Seeds the IR registers with what a shader of each stage expects at its start: user data in the
// first scalar registers, then the stage's own inputs. EmitPrologue loads the user data first and
// then mostly lets two running cursors hand out registers, so the order of its writes decides the
// layout. UdRegFromShOffset turns a register offset into a user data index by subtracting the
// stage's base, so Vertex offset 0x4E gives 2. Offset zero returns 0xFF, which the vertex case
// tests before writing. An offset below the base wraps to a huge unsigned value and fails the same
// range check as an index past 15.
u8 UdRegFromShOffset(u16 sh_offset, HwStage stage) {
    if (sh_offset == 0) {
        return 0xFF;
    }
    u32 base = 0;
    switch (stage) {
    case HwStage::Vertex:
        base = 0x4C;
        break;
    case HwStage::Export:
        base = 0xCC;
        break;
    case HwStage::Local:
        base = 0x14C;
        break;
    default:
        break;
    }
    const u32 reg = static_cast<u32>(sh_offset) - base;
    ASSERT_MSG(reg < 16, "Out of bounds indirect SGPR copy");
    return static_cast<u8>(reg);
}

void Translator::EmitPrologue(IR::Block* first_block) {
    // Emission starts at the front of the entry block, since later reads of these registers must
    // find the values set here.
    ir = IR::IREmitter{*first_block, first_block->begin()};
    ir.Prologue();
    // EXEC is kept as one boolean per lane; it starts true, so the lane is active until the
    // translated code narrows the mask.
    ir.SetExec(ir.Imm1(true));

    const u32 num_user_data = runtime_info.props.num_user_data;
    for (u32 i = 0; i < num_user_data; ++i) {
        const auto reg = static_cast<IR::ScalarReg>(i);
        ir.SetScalarReg(reg, ir.GetUserData(reg));
    }
    // Scalar inputs added by the stage follow the user data: with 8 user registers the first set_s
    // writes s8.
    IR::ScalarReg dst_sreg = static_cast<IR::ScalarReg>(num_user_data);
    IR::VectorReg dst_vreg = IR::VectorReg::V0;
    // Both helpers capture their cursor by reference and advance it by one per call, so dropping
    // or reordering a call moves the registers of the calls after it.
    const auto set_v = [&](const IR::U32F32& value) {
        ir.SetVectorReg(dst_vreg, value);
        dst_vreg = RegAdd(dst_vreg, 1);
    };
    const auto set_s = [&](const IR::U32& value) {
        ir.SetScalarReg(dst_sreg, value);
        dst_sreg = RegAdd(dst_sreg, 1);
    };

    switch (info.sw_stage) {
    case SwStage::Fragment: {
        AmdGpu::PsInput addr{};
        AmdGpu::PsInput en{};
        // On another hardware stage both masks stay zero, so none of the optional inputs below
        // takes a register.
        if (runtime_info.hw_stage == HwStage::Fragment) {
            // The addr bit decides whether an input occupies a register, the en bit whether that
            // register carries the real value. An input with only its addr bit is written as zero,
            // which keeps the inputs after it in place.
            addr.raw = runtime_info.hw.fs.addr_flags;
            en.raw = runtime_info.hw.fs.en_flags;
            // The barycentrics, each input's components in consecutive VGPRs from v0 on (the
            // table holds Attribute{} past them). They are written whether or not the host can
            // read them: interpolation is resolved by what reaches V_INTERP, and what is left of
            // them on a host without them becomes undefined there.
            for (u32 vgpr = 0; vgpr < vgpr_to_interp.size() && vgpr_to_interp[vgpr] != IR::Attribute{}; ++vgpr) {
                const IR::Attribute attribute = vgpr_to_interp[vgpr];
                // The component is the number of directly preceding entries naming the same
                // attribute: a table of A, A, B, B gives 0, 1, 0, 1. The comp < vgpr test stops
                // the walk before it indexes below entry 0.
                u32 comp = 0;
                while (comp < vgpr && vgpr_to_interp[vgpr - comp - 1] == attribute) {
                    ++comp;
                }
                set_v(ir.GetAttribute(attribute, comp));
            }
            if (addr.line_stipple_tex_ena) {
                // This input gets no value but still takes a register, so the position inputs
                // start one higher.
                dst_vreg = RegAdd(dst_vreg, 1);
            }
        }
        const auto& fs = runtime_info.hw.fs;
        if (addr.pos_x_float_ena) {
            set_v(en.pos_x_float_ena ? IR::U32F32{ir.GetAttribute(IR::Attribute::FragCoord, 0)}
                                     : IR::U32F32{ir.Imm32(0.0f)});
        }
        if (addr.pos_y_float_ena) {
            set_v(en.pos_y_float_ena ? IR::U32F32{ir.GetAttribute(IR::Attribute::FragCoord, 1)}
                                     : IR::U32F32{ir.Imm32(0.0f)});
        }
        if (addr.pos_z_float_ena) {
            set_v(en.pos_z_float_ena ? IR::U32F32{ir.GetAttribute(IR::Attribute::FragCoord, 2)}
                                     : IR::U32F32{ir.Imm32(0.0f)});
        }
        if (addr.pos_w_float_ena) {
            // The register receives the reciprocal of the fourth FragCoord component, so 0.25
            // there arrives as 4.0.
            set_v(en.pos_w_float_ena ? IR::U32F32{ir.FPRecip(ir.GetAttribute(IR::Attribute::FragCoord, 3))}
                                     : IR::U32F32{ir.Imm32(0.0f)});
        }
        if (addr.front_face_ena) {
            if (!en.front_face_ena) {
                set_v(ir.Imm32(0u));
            } else if (fs.front_face_all_bits) {
                // This form is an integer 1 or 0; the other is a float whose sign tells the faces
                // apart.
                set_v(IR::U32{ir.Select(ir.GetAttributeU1(IR::Attribute::IsFrontFace), ir.Imm32(1u), ir.Imm32(0u))});
            } else {
                set_v(IR::F32{
                    ir.Select(ir.GetAttributeU1(IR::Attribute::IsFrontFace), ir.Imm32(1.0f), ir.Imm32(-1.0f))});
            }
        }
        if (addr.ancillary_ena) {
            set_v(en.ancillary_ena ? ir.GetAttributeU32(IR::Attribute::PackedAncillary) : ir.Imm32(0u));
        }
        if (addr.sample_coverage_ena) {
            if (en.sample_coverage_ena) {
                // Zero samples count as one and the ceiling is 16, so the shift below builds masks
                // from 0x3 for two samples up to 0xFFFF for sixteen. With one sample the mask is
                // the constant 1 and SampleMask is not read.
                const u32 count = std::min<u32>(fs.num_samples == 0 ? 1 : fs.num_samples, 16);
                const IR::U32 mask =
                    count < 2 ? ir.Imm32(1u)
                              : IR::U32{ir.BitwiseAnd(ir.GetAttributeU32(IR::Attribute::SampleMask),
                                                      ir.Imm32(static_cast<u32>((u64{1} << count) - 1)))};
                // A helper invocation covers no sample, so it sees 0 whatever the mask says.
                set_v(IR::U32{ir.Select(ir.GetAttributeU1(IR::Attribute::IsHelperInvocation), ir.Imm32(0u), mask)});
            } else {
                set_v(ir.Imm32(0u));
            }
        }
        break;
    }
    case SwStage::Vertex: {
        const auto& vs = runtime_info.sw.vs;
        // This write must stay after the user data loop: the index is below 16, so the register
        // may be one the loop has just loaded, and the draw's base has to win.
        const u8 vertex_sgpr = UdRegFromShOffset(vs.vertex_sgpr_offset, info.hw_stage);
        if (vertex_sgpr != 0xFF) {
            ir.SetScalarReg(static_cast<IR::ScalarReg>(vertex_sgpr), ir.GetAttributeU32(IR::Attribute::BaseVertex));
        }
        const u8 instance_sgpr = UdRegFromShOffset(vs.instance_sgpr_offset, info.hw_stage);
        if (instance_sgpr != 0xFF) {
            ir.SetScalarReg(static_cast<IR::ScalarReg>(instance_sgpr),
                            ir.GetAttributeU32(IR::Attribute::BaseInstance));
        }
        // An indirect draw's base is applied here unless the fetch subroutine adds it itself,
        // in which case it must read the register the draw writes.
        const auto indirect_id = [&](IR::Attribute id_attr, IR::Attribute base_attr, u8 draw_sgpr,
                                     s8 fetch_sgpr, const char* message) {
            IR::U32 id = ir.GetAttributeU32(id_attr);
            if (!vs.is_indirect) {
                return id;
            }
            // The cast matters: fetch_sgpr is signed, so -1 becomes 0xFF here, while uncast it
            // would promote to int and never equal 255.
            if (fetch_data.attributes.empty() || static_cast<u8>(fetch_sgpr) == 0xFF) {
                return IR::U32{ir.ISub(id, ir.GetAttributeU32(base_attr))};
            }
            ASSERT_MSG(draw_sgpr == 0xFF || draw_sgpr == static_cast<u8>(fetch_sgpr), "{}", message);
            return id;
        };
        const IR::U32 vertex_id =
            indirect_id(IR::Attribute::VertexId, IR::Attribute::BaseVertex, vertex_sgpr,
                        fetch_data.vertex_offset_sgpr, "Fetch shader in indirect draw uses wrong base vertex");
        const IR::U32 instance_id =
            indirect_id(IR::Attribute::InstanceId, IR::Attribute::BaseInstance, instance_sgpr,
                        fetch_data.instance_offset_sgpr, "Fetch shader in indirect draw uses wrong base instance");
        set_v(vertex_id);
        const u32 num_inputs = runtime_info.props.num_input_vgprs;
        // num_inputs counts the registers beyond v0, which is written regardless. From here on
        // fixed register numbers replace the cursor.
        if (info.hw_stage == HwStage::Local) {
            if (num_inputs >= 1) {
                ir.SetVectorReg(IR::VectorReg::V1, ir.Imm32(0u));
            }
            if (num_inputs >= 3) {
                ir.SetVectorReg(IR::VectorReg::V3, instance_id);
            }
            break;
        }
        const auto over_step = [&](u32 step_rate) -> IR::U32 {
            // A step rate of 0 yields the constant 0 and so avoids dividing by zero. With a rate
            // of 2, instance 7 gets 3.
            return step_rate == 0 ? ir.Imm32(0u) : ir.IDiv(instance_id, ir.Imm32(step_rate));
        };
        if (num_inputs >= 1) {
            ir.SetVectorReg(IR::VectorReg::V1, over_step(vs.step_rate_0));
        }
        if (num_inputs >= 2) {
            ir.SetVectorReg(IR::VectorReg::V2, over_step(vs.step_rate_1));
        }
        if (num_inputs >= 3) {
            ir.SetVectorReg(IR::VectorReg::V3, instance_id);
        }
        break;
    }
    case SwStage::TessellationControl:
        set_v(ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        set_v(ir.GetAttributeU32(IR::Attribute::PackedHullInvocationInfo));
        // The optional base shifts what follows: with 8 user registers the tessellation factor
        // base lands in s9 when this is enabled and in s8 otherwise.
        if (runtime_info.sw.tcs.offchip_lds_enable) {
            set_s(ir.GetAttributeU32(IR::Attribute::OffChipLdsBase));
        }
        set_s(ir.GetAttributeU32(IR::Attribute::TessFactorsBufferBase));
        break;
    case SwStage::TessellationEval:
        set_v(ir.GetAttribute(IR::Attribute::TessellationEvaluationPointU));
        set_v(ir.GetAttribute(IR::Attribute::TessellationEvaluationPointV));
        // The constant fills v2, so that the primitive id lands in v3.
        set_v(ir.Imm32(0u));
        set_v(ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        break;
    case SwStage::Geometry: {
        using AmdGpu::PrimitiveType;
        // Vertex offsets equal their vertex index; V2 is the primitive id.
        u32 vertices = 1;
        switch (runtime_info.hw.gs.in_primitive) {
        case PrimitiveType::AdjTriangleList:
        case PrimitiveType::AdjTriangleStrip:
            vertices = 6;
            break;
        case PrimitiveType::AdjLineList:
        case PrimitiveType::AdjLineStrip:
            vertices = 4;
            break;
        case PrimitiveType::TriangleList:
        case PrimitiveType::TriangleStrip:
        case PrimitiveType::RectList:
            vertices = 3;
            break;
        case PrimitiveType::LineList:
        case PrimitiveType::LineStrip:
            vertices = 2;
            break;
        // Other primitive types keep the single vertex, so only v0 receives an offset.
        default:
            break;
        }
        // Offsets from 2 up move one register higher to step over v2: three vertices fill v0, v1
        // and v3, six fill v0, v1 and v3 to v6. The test compares before it decrements, so the
        // body still runs for 0 and the unsigned counter never enters it wrapped.
        for (u32 i = vertices; i-- > 0;) {
            const u32 reg = i >= 2 ? i + 1 : i;
            ir.SetVectorReg(static_cast<IR::VectorReg>(reg), ir.Imm32(i));
        }
        ir.SetVectorReg(IR::VectorReg::V2, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        break;
    }
    case SwStage::Compute: {
        for (u32 comp = 0; comp < 3; ++comp) {
            set_v(ir.GetAttributeU32(IR::Attribute::LocalInvocationId, comp));
        }
        for (u32 comp = 0; comp < 3; ++comp) {
            // Disabled components take no register, so the enabled ones are packed: with 4 user
            // registers and only x and z enabled, x goes to s4 and z to s5.
            if (runtime_info.hw.cs.tgid_enable[comp]) {
                set_s(ir.GetAttributeU32(IR::Attribute::WorkgroupId, comp));
            }
        }
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

} // namespace Shader::Gcn
