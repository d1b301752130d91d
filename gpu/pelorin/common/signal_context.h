// Accessors of a fault's register context (the ucontext_t* a SA_SIGINFO handler receives).
#pragma once

namespace Common {

/// Address of the faulting instruction.
void* GetRip(void* context);

/// True when the page fault was a write (bit 1 of the page-fault error code).
bool IsWriteError(void* context);

} // namespace Common
