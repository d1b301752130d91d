// One fault as the fault units see it: the exception code Windows gives it (kFault*), derived from
// the signal and its si_code, and what the signal says of the access.
#pragma once

#include <cstdint>
#include <ucontext.h>

inline constexpr uint32_t kFaultAccessViolation = 0xC0000005;       // SIGSEGV
inline constexpr uint32_t kFaultInPageError = 0xC0000006;           // SIGBUS other than misalignment
inline constexpr uint32_t kFaultIllegalInstruction = 0xC000001D;    // SIGILL
inline constexpr uint32_t kFaultPrivilegedInstruction = 0xC0000096; // SIGILL ILL_PRVOPC, ILL_PRVREG
inline constexpr uint32_t kFaultDatatypeMisalignment = 0x80000002;  // SIGBUS BUS_ADRALN
inline constexpr uint32_t kFaultIntegerDivideByZero = 0xC0000094;   // SIGFPE FPE_INTDIV
inline constexpr uint32_t kFaultIntegerOverflow = 0xC0000095;       // SIGFPE FPE_INTOVF
inline constexpr uint32_t kFaultFloat = 0xC0000090;                 // SIGFPE, floating-point

// Access kinds of an access violation, as the report names them.
inline constexpr int kAccessRead = 0;
inline constexpr int kAccessWrite = 1;
inline constexpr int kAccessExecute = 8;

// One fault: what the signal says, in the terms the decisions and the report use.
struct FaultInfo {
    uint32_t code = 0;        // kFault*
    int access = kAccessRead; // access violations: from the page-fault error code
    uint64_t address = 0;     // access violations: the data address
    ucontext_t* context = nullptr;
};
