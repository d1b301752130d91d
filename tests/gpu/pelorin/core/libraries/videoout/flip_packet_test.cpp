// Flips requested from the command stream: the prepare-flip packet rewritten in place, its flip
// registered with the video-out driver, and the command processor that reaches it performing the
// flip in order with the game's own writes.
#include <atomic>
#include <string>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "gpu/pelorin/video_core/amdgpu/recording_rasterizer.h"
#include "videoout_fixture.h"

namespace VideoOutTest {
namespace {

using GnmDriverTest::Filler;
using Payload = AmdGpu::PM4CmdNop::PayloadType;

constexpr u32 PrepareFlipHeader = 0xC03E1000;
constexpr s32 InvalidArgument = static_cast<s32>(0x80D11000);

/// A 100-dword flip buffer: 36 fillers, then a prepare-flip packet whose unread dwords hold a
/// poison the rewrite must keep.
std::vector<u32> FlipBuffer(Payload marker, std::array<u32, 5> params = {}) {
    std::vector<u32> words(100, 0xDEADBEEF);
    const std::vector<u32> filler = Filler(36);
    std::copy(filler.begin(), filler.end(), words.begin());
    words[36] = PrepareFlipHeader;
    words[37] = static_cast<u32>(marker);
    std::copy(params.begin(), params.end(), words.begin() + 38);
    return words;
}

/// sceGnmSubmitAndFlipCommandBuffers with `buffer` as the only draw buffer.
s32 Flip(std::vector<u32>& buffer, u32 handle, u32 index, s64 flip_arg = 0) {
    const u32* dcbs[] = {buffer.data()};
    u32 sizes[] = {static_cast<u32>(buffer.size() * 4)};
    return GnmDriverTest::Export<s32(u32, const u32**, u32*, const u32**, u32*, u32, u32, u32, s64)>("xbxNatawohc")(
        1, dcbs, sizes, nullptr, nullptr, handle, index, 0, flip_arg);
}

class FlipPackets : public VideoOutFixture {
protected:
    FlipPackets() : VideoOutFixture(false) {
        Start();
        OpenWithBuffers(4);
    }
    VAddr LabelAddress(u32 index) const { return port->LabelsAddress() + 8 * index; }
};

/// Guest memory that performs only the writes into the port's labels: the golden packets carry
/// the game's label addresses, which are not mapped here.
class LabelsOnlyMemory final : public AmdGpu::GuestMemory {
public:
    LabelsOnlyMemory(AmdGpu::GuestMemory& inner, VAddr labels) : inner{inner}, labels{labels} {
        AmdGpu::SetGuestMemory(this);
    }
    ~LabelsOnlyMemory() override { AmdGpu::SetGuestMemory(&inner); }
    bool IsReadable(VAddr address, u64 size) const override { return inner.IsReadable(address, size); }
    bool Read(VAddr address, void* out, u64 size) const override { return inner.Read(address, out, size); }
    bool Load(VAddr address, u32 size, u64& out) const override { return inner.Load(address, size, out); }
    bool TryWriteBacking(VAddr address, const void* data, u64 size) override {
        if (address >= labels && address + size <= labels + 8 * MaxDisplayBuffers) {
            return inner.TryWriteBacking(address, data, size);
        }
        ++dropped;
        return true;
    }
    AmdGpu::GuestMemory& inner;
    VAddr labels;
    u32 dropped = 0;
};

TEST_F(FlipPackets, EachVariantIsRewrittenIntoTheLabelWriteThePatchedFlipAndTheGamesOwnWrite) {
    const VAddr label3 = LabelAddress(3);
    const std::vector<u32> label_write = {0xC0033700, 0x500, static_cast<u32>(label3), static_cast<u32>(label3 >> 32),
                                          1};
    struct Case {
        const char* what;
        Payload marker;
        std::array<u32, 5> params;
        std::vector<u32> head; // dwords 41 and 42
        std::vector<u32> tail; // the last dwords
    };
    const std::vector<Case> cases = {
        {"flip only", Payload::PrepareFlip, {}, {0xC0391000, 0x68750776}, {}},
        {"flip and label", Payload::PrepareFlipLabel, {0x1004, 0, 7}, {0xC0341000, 0x68750776},
         {0xC0033700, 0x500, 0x1004, 0, 7}},
        {"flip and interrupt", Payload::PrepareFlipInterrupt, {0, 0, 0, 0x14, 0x3F}, {0xC0331000, 0x68750776},
         {0xC0044700, 0x3F514, 0, 0x01000000, 0, 0}},
        {"flip, label and interrupt", Payload::PrepareFlipInterruptLabel, {0x12345678, 0x2000, 9, 0x14, 0x3F},
         {0xC0331000, 0x68750776}, {0xC0044700, 0x3F514, 0x12345678, 0x22002000, 9, 0}},
    };
    for (const Case& c : cases) {
        std::vector<u32> buffer = FlipBuffer(c.marker, c.params);
        const std::vector<u32> before = buffer;
        ASSERT_EQ(Flip(buffer, MainPortHandle, 3), 0) << c.what;
        std::vector<u32> expected = before;
        std::copy(label_write.begin(), label_write.end(), expected.begin() + 36);
        std::copy(c.head.begin(), c.head.end(), expected.begin() + 41);
        std::copy(c.tail.begin(), c.tail.end(), expected.end() - static_cast<long>(c.tail.size()));
        EXPECT_EQ(buffer, expected) << c.what;
    }
    LabelsOnlyMemory writes{memory, port->LabelsAddress()};
    RunGpu();
    EXPECT_TRUE(WaitForFlips(cases.size()));
    EXPECT_EQ(writes.dropped, 2u) << "the two variants with a game label wrote it";
}

TEST_F(FlipPackets, ABadPacketOrPortIsRefusedBeforeAnythingIsRegisteredOrWritten) {
    struct Case {
        const char* what;
        std::vector<u32> buffer;
        u32 handle;
        u32 index;
        s32 expected;
        const char* log;
    };
    std::vector<u32> no_packet = Filler(100);
    const std::vector<Case> cases = {
        {"port handle 2", FlipBuffer(Payload::PrepareFlip), 2, 0, static_cast<s32>(0x8029000B), "Flip request failed"},
        {"no packet at the end", no_packet, 1, 0, InvalidArgument, "Can't find `prepareFlip` packet"},
        {"unknown marker", FlipBuffer(Payload::PatchedFlip), 1, 0, InvalidArgument, "unknown prepare-flip marker"},
        {"misaligned game label", FlipBuffer(Payload::PrepareFlipLabel, {0x1002, 0, 7}), 1, 0, InvalidArgument,
         "Invalid flip packet"},
        {"buffer index 16", FlipBuffer(Payload::PrepareFlip), 1, 16, InvalidArgument, "Invalid VO buffer index"},
        {"buffer index -1", FlipBuffer(Payload::PrepareFlip), 1, 0xFFFFFFFF, InvalidArgument,
         "Invalid VO buffer index"},
        {"shorter than the packet", Filler(63), 1, 0, InvalidArgument, "shorter than the flip packet"},
    };
    for (Case c : cases) {
        const std::vector<u32> before = c.buffer;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Flip(c.buffer, c.handle, c.index), c.expected) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(c.buffer, before) << c.what;
        EXPECT_TRUE(memory.Take().empty()) << c.what << ": nothing submitted";
    }
    // No flip was left registered: the next packet's flip is the one that happens.
    std::vector<u32> good = FlipBuffer(Payload::PrepareFlip);
    ASSERT_EQ(Flip(good, MainPortHandle, 2, 77), 0);
    RunGpu();
    ASSERT_TRUE(WaitForFlips(1));
    EXPECT_EQ(port->GetFlipStatus().flip_arg, 77);
    EXPECT_EQ(port->GetFlipStatus().current_buffer, 2);
}

/// Without a rasterizer and with the recording one bound: flips run in submission order, each
/// after its label write and before the game's own label write.
class FlipsThroughTheCommandProcessor : public VideoOutFixture, public testing::WithParamInterface<bool> {
protected:
    FlipsThroughTheCommandProcessor() : VideoOutFixture(false) {
        // A flip is prepared inside the GfxFlip handler: its buffer's label is set by then, the
        // game's own write not yet made.
        Start([this](const Call& call) {
            if (call.kind != Call::Kind::PrepareFrame) {
                return;
            }
            for (u32 i = 0; i < 3; ++i) {
                if (call.address == addresses[i] &&
                    (port->Label(i) != 1 || std::atomic_ref<u32>{game_label[i]}.load() != 0)) {
                    ++order_faults;
                }
            }
        });
        OpenWithBuffers(3);
    }
    ~FlipsThroughTheCommandProcessor() override { Stop(); }
    alignas(8) u32 game_label[3] = {};
    std::atomic<int> order_faults{0};
    AmdGpu::TestSupport::RecordingRasterizer raster;
};

TEST_P(FlipsThroughTheCommandProcessor, RunInOrderAfterTheLabelAndBeforeTheGamesWrite) {
    if (GetParam()) {
        gpu->BindRasterizer(&raster);
    }
    std::vector<std::vector<u32>> buffers;
    for (u32 i = 0; i < 3; ++i) {
        const VAddr label = reinterpret_cast<VAddr>(&game_label[i]);
        buffers.push_back(FlipBuffer(Payload::PrepareFlipLabel,
                                     {static_cast<u32>(label), static_cast<u32>(label >> 32), 100 + i}));
        ASSERT_EQ(Flip(buffers.back(), MainPortHandle, i, 10 + i), 0);
    }
    RunGpu();
    ASSERT_TRUE(WaitForFlips(3));
    EXPECT_EQ(order_faults.load(), 0);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(std::atomic_ref<u32>{game_label[i]}.load(), 100 + i);
    }
    // Presented on the swap thread, after the flips (blank frames drawn before the port opened
    // aside).
    std::vector<VAddr> presented;
    EXPECT_TRUE(WaitFor([&] {
        presented.clear();
        for (const Call& call : Calls(Call::Kind::Present)) {
            if (call.game_frame) {
                presented.push_back(call.address);
            }
        }
        return presented.size() >= 3;
    }));
    EXPECT_EQ(presented, (std::vector<VAddr>{addresses[0], addresses[1], addresses[2]}));
    const FlipStatus status = port->GetFlipStatus();
    EXPECT_EQ(status.flip_arg, 12);
    EXPECT_EQ(status.gc_queue_num, 0);
    EXPECT_EQ(status.flip_pending_num, 0);
    EXPECT_EQ(port->Label(2), 1u) << "the buffer on screen keeps its label";
    EXPECT_EQ(port->Label(0), 0u);
    gpu->BindRasterizer(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rasterizer, FlipsThroughTheCommandProcessor, testing::Bool(),
                         [](const auto& info) { return info.param ? "Recording" : "None"; });

/// The GPU thread running: a WAIT_REG_MEM on a display buffer's label blocks it until the flip
/// that takes the buffer off the screen clears the label.
class LabelWait : public VideoOutFixture {
protected:
    LabelWait() : VideoOutFixture(true) {
        Start();
        OpenWithBuffers(2);
    }
};

TEST_F(LabelWait, AWaitOnADisplayLabelIsReleasedByTheFlipThatClearsIt) {
    port->SetLabel(0, 1);
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 1));
    ASSERT_TRUE(WaitForFlips(1));
    alignas(8) static u32 reached = 0;
    std::vector<u32> dcb(12, 0);
    ASSERT_EQ(Libraries::GnmDriver::sceGnmInsertWaitFlipDone(dcb.data(), 7, MainPortHandle, 0), 0);
    const VAddr at = reinterpret_cast<VAddr>(&reached);
    const std::array<u32, 5> write = {0xC0033700, 0x500, static_cast<u32>(at), static_cast<u32>(at >> 32), 1};
    std::copy(write.begin(), write.end(), dcb.begin() + 7);
    const u32* dcbs[] = {dcb.data()};
    u32 sizes[] = {48};
    ASSERT_EQ(GnmDriverTest::Submit(1, dcbs, sizes), 0);
    // Buffer 0 is on screen: the stream waits. Nothing can be shown about "not yet" without
    // timing, so only the release is checked.
    ASSERT_TRUE(driver->SubmitFlip(port, 1, 2));
    // The stream ends with the write: once the GPU is idle, the write is visible.
    ASSERT_TRUE(WaitFor([this] { return gpu->IsGpuIdle(); }));
    EXPECT_EQ(reached, 1u);
    EXPECT_EQ(port->Label(0), 0u);
}

} // namespace
} // namespace VideoOutTest
