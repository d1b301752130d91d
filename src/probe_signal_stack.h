// The alternate signal stacks on which the fault handlers run, so that a fault on an exhausted
// stack is still reported.
#pragma once

// Gives the calling thread an alternate signal stack (with a guard page below it). Each thread
// that runs guest code calls it once before running it; a thread that already has one keeps it.
// The stack is released when the thread ends. False (with a line on standard error) when no
// memory is left for it.
bool runtime_fault_thread_init();
