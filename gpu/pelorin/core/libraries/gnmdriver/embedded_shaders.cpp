/*
 * Copies three built-in GPU programs into one low-memory mapping, a slot each, then derives
 * register blocks that carry the slots' addresses. Get runs this work once and hands out the same
 * object from then on.
 */
#include "core/libraries/gnmdriver/embedded_shaders.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "runtime_gpu_services.h"
#include "shim/common/assert.h"

namespace Libraries::GnmDriver {

namespace {

// The longest program is 32 dwords, 128 bytes, so each one fits its slot.
constexpr u32 ProgramSlotBytes = 256; // the GPU's program-address granularity

u32* Place(u8* slot, std::span<const u32> code) {
    u32* at = reinterpret_cast<u32*>(slot);
    std::copy(code.begin(), code.end(), at);
    return at;
}

template <size_t N>
std::array<u32, N> Block(const u32* program, std::initializer_list<u32> rest) {
    // The shift loses nothing only if the program is 256-byte aligned: 0x12345600 becomes 0x123456
    // low and 0 high. The rest may hold at most N - 2 values, 11 for a pixel block.
    const u64 address = reinterpret_cast<u64>(program) >> 8;
    std::array<u32, N> block{static_cast<u32>(address), static_cast<u32>(address >> 32)};
    std::copy(rest.begin(), rest.end(), block.begin() + 2);
    return block;
}

EmbeddedShaders Build() {
    auto* memory = static_cast<u8*>(runtime_low_map(3 * ProgramSlotBytes, 3));
    ASSERT_MSG(memory != nullptr, "No guest memory for the built-in shaders");
    EmbeddedShaders s;
    s.ps0 = Place(memory, ps0_code);
    s.ps1 = Place(memory + ProgramSlotBytes, ps1_code);
    s.vs = Place(memory + 2 * ProgramSlotBytes, shader_code);
    s.ps0_regs = Block<13>(s.ps0, {0xC0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF, 0xC});
    s.ps1_regs = Block<13>(s.ps1, {0x2000, 0, 0, 2, 2, 2, 0, 0, 0x10, 3, 0xC});
    s.vs_regs = Block<8>(s.vs, {0xC0000, 4, 0, 4, 0, 7});
    return s;
}

} // namespace

const EmbeddedShaders& EmbeddedShaders::Get() {
    static const EmbeddedShaders shaders = Build();
    return shaders;
}

} // namespace Libraries::GnmDriver
