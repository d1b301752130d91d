// The GPU driver library's built-in shader programs (two pixel programs and a vertex program)
// and the register blocks that bind them.
#pragma once

#include <array>

#include "common/types.h"

namespace Libraries::GnmDriver {

/// Program words in memory order: GCN machine code up to s_endpgm, the shader-binary header and
/// the register values.
inline constexpr std::array<u32, 32> ps0_code{
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
    0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F,
    0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
    0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C, 0x00000000, 0x00000000, 0x00000000,
};
inline constexpr std::array<u32, 27> ps1_code{
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F, 0x07726468, 0x00001841,
    0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F, 0x0FE000F2, 0x00000000, 0x00002000, 0x00000000,
    0x00000000, 0x00000002, 0x00000002, 0x00000002, 0x00000000, 0x00000000, 0x00000010, 0x00000003, 0x0000000C,
};
inline constexpr std::array<u32, 32> shader_code{
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
    0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
    0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000000, 0x00000007,
};

/// The programs in guest memory, each 256-byte aligned so that the GPU side reads them at their
/// programmed address like the game's own shaders, and their blocks (entries 0 and 1: the
/// program address >> 8, low and high). Read-only once built.
struct EmbeddedShaders {
    std::array<u32, 13> ps0_regs;
    std::array<u32, 13> ps1_regs;
    std::array<u32, 8> vs_regs;
    const u32* ps0 = nullptr;
    const u32* ps1 = nullptr;
    const u32* vs = nullptr;

    /// Builds them on the first call (thread-safe, once); stops the process when the guest's low
    /// memory has no room for them. Any thread.
    static const EmbeddedShaders& Get();
};

} // namespace Libraries::GnmDriver
