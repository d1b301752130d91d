// The llc-compiled and hand-assembled dispatch programs, recorded inline.
#include <gtest/gtest.h>

#include "llc_dispatch_fixture.h"

namespace LlcDispatchTest {
namespace llc_dispatch_test {

class LlcDispatch : public LlcDispatchFixture {};

TEST_P(LlcDispatch, EveryWordEqualsTheReference) {
    CheckEveryWord();
}

INSTANTIATE_TEST_SUITE_P(Programs, LlcDispatch, ::testing::ValuesIn(Cases()), CaseName);

} // namespace llc_dispatch_test
} // namespace LlcDispatchTest
