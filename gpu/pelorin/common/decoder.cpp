/*
 * Keeps one Zydis decoder and one Intel-style formatter, both set up in the constructor.
 * decodeInstruction fills the caller's instruction and operand array, and disassembleInst turns
 * that pair into text.
 */
#include "common/decoder.h"

namespace Common {

DecoderImpl::DecoderImpl() {
    ZydisDecoderInit(&m_decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&m_formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    // Always name the operand size ("qword ptr"), so a memory access reads the same as in objdump.
    ZydisFormatterSetProperty(&m_formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
}

DecoderImpl::~DecoderImpl() = default;

std::string DecoderImpl::disassembleInst(ZydisDecodedInstruction& inst, ZydisDecodedOperand* operands, u64 address) {
    char buffer[256] = {};
    // Hidden operands are left out of the text. A failure, such as text that outgrows the buffer,
    // gives an empty string.
    if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&m_formatter, &inst, operands, inst.operand_count_visible,
                                                      buffer, sizeof(buffer), address, nullptr))) {
        return {};
    }
    return buffer;
}

ZyanStatus DecoderImpl::decodeInstruction(ZydisDecodedInstruction& inst, ZydisDecodedOperand* operands,
                                          const void* data, u64 size) {
    return ZydisDecoderDecodeFull(&m_decoder, data, size, &inst, operands);
}

} // namespace Common
