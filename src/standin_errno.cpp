// STAND-IN until the guest thread unit lands: that unit owns the guest errno (it is part of each
// guest thread's record) and defines runtime_errno; this file is then deleted.
#include "runtime_errno.h"

namespace {

thread_local int32_t guest_errno = 0;

} // namespace

int32_t* runtime_errno() {
    return &guest_errno;
}
