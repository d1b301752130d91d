// The input is the guest memory a fetch subroutine and its descriptor table lie in, and nothing
// else is mapped: every parse either stops with a message or yields a subroutine inside the
// input, and every attribute's descriptor is read from inside it or comes back all-zero. A read
// past the input would be refused by the fake memory or caught by the address sanitizer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../video_core/amdgpu/fake_guest_memory.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shim/common/assert.h"

using namespace Shader;
using namespace Shader::Gcn;

namespace {

struct Stopped {};

[[noreturn]] void ThrowStop() {
    throw Stopped{};
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_GPU_LOG", "critical", 1); // the fetch warnings of random code are expected
    // A malformed subroutine stops the process in the runtime; here the stop unwinds instead.
    Common::Assert::SetStopHookForTests(&ThrowStop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exactly sized heap copy, so the sanitizer sees any byte read past the input.
    std::vector<u8> bytes(data, data + size);
    const auto base = reinterpret_cast<VAddr>(bytes.data());
    AmdGpu::TestSupport::FakeGuestMemory memory;
    memory.Map(bytes.data(), bytes.size());

    // Every SGPR pair of the user data points at the input: subroutine and table alike.
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    for (std::size_t i = 0; i + 1 < user_data.size(); i += 2) {
        user_data[i] = static_cast<u32>(base);
        user_data[i + 1] = static_cast<u32>(base >> 32);
    }
    std::array<u32, 4> program{};
    Info info{HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, program, 0}};
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = 0;

    FetchShaderData first;
    try {
        if (!ParseFetchShader(info, first)) {
            Fail("a shader with a fetch subroutine parsed as having none");
        }
    } catch (const Stopped&) {
        return 0;
    }
    if (first.size == 0 || first.size % 4 != 0 || first.size > size || first.size > MaxFetchShaderSize) {
        Fail("the subroutine's size lies outside the input");
    }
    for (const VertexAttribute& attribute : first.attributes) {
        if (attribute.num_elements < 1 || attribute.num_elements > 4) {
            Fail("an attribute with no or more than four elements");
        }
        const AmdGpu::Buffer sharp = attribute.GetSharp(info);
        std::array<u32, 4> words;
        std::memcpy(words.data(), &sharp, sizeof(words));
        const u64 at = 4u * attribute.dword_offset;
        // A table in the user data is the input; one named past the user data reads as zeros.
        const bool in_table = attribute.sgpr_base != 104 && attribute.sgpr_base + 1u < user_data.size();
        const std::array<u32, 4> zeros{};
        if (in_table && at + 16 <= size && std::memcmp(words.data(), data + at, 16) != 0) {
            Fail("a readable descriptor was not the table's");
        }
        if (!in_table && attribute.sgpr_base != 104 && words != zeros) {
            Fail("a descriptor table past the user data was not all-zero");
        }
        if (in_table && at + 16 > size && words != zeros) {
            Fail("a descriptor past the input was not all-zero");
        }
    }
    // The same bytes again come from the per-thread cache and must match.
    FetchShaderData second;
    try {
        ParseFetchShader(info, second);
    } catch (const Stopped&) {
        Fail("a subroutine that parsed once stopped on the second parse");
    }
    if (!(second == first) || second.size != first.size) {
        Fail("the cached parse differs from the first one");
    }
    return 0;
}
