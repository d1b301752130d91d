// Torquen's TAA resolve: KQ_TQ_TAA_DUMP with a value that is no number.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tq_resolve_fixture.h"

namespace TqResolveTest {
namespace tq_resolve_dump_test {

// Checks the text DumpTqResolve prints when it is called directly: how many records each program
// hash gets, and which floats of its buffers appear.
class TqResolveDump : public TqResolveFixture {};

TEST_F(TqResolveDump, EachResolveIsDumpedThreeTimesWithOnlyWhatLiesInsideItsBuffers) {
    const VAddr b0 = base + 0x1000, b1 = base + 0x2000;
    // b1 holds 100 floats: of the range 96..119 only 96 to 99 lie inside it.
    const ResolveProgram two{ResolveHash, {{b0, 512}, {b1, 400}}};
    // A second hash shows that the limit of three is kept per program: it still gets its own #0
    // after the first has used up its records.
    const ResolveProgram other{0x403f86d4, {{b0, 512}, {b1, 400}, {base, 16}}};
    std::string out = Output([&] {
        for (int i = 0; i < 5; ++i) {
            rasterizer->DumpTqResolve(two.info);
        }
        rasterizer->DumpTqResolve(other.info);
    });
    EXPECT_EQ(Count(out, "TQ TAA 430587e6 #"), 3u);
    EXPECT_EQ(Count(out, "TQ TAA 403f86d4 #0 buffers 512 400 16"), 1u);
    EXPECT_NE(out.find("TQ TAA 430587e6 #2 buffers 512 400 | b0@"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "TQ TAA 430587e6 #3"), 0u);
    const std::string first = out.substr(0, out.find('\n'));
    // b0 starts at float 0x1000 / 4 = 1024 of the region, so its float 64 reads 1024 + 64 = 1088.
    EXPECT_NE(first.find(fmt::format(" | b0@{:#x}[512] 64..99: 64=1088 65=1089", b0)), std::string::npos) << first;
    EXPECT_NE(first.find(fmt::format(" | b1@{:#x}[400] 96..119: 96=2144 97=2145 98=2146 99=2147", b1)),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("100="), std::string::npos) << "nothing past b1's end";
    // The line has to end with b1's float 99, which is 2048 + 99 = 2147.
    EXPECT_EQ(first.back(), '7');
}

} // namespace tq_resolve_dump_test
} // namespace TqResolveTest
