/*
 * Reads the instruction pointer and the page-fault error code from the register set Linux saves on
 * x86-64 signal delivery.
 */
#include "common/signal_context.h"

#include <ucontext.h>

namespace Common {

void* GetRip(void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
}

bool IsWriteError(void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    return (uc->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
}

} // namespace Common
