// The draw replay on lavapipe with the validation layers: a textured draw equal to the last one
// records only its commands, and a draw after any one change of what it reads records its state
// afresh, leaving the picture and the descriptors that the same draws leave with every memo off.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <vector>

#include "binding_fixture.h"
#include "scene_b_draw.h"
#include "shim/core/memory.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace draw_replay_test {

using namespace BindingTest;

class DrawReplay : public BindingTables {
protected:
    /// One draw as the command processor records it: the pipeline looked up for the registers as
    /// they stand (its stages' user data read), the pixel stage prepared, then DrawRecord; whether
    /// the draw was replayed whole.
    bool Draw() {
        auto& r = *rasterizer;
        const Vulkan::GraphicsPipeline* pipeline = nullptr;
        OnGpuThread([&] { pipeline = r.GetPipelineCache().GetGraphicsPipeline({}); });
        EXPECT_TRUE(pipeline != nullptr && pipeline->IsValid());
        if (pipeline == nullptr) {
            return false;
        }
        const SceneB::PreparedPixelStage prepared{*pipeline};
        const u64 replays = r.draw_memo_hits;
        OnGpuThread([&] {
            r.DrawRecord(pipeline, &prepared.draw, false, 0);
            images.assign(r.image_infos.begin(), r.image_infos.end());
        });
        return r.draw_memo_hits - replays == 1;
    }
    /// Colour target 0's texels, the pass ended and the GPU finished.
    std::vector<u32> Picture() {
        std::vector<u32> texels;
        OnGpuThread([&] {
            device->scheduler.EndRendering();
            VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(rasterizer->Targets().cb_descs[0].first);
            texels = Download(image, vk::ImageAspectFlagBits::eColor, image.info.size.width * image.info.size.height);
        });
        return texels;
    }
};

TEST_F(DrawReplay, ADrawEqualToTheLastIsReplayedAndAnyOneChangeRecordsWhatTheMemosOffRecord) {
    using Regs = AmdGpu::Regs;
    constexpr u32 BlendReg = ContextReg(offsetof(Regs, blend_control));
    constexpr u32 InfoReg = ContextReg(offsetof(Regs, color_buffers) + offsetof(AmdGpu::ColorBuffer, info));
    constexpr u32 XScaleReg = ContextReg(offsetof(Regs, viewports) + offsetof(AmdGpu::ViewportBounds, xscale));
    constexpr u32 TableReg = ShReg(offsetof(Regs, ps_program) + offsetof(AmdGpu::ShaderProgram, user_data));
    ASSERT_TRUE(SceneB::SetSceneB(regs(), base)) << "the triangle program is missing";
    // A second resource table whose first texture lies elsewhere, for one user-data word to point at.
    const VAddr table = base + SceneB::Table;
    const VAddr other_table = table + 4 * KiB;
    std::memcpy(reinterpret_cast<void*>(other_table), reinterpret_cast<const void*>(table), 80);
    AmdGpu::Image moved{};
    std::memcpy(static_cast<void*>(&moved), reinterpret_cast<const void*>(table), sizeof(moved));
    moved.base_address.Assign((base + 640 * KiB) >> 8);
    std::memcpy(reinterpret_cast<void*>(other_table), &moved, sizeof(moved));
    ASSERT_EQ(other_table >> 32, table >> 32);
    const auto initial = regs().reg_array;
    const float xscale = regs().viewports[0].xscale;
    AmdGpu::BlendControl zero_blend{};
    zero_blend.enable.Assign(1); // source and destination times zero
    auto other_format = regs().color_buffers[0].info;
    other_format.format.Assign(AmdGpu::DataFormat::Format16_16);
    const VAddr texture = base + SceneB::Textures[0];

    struct Case {
        const char* what;
        std::function<void()> change;
        bool replayed;
        bool shows; // the picture differs from the unchanged draws'
    };
    const Case cases[] = {
        {"nothing", [] {}, true, false},
        {"a texture's contents, written by the guest",
         [&] {
             const std::vector<u8> texels(64 * 64 * 4, 0x20);
             ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(texture, texels.data(), texels.size()));
             rasterizer->InvalidateMemory(texture, texels.size(), false);
         },
         false, true},
        {"one user-data word", [&] { ApplyRegisterPacket(false, TableReg, static_cast<u32>(other_table)); }, false, true},
        {"a blend register", [&] { ApplyRegisterPacket(true, BlendReg, zero_blend.raw); }, false, true},
        {"the target's format at the same address", [&] { ApplyRegisterPacket(true, InfoReg, other_format.raw); }, false, true},
        {"a viewport register", [&] { ApplyRegisterPacket(true, XScaleReg, std::bit_cast<u32>(xscale / 2)); },
         false, true},
        {"the pass ended", [&] { OnGpuThread([&] { device->scheduler.EndRendering(); }); }, false, false},
    };
    const u64 memos = AllDrawMemos;
    std::vector<u8> saved(64 * 64 * 4);
    std::memcpy(saved.data(), reinterpret_cast<const void*>(texture), saved.size());
    std::vector<u32> unchanged;
    u32 run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<std::vector<u32>, 2> pictures;
        std::array<std::vector<vk::DescriptorImageInfo>, 2> bound;
        for (const bool off : {false, true}) {
            if (off) {
                runtime_disabled_optimizations |= memos;
            } else {
                runtime_disabled_optimizations &= ~memos;
            }
            // Each run on a target of its own, from the same registers and texels.
            ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(texture, saved.data(), saved.size()));
            rasterizer->InvalidateMemory(texture, saved.size(), false);
            const VAddr target = base + MiB + 64 * KiB + ++run * 32 * KiB;
            const std::vector<u8> cleared(32 * KiB);
            ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(target, cleared.data(), cleared.size()));
            OnGpuThread([&] {
                regs().reg_array = initial;
                device->gpu->GetPipeDirty().MarkAll();
                TriangleTarget::SetTriangleTarget(regs(), target);
            });
            EXPECT_FALSE(Draw());
            EXPECT_EQ(Draw(), !off) << "the same draw again";
            c.change();
            EXPECT_EQ(Draw(), c.replayed && !off) << "the draw after the change";
            bound[off] = images;
            pictures[off] = Picture();
        }
        ASSERT_EQ(pictures[0].size(), 64u * 64u);
        EXPECT_EQ(pictures[0], pictures[1]);
        ASSERT_EQ(bound[0].size(), 3u);
        EXPECT_EQ(bound[0], bound[1]);
        if (unchanged.empty()) {
            unchanged = pictures[0];
        } else {
            EXPECT_EQ(pictures[0] != unchanged, c.shows) << "the change shows";
        }
    }
    runtime_disabled_optimizations &= ~memos;
}

} // namespace draw_replay_test
