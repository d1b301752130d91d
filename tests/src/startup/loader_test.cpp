// The rewrite of the game's thread-pointer loads.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "probe_boot.h"

namespace loader_test {

constexpr uint8_t kLoad[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};

TEST(TcbRewrite, RewritesWholeLoadsInsideExecutableSegments) {
    std::vector<uint8_t> image(0x3000, 0x90);
    BootImage b;
    b.image = image.data();
    b.segments = {
        {0x0000, 0x1000, kSegmentExecute | kSegmentRead},
        {0x1000, 0x0080, kSegmentExecute | kSegmentRead},
        {0x2000, 0x1000, kSegmentRead | kSegmentWrite},
    };
    struct Site {
        size_t at;
        bool rewritten;
    };
    const Site sites[] = {
        {0x0000, true},        // at the segment start
        {0x0800, true},        // two loads back to back
        {0x0809, true},
        {0x1000 - 9, true},    // ends exactly at the segment end
        {0x1080 - 5, false},   // crosses the end of an executable segment
        {0x2100, false},       // in a segment without execute
    };
    for (const Site& s : sites) {
        std::memcpy(&image[s.at], kLoad, sizeof(kLoad));
    }
    const uint32_t displacement = 0x14A8;
    EXPECT_EQ(patch_tcb_loads(b, displacement), 4u);
    for (const Site& s : sites) {
        uint32_t found = 0;
        std::memcpy(&found, &image[s.at + 5], sizeof(found));
        EXPECT_EQ(found, s.rewritten ? displacement : 0u) << std::hex << s.at;
        EXPECT_EQ(std::memcmp(&image[s.at], kLoad, 5), 0) << "the instruction itself stays";
    }
}

} // namespace loader_test
