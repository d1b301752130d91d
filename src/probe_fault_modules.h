// Which loaded module holds a code address, answered inside a signal handler. The loader's own
// answer (dladdr, and the unwinder's module walk) takes the loader's lock, which another thread
// may hold for as long as a dlopen or dlclose runs, or forever when that thread is stopped: a fault
// report that asks the loader can hang. So the module ranges are copied while no signal is being
// handled, and the fault path reads the copy without a lock.
//
// What the copy covers: every module loaded when it was last taken. It is taken when the fault
// handlers are installed, after the GPU library's start (which loads the Vulkan driver and the
// window system's libraries) and, while the freeze monitor runs, on its next poll (100 ms) after
// the loader's count of loads and unloads changed. An address outside every copied module is
// looked up in /proc/self/maps (plain system calls), so a module loaded since the last copy is
// still named; such a lookup names the file the mapping shows (the target of a symbolic link the
// module was opened by) and takes the start of its first mapping as the base.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kModuleNameSize = 256;

struct ModuleHit {
    uint64_t base = 0;            // the module's load base: the address of its first mapped byte
    char name[kModuleNameSize]{}; // the file name without folders, cut to fit
};

// Takes a fresh copy of the loaded modules' ranges. Not in a signal handler; any other thread, any
// time (it takes the loader's lock, and waits for fault-path readers of the older copy to leave).
void fault_modules_refresh();

// Takes a fresh copy when the loader reports loads or unloads since the last one. Cheap when
// nothing changed; for a thread that polls. Same rules as fault_modules_refresh.
void fault_modules_refresh_if_changed();

// The module that holds `address`, into `out`; false when none does (anonymous memory, the guest
// window, an unmapped address). Async-signal-safe: no lock, no allocation.
bool fault_module_at(uint64_t address, ModuleHit& out);
