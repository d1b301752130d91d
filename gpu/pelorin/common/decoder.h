// x86-64 instruction decoding and Intel-syntax text, over Zydis.
#pragma once

#include <string>

#include <Zydis/Zydis.h>

#include "common/singleton.h"
#include "common/types.h"

namespace Common {

/// Decoder for 64-bit long mode with a 64-bit stack and an Intel-syntax formatter. Use the
/// process-wide instance `Decoder::Instance()` from one thread at a time.
class DecoderImpl {
public:
    DecoderImpl();
    ~DecoderImpl();

    /// The instruction's text with its visible operands, as if it were at `address`.
    std::string disassembleInst(ZydisDecodedInstruction& inst, ZydisDecodedOperand* operands, u64 address);

    /// Decodes one instruction with all its operands from at most `size` bytes at `data`.
    /// `operands` must hold ZYDIS_MAX_OPERAND_COUNT entries. Returns Zydis's status.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& inst, ZydisDecodedOperand* operands, const void* data,
                                 u64 size = 15);

private:
    ZydisDecoder m_decoder;
    ZydisFormatter m_formatter;
};

using Decoder = Singleton<DecoderImpl>;

} // namespace Common
