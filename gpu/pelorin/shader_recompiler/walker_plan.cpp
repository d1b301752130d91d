/*
 * Checks walker plans and turns them into machine code. CheckWalkerPlan tracks nesting and counts
 * copies without emitting anything; BuildWalkerFromPlan does not repeat those checks, so a plan
 * must pass there first. It then calls EmitWalkerStep for each step inside
 * WalkerCodeBuffer::Generate, which adds the final ret. In the emitted code RDI is the current
 * table, RSI the flat buffer and R10 scratch.
 */
#include "shader_recompiler/walker_plan.h"

#include <fmt/format.h>
#include <xbyak/xbyak.h>

#include "shader_recompiler/params.h"
#include "shader_recompiler/walker_code.h"

namespace Shader {

std::optional<std::string> CheckWalkerPlan(std::span<const WalkerStep> plan, u32 flattened_bufsize_dw) {
    if (flattened_bufsize_dw < ShaderParams::NumShaderUserData) {
        return fmt::format("flat buffer of {} dwords", flattened_bufsize_dw);
    }
    u32 depth = 0;
    u64 copies = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const WalkerStep& step = plan[i];
        switch (step.op) {
        case WalkerStep::Op::Enter:
            // A pointer takes two dwords, so 14 is the last root offset: it reads dwords 14 and
            // 15.
            if (depth == 0 && step.offset > ShaderParams::NumShaderUserData - 2) {
                return fmt::format("step {} enters user data dword {}", i, step.offset);
            }
            if (step.offset > MaxWalkerOffset) {
                return fmt::format("step {} offset {:#x} out of range", i, step.offset);
            }
            if (++depth > MaxWalkerDepth) {
                return fmt::format("step {} nests deeper than {}", i, MaxWalkerDepth);
            }
            break;
        case WalkerStep::Op::Copy:
            if (depth == 0) {
                return fmt::format("step {} copies outside a table", i);
            }
            if (step.offset > MaxWalkerOffset) {
                return fmt::format("step {} offset {:#x} out of range", i, step.offset);
            }
            ++copies;
            break;
        case WalkerStep::Op::Leave:
            // Leave uses no offset, so a nonzero one marks a malformed step.
            if (depth == 0 || step.offset != 0) {
                return fmt::format("step {} leaves no table", i);
            }
            --depth;
            break;
        default:
            return fmt::format("step {} has operation {}", i, static_cast<u32>(step.op));
        }
    }
    if (depth != 0) {
        return fmt::format("{} tables left open", depth);
    }
    // Enter 2, Copy 0, Copy 1, Leave makes 2 copies and so needs exactly 18 dwords; a larger
    // buffer would keep unfilled slots, a smaller one would be overrun.
    if (copies + ShaderParams::NumShaderUserData != flattened_bufsize_dw) {
        return fmt::format("{} copies for a flat buffer of {} dwords", copies, flattened_bufsize_dw);
    }
    return std::nullopt;
}

void EmitWalkerStep(Xbyak::CodeGenerator& c, const WalkerStep& step, u32& next_slot) {
    using namespace Xbyak::util;
    switch (step.op) {
    case WalkerStep::Op::Enter:
        // The enclosing table waits on the host stack until the matching Leave pops it, so an
        // unbalanced plan would make ret jump to a table address.
        c.push(rdi);
        c.mov(rdi, c.qword[rdi + step.offset * 4]);
        // A buffer descriptor keeps its stride above the address.
        c.mov(r10, 0x0000FFFFFFFFFFFFull);
        // The mask goes through R10 because AND takes no 64-bit immediate.
        c.and_(rdi, r10);
        break;
    case WalkerStep::Op::Copy:
        c.mov(r10d, c.dword[rdi + step.offset * 4]);
        c.mov(c.dword[rsi + next_slot * 4u], r10d);
        ++next_slot;
        break;
    case WalkerStep::Op::Leave:
        c.pop(rdi);
        break;
    }
}

PFN_SrtWalker BuildWalkerFromPlan(std::span<const WalkerStep> plan, size_t* size) {
    if (plan.empty()) {
        if (size != nullptr) {
            *size = 0;
        }
        return nullptr;
    }
    // Must precede generation, so that the walker's first run already has its faults handled.
    RegisterSrtWalkerFaultHandler();
    const auto [walker, bytes] = WalkerCode().Generate([&](Xbyak::CodeGenerator& c) {
        // Slots below this hold the user data; the first Copy therefore stores at byte 16 * 4 =
        // 64.
        u32 slot = ShaderParams::NumShaderUserData;
        for (const WalkerStep& step : plan) {
            EmitWalkerStep(c, step, slot);
        }
    });
    if (size != nullptr) {
        *size = bytes;
    }
    return walker;
}

} // namespace Shader
