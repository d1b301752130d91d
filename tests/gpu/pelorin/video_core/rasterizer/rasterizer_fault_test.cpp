// The write-fault window at its default (256 KiB); also run under the thread sanitizer, where the
// fault handler's calls are checked for signal safety.
#include <gtest/gtest.h>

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

} // namespace rasterizer_fault_test
} // namespace RasterizerFaultTest
