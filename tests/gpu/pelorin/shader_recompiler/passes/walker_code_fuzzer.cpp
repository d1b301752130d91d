// Stored walker code is machine code read from the pipeline cache's files: random bytes are offered
// to the check that RegisterWalkerCode applies, and whatever it accepts is checked again here, on
// a second decoding, against properties any accepted walker must have: no transfer of control but
// the final return, no system or privileged instruction, memory written only in the flat buffer
// (RSI) or the walker's own stack, and nothing after the return.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <Zydis/Zydis.h>

#include "shader_recompiler/walker_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte picks the flat buffer's size; the rest is the code.
    const u32 flat_dwords = 16 + data[0];
    const std::span<const u8> code{data + 1, size - 1};
    if (!Shader::CheckWalkerCode(code, flat_dwords).empty()) {
        return 0;
    }
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    size_t at = 0;
    while (at < code.size()) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code.data() + at, code.size() - at, &inst, operands))) {
            std::abort(); // accepted bytes that do not decode
        }
        at += inst.length;
        if (inst.meta.category == ZYDIS_CATEGORY_RET) {
            if (at != code.size()) {
                std::abort();
            }
            return 0;
        }
        switch (inst.meta.category) {
        case ZYDIS_CATEGORY_CALL:
        case ZYDIS_CATEGORY_COND_BR:
        case ZYDIS_CATEGORY_UNCOND_BR:
        case ZYDIS_CATEGORY_SYSCALL:
        case ZYDIS_CATEGORY_SYSTEM:
        case ZYDIS_CATEGORY_INTERRUPT:
            std::abort();
        default:
            break;
        }
        for (u32 i = 0; i < inst.operand_count; ++i) {
            const ZydisDecodedOperand& op = operands[i];
            if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
                op.visibility == ZYDIS_OPERAND_VISIBILITY_EXPLICIT) {
                const bool flat = op.mem.base == ZYDIS_REGISTER_RSI && op.mem.index == ZYDIS_REGISTER_NONE &&
                                  op.mem.disp.value >= 64 && op.mem.disp.value + 4 <= s64{flat_dwords} * 4;
                const bool stack = op.mem.base == ZYDIS_REGISTER_RSP && op.mem.index == ZYDIS_REGISTER_NONE &&
                                   op.mem.disp.value == 0;
                if (!flat && !stack) {
                    std::abort();
                }
            }
            if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
                op.visibility == ZYDIS_OPERAND_VISIBILITY_EXPLICIT && ZydisRegisterGetLargestEnclosing(
                    ZYDIS_MACHINE_MODE_LONG_64, op.reg.value) == ZYDIS_REGISTER_RSI) {
                std::abort(); // the flat buffer's register never changes
            }
        }
    }
    std::abort(); // accepted without a final return
}
