// The effects library of the FSR 3.1.6 context and the shader modules its effects ask for: both come
// from outside the program, so both are opened only through the trusted-file rule, and a module is
// handed out only after the SPIR-V validator accepted it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <spirv-tools/libspirv.hpp>

#include "common/path_util.h"
#include "ffx_vk_fsr3_3_1_5_helpers.h"
#include "ffx_vk_fsr3_3_1_6_framegen_internal.h"

namespace FfxVkFsr3_3_1_6Effects {
namespace {

// The effects' modules are vendor data and are not shipped: each entry names the file it is read from,
// in the effects library's folder. Entries 0 to 10: the interpolation passes in
// `FfxFrameInterpolationPass` order; 11 to 17: the optical-flow passes in `FfxOpticalflowPass` order.
struct FfxVkFsr3_3_1_6FramegenEmbeddedSpirv {
    const char* filename;
};
constexpr FfxVkFsr3_3_1_6FramegenEmbeddedSpirv FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[] = {
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_reconstruct_and_dilate.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_setup.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_reconstruct_previous_depth.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_game_motion_vector_field.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_optical_flow_vector_field.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_disocclusion_mask.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_compute_inpainting_pyramid.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_inpainting.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_compute_game_vector_field_inpainting_pyramid.spv"},
    {"fsr3_3_1_6_fi_ffx_frameinterpolation_debug_view.spv"},
    {"fsr3_3_1_6_of_ffx_opticalflow_prepare_luma.spv"},
    {"fsr3_3_1_6_of_ffx_opticalflow_compute_luminance_pyramid.spv"},
    {"fsr3_3_1_6_of_ffx_opticalflow_generate_scd_histogram.spv"},
    {"fsr3_3_1_6_of_ffx_opticalflow_compute_scd_divergence.spv"},
    {"fsr3_3_1_6_of_ffx_opticalflow_compute_optical_flow_advanced_pass_v5.spv"},
    {"fsr3_3_1_6_of_ffx_opticalflow_filter_optical_flow_pass_v5.spv"},
    {"fsr3_3_1_6_of_ffx_opticalflow_scale_optical_flow_advanced_pass_v5.spv"},
};
constexpr uint32_t kOpticalFlowFirstEntry = 11;
// Far above the largest pass (about 11,000 words); a bigger file is not one of them.
constexpr size_t kMaxModuleBytes = 4u << 20;

struct State {
    std::mutex mutex;
    std::string folder; // empty: the executable's folder
    // Every module version served, by path: the effects may hold a blob's words for as long as they
    // live, so nothing handed out is ever freed.
    std::map<std::string, std::vector<std::unique_ptr<const std::vector<uint32_t>>>> served;
};

State& GetState() {
    static State state;
    return state;
}

std::string ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string{} : executable.parent_path().string();
}

std::string FolderLocked(State& state) {
    return state.folder.empty() ? ExecutableFolder() : state.folder;
}

// The whole file behind a trusted descriptor, or nothing when it cannot be read or is too large.
bool ReadAll(int fd, std::vector<uint8_t>& bytes) {
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (bytes.size() + static_cast<size_t>(n) > kMaxModuleBytes) {
            return false;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

bool ValidModule(const std::vector<uint32_t>& words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_2}; // SPIR-V 1.5
    tools.SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t&, const char*) {});
    if (!tools.Validate(words.data(), words.size())) {
        return false;
    }
    char entry[kFfxVkFsr3_3_1_5NameSize];
    return ffxVkFsr3_3_1_5ReflectComputeEntryPoint(words.data(), words.size(), entry) == FFX_VK_PORTABLE_OK;
}

