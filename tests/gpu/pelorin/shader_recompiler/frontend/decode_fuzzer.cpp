// Feeds arbitrary words to the decoder: it must refuse what it cannot decode, never read past the
// code it was given, and keep its records consistent with what it consumed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/disassembler.h"

using namespace Shader::Gcn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_GPU_LOG", "critical", 1); // DPP and SDWA reports are expected for random words
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size / 4;
    // A buffer of exactly the code's size, so that any read past its end is caught.
    const auto words = std::make_unique<u32[]>(count);
    std::memcpy(words.get(), data, count * 4);
    GcnCodeSlice slice{words.get(), words.get() + count};
    GcnDecodeContext context;
    while (!slice.atEnd()) {
        const u32* const before = slice.m_ptr;
        GcnInst inst;
        if (!context.tryDecodeInstruction(slice, inst)) {
            if (slice.m_ptr != before || context.lastError() == DecodeError::None ||
                context.lastErrorMessage().empty()) {
                std::abort();
            }
            ++slice.m_ptr; // go on with the next word
            continue;
        }
        const std::size_t consumed = static_cast<std::size_t>(slice.m_ptr - before) * 4;
        if (consumed != inst.length || inst.length < 4 || inst.length > 16 || inst.src_count > 4 ||
            inst.dst_count > 2) {
            std::abort();
        }
        (void)Disassemble(inst);
    }
    return 0;
}
