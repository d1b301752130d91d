/*
 * Decodes one instruction byte by byte, then applies it to the register file handed in.
 * emulate_sse4a checks the prefix, the optional REX byte, the opcode and ModRM in stream order,
 * takes the field's length and index from immediates or from a register, and passes quadwords to
 * Extract or Insert, which are plain bit arithmetic. Nothing is kept between calls, and `xmm` is
 * written only after the last byte has been read.
 */
#include "probe_sse4a.h"

namespace {

constexpr uint8_t kPrefixExtrq = 0x66;
constexpr uint8_t kPrefixInsertq = 0xF2;
constexpr uint8_t kOpImmediate = 0x78;
constexpr uint8_t kOpRegister = 0x79;

// A length of 0 needs its own case, since shifting a 64-bit value by 64 is undefined. Length 8
// gives 0xFF.
uint64_t FieldMask(unsigned length) {
    return length == 0 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
}

uint64_t Extract(uint64_t value, unsigned length, unsigned index) {
    return (value >> index) & FieldMask(length);
}

// With length 8 and index 16, bits 16 to 23 are replaced and the others kept.
uint64_t Insert(uint64_t destination, uint64_t source, unsigned length, unsigned index) {
    const uint64_t mask = FieldMask(length);
    return ((source & mask) << index) | (destination & ~(mask << index));
}

} // namespace

Sse4aStep emulate_sse4a(const uint8_t* code, size_t available, XmmFile& xmm) {
    size_t at = 0;
    auto next = [&](uint8_t& byte) {
        if (at >= available) {
            return false;
        }
        byte = code[at++];
        return true;
    };
    uint8_t prefix = 0, byte = 0, op = 0, modrm = 0, rex = 0;
    if (!next(prefix) || (prefix != kPrefixExtrq && prefix != kPrefixInsertq) || !next(byte)) {
        return {};
    }
    if ((byte & 0xF0) == 0x40) {
        rex = byte;
        if ((rex & 0x08) != 0 || !next(byte)) { // REX.W: not an encoding of these instructions
            return {};
        }
    }
    if (byte != 0x0F || !next(op) || (op != kOpImmediate && op != kOpRegister) || !next(modrm) || modrm < 0xC0) {
        return {};
    }
    const unsigned reg = ((modrm >> 3) & 7) + ((rex & 0x04) != 0 ? 8 : 0);
    const unsigned rm = (modrm & 7) + ((rex & 0x01) != 0 ? 8 : 0);
    const bool extrq = prefix == kPrefixExtrq;
    unsigned length = 0, index = 0;
    if (op == kOpImmediate) {
        uint8_t imm_length = 0, imm_index = 0;
        if ((extrq && ((modrm >> 3) & 7) != 0) || !next(imm_length) || !next(imm_index)) {
            return {};
        }
        length = imm_length & 63;
        index = imm_index & 63;
    } else {
        // EXTRQ finds its field in the low quadword of rm, INSERTQ in the high one: 0x1008 gives
        // length 8 and index 16.
        const uint64_t fields = extrq ? xmm[rm][0] : xmm[rm][1];
        length = fields & 63;
        index = (fields >> 8) & 63;
    }
    if (extrq) {
        // The immediate form names its one register in ModRM.rm, the register form its
        // destination in ModRM.reg.
        const unsigned target = op == kOpImmediate ? rm : reg;
        xmm[target][0] = Extract(xmm[target][0], length, index);
        xmm[target][1] = 0;
        return {at, "EXTRQ"};
    }
    xmm[reg][0] = Insert(xmm[reg][0], xmm[rm][0], length, index);
    xmm[reg][1] = 0;
    return {at, "INSERTQ"};
}
