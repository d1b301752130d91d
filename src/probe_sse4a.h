// Emulation of AMD's SSE4a field instructions EXTRQ and INSERTQ, for processors that lack them.
// The game was built for a processor that has them; on one without, they raise an illegal
// instruction fault, and the fault handler asks this unit to carry the instruction out.
#pragma once

#include <cstddef>
#include <cstdint>

// The 16 XMM registers as {low quadword, high quadword} pairs.
using XmmFile = uint64_t[16][2];

struct Sse4aStep {
    size_t length = 0;          // bytes of the instruction; 0 when not emulated
    const char* name = nullptr; // "EXTRQ" or "INSERTQ"
};

// Decodes the instruction in `code` (`available` readable bytes) and, when it is an EXTRQ or
// INSERTQ with register operands only (prefix 66 or F2, an optional REX byte without W, 0F 78
// or 0F 79, ModRM with mod 3; the immediate EXTRQ needs ModRM.reg 0), applies it to `xmm`.
// Anything else, a truncated instruction included, leaves `xmm` alone and returns length 0.
// Field lengths and indexes are 6 bits (a length of 0 means 64); the destination's high
// quadword is cleared, as the processors that implement the instructions do.
Sse4aStep emulate_sse4a(const uint8_t* code, size_t available, XmmFile& xmm);
