// The traps of unbound imports. The loader binds every function import that no library serves
// and no native binding answers to a stub of its own in the trap table; the first call of one
// reaches `unresolved`, which names the import by the loader's import names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Trap stubs: 32 bytes per import; stub i moves the caller's first argument to the second
// argument register, i to the first, and jumps to `unresolved`.
inline constexpr size_t kTrapStubSize = 32;
void runtime_write_trap_stubs(uint8_t* table, uint64_t count);

// Target of every trap stub (System V). Lenient mode (KQ_LENIENT_IMPORTS exactly "1") reports
// each import once and returns 0; otherwise prints the unsupported-import report (with the
// service report, runtime_exit_report) and ends the process with status 20. Safe on any thread.
extern "C" uint64_t unresolved(uint64_t index, uint64_t argument);

// Set once by main before the game's entry runs; read by the unsupported-import report on any
// thread.
extern std::atomic<bool> runtime_entered_game;
