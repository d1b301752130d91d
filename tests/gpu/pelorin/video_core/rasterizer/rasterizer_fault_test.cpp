// The write-fault window at its default (256 KiB), and guest write faults that allocate nothing on
// the signal stack; also run under the thread sanitizer, where the fault handler's calls are
// checked for signal safety.
#include <gtest/gtest.h>

#include "allocation_counts.h"
#include "coherence_fixture.h"
#include "rasterizer_fault_fixture.h"
#include "sanitizer.h"

#if KQ_UNDER_TSAN
// Under the thread sanitizer (where the fault handler's calls are checked for signal safety): the
// page manager holds one mutex per page of a range it protects, more than the sanitizer's
// deadlock detector can track at once (64).
extern "C" const char* __tsan_default_options() {
    return "detect_deadlocks=0";
}
#endif

namespace RasterizerFaultTest {
namespace rasterizer_fault_test {

class RasterizerFaultWindow256K : public FaultWindowFixture {};

TEST_F(RasterizerFaultWindow256K, AGuestWriteToAWatchedImagePageDirtiesItAndOpensTheWindow) {
    CheckGuestWrite(256 * KiB);
}

class RasterizerFaultHandOff : public CoherenceTest::CoherenceFixture {};

// Guest writes to a page the GPU wrote (its bytes are read back first), to a texture's page and to
// a page the GPU only read: the handler hands the first two to a worker and serves the third
// itself, and none of it allocates on the signal stack (nor, under the thread sanitizer, calls
// anything the sanitizer counts as unsafe inside a signal handler).
TEST_F(RasterizerFaultHandOff, GuestWriteFaultsAllocateNothingOnTheSignalStack) {
    const VAddr data = MapGuest(32 * MiB, 2 * MiB, 0x7171);
    Start(false);
    constexpr u32 Count = 4096;
    const VAddr input = data;
    const VAddr written = data + 512 * KiB;
    const VAddr texture_at = data + MiB;
    Sum(written, input, Zeros(), Count);
    VideoCore::TextureCache::ImageDesc desc{.info = LinearSurface(texture_at),
                                            .type = VideoCore::TextureCache::BindingType::Texture};
    desc.view_info.format = desc.info.pixel_format;
    const VideoCore::ImageId id = SampleTexture(desc);
    ASSERT_TRUE(id);
    const std::vector<u32> inputs = Words(input, Count);

    g_signal_stack_allocations.store(0);
    g_signal_stack_armed.store(true);
    KqTest::OnGuestThread([&] {
        reinterpret_cast<volatile u32*>(written)[5] = 0xAAAA0005u;
        reinterpret_cast<volatile u32*>(texture_at)[16] = 0xBBBB0010u;
        reinterpret_cast<volatile u32*>(input)[7] = 0xCCCC0007u;
    });
    g_signal_stack_armed.store(false);
    EXPECT_EQ(g_signal_stack_allocations.load(), 0u);

    // The GPU's bytes around the guest's word came back before it landed.
    const std::vector<u32> after = Words(written, Count);
    for (u32 i = 0; i < Count; ++i) {
        ASSERT_EQ(after[i], i == 5 ? 0xAAAA0005u : inputs[i] + 3 * i) << "word " << i;
    }
    EXPECT_TRUE(True(rasterizer->GetTextureCache().GetImage(id).flags & VideoCore::ImageFlagBits::Dirty));
    EXPECT_TRUE(rasterizer->GetBufferCache().IsRegionCpuModified(input + 7 * 4, 4));
    EXPECT_EQ(reinterpret_cast<const u32*>(input)[7], 0xCCCC0007u);
}

} // namespace rasterizer_fault_test
} // namespace RasterizerFaultTest
