// The llc-compiled and hand-assembled dispatch programs through the draw pipe (KQ_PIPE_VERIFY=1).
#include <gtest/gtest.h>

#include "llc_dispatch_fixture.h"

namespace LlcDispatchTest {
namespace llc_dispatch_pipe_test {

class LlcDispatchPipe : public LlcDispatchFixture {
public:
    LlcDispatchPipe() {
        pipe = true;
    }
};

TEST_P(LlcDispatchPipe, EveryWordEqualsTheReference) {
    CheckEveryWord();
}

INSTANTIATE_TEST_SUITE_P(Programs, LlcDispatchPipe, ::testing::ValuesIn(Cases()), CaseName);

} // namespace llc_dispatch_pipe_test
} // namespace LlcDispatchTest