// The validated words of entry `index` from the effects folder; null when missing or invalid.
const std::vector<uint32_t>* LoadModule(uint32_t index) {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    const std::string folder = FolderLocked(state);
    if (folder.empty()) {
        return nullptr;
    }
    const std::string path = (std::filesystem::path{folder} / FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[index].filename).string();
    const int fd = Common::FS::OpenTrustedFile(path);
    if (fd < 0) {
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    const bool read = ReadAll(fd, bytes);
    close(fd);
    auto words = std::make_unique<std::vector<uint32_t>>();
    if (!read || !FfxVkFsr3_3_1_6Internal::ModuleFromBytes(bytes.data(), bytes.size(), words.get())) {
        return nullptr;
    }
    auto& versions = state.served[path];
    if (versions.empty() || *versions.back() != *words) {
        versions.push_back(std::move(words));
    }
    return versions.back().get();
}

FfxErrorCode ServeBlob(uint32_t index, FfxShaderBlob* blob) {
    if (blob == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const std::vector<uint32_t>* words = LoadModule(index);
    if (words == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::memset(blob, 0, sizeof(*blob));
    blob->data = reinterpret_cast<const uint8_t*>(words->data());
    blob->size = static_cast<uint32_t>(words->size() * 4);
    blob->entryName = "CS";
    return FFX_OK;
}

template <typename Function>
bool Resolve(void* library, const char* name, Function* out) {
    *out = reinterpret_cast<Function>(dlsym(library, name));
    return *out != nullptr;
}

} // namespace
} // namespace FfxVkFsr3_3_1_6Effects

namespace FfxVkFsr3_3_1_6Internal {

namespace Effects = FfxVkFsr3_3_1_6Effects;

bool ModuleFromBytes(const uint8_t* bytes, size_t size, std::vector<uint32_t>* words) {
    words->clear();
    if (size == 0 || size % 4 != 0 || size > Effects::kMaxModuleBytes) {
        return false;
    }
    words->resize(size / 4);
    std::memcpy(words->data(), bytes, size);
    if (!Effects::ValidModule(*words)) {
        words->clear();
        return false;
    }
    return true;
}

void SetEffectsFolder(const std::string& absoluteFolder) {
    Effects::State& state = Effects::GetState();
    std::scoped_lock lock{state.mutex};
    state.folder = absoluteFolder;
}

std::string EffectsFolder() {
    Effects::State& state = Effects::GetState();
    std::scoped_lock lock{state.mutex};
    return Effects::FolderLocked(state);
}

bool LoadEffects(EffectsTable* table) {
    *table = EffectsTable{};
    const std::string folder = EffectsFolder();
    if (folder.empty()) {
        return false;
    }
    const int fd = Common::FS::OpenTrustedFile(std::filesystem::path{folder} / kFfxVkFsr3_3_1_6EffectsLibraryName);
    if (fd < 0) {
        return false;
    }
    // The loader opens the descriptor's file, never the name again, so the file checked is the one loaded.
    // The loader also takes a name it has loaded before for that library: the DLSS bridge is loaded
    // through "/proc/self/fd/N", so this spelling must never equal it.
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    close(fd);
    if (library == nullptr) {
        return false;
    }
    EffectsTable loaded{library};
    const bool complete =
        Effects::Resolve(library, "ffxVk316OpticalflowContextCreate", &loaded.opticalflowContextCreate) &&
        Effects::Resolve(library, "ffxVk316OpticalflowGetSharedResourceDescriptions",
                &loaded.opticalflowGetSharedResourceDescriptions) &&
        Effects::Resolve(library, "ffxVk316OpticalflowContextDispatch", &loaded.opticalflowContextDispatch) &&
        Effects::Resolve(library, "ffxVk316OpticalflowContextDestroy", &loaded.opticalflowContextDestroy) &&
        Effects::Resolve(library, "ffxVk316FrameInterpolationContextCreate", &loaded.frameInterpolationContextCreate) &&
        Effects::Resolve(library, "ffxVk316FrameInterpolationGetSharedResourceDescriptions",
                &loaded.frameInterpolationGetSharedResourceDescriptions) &&
        Effects::Resolve(library, "ffxVk316FrameInterpolationPrepare", &loaded.frameInterpolationPrepare) &&
        Effects::Resolve(library, "ffxVk316FrameInterpolationDispatch", &loaded.frameInterpolationDispatch) &&
        Effects::Resolve(library, "ffxVk316FrameInterpolationContextDestroy", &loaded.frameInterpolationContextDestroy);
    if (!complete) {
        dlclose(library);
        return false;
    }
    *table = loaded;
    return true;
}

void UnloadEffects(EffectsTable* table) {
    if (table->library != nullptr) {
        dlclose(table->library);
    }
    *table = EffectsTable{};
}

} // namespace FfxVkFsr3_3_1_6Internal

extern "C" {

FfxErrorCode ffxVk316FrameInterpolationGetPermutationBlobByIndex(FfxFrameInterpolationPass pass,
                                                                 uint32_t permutationOptions, FfxShaderBlob* blob) {
    if (permutationOptions != FRAMEINTERPOLATION_SHADER_PERMUTATION_LOW_RES_MOTION_VECTORS ||
        pass >= FFX_FRAMEINTERPOLATION_PASS_COUNT) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return FfxVkFsr3_3_1_6Effects::ServeBlob(pass, blob);
}

FfxErrorCode ffxVk316FrameInterpolationIsWave64(uint32_t permutationOptions, bool* isWave64) {
    if (isWave64 == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *isWave64 = (permutationOptions & FRAMEINTERPOLATION_SHADER_PERMUTATION_FORCE_WAVE64) != 0;
    return FFX_OK;
}

FfxErrorCode ffxVk316OpticalflowGetPermutationBlobByIndex(FfxOpticalflowPass pass, uint32_t permutationOptions,
                                                          FfxShaderBlob* blob) {
    if (permutationOptions != 0 || pass >= FFX_OPTICALFLOW_PASS_COUNT) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return FfxVkFsr3_3_1_6Effects::ServeBlob(FfxVkFsr3_3_1_6Effects::kOpticalFlowFirstEntry + pass, blob);
}

FfxErrorCode ffxVk316OpticalflowIsWave64(uint32_t permutationOptions, bool* isWave64) {
    if (isWave64 == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *isWave64 = (permutationOptions & OPTICALFLOW_SHADER_PERMUTATION_FORCE_WAVE64) != 0;
    return FFX_OK;
}

} // extern "C"
