// What one side writes and the other reads later, through the command processor's dispatch
// packets on lavapipe: a compute write that covers a texture from below reaches the texture's
// later samples; a guest write through a second or third mapping of the same direct memory
// reaches the GPU's next read of the first; a fence the copy pool writes follows the guest copies
// the scheduler holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "guest_thread.h"
#include "rasterizer_fixture.h"
#include "copy_order.h"
#include "video_core/texture_cache/texture_cache.h"

#include "dispatch_shaders.h"
#include "dispatch_sum_layout.h"

namespace rasterizer_coherence_test {

using namespace RasterizerTest;
using namespace DispatchSum;
using AmdGpu::TestSupport::Pm4Builder;

class Coherence : public RasterizerFixture, protected Layout {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        base = MapGuest(0, 4 * MiB, 0xC0E4);
    }
    void Start() {
        Build();
        std::memcpy(reinterpret_cast<void*>(Program()), dispatch_sum, sizeof(dispatch_sum));
    }

    /// out[id] = a[id] + b[id] + 3 * id over the first elements; each V# spans `records` words.
    void Dispatch(VAddr out, VAddr a, VAddr b, u32 records, u32 at) {
        std::array<u32, 4> o = Sharp(out), sa = Sharp(a), sb = Sharp(b);
        o[2] = sa[2] = sb[2] = records;
        Pm4Builder dcb;
        dcb.SetShReg(0x200, {1})
            .SetShReg(0x207, {Threads, 1, 1})
            .SetShReg(0x20C, {static_cast<u32>(Program() >> 8), static_cast<u32>(Program() >> 40)})
            .SetShReg(0x212, {0x00000081u, (12u << 1) | (1u << 7)})
            .SetShReg(0x240, {o[0], o[1], o[2], o[3], sa[0], sa[1], sa[2], sa[3], sb[0], sb[1], sb[2], sb[3]});
        dcb.DispatchDirect(Groups, 1, 1);
        Submit(dcb, base + 0x80000 + at * 0x1000);
        ASSERT_TRUE(rasterizer->WaitForCall("Flush"));
        WaitIdle();
        OnGpuThread([&] { rasterizer->Finish(); });
        rasterizer->ClearCalls();
    }

    static std::vector<u32> Sums(VAddr a, VAddr b) {
        std::vector<u32> sums(Elements);
        for (u32 id = 0; id < Elements; ++id) {
            sums[id] = reinterpret_cast<const u32*>(a)[id] + reinterpret_cast<const u32*>(b)[id] + 3 * id;
        }
        return sums;
    }
};

TEST_F(Coherence, AComputeWriteStartingBelowATextureRefreshesTheTexture) {
    Start();
    // An atlas: the program's output binding starts 256 bytes below a 64 x 64 texture and spans it.
    const VAddr atlas = Out(0);
    const VAddr texture_at = atlas + 256;
    const VideoCore::ImageInfo info = LinearSurface(texture_at);
    VideoCore::TextureCache::ImageDesc desc{.info = info, .type = VideoCore::TextureCache::BindingType::Texture};
    desc.view_info.format = info.pixel_format;
    VideoCore::ImageId id{};
    OnGpuThread([&] {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        id = cache.FindImage(desc);
        cache.FindTexture(id, desc);
        rasterizer->Finish();
    });
    ASSERT_TRUE(id);
    const std::vector<u32> before(reinterpret_cast<const u32*>(texture_at),
                                  reinterpret_cast<const u32*>(texture_at) + 64 * 64);

    Dispatch(atlas, InA(), InB(), static_cast<u32>((256 + info.guest_size) / 4), 0);

    std::vector<u32> texels;
    OnGpuThread([&] {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        cache.FindTexture(id, desc); // a later sample
        texels = Download(cache.GetImage(id), vk::ImageAspectFlagBits::eColor, 64 * 64);
    });
    // The program wrote elements 64.. 255 of the binding over the texture's first 192 texels.
    const std::vector<u32> sums = Sums(InA(), InB());
    ASSERT_EQ(texels.size(), 64u * 64u);
    for (u32 i = 0; i < 64 * 64; ++i) {
        const u32 expected = i < Elements - 64 ? sums[64 + i] : before[i];
        ASSERT_EQ(texels[i], expected) << "texel " << i;
    }
}

