// Synthetic shader records for the binding tests: each reads its V#s, T#s and S#s from its own
// flat user data; and the fixture that binds them on the recording thread.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rasterizer_fixture.h"
#include "scene_b_draw.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/texture_cache/texture_cache.h"

namespace BindingTest {

using namespace RasterizerTest;
using Shader::SwStage;
using Mode = Shader::MipStorageFallbackMode;

// Descriptors in the tests should point into [base, base + MappedBytes). One 64 x 64 RGBA8 level
// takes 64 * 64 * 4 = 16 KiB, so many fit.
constexpr u64 MappedBytes = 2 * MiB;

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
inline size_t CountLines(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

inline AmdGpu::Buffer Vsharp(VAddr address, u32 stride, u32 records) {
    AmdGpu::Buffer vsharp{};
    vsharp.base_address = address;
    vsharp.stride = stride;
    vsharp.num_records = records;
    return vsharp;
}

/// A 64 x 64 linear RGBA8 T# with levels [base, last].
inline AmdGpu::Image Tsharp(VAddr address, u32 base_level = 0, u32 last_level = 0) {
    // Address, format and tiling come from the shared scene texture; just the level range is
    // replaced.
    AmdGpu::Image t =
        SceneB::SceneTexture(address, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::TileMode::DisplayLinearAligned);
    t.base_level = base_level;
    t.last_level = last_level;
    return t;
}

// The size of T must be a multiple of four bytes, because the array length rounds down while
// memcpy copies all of T. A 16-byte descriptor gives four words.
template <typename T>
std::array<u32, sizeof(T) / 4> Words(const T& value) {
    std::array<u32, sizeof(T) / 4> words;
    std::memcpy(words.data(), &value, sizeof(T));
    return words;
}

/// A shader record whose descriptors are read from its own flat user data.
class Stage {
public:
    Stage(SwStage sw, u64 hash) {
        const Shader::HwStage hw = sw == SwStage::Fragment ? Shader::HwStage::Fragment
                                   : sw == SwStage::Compute ? Shader::HwStage::Compute
                                                            : Shader::HwStage::Vertex;
        // Created in the body because user_data is declared after info and is zeroed only once the
        // member initialisers have run.
        info = std::make_unique<Shader::Info>(hw, sw, Shader::ShaderParams{user_data, {}, hash});
    }

    // Like Image and Sampler below, this copies the descriptor into the flat user data and stores
    // just its offset in the resource, so the argument may be a temporary. Returning the stage
    // lets calls be chained.
    Stage& Buffer(const AmdGpu::Buffer& vsharp, bool written = false,
                  Shader::BufferType type = Shader::BufferType::Guest) {
        Shader::BufferResource resource{};
        resource.sharp_fetch = Fetch<AmdGpu::Buffer>(Put(Words(vsharp)));
        resource.buffer_type = type;
        resource.is_written = written;
        info->buffers.Add(resource);
        return *this;
    }
    Stage& Image(const AmdGpu::Image& tsharp, Mode mode = Mode::None) {
        Shader::ImageResource resource{};
        resource.sharp_fetch = Fetch<AmdGpu::Image>(Put(Words(tsharp)));
        resource.mip_fallback_mode = mode;
        info->images.Add(resource);
        return *this;
    }
    Stage& Sampler(const AmdGpu::Sampler& ssharp) {
        Shader::SamplerResource resource{};
        resource.sharp_fetch = Fetch<AmdGpu::Sampler>(Put(Words(ssharp)));
        info->samplers.Add(resource);
        return *this;
    }

    // Bind takes raw pointers to this record, so the Stage has to stay alive until Bind returns.
    std::unique_ptr<Shader::Info> info;

private:
    template <size_t N>
    u16 Put(const std::array<u32, N>& words) {
        // Taken before the insert, so it is the index of the descriptor's first word, counted in
        // words and not bytes. A four-word V# added first gets 0 and the next descriptor gets 4.
        // The buffer must stay short enough for the index to fit in 16 bits.
        const auto at = static_cast<u16>(info->flattened_ud_buf.size());
        info->flattened_ud_buf.insert(info->flattened_ud_buf.end(), words.begin(), words.end());
        return at;
    }
    template <typename T>
    static Shader::SharpFetch<T> Fetch(u16 offset) {
        Shader::SharpFetch<T> fetch{};
        // Put stores a descriptor as consecutive words, so a single offset locates all of it.
        fetch.summary = Shader::SharpSummary::SingleLoad;
        fetch.offsets[0] = offset;
        return fetch;
    }

    std::array<u32, 16> user_data{};
};

class BindingTables : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        // Without a device nothing is mapped or built and base stays 0, so a derived SetUp has to
        // make the same check before using the rasterizer.
        if (device == nullptr) {
            return;
        }
        base = MapGuest(0, MappedBytes, 0x5a);
        Build();
        regs().SetDefaults();
        // The mask lists what is disabled, so setting the bit turns threaded recording off. Or-ing
        // it in keeps the other bits as they were.
        runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptThreadedRecording);
        // A fixed value, so the alignment used by the tests doesn't follow the limit of the device
        // they run on.
        rasterizer->storage_alignment = 64;
    }

    using Stages = std::array<const Shader::Info*, 6>;

    /// Binds on the recording thread and keeps what the test reads; the bindings are released.
    bool Bind(const Stages& stages, bool is_compute = false, const Vulkan::PreparedDraw* prepared = nullptr) {
        // The lambda writes this local and the members by reference, so the function relies on
        // OnGpuThread returning only after the lambda has run.
        bool bound = false;
        OnGpuThread([&] {
            rasterizer->bind_prepared = prepared;
            bound = rasterizer->BindStages(stages, is_compute, 0);
            // The prepared draw belongs to the caller, so the pointer is cleared before later work
            // on the rasterizer could use it after its lifetime.
            rasterizer->bind_prepared = nullptr;
            // Everything is copied before ResetBindings releases the bindings. A descriptor write
            // only points at its buffer and image infos, and those pointers are not redirected to
            // the copies, so tests should read the infos from `buffers` and `images`.
            writes.assign(rasterizer->set_writes.begin(), rasterizer->set_writes.end());
            buffers.assign(rasterizer->buffer_infos.begin(), rasterizer->buffer_infos.end());
            images.assign(rasterizer->image_infos.begin(), rasterizer->image_infos.end());
            push = rasterizer->push_data;
            num_bound_images = rasterizer->bound_images.size();
            rasterizer->ResetBindings(is_compute);
        });
        return bound;
    }
    /// Registers the image of `sharp` as `resource` reads it, on the recording thread (a lookup
    /// that moves the texture cache's registry generation).
    void RegisterImage(const AmdGpu::Image& sharp, const Shader::ImageResource& resource) {
        OnGpuThread([&] {
            VideoCore::TextureCache::ImageDesc desc{VideoCore::ImageInfo{sharp, resource},
                                                    VideoCore::ImageViewInfo{sharp, resource}};
            (void)rasterizer->GetTextureCache().FindImage(desc);
        });
    }
    // The array is indexed by the SwStage value, and slots that aren't set stay null, which marks
    // the stage as absent.
    static Stages Graphics(const Shader::Info* fragment, const Shader::Info* vertex) {
        Stages stages{};
        stages[static_cast<u32>(SwStage::Fragment)] = fragment;
        stages[static_cast<u32>(SwStage::Vertex)] = vertex;
        return stages;
    }
    static Stages Compute(const Shader::Info* compute) {
        Stages stages{};
        stages[static_cast<u32>(SwStage::Compute)] = compute;
        return stages;
    }

    VAddr base = 0;
    // This and the members below hold the results of the latest Bind; the next one overwrites
    // them.
    std::vector<vk::WriteDescriptorSet> writes;
    std::vector<vk::DescriptorBufferInfo> buffers;
    std::vector<vk::DescriptorImageInfo> images;
    Shader::PushData push{};
    size_t num_bound_images = 0;
};

} // namespace BindingTest
