// Module-building speed: instructions per second building and assembling a large compute module,
// against spirv-as assembling the same module from its text.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_main.h"
#include "sirit/sirit.h"

namespace {

using Sirit::Id;
using Clock = std::chrono::steady_clock;

// 400 functions of 40 steps give 16,000 steps. Each step emits 11 instructions into its loop body,
// counting the two GLSL.std.450 calls, so the bodies alone hold 176,000 instructions.
constexpr int kFunctions = 400;
constexpr int kStepsPerFunction = 40;

/// A compute module with many helper functions of mixed arithmetic, calls into GLSL.std.450,
/// buffer accesses and a loop whose phis are patched at the end.
std::vector<std::uint32_t> Build() {
    // SPIR-V 1.3 has the StorageBuffer storage class in core, so no extension is declared. The
    // vulkan1.1 and spv1.3 targets passed to the tools below go with this version and should
    // change along with it.
    Sirit::Module m{0x10300};
    m.AddCapability(spv::Capability::Shader);
    const Id void_t = m.Name(m.TypeVoid(), "void");
    const Id bool_t = m.TypeBool();
    const Id u32 = m.Name(m.TypeUInt(32), "u32");
    const Id f32 = m.Name(m.TypeFloat(32), "f32");
    const Id array = m.Decorate(m.TypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4u);
    const Id block = m.Decorate(m.TypeStruct(array), spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    const Id element_ptr = m.TypePointer(spv::StorageClass::StorageBuffer, u32);
    const Id buffer = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                          spv::StorageClass::StorageBuffer);
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(buffer, spv::Decoration::Binding, 0u);
    const Id helper_type = m.TypeFunction(u32, u32);
    const Id zero = m.Constant(u32, 0u);

    std::vector<Id> helpers;
    for (int f = 0; f < kFunctions; ++f) {
        const Id fn = m.OpFunction(u32, spv::FunctionControlMask::MaskNone, helper_type);
        m.Name(fn, "helper");
        const Id x = m.OpFunctionParameter(u32);
        const Id entry = m.AddLabel();
        const Id header = m.OpLabel();
        const Id body = m.OpLabel();
        const Id merge = m.OpLabel();
        m.OpBranch(header);
        m.AddLabel(header);
        // Takes only the type and the two parents. The values follow from PatchDeferredPhi, once
        // every function is closed.
        const Id counter = m.DeferredOpPhi(u32, std::array{entry, body});
        const Id more = m.OpULessThan(bool_t, counter, m.Constant(u32, 4u));
        // body is the continue target as well, because it branches straight back to header.
        m.OpLoopMerge(merge, body, spv::LoopControlMask::MaskNone);
        m.OpBranchConditional(more, body, merge);
        m.AddLabel(body);
        Id value = x;
        for (int s = 0; s < kStepsPerFunction; ++s) {
            // s * 7 + f runs from 0 to 39 * 7 + 399 = 672, so the 16,000 requests name only 673
            // distinct values and nearly all of them ask for a constant that already exists.
            const Id k = m.Constant(u32, static_cast<std::uint32_t>(s * 7 + f));
            const Id mixed = m.OpBitwiseXor(u32, m.OpIMul(u32, value, k), m.OpShiftRightLogical(u32, value, m.Constant(u32, 3u)));
            const Id as_float = m.OpConvertUToF(f32, mixed);
            const Id rooted = m.OpSqrt(f32, m.OpFMul(f32, as_float, m.Constant(f32, 0.5f)));
            const Id element = m.OpAccessChain(element_ptr, buffer, zero, m.OpUMin(u32, mixed, k));
            value = m.OpIAdd(u32, m.OpConvertFToU(u32, rooted), m.OpLoad(u32, element));
        }
        m.OpStore(m.OpAccessChain(element_ptr, buffer, zero, x), value);
        m.OpBranch(header);
        m.AddLabel(merge);
        m.OpReturnValue(counter);
        m.OpFunctionEnd();
        helpers.push_back(fn);
    }
    const Id main = m.OpFunction(void_t, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_t));
    m.AddLabel();
    Id value = zero;
    for (const Id fn : helpers) {
        value = m.OpFunctionCall(u32, fn, value);
    }
    m.OpReturn();
    m.OpFunctionEnd();
    // Index 0 is the entry parent and index 1 is body, so each phi becomes 0 from entry and 1 from
    // body. The parents pass through unchanged because each body is a single block and still ends
    // under its own label.
    m.PatchDeferredPhi([&](std::size_t index, Id parent) {
        return Sirit::PhiOperand{index == 0 ? zero : m.Constant(u32, 1u), parent};
    });
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main");
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64u, 1u, 1u);
    return m.Assemble();
}

// Walks the module from word 5, just past the header. The high 16 bits of an instruction's first
// word give its length in words: 0x00020011 advances i by 2. The input must be a complete module,
// since a length of 0 would never advance.
std::size_t CountInstructions(const std::vector<std::uint32_t>& words) {
    std::size_t count = 0;
    for (std::size_t i = 5; i < words.size(); i += words[i] >> 16) {
        ++count;
    }
    return count;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Returns the raw status of std::system, so callers may only compare it with 0 for success.
int Run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status;
}

} // namespace

KQ_BENCH_MAIN(sirit_bench) {
    constexpr int kRuns = 5;
    std::vector<std::uint32_t> words;
    // Starts far above any real time so that the first run replaces it. The best of the runs is
    // kept, which filters out runs slowed by other load. Each timing covers building, assembling
    // and destroying the module.
    double build = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        words = Build();
        build = std::min(build, Seconds(Clock::now() - start));
    }
    const std::size_t instructions = CountInstructions(words);

    // The process id keeps two benchmarks running at once out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("sirit_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string binary = (dir / "module.spv").string();
    const std::string text = (dir / "module.spvasm").string();
    const std::string again = (dir / "again.spv").string();
    {
        // The enclosing braces close the stream, which flushes the file before the tools below
        // read it.
        std::ofstream out(binary, std::ios::binary);
        out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    }
    // The disassembler runs only if validation passed. Raw numeric ids in the text let spirv-as
    // keep the same numbers through --preserve-numeric-ids.
    if (Run(std::string{SPIRV_VAL} + " --target-env vulkan1.1 " + binary) != 0 ||
        Run(std::string{SPIRV_DIS} + " --raw-id --no-color -o " + text + " " + binary) != 0) {
        std::fprintf(stderr, "the benchmark module does not validate or disassemble\n");
        return 1;
    }
    double assemble = 1e9;
    // This timing includes starting the process through the shell, reading the text and writing
    // the result.
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (Run(std::string{SPIRV_AS} + " --preserve-numeric-ids --target-env spv1.3 -o " + again + " " + text) != 0) {
            std::fprintf(stderr, "spirv-as failed\n");
            return 1;
        }
        assemble = std::min(assemble, Seconds(Clock::now() - start));
    }
    std::filesystem::remove_all(dir);

    // Both rates divide the same instruction count, so the printed ratio equals assemble / build:
    // 40 ms against 2 ms prints 20.0x.
    const double ours = static_cast<double>(instructions) / build;
    const double theirs = static_cast<double>(instructions) / assemble;
    std::printf("module: %zu instructions, %zu words\n", instructions, words.size());
    std::printf("sirit build + assemble: %.2f ms, %.1f M instructions/s\n", build * 1e3, ours / 1e6);
    std::printf("spirv-as from text:     %.2f ms, %.1f M instructions/s\n", assemble * 1e3, theirs / 1e6);
    std::printf("ratio sirit / spirv-as: %.1fx\n", ours / theirs);
    return 0;
}
