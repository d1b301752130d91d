// gcn_decode: prints the instructions of a GCN shader binary (little-endian code words).
//   gcn_decode FILE [--offset BYTES]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/disassembler.h"

using namespace Shader::Gcn;

// Decodes linearly from the start offset, one instruction after another, without following
// branches. The first word that does not decode ends the listing with status 1, after the lines
// already printed; a usage error returns 2.
int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--offset") == 0)) {
        std::fprintf(stderr, "usage: %s FILE [--offset BYTES]\n", argv[0]);
        return 2;
    }
    std::ifstream file{argv[1], std::ios::binary};
    if (!file) {
        std::fprintf(stderr, "ERROR: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    const std::size_t offset = argc == 4 ? std::strtoull(argv[3], nullptr, 0) : 0;
    // The size test must come before the subtraction below, which would wrap for a larger offset.
    // An offset equal to the file size passes and prints no instructions.
    if (offset % 4 != 0 || offset > bytes.size()) {
        std::fprintf(stderr, "ERROR: offset %zu is not a word inside the file\n", offset);
        return 1;
    }
    std::vector<u32> code((bytes.size() - offset) / 4);
    std::memcpy(code.data(), bytes.data() + offset, code.size() * 4);
    if (!code.empty() && code[0] != 0xBEEB03FF) {
        std::printf("; first instruction is not s_mov_b32 vcc_hi, #imm\n");
    }

    GcnCodeSlice slice{code.data(), code.data() + code.size()};
    GcnDecodeContext context;
    while (!slice.atEnd()) {
        // Taken before decoding, because the decoder moves the slice on; it indexes both the
        // printed address and the raw words.
        const std::size_t at = static_cast<std::size_t>(slice.m_ptr - code.data());
        GcnInst inst;
        if (!context.tryDecodeInstruction(slice, inst)) {
            std::printf("%08zx: %08x  ; %s\n", offset + 4 * at, code[at], context.lastErrorMessage().c_str());
            return 1;
        }
        std::string words;
        // The length is in bytes: an 8-byte instruction at word 3 prints words 3 and 4.
        for (std::size_t i = at; i < at + inst.length / 4; ++i) {
            words += fmt::format("{}{:08x}", i == at ? "" : " ", code[i]);
        }
        std::printf("%08zx: %-26s %s\n", offset + 4 * at, words.c_str(), Disassemble(inst).c_str());
    }
    return 0;
}
