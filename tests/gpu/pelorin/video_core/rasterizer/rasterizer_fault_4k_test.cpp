// The write-fault window with KQ_FAULT_WINDOW=4 (no window beyond the page).
#include <gtest/gtest.h>

#include "rasterizer_fault_fixture.h"

namespace RasterizerFaultTest {
namespace rasterizer_fault_4k_test {

class RasterizerFaultWindow4K : public FaultWindowFixture {};

TEST_F(RasterizerFaultWindow4K, AGuestWriteToAWatchedImagePageDirtiesItAndOpensTheWindow) {
    CheckGuestWrite(4096);
}

} // namespace rasterizer_fault_4k_test
} // namespace RasterizerFaultTest
