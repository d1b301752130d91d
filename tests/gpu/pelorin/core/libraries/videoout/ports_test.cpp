// The port and its display buffers: the codes of registration, unregistration and attribute
// changes in their check order, open and close, and what a registration tells the others.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "videoout_fixture.h"

namespace VideoOutTest {
namespace {

constexpr s32 InvalidValue = ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;

// The constructor starts the driver, so each test body begins with it running and a port at hand.
// Tests that need the port open call Open themselves; registration here works without it.
class Ports : public VideoOutFixture {
protected:
    Ports() { Start(); }

    // A copy of the port's slots and groups, compared before and after a call to show that a
    // refusal left both alone.
    struct Tables {
        std::array<VideoOutBuffer, MaxDisplayBuffers> slots;
        std::array<BufferAttributeGroup, MaxDisplayBufferGroups> groups;
        bool operator==(const Tables& other) const {
            for (u32 i = 0; i < MaxDisplayBuffers; ++i) {
                const auto &a = slots[i], &b = other.slots[i];
                if (a.group_index != b.group_index || a.address_left != b.address_left ||
                    a.address_right != b.address_right) {
                    return false;
                }
            }
            for (u32 i = 0; i < MaxDisplayBufferGroups; ++i) {
                // The attributes are compared byte for byte, in free groups too, so a reserved
                // field or a leftover in an unoccupied group counts as a difference.
                if (groups[i].is_occupied != other.groups[i].is_occupied ||
                    std::memcmp(&groups[i].attrib, &other.groups[i].attrib, sizeof(BufferAttribute)) != 0) {
                    return false;
                }
            }
            return true;
        }
    };
    // Both arrays are copied under one hold of the port's mutex, so they belong to the same
    // moment; the lock is let go only after the copy is made.
    Tables Snapshot() {
        std::scoped_lock lock{port->port_mutex};
        return {port->buffer_slots, port->groups};
    }
    // Gives each slot a fixed address, 0x1000 apart: slot 1 gets 0x2000001000 whichever call
    // registers it. The count goes to the driver unchanged, but at most 16 addresses are built, so
    // a larger count such as 17 or 99 relies on the driver refusing it before it reads the list.
    int Register(s32 start, s32 count, BufferAttribute attribute = Attribute()) {
        std::vector<VAddr> at(std::max(count, 0) > 16 ? 16 : std::max(count, 0));
        for (size_t i = 0; i < at.size(); ++i) {
            at[i] = 0x20'0000'0000ull + (static_cast<u64>(start) + i) * 0x1000;
        }
        return driver->RegisterBuffers(port, start, at.data(), count, &attribute);
    }
};

TEST_F(Ports, RegistrationAnswersEveryCodeInTheCheckOrderAndARefusalChangesNothing) {
    // Each attribute breaks one field, so its code can come from one check only; the last breaks
    // two, to show which check comes first.
    auto reserved = Attribute();
    reserved.reserved1 = 1;
    auto aspect = Attribute();
    aspect.aspect_ratio = 1;
    auto narrow = Attribute();
    narrow.pitch_in_pixel = narrow.width - 1;
    auto tiling = Attribute();
    tiling.tiling_mode = static_cast<TilingMode>(2);
    auto aspect_and_pitch = aspect;
    aspect_and_pitch.pitch_in_pixel = 1;

    ASSERT_EQ(Register(0, 2), 0);
    // The range check is on the sum: 16 + 0 still fits, while 10 + 7 = 17 below does not. The
    // result is the index of the group claimed, here 1 after the 0 above.
    ASSERT_EQ(Register(16, 0), 1) << "start 16 with no buffers claims a group";
    struct Case {
        const char* what;
        s32 start;
        s32 count;
        BufferAttribute attribute;
        int expected;
    };
    // Where a case breaks two rules, the expected code names the earlier check. Slots 1 and 2 run
    // into group 0, which holds slot 1; the attribute cases use slot 4, which is free, so that
    // they get past the slot check.
    const std::vector<Case> cases = {
        {"start 10, 7 buffers", 10, 7, Attribute(), InvalidValue},
        {"17 buffers", 0, 17, Attribute(), InvalidValue},
        {"negative start", -1, 1, Attribute(), InvalidValue},
        {"occupied slot before a bad attribute", 1, 2, reserved, ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED},
        {"reserved field before the aspect ratio", 4, 1, [&] { auto a = aspect; a.reserved0 = 2; return a; }(),
         InvalidValue},
        {"aspect ratio before the pitch", 4, 1, aspect_and_pitch, ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO},
        {"pitch below width", 4, 1, narrow, ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH},
        {"tiling mode 2", 4, 1, tiling, ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE},
    };
    for (const Case& c : cases) {
        const Tables before = Snapshot();
        EXPECT_EQ(Register(c.start, c.count, c.attribute), c.expected) << c.what;
        EXPECT_TRUE(Snapshot() == before) << c.what << ": the port changed";
    }
    // These take the last two of the four groups, while slots 2 to 7 stay free. The next call
    // therefore fails for want of a group, although its count, its first slot and its tiling mode
    // are all bad as well.
    ASSERT_EQ(Register(2, 0), 2);
    ASSERT_EQ(Register(8, 8), 3);
    EXPECT_EQ(Register(0, 99, tiling), ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT) << "a fifth group, before any other check";

    // Unregistering frees the group's slots, keeping their addresses; the lowest free group is
    // taken again.
    ASSERT_EQ(driver->UnregisterBuffers(port, 0), 0);
    EXPECT_EQ(Snapshot().slots[1].group_index, -1);
    EXPECT_EQ(Snapshot().slots[1].address_left, 0x20'0000'1000ull);
    EXPECT_EQ(Register(0, 2), 0);
    EXPECT_EQ(Snapshot().slots[1].group_index, 0);
    // The values just outside the group indices 0 to 3.
    for (s32 bad : {-1, 4}) {
        EXPECT_EQ(driver->UnregisterBuffers(port, bad), InvalidValue) << bad;
    }
    // Group 2 was registered with no buffers, yet it is occupied and can be released once; the
    // second call finds it free.
    ASSERT_EQ(driver->UnregisterBuffers(port, 2), 0);
    EXPECT_EQ(driver->UnregisterBuffers(port, 2), InvalidValue) << "a free group";
}

TEST_F(Ports, AttributeChangesAreCheckedAndAnnouncedEightTimesOnly) {
    ASSERT_EQ(Register(0, 2), 0);
    auto reserved = Attribute();
    reserved.reserved0 = 1;
    auto narrow = Attribute();
    narrow.pitch_in_pixel = 10;
    // Group 1 was never registered and -1 is out of range; the other two name a valid group, so
    // the attribute itself is what gets refused.
    const std::vector<std::tuple<s32, BufferAttribute, int>> refused = {
        {1, Attribute(), InvalidValue},
        {-1, Attribute(), InvalidValue},
        {0, reserved, InvalidValue},
        {0, narrow, ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH},
    };
    for (const auto& [group, attribute, code] : refused) {
        EXPECT_EQ(driver->ChangeBufferAttribute(port, group, &attribute), code) << group;
    }
    // Capturing begins after the registration, so only what the ten changes print is counted.
    testing::internal::CaptureStdout();
    for (u32 i = 0; i < 10; ++i) {
        const auto changed = Attribute(640 + i, 360);
        ASSERT_EQ(driver->ChangeBufferAttribute(port, 0, &changed), 0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("VideoOut: display group 0 now"); at != std::string::npos;
         at = out.find("VideoOut: display group 0 now", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 8u) << out;
    EXPECT_NE(out.find("VideoOut: display group 0 now 640x360 (pitch 640), A8R8G8B8Srgb\n"), std::string::npos);
    // The limit is on the printed lines, not on the changes: the ninth and tenth still apply, and
    // the last width is 640 + 9 = 649.
    EXPECT_EQ(Snapshot().groups[0].attrib.width, 649u) << "the last change holds";
}

TEST_F(Ports, RegistrationTellsThePresenterTheCaptureAndTheSettings) {
    Vulkan::FrameCapture::ResetForTests();
    // A label that is not zero beforehand, so that the zero expected later can only come from the
    // registration.
    port->SetLabel(1, 5);
    testing::internal::CaptureStdout();
    // The buffers are 0x800000 bytes apart, more than the 1600 * 900 * 4 = 5760000 bytes of one
    // image, so they don't overlap.
    const std::vector<VAddr> at = {0x30'0000'0000ull, 0x30'0080'0000ull};
    const auto attribute = Attribute(1600, 900);
    ASSERT_EQ(driver->RegisterBuffers(port, 0, at.data(), 2, &attribute), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VideoOut: display buffer 1 at 0x3000800000, 1600x900 (pitch 1600), A8R8G8B8Srgb\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(port->Label(1), 0u) << "a registered buffer may be drawn into";
    const auto surfaces = Calls(Call::Kind::RegisterSurface);
    ASSERT_EQ(surfaces.size(), 2u);
    EXPECT_EQ(surfaces[0].address, at[0]);
    EXPECT_EQ(surfaces[1].address, at[1]);
    EXPECT_TRUE(Vulkan::FrameCapture::IsDisplayBuffer(at[1]));
    EXPECT_EQ(Vulkan::FrameCapture::display_width.load(), 1600u);
    EXPECT_EQ(KqSettings::Get().game_height.load(), 900);
    EXPECT_EQ(GetPixelFormatString(PixelFormat::A2R10G10B10Bt2020Pq), "A2R10G10B10Bt2020Pq");
    auto unknown = Attribute();
    unknown.pixel_format = PixelFormat::Unknown;
    // The call ends the process, so EXPECT_EXIT runs it in a child and matches the message on its
    // stderr; slot 4 is free, which leaves the format as the only thing wrong.
    EXPECT_EXIT(driver->RegisterBuffers(port, 4, at.data(), 1, &unknown), testing::ExitedWithCode(23),
                "Unknown pixel format 0");
}

TEST_F(Ports, OpenIsExclusiveAndCloseResetsThePortAndRemovesItsEvents) {
    EXPECT_EQ(driver->GetPort(0), nullptr);
    EXPECT_EQ(driver->GetPort(2), nullptr);
    ASSERT_EQ(driver->Open(nullptr), MainPortHandle);
    EXPECT_EQ(driver->Open(nullptr), ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY);
    ASSERT_EQ(Register(0, 2), 0);
    // The label, the flip rate and the registered group are moved off their initial values, so the
    // checks after Close can tell a reset from a port never touched.
    port->SetLabel(0, 1);
    port->flip_rate = 1;
    EventQueue flips, vblanks;
    flips.Add(FlipEventIdent);
    vblanks.Add(VblankEventIdent);
    port->AddEventQueue(FlipEventIdent, flips.handle);
    port->AddEventQueue(VblankEventIdent, vblanks.handle);
    // An event received here shows that the queue was really attached before Close has to remove
    // it.
    ASSERT_NE(vblanks.Wait().ident, 0u) << "vblank events arrive while the port is open";

    driver->Close(MainPortHandle);
    EXPECT_FALSE(flips.Has(FlipEventIdent));
    EXPECT_FALSE(vblanks.Has(VblankEventIdent));
    const FlipStatus status = port->GetFlipStatus();
    EXPECT_EQ(status.flip_arg, -1);
    EXPECT_EQ(status.current_buffer, -1);
    EXPECT_EQ(status.count, 0u);
    EXPECT_EQ(port->Label(0), 0u);
    EXPECT_EQ(port->flip_rate.load(), 0);
    // Compared with default tables, so the addresses and attributes must be cleared too, unlike
    // after UnregisterBuffers, which keeps the addresses.
    EXPECT_TRUE(Snapshot() == Tables{}) << "every slot free, every group free";
    EXPECT_EQ(driver->Open(nullptr), MainPortHandle) << "open again after a close";
}

TEST_F(Ports, EventQueuesComeAndGoWhileVblanksAreRaisedAndClosedOnesAreSkipped) {
    ASSERT_EQ(driver->Open(nullptr), MainPortHandle);
    EventQueue queue;
    queue.Add(VblankEventIdent);
    std::atomic<bool> stop{false};
    // Adds and removes the same queue without pause while the driver raises vblanks, so changes to
    // the list meet its use from another thread.
    std::thread churn{[&] {
        while (!stop.load()) {
            port->AddEventQueue(VblankEventIdent, queue.handle);
            port->RemoveEventQueue(VblankEventIdent, queue.handle);
            std::this_thread::yield();
        }
    }};
    const u64 start = port->GetVblankStatus().count;
    // Five more vblanks must be counted during the churn. This is an EXPECT because an ASSERT
    // would return with the thread still joinable, and its destructor would end the process.
    EXPECT_TRUE(WaitFor([&] { return port->GetVblankStatus().count >= start + 5; }));
    stop = true;
    churn.join();
    {
        // The queue goes out of scope without being removed from the port, which leaves its handle
        // in the list.
        EventQueue closed;
        port->AddEventQueue(VblankEventIdent, closed.handle);
    }
    // The churn loop always ends on a removal, so the live queue has to be added again, now after
    // the closed one.
    port->AddEventQueue(VblankEventIdent, queue.handle);
    EXPECT_EQ(queue.Wait().ident, VblankEventIdent) << "a closed queue in the list is skipped";
}

} // namespace
} // namespace VideoOutTest
