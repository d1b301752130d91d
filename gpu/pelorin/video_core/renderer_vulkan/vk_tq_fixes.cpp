/*
 * Adjusts constants and buffer bindings of a few programs, picked by hash, while they are being
 * bound. For the UI, the reference program's matrix is remembered unscaled, and other programs'
 * matrices are scaled only if they equal it, so the reference has to be bound first. For the
 * lights, the tile count of the screen decides both the record count passed to the culling program
 * and the size of the host buffer that replaces the game's lists. The writer creates that buffer
 * and the reader later finds it by the same guest address. A tile count of 0 means the screen size
 * is unknown and leaves the lists alone.
 */
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "shader_recompiler/info.h"
#include "shim/core/memory.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"
#include "video_core/renderer_vulkan/vk_tq_fixes.h"

namespace Vulkan {

namespace {

/// Floats of the UI matrix that carry its scale and translation in x and y, and the w that marks
/// a stored reference.
constexpr std::array<u32, 6> FittedFloats{0, 1, 4, 5, 12, 13};

std::mutex tq_ui_matrix_mutex;
// Holds the game's values from before scaling. Float 15 at zero means that no usable reference is
// stored.
std::array<float, 16> tq_ui_matrix{};

std::mutex ui_fit_messages_mutex;
// Keys of the messages already printed; the cap of 32 entries bounds both the set and the output.
std::unordered_set<u64> ui_fit_messages;

/// The screen size sits at these bytes of the light-culling constants.
constexpr u64 ScreenWidthByte = 88;
constexpr u64 ScreenHeightByte = 92;
constexpr u64 ScreenConstantsBytes = 96;
// This is 2^40 - 96, so the 96 bytes of constants from a lower address end below 2^40.
constexpr VAddr ScreenConstantsEnd = 0xFFFFFFFFA0;

/// The record count in the light-culling program's resource-table words.
constexpr u64 RecordCountWord = 10;
/// The depth-tile value whose range covers all depths: the culling keeps every light.
constexpr u32 NeutralDepthTile = 0x0003F00F;

// The exchange returns the old value, so exactly one caller gets true even when threads race.
// Relaxed order is enough, because the flag guards no other data.
bool Once(std::atomic<bool>& flag) {
    return !flag.exchange(true, std::memory_order_relaxed);
}

void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

/// Tiles of the screen in buffer 0's constants, from guest memory.
u32 GuestScreenTiles(const Core::MemoryManager& memory, const AmdGpu::Buffer& b0) {
    const VAddr address = b0.base_address;
    // Every rejected case gives 0, which callers treat as no need for larger lists.
    if (address == 0 || BufferSharpSize(b0) < ScreenConstantsBytes || address >= ScreenConstantsEnd) {
        return 0;
    }
    std::array<u32, 2> size{};
    memory.CopySparseMemory(address + ScreenWidthByte, reinterpret_cast<u8*>(size.data()), sizeof(size));
    return TqScreenTiles(size[0], size[1]);
}

AmdGpu::Buffer StageSharp(const Shader::Info& info, const PreparedStage* prepared, u32 index) {
    return prepared != nullptr ? prepared->buffer_sharps[index] : info.buffers[index].GetSharp(info);
}

} // namespace

int TqUiMatrixBuffer(u64 hash) {
    if (hash == TqPrograms::UiReference) {
        return 5;
    }
    return hash == TqPrograms::UiFirst || hash == TqPrograms::UiSecond ? 0 : -1;
}

void TqUiFitBuffer(u64 hash, u32 index, float* data, u64 size, float fit) {
    // 64 bytes are the 16 floats read below; a smaller buffer would be overrun.
    if (size < 64 || fit == 1.0f) {
        return;
    }
    const auto scale = [&] {
        for (const u32 f : FittedFloats) {
            data[f] *= fit;
        }
    };
    if (hash == TqPrograms::UiReference) {
        if (index != 5) {
            return;
        }
        {
            std::scoped_lock lock{tq_ui_matrix_mutex};
            // Stored before scaling, since the other programs bring the game's unscaled matrix to
            // the comparison. Running this twice on one copy would store a scaled reference.
            std::memcpy(tq_ui_matrix.data(), data, sizeof(tq_ui_matrix));
        }
        scale();
        static std::atomic<bool> said{false};
        if (Once(said)) {
            std::printf("UI fit: 16:9 menus and HUD scaled by %.3f to fit the screen (matrix %g %g / %g %g / %g %g, w %g)\n",
                        fit, data[0], data[1], data[4], data[5], data[12], data[13], data[15]);
            std::fflush(stdout);
        }
        return;
    }
    bool match;
    {
        std::scoped_lock lock{tq_ui_matrix_mutex};
        // Exact equality works because a shared matrix has the same float values. The test for
        // zero keeps a zeroed buffer from matching before a reference is stored.
        match = tq_ui_matrix[15] != 0.0f && data[15] == tq_ui_matrix[15];
        for (const u32 f : FittedFloats) {
            match = match && data[f] == tq_ui_matrix[f];
        }
    }
    {
        std::scoped_lock lock{ui_fit_messages_mutex};
        // Index and match flag sit above the 32 bits the program hashes use, so one buffer can
        // report once as fitted and once as not.
        const u64 key = hash ^ (u64{index} << 40) ^ (u64{match} << 48);
        if (ui_fit_messages.size() <= 31 && ui_fit_messages.insert(key).second) {
            std::printf("UI fit: shader %08llx buffer %u (%llu bytes) %s: %g %g %g %g / %g %g %g %g / %g %g %g %g / "
                        "%g %g %g %g\n",
                        static_cast<unsigned long long>(hash), index, static_cast<unsigned long long>(size),
                        match ? "fitted" : "no UI matrix", data[0], data[1], data[2], data[3], data[4], data[5],
                        data[6], data[7], data[8], data[9], data[10], data[11], data[12], data[13], data[14], data[15]);
            std::fflush(stdout);
        }
    }
    // Scaling waits until after the message, which therefore shows the game's own values.
    if (match) {
        scale();
    }
}

bool TqLightCullFix() {
    static const bool on = [] {
        const char* value = std::getenv("KQ_TQ_LIGHT_CULL");
        // Unset means on, and only a leading '0' turns it off.
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

bool TqLightScanOn() {
    static const bool scan = std::getenv("KQ_TQ_LIGHT_SCAN") != nullptr;
    return scan;
}

u32 TqScreenTiles(u32 width, u32 height) {
    if (width < 1 || width > 8192 || height < 1 || height > 8192) {
        return 0;
    }
    // Both sides round up so that a partial tile counts: 1920 x 1080 gives 120 x 68 = 8160. The
    // limits above also keep the sums and the product (at most 512 x 512) within 32 bits.
    return ((width + TqTilePixels - 1) / TqTilePixels) * ((height + TqTilePixels - 1) / TqTilePixels);
}

void TqRaiseLightRecords(const Shader::Info& info, const PreparedStage* prepared, u32* words, u64 count,
                         const char* path) {
    // `count` is the number of words, so it must exceed 10 before word 10 is touched. The same
    // switch governs the larger host lists; raising the count without them would let the program
    // write past the game's buffer.
    if (info.pgm_hash != TqPrograms::LightCull || count <= RecordCountWord || !TqLightCullFix() ||
        info.buffers.size() < 6 || info.buffers[5].buffer_type != Shader::BufferType::Guest ||
        info.buffers[0].buffer_type != Shader::BufferType::Guest) {
        return;
    }
    const u64 lists_size = BufferSharpSize(StageSharp(info, prepared, 5));
    if (lists_size < TqLightRecordBytes) {
        return;
    }
    const u32 game_records = static_cast<u32>(std::min<u64>(lists_size / TqLightRecordBytes, ~u32{0}));
    const u32 tiles = GuestScreenTiles(*Core::MemoryManager::Instance(), StageSharp(info, prepared, 0));
    // Lists of 816000 bytes hold 8160 records, enough for 1920 x 1080; a 2560 x 1440 screen needs
    // 160 x 90 = 14400 and goes on.
    if (tiles <= game_records) {
        return;
    }
    // The word is replaced only if it holds the count derived from the buffer size, so a word with
    // another meaning stays untouched.
    if (words[RecordCountWord] == game_records) {
        words[RecordCountWord] = tiles;
        static std::atomic<bool> said{false};
        if (Once(said)) {
            std::printf("Light lists: record count %u -> %u (%s)\n", game_records, tiles, path);
            std::fflush(stdout);
        }
        return;
    }
    static std::atomic<bool> said{false};
    if (Once(said)) {
        std::printf("Light lists: record count not found in user data (%u, lists %u); the lists stay at %u tiles\n",
                    words[RecordCountWord], game_records, game_records);
        std::fflush(stdout);
    }
}

bool Rasterizer::TqLightLists(const Shader::Info& info, const PreparedStage* prepared, const RingStage* ring,
                              u32 index, const Shader::BufferResource& resource, const AmdGpu::Buffer& vsharp,
                              const VideoCore::Buffer*& buffer, u64& offset, u64& size) {
    // Returns true when `buffer`, `offset` and `size` were redirected to a host buffer; otherwise
    // they keep the caller's values. `clamped` preserves the incoming size for the later steps.
    const VAddr address = vsharp.base_address;
    const u64 clamped = size;
    const bool fix = TqLightCullFix();
    const bool writer = fix && info.pgm_hash == TqPrograms::LightCull && index == 5 && resource.is_written;
    const bool reader = fix && info.pgm_hash == TqPrograms::Lighting && index == 1 && !resource.is_written;
    bool host_list = false;
    u32 tiles = 0;
    if (writer || reader) {
        tiles = TqStageTiles(info, prepared, ring);
        const u64 required = u64{tiles} * TqLightRecordBytes;
        // With 0 tiles nothing is required, so this is false and the game's buffer stays bound.
        if (clamped < required) {
            std::scoped_lock lock{tq_light_lists_mutex};
            std::unique_ptr<VideoCore::Buffer>& lists = tq_light_lists[address];
            // Only the writer creates or enlarges the lists. A reader that comes first finds none
            // and keeps the game's buffer.
            if (writer && (lists == nullptr || lists->SizeBytes() < required)) {
                if (lists != nullptr) {
                    // Outgrown buffers are kept alive, since Vulkan forbids destroying a buffer
                    // that pending commands still use.
                    tq_light_lists_old.push_back(std::move(lists));
                }
                lists = std::make_unique<VideoCore::Buffer>(instance, 0, required, VideoCore::MemoryType::DeviceLocal,
                                                            "Torquen light tile lists");
                std::printf("Light lists: %u tiles at %#llx (game sized %llu)\n", tiles,
                            static_cast<unsigned long long>(address),
                            static_cast<unsigned long long>(clamped / TqLightRecordBytes));
                std::fflush(stdout);
            }
            tq_light_guest[address] = clamped;
            if (lists != nullptr && lists->SizeBytes() >= required) {
                buffer = lists.get();
                offset = 0;
                size = required;
                host_list = true;
            }
        }
    }
    if (TqLightScanOn()) {
        const u64 vsharp_size = BufferSharpSize(vsharp);
        std::scoped_lock lock{tq_light_lists_mutex};
        for (const auto& [lists_address, lists_size] : tq_light_guest) {
            // Two half-open ranges overlap unless one starts at or after the other's end. The
            // first overlapping list is reported and the loop stops there.
            if (lists_address >= address + vsharp_size || address >= lists_address + lists_size) {
                continue;
            }
            const u64 key = ((u64{tiles} << 8) | ((u64{index} << 40) ^ (u64{host_list} << 49))) ^ info.pgm_hash ^
                            (u64{resource.is_written} << 48);
            if (tq_light_scan.size() <= 63 && tq_light_scan.insert(key).second) {
                std::printf("Light scan: shader %08llx buffer %u %s at %#llx size %llu (lists %#llx), %u tiles, %s\n",
                            static_cast<unsigned long long>(info.pgm_hash), index,
                            resource.is_written ? "writes" : "reads", static_cast<unsigned long long>(address),
                            static_cast<unsigned long long>(vsharp_size), static_cast<unsigned long long>(lists_address),
                            tiles, host_list ? "host lists" : "GUEST memory");
                std::fflush(stdout);
            }
            break;
        }
    }
    if (fix && info.pgm_hash == TqPrograms::LightCull && index == 1 && !resource.is_written) {
        // Vulkan buffer fills work in units of 4 bytes, so 4098 becomes 4096, and a size below 4
        // skips the fill.
        const u64 rounded = clamped / 4 * 4;
        if (offset % 4 == 0 && rounded != 0) {
            runtime.FillBuffer(*buffer, offset, rounded, NeutralDepthTile);
            static std::atomic<bool> said{false};
            if (Once(said)) {
                std::printf("Light culling: depth tiles at %#llx (%llu bytes) span the whole depth range\n",
                            static_cast<unsigned long long>(address), static_cast<unsigned long long>(clamped));
                std::fflush(stdout);
            }
        }
    }
    return host_list;
}

u32 Rasterizer::TqStageTiles(const Shader::Info& info, const PreparedStage* prepared, const RingStage* ring) {
    if (info.buffers.size() == 0 || info.buffers[0].buffer_type != Shader::BufferType::Guest) {
        return 0;
    }
    // The ring copy is preferred to guest memory, which the game may have changed since the copy
    // was made. An invalid size found there gives 0 without falling back.
    if (ring != nullptr && constant_ring != nullptr) {
        for (u32 b = 0; b < ring->count; ++b) {
            const RingBinding& binding = ring->bindings[b];
            if (binding.index == 0 && binding.size >= ScreenConstantsBytes) {
                std::array<u32, 2> size{};
                std::memcpy(size.data(), constant_ring->Data(binding.offset) + ScreenWidthByte, sizeof(size));
                return TqScreenTiles(size[0], size[1]);
            }
        }
    }
    return GuestScreenTiles(*memory, StageSharp(info, prepared, 0));
}

} // namespace Vulkan
