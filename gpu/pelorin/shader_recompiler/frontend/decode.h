// The GCN instruction decoder: turns a stream of 32-bit code words into GcnInst records.
#pragma once

#include <string>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

/// A range of code words; decoding consumes words from m_ptr and never reads at or past m_end.
struct GcnCodeSlice {
    const u32* m_ptr = nullptr;
    const u32* m_end = nullptr;

    GcnCodeSlice() = default;
    GcnCodeSlice(const u32* ptr, const u32* end) : m_ptr{ptr}, m_end{end} {}

    bool atEnd() const {
        return m_ptr >= m_end;
    }
    std::size_t remaining() const {
        return atEnd() ? 0 : static_cast<std::size_t>(m_end - m_ptr);
    }
};

/// Why a word sequence is not an instruction.
enum class DecodeError : u32 {
    None,
    Truncated,        ///< The code ends inside the instruction.
    IllegalEncoding,  ///< The first word names no encoding.
    IncompleteFormat, ///< The opcode's format row has no operand types (not an opcode we know).
    MalformedDpp,     ///< A DPP control outside the supported forms.
};

/// The encoding of a first instruction word; ILLEGAL for a word that names none.
InstEncoding GetInstructionEncoding(u32 token);

/// True for the opcodes that carry an extra literal word after their sources:
/// S_SETREG_IMM32_B32 in SOPK, V_MADMK_F32 and V_MADAK_F32 in VOP2.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);

/// True for the VOP3 forms that carry a scalar destination in bits 8 to 14.
bool IsVop3BEncoding(Opcode opcode);

namespace Dpp {
/// Turns a DPP word into its operation; false for a control outside the supported forms.
bool GetOperation(u32 dpp_word, DppOperation& operation);
} // namespace Dpp

/// Decodes one instruction at a time. A context is used by one thread; it keeps only the reason
/// for the last failure, so it can be reused from instruction to instruction.
class GcnDecodeContext {
public:
    /// Decodes the instruction at the slice's read position and advances the slice past it.
    /// Malformed code (an illegal first word, an opcode without operand types, code that ends
    /// inside the instruction, a malformed DPP control) stops the process with its message:
    /// shader recompilation has no partial success.
    GcnInst decodeInstruction(GcnCodeSlice& code);

    /// The same without stopping: on failure returns false, leaves the slice where it was and
    /// keeps the reason in lastError() and lastErrorMessage(). Never reads outside the slice.
    bool tryDecodeInstruction(GcnCodeSlice& code, GcnInst& inst);

    DecodeError lastError() const {
        return m_error;
    }
    const std::string& lastErrorMessage() const {
        return m_error_message;
    }

private:
    bool decode(GcnCodeSlice& code, GcnInst& inst);
    bool fail(DecodeError error, std::string message);
    bool take(GcnCodeSlice& code, u32 first_word, u32& word);

    bool decodeInstruction32(InstEncoding encoding, GcnCodeSlice& code, GcnInst& inst);
    bool decodeInstruction64(InstEncoding encoding, GcnCodeSlice& code, GcnInst& inst);

    void decodeInstructionSOP2(u32 word, GcnInst& inst);
    void decodeInstructionSOPK(u32 word, GcnInst& inst);
    void decodeInstructionSOP1(u32 word, GcnInst& inst);
    void decodeInstructionSOPC(u32 word, GcnInst& inst);
    void decodeInstructionSOPP(u32 word, GcnInst& inst);
    void decodeInstructionSMRD(u32 word, GcnInst& inst);
    void decodeInstructionVINTRP(u32 word, GcnInst& inst);
    void decodeInstructionVOP1(u32 word, GcnInst& inst);
    void decodeInstructionVOP2(u32 word, GcnInst& inst);
    void decodeInstructionVOPC(u32 word, GcnInst& inst);
    void decodeInstructionVOP3(u64 word, GcnInst& inst);
    void decodeInstructionVOP3P(u64 word, GcnInst& inst);
    void decodeInstructionDS(u64 word, GcnInst& inst);
    void decodeInstructionMUBUF(u64 word, GcnInst& inst);
    void decodeInstructionMTBUF(u64 word, GcnInst& inst);
    void decodeInstructionMIMG(u64 word, GcnInst& inst);
    void decodeInstructionEXP(u64 word, GcnInst& inst);

    bool updateInstructionMeta(InstEncoding encoding, GcnInst& inst);
    bool decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code, u32 first_word, GcnInst& inst);
    bool decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code, u32 first_word, GcnInst& inst);
    bool decodeDataParallelPrimitive(GcnCodeSlice& code, u32 first_word, GcnInst& inst);
    void repairOperandType(GcnInst& inst);

    DecodeError m_error = DecodeError::None;
    std::string m_error_message;
};

} // namespace Shader::Gcn