TEST_F(Coherence, AGuestWriteThroughASecondMappingOfDirectMemoryReachesTheGpu) {
    // Inputs of 64 KiB (past the stream buffer, which copies every time) in direct memory that
    // the guest maps twice: the GPU reads one view, the guest writes the other.
    constexpr u64 Size = 64 * KiB;
    constexpr u32 Records = Size / 4;
    const int64_t offset = Allocate(2 * Size, 0, -1, 64 * KiB);
    const VAddr view = MapDirect(kFixedBase + 8 * MiB, 2 * Size, offset);
    for (u32 i = 0; i < 2 * Size / 4; ++i) {
        reinterpret_cast<u32*>(view)[i] = i * 7 + 1;
    }
    Start();
    const VAddr a = view;
    const VAddr b = view + Size;
    Dispatch(Out(0), a, b, Records, 0);
    OnGpuThread([&] { rasterizer->ReadMemory(Out(0), Elements * 4, true); });
    ASSERT_EQ(Words(Out(0)), Sums(a, b));

    // Two more mappings: the pages the GPU watches through the first are protected alike in them.
    const VAddr alias = MapDirect(kFixedBase + 16 * MiB, 2 * Size, offset);
    const VAddr second = MapDirect(kFixedBase + 24 * MiB, 2 * Size, offset);
    EXPECT_EQ(Perms(alias), "r--s");
    EXPECT_EQ(Perms(second + Size), "r--s");

    // Both inputs, through the alias, on a guest thread: the write faults there and is served for
    // the GPU's view.
    KqTest::OnGuestThread([&] {
        reinterpret_cast<volatile u32*>(alias)[5] = 0x10000;
        reinterpret_cast<volatile u32*>(alias + Size)[200] = 0x20000;
    });
    ASSERT_EQ(reinterpret_cast<const u32*>(a)[5], 0x10000u);
    EXPECT_TRUE(rasterizer->GetBufferCache().IsRegionCpuModified(a, 4));
    Dispatch(Out(1), a, b, Records, 1);
    OnGpuThread([&] { rasterizer->ReadMemory(Out(1), Elements * 4, true); });
    EXPECT_EQ(Words(Out(1)), Sums(a, b));
    EXPECT_EQ(Perms(alias), "r--s") << "watched again once the GPU read it";

    // And again once the GPU read them since, through the third mapping.
    KqTest::OnGuestThread([&] { reinterpret_cast<volatile u32*>(second)[6] = 0x30000; });
    Dispatch(Out(2), a, b, Records, 2);
    OnGpuThread([&] { rasterizer->ReadMemory(Out(2), Elements * 4, true); });
    EXPECT_EQ(Words(Out(2)), Sums(a, b));
}

// The command processor's fence on the copy pool (KqCopy::AfterCopies after the rasterizer's
// OnFence) lands after a guest copy still queued on the scheduler, not before it.
TEST_F(Coherence, AFenceOnTheCopyPoolFollowsTheCopiesQueuedOnTheScheduler) {
    ASSERT_TRUE(KqCopy::Enabled()) << "the pool has a worker";
    Start();
    KqTest::CopyOrder order;
    std::function<void()> copied = [&] { order.Note("copy"); };
    OnGpuThread([&] {
        rasterizer->GetScheduler().QueueHostCopy(KqTest::SlowCopy(copied, 64));
        rasterizer->OnFence();
        KqCopy::AfterCopies([&] { order.Note("fence"); });
    });
    KqCopy::WaitAsync();
    EXPECT_EQ(order.Events(), (std::vector<std::string>{"copy", "fence"}));
}

} // namespace rasterizer_coherence_test
