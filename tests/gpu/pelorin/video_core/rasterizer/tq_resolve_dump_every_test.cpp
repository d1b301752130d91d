// Torquen's TAA resolve: KQ_TQ_TAA_DUMP=5.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tq_resolve_fixture.h"

namespace TqResolveTest {
namespace tq_resolve_dump_every_test {

class TqResolveDumpEvery5 : public TqResolveFixture {};

TEST_F(TqResolveDumpEvery5, EveryFifthResolveIsDumpedInFull) {
    const VAddr b0 = base + 0x1000;
    // b0 holds 4 floats, b1 is larger than 1 KiB and left out, b2 lies at address 0.
    const ResolveProgram program{ResolveHash, {{b0, 16}, {base + 0x2000, 2048}, {0, 16}}};
    std::string out = Output([&] {
        for (int i = 0; i < 11; ++i) {
            rasterizer->DumpTqResolve(program.info);
        }
    });
    EXPECT_EQ(out, "TQ TAA FULL 430587e6 #0 | b0: 1024 1025 1026 1027\n"
                   "TQ TAA FULL 430587e6 #5 | b0: 1024 1025 1026 1027\n"
                   "TQ TAA FULL 430587e6 #10 | b0: 1024 1025 1026 1027\n");
}

} // namespace tq_resolve_dump_every_test
} // namespace TqResolveTest
