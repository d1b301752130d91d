// The readback settings of one readback test binary, in place before anything reads them (they are
// read once, at first use).
#include <cstdlib>

namespace {

const bool configured = [] {
    setenv("KQ_READBACKS", KQ_TEST_READBACKS, 1);
    setenv("KQ_READBACK_OFFLOAD", KQ_TEST_READBACK_OFFLOAD, 1);
    setenv("KQ_ASYNC_READBACK", KQ_TEST_ASYNC_READBACK, 1);
    return true;
}();

} // namespace
