// The catalog of the FSR 3.1.5 upscaler's compute modules: one module per pass, each built with
// one fixed permutation, and the modules the program embeds (none: they are not shipped with it).
#include <atomic>
#include <cstring>

#include "ffx_vk_fsr3_3_1_5_helpers.h"

namespace FfxVkFsr3_3_1_5Catalog {
namespace {

// Turns an upscaler pass number and permutation into a shader file name, and that name into SPIR-V
// words when a table holds them. The embedded lookup first validates its arguments through the
// plain lookup, then scans the current table for the file name it got back. The current table is
// the one installed through ReplaceEmbeddedTable, or the built-in one while the installed pointer
// is null. Pointer and count are separate atomics and are not swapped as a unit, so a replacement
// must not overlap a lookup.
constexpr uint32_t kPassCount = 11;
// Has to stay the index of the accumulate_sharpen entry in `modules`.
constexpr uint32_t kSharpenPass = 7;
// Lanczos, HDR colour input and low-resolution motion vectors; the sharpening pass adds sharpening.
constexpr uint32_t kPermutation = 7;
// This is kPermutation with the sharpening bit added: 7 + 32 = 39.
constexpr uint32_t kSharpenPermutation = 39;

// Indexed directly by pass number, so the order is part of the contract with callers.
constexpr const char* modules[kPassCount] = {
    "fsr3_3_1_5_prepare_inputs.spv",         "fsr3_3_1_5_luma_pyramid.spv",
    "fsr3_3_1_5_shading_change_pyramid.spv", "fsr3_3_1_5_shading_change.spv",
    "fsr3_3_1_5_prepare_reactivity.spv",     "fsr3_3_1_5_luma_instability.spv",
    "fsr3_3_1_5_accumulate.spv",             "fsr3_3_1_5_accumulate_sharpen.spv",
    "fsr3_3_1_5_rcas.spv",                   "fsr3_3_1_5_debug_view.spv",
    "fsr3_3_1_5_autogen_reactive.spv",
};

std::atomic<const FfxVkFsr3_3_1_5EmbeddedSpirv*> g_entries{nullptr};
std::atomic<size_t> g_count{0};

} // namespace
} // namespace FfxVkFsr3_3_1_5Catalog

extern "C" {
const FfxVkFsr3_3_1_5EmbeddedSpirv* const FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV = nullptr;
const size_t FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV_COUNT = 0;
}

FfxVkFsr3_3_1_5Internal::EmbeddedTable FfxVkFsr3_3_1_5Internal::ReplaceEmbeddedTable(EmbeddedTable table) {
    using namespace FfxVkFsr3_3_1_5Catalog;
    // Handing the returned pair back to this function restores the earlier table; a null pointer
    // in it brings the built-in one back.
    EmbeddedTable previous{g_entries.load(), g_count.load()};
    g_entries.store(table.entries);
    g_count.store(table.count);
    return previous;
}

extern "C" FfxVkPortableResult ffxVkFsr3_3_1_5GetModule(uint32_t pass, uint32_t permutation,
                                                        FfxVkFsr3_3_1_5Module* module) {
    using namespace FfxVkFsr3_3_1_5Catalog;
    if (module == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (pass >= kPassCount) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    const uint32_t expected = pass == kSharpenPass ? kSharpenPermutation : kPermutation;
    if (permutation != expected) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    module->filename = modules[pass];
    module->expectedPermutation = expected;
    return FFX_VK_PORTABLE_OK;
}

extern "C" FfxVkPortableResult ffxVkFsr3_3_1_5GetEmbeddedModule(uint32_t pass, uint32_t permutation,
                                                                const uint32_t** words, size_t* wordCount) {
    using namespace FfxVkFsr3_3_1_5Catalog;
    if (words == nullptr || wordCount == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    FfxVkFsr3_3_1_5Module module{};
    if (ffxVkFsr3_3_1_5GetModule(pass, permutation, &module) != FFX_VK_PORTABLE_OK) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    const FfxVkFsr3_3_1_5EmbeddedSpirv* entries = g_entries.load();
    size_t count = g_count.load();
    // The pointer alone decides: a non-null replacement with count 0 still hides the built-in
    // table, and every lookup then misses.
    if (entries == nullptr) {
        entries = FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV;
        count = FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV_COUNT;
    }
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].filename != nullptr && std::strcmp(entries[i].filename, module.filename) == 0) {
            *words = entries[i].words;
            *wordCount = entries[i].wordCount;
            return FFX_VK_PORTABLE_OK;
        }
    }
    // The pass and permutation were valid, but no entry carries the file name; `words` and
    // `wordCount` are left unwritten.
    return FFX_VK_PORTABLE_ERROR_BACKEND;
}
