// Parameter-block bodies as the game writes them for the voice mixer, and a call with one block,
// shared by its tests, benchmark and fuzzer.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime_ngs2.h"

// Block 5: port, input, destination handle.
struct Ngs2PatchBody {
    uint32_t port, input;
    uint64_t dest;
};
// Block 0x10000001: data address, count at 20, block array at 24.
struct Ngs2BlocksBody {
    uint64_t data;
    uint32_t unused, count;
    uint64_t array;
};

// sceNgs2VoiceControl with one block of `id` and `body`.
template <typename Body>
int32_t Ngs2ControlOne(uint64_t voice, uint32_t id, const Body& body) {
    alignas(8) uint8_t block[8 + sizeof(Body)];
    const Ngs2ParamHeader h{static_cast<uint16_t>(sizeof(block)), 0, id};
    std::memcpy(block, &h, sizeof(h));
    std::memcpy(block + 8, &body, sizeof(Body));
    return ngs2::voice_control(voice, reinterpret_cast<const Ngs2ParamHeader*>(block));
}
