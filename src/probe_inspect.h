// The fault units' view of the process, below the fault dispatcher, the fatal report and the
// freeze monitor: the guest window (set once by the loader), the runtime's own executable, whether
// the GPU library is up, reads of the address space that never fault, descriptions of addresses
// and the raw output of the reports' lines. Everything here but set_guest_window and
// find_runtime_executable is async-signal-safe: no lock, no allocation, no stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Set once by main when the GPU library is up (its fault hooks may then be used); read by the
// fault units on any thread.
extern std::atomic<bool> runtime_gpu_enabled;

// The game's image: the guest window is [image, image + size). Set by the loader once the image
// is placed (null: no window); read on any thread.
void set_guest_window(const void* image, uint64_t size);

// The window's start, or 0 before the loader set it.
uint64_t guest_window_start();

// True when `address` lies in the guest window.
bool in_guest_window(uint64_t address);

// Finds the runtime executable's loaded range (the fault handlers' installation does, once).
void find_runtime_executable();

// True when `address` lies in the runtime's own executable (its range found at installation).
bool in_runtime_executable(uint64_t address);

// Copies up to `size` bytes at `address` of this process into `out`, page by page, without ever
// faulting (process_vm_readv); returns how many leading bytes were readable.
size_t read_process_memory(void* out, uint64_t address, size_t size);

// Formats into a 2048-byte buffer and writes at most 2047 bytes to standard error with one write
// call: usable inside signal handlers. Returns the bytes written.
int raw_err(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As raw_err, on standard output (the abort and C runtime failure lines).
void raw_out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "guest offset 0x%llx" in the guest window, "%s+0x%llx" (file name of the loaded module, offset
// from its base) inside a module, else "%p". At most 323 characters; returns `out`.
inline constexpr size_t kDescribeSize = 324;
const char* describe_address(uint64_t address, char (&out)[kDescribeSize]);
