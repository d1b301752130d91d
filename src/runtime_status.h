// Process status codes of the runtime. Linux keeps only the low 8 bits of an exit status, so the
// console runtime's 0xC0000409 (invalid parameter to a C runtime function, pure virtual call)
// is replaced by a value of its own.
#pragma once

inline constexpr int kStatusOk = 0;                 // window closed, quit event, restart launched
inline constexpr int kStatusLoadError = 1;          // usage, "ERROR: ..." load errors, host allocation
inline constexpr int kStatusFatalFault = 3;         // fatal fault
inline constexpr int kStatusUnsupportedImport = 20; // call of an unsupported import
inline constexpr int kStatusStop = 21;              // a "STOP: " condition
inline constexpr int kStatusStackProtector = 22;    // guest stack protector
inline constexpr int kStatusGpuAssertion = 23;      // failed assertion of the GPU library
inline constexpr int kStatusUnsupportedCpu = 24;    // unsupported processor
inline constexpr int kStatusCrtFailure = 25;        // invalid C runtime parameter, pure virtual call
