/*
 * Checks the text built after a device loss, in two halves. The marker tests fill counters and a
 * ring of work items by hand in Markers, pass them to the formatter and compare lines of the
 * returned report. The address log tests feed binding reports through Bind into the log's own
 * callback and read back what Describe prints. That log keeps its state from one call to the next,
 * so the order of binds, names and frees decides what a later lookup finds.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_address_log.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace vk_breadcrumbs_test {

namespace Breadcrumbs = Vulkan::Breadcrumbs;
using Breadcrumbs::Detail::WorkItem;

// Holds the inputs of one report. A site owns two neighbouring words, started at 2 * site and
// finished at 2 * site + 1, while sequence[site] is its recorded count. Everything starts at zero,
// and a test sets just the sites it wants to see.
struct Markers {
    std::array<u32, 2 * Breadcrumbs::SiteCount> words{};
    std::array<u32, Breadcrumbs::SiteCount> sequence{};
    std::unique_ptr<std::array<WorkItem, Breadcrumbs::Detail::kRingSize>> ring =
        std::make_unique<std::array<WorkItem, Breadcrumbs::Detail::kRingSize>>();

    void Work(u32 started, u32 finished) {
        words[2 * Breadcrumbs::Work] = started;
        words[2 * Breadcrumbs::Work + 1] = finished;
    }
    // The slot is n modulo the ring size, so n and n + kRingSize share one and the later call
    // overwrites the earlier. Storing the full n in the item lets a reused slot be told from the
    // item looked for.
    void Record(u32 n, char kind, u64 s0, u64 s1, u32 z0, u32 z1) {
        WorkItem& item = (*ring)[n % Breadcrumbs::Detail::kRingSize];
        item.kind = kind;
        item.shader0 = s0;
        item.shader1 = s1;
        item.size0 = z0;
        item.size1 = z1;
        item.number = n;
    }
    std::string Format(u32 recorded) const {
        return Breadcrumbs::Detail::FormatMarkerReport(words, sequence, recorded, *ring);
    }
};

TEST(BreadcrumbsTest, RunningListIsBoundedByStartedFinishedAndRecorded) {
    // The expected numbers begin right after finished and stop at the smallest of started,
    // recorded and finished + 4: 95 / 90 / 93 gives 91 to 93, while 100 / 90 / 120 gives 91 to 94.
    struct Case {
        u32 started, finished, recorded;
        std::vector<u32> listed;
    };
    const Case cases[] = {
        {100, 90, 120, {91, 92, 93, 94}},
        {95, 90, 93, {91, 92, 93}},
        {90, 90, 93, {}},
        // 32-bit arithmetic: finished + 4 wraps below finished, so nothing is listed (and the
        // walk ends).
        {0xffffffffu, 0xfffffffeu, 0xffffffffu, {}},
    };
    for (const auto& c : cases) {
        Markers m;
        m.Work(c.started, c.finished);
        // The first condition ends the walk in the wrapping case: n starts at 0xffffffff, which is
        // not above recorded, then becomes 0 and equals started + 1, also 0. A test of n <=
        // started would never turn false there.
        for (u32 n = c.finished + 1; n != c.started + 1 && n <= c.recorded; ++n) {
            m.Record(n, 'd', 0xabc, 0xdef, 3, 1);
        }
        const std::string text = m.Format(c.recorded);
        EXPECT_NE(text.find(fmt::format("  game draws/dispatches: last started #{}, last finished #{}, recorded #{}\n",
                                        c.started, c.finished, c.recorded)),
                  std::string::npos)
            << text;
        std::string expected;
        for (const u32 n : c.listed) {
            expected += fmt::format("    #{} draw vs 0000000000000abc ps 0000000000000def, 3 indices x 1 instances\n", n);
        }
        const auto running = text.find("  running on the GPU:\n");
        if (c.listed.empty()) {
            EXPECT_EQ(text.find("    #"), std::string::npos) << text;
        } else {
            ASSERT_NE(running, std::string::npos) << text;
            // 22 is the length of the heading with its newline, so the comparison begins at the
            // first item line.
            EXPECT_EQ(text.substr(running + 22, expected.size()), expected) << text;
        }
    }
}

TEST(BreadcrumbsTest, ReportNamesKindsReusedSlotsAndActiveSites) {
    Markers m;
    // Finished 9 and started 12 leave 10, 11 and 12 running; each of the three shows another form
    // of item line.
    m.Work(12, 9);
    m.Record(10, 'c', 0x1234, 0, 8, 4);
    m.Record(11, 'i', 0x5, 0x6, 2, 0);
    m.Record(12 + Breadcrumbs::Detail::kRingSize, 'd', 0, 0, 0, 0); // slot of #12 reused
    // Site 0 has 7 started and 6 finished, so its line carries the running mark. Site 10, at words
    // 20 and 21, has 3 of both and must print without it.
    m.sequence[0] = 7;
    m.words[0] = 7;
    m.words[1] = 6;
    m.sequence[10] = 3;
    m.words[20] = 3;
    m.words[21] = 3;
    const std::string text = m.Format(12 + Breadcrumbs::Detail::kRingSize);
    EXPECT_EQ(text.find("GPU markers at the device loss (started / finished / recorded):\n"), 0u);
    EXPECT_NE(text.find("    #10 dispatch cs 0000000000001234, 8 x 4 groups\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    #11 draw vs 0000000000000005 ps 0000000000000006, 2 indices x 0 instances (indirect)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    #12 (no longer recorded)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("  {:<42} 7 / 6 / 7  <- running on the GPU\n", "submission (scheduler 0)")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("  {:<42} 3 / 3 / 3\n", "present blit")), std::string::npos) << text;
    EXPECT_EQ(text.find("scheduler 1"), std::string::npos); // never begun
}

TEST(BreadcrumbsTest, NothingRecordedLeavesOnlyTheSiteTable) {
    Markers m;
    // Site 2 has its counters at words 4 and 5. With a recorded count of 0 the part on draws and
    // dispatches is dropped, yet this site's line still has to appear.
    m.sequence[2] = 1;
    m.words[4] = 1;
    m.words[5] = 1;
    const std::string text = m.Format(0);
    EXPECT_EQ(text.find("game draws"), std::string::npos);
    EXPECT_NE(text.find("submission (scheduler 2)"), std::string::npos);
}

// Feeds one binding report as the driver would.
void Bind(bool bind, u64 base, u64 size, u64 handle, VkObjectType type, bool internal = false) {
    // The binding data reaches the log through the pNext chain of the callback data, and the
    // object through pObjects. A handle of 0 sends an object count of 0, so such a report names no
    // object.
    const VkDeviceAddressBindingCallbackDataEXT binding{
        .sType = VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT,
        .flags = internal ? VK_DEVICE_ADDRESS_BINDING_INTERNAL_OBJECT_BIT_EXT : 0u,
        .baseAddress = base,
        .size = size,
        .bindingType = bind ? VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT : VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT,
    };
    const VkDebugUtilsObjectNameInfoEXT object{.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
                                               .objectType = type,
                                               .objectHandle = handle};
    const VkDebugUtilsMessengerCallbackDataEXT data{.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT,
                                                    .pNext = &binding,
                                                    .objectCount = handle != 0 ? 1u : 0u,
                                                    .pObjects = &object};
    // VK_TRUE would ask for the Vulkan call that raised the message to be aborted.
    EXPECT_EQ(Breadcrumbs::AddressLog::OnBinding(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
                                                 VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, &data,
                                                 nullptr),
              VK_FALSE);
}

std::string Describe(u64 address, u64 precision) {
    // GoogleTest allows one stdout capture at a time, so this must not be called while a test
    // holds its own.
    testing::internal::CaptureStdout();
    Breadcrumbs::AddressLog::Describe(address, precision);
    return testing::internal::GetCapturedStdout();
}

TEST(AddressLogTest, LabelsAndDescriberWorkWhileTheLogIsOff) {
    EXPECT_EQ(Describe(0x1000, 0), "");
    Breadcrumbs::NoteRange(0x10000, 0x1000, "buffer cache arena 0 (guest 0x200000)");
    Breadcrumbs::SetDescriber([](u64 address) { return fmt::format("described {:#x}", address); });
    EXPECT_EQ(Describe(0x10010, 0),
              "    in buffer cache arena 0 (guest 0x200000) (0x10000..0x11000, +16 bytes in)\n"
              "    described 0x10010\n");
    // An empty function takes the describer away; left in place, it would add a line to the last
    // lookup, which expects no output.
    Breadcrumbs::SetDescriber({});
    Breadcrumbs::NoteObjectName(0x77, "ignored while off");
    EXPECT_EQ(Describe(0x10, 0x100), ""); // window starts at 0; nothing there
}

TEST(AddressLogTest, LiveAndFreedRangesNameTheirObjects) {
    Vulkan::Instance instance{false, false};
    testing::internal::CaptureStdout();
    Breadcrumbs::AddressLog::Setup(instance.GetInstance());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GPU address log: on; a GPU fault names the buffer or image there, live or freed\n");
    ASSERT_TRUE(Breadcrumbs::AddressLog::Enabled());

    // The two ranges leave a gap from 0x110000 to 0x200000. The lookup at 0x180000 falls into it,
    // 0x80000 bytes before the image, which prints as -524288.
    Bind(true, 0x100000, 0x10000, 0xb1, VK_OBJECT_TYPE_BUFFER);
    Bind(true, 0x200000, 0x2000, 0xa1, VK_OBJECT_TYPE_IMAGE, true);
    Breadcrumbs::NoteObjectName(0xb1, "vertex ring"); // named after binding: shown for the live range
    std::string text = Describe(0x100040, 0);
    EXPECT_NE(text.find("    inside live: buffer \"vertex ring\" 0x100000..0x110000 (64 KiB), handle 0xb1, "
                        "+64 bytes in, bound at "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("freed at"), std::string::npos);
    EXPECT_NE(text.find("    never freed (0 freed ranges known)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    2 live GPU address ranges, 2 binds/unbinds so far\n"), std::string::npos) << text;

    // Not inside anything: the nearest live ranges on both sides.
    text = Describe(0x180000, 0);
    EXPECT_NE(text.find("    no live buffer or image holds it\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    nearest below: buffer \"vertex ring\" 0x100000..0x110000"), std::string::npos) << text;
    EXPECT_NE(text.find("    nearest above: image 0x200000..0x202000 (8 KiB) [driver internal], handle 0xa1, "
                        "-524288 bytes in"),
              std::string::npos)
        << text;

    // Five overlapping frees at one address: the four newest print, newest first. The unbinding
    // without a live entry still records a range (bound at 0 ms).
    Bind(false, 0x100000, 0x10000, 0, VK_OBJECT_TYPE_UNKNOWN); // takes the live entry's handle
    // Frees 0x100100, 0x100200, 0x100300 and 0x100400, each 0x100 bytes long, inside the large
    // range freed just before. Handles 0xc1 to 0xc4 follow the order of freeing.
    for (u64 i = 1; i <= 4; ++i) {
        Bind(false, 0x100000 + i * 0x100, 0x100, 0xc0 + i, VK_OBJECT_TYPE_BUFFER);
    }
    // The precision of 0x1000 widens the lookup around 0x100420, so the small ranges below it
    // count as hits too, not just the one that holds the address.
    text = Describe(0x100420, 0x1000);
    EXPECT_NE(text.find("    freed: buffer 0x100400..0x100500 (0 KiB), handle 0xc4"), std::string::npos) << text;
    EXPECT_NE(text.find("freed at "), std::string::npos);
    EXPECT_EQ(text.find("vertex ring"), std::string::npos) << text; // the oldest (fifth) is left out
    const auto first = text.find("handle 0xc4");
    const auto last = text.find("handle 0xc1");
    ASSERT_NE(last, std::string::npos) << text;
    EXPECT_LT(first, last);
    EXPECT_NE(text.find("bound at 0 ms"), std::string::npos) << text;
    // The instance takes the log's messenger with it; the records stay for a later report.
}

} // namespace vk_breadcrumbs_test
