// The resource-table walkers' code buffer: one process-wide, append-only buffer of host code that
// gathers guest resource-table dwords into a shader's flat buffer, the entry that puts stored
// walker code back into it, and the fault handler that keeps a walker alive when the guest memory
// it reads is not readable.
//
// Memory: one memfd of `WalkerCodeBuffer::Capacity` bytes mapped twice, read-write (appends and
// repairs are written there) and read-execute (what runs; every walker pointer points into it).
// Walker code uses no absolute address and no relative branch, so bytes copied out run unchanged
// wherever they are copied back in. Nothing is ever freed, moved or reused.
//
// Threads: appends (walker generation and RegisterWalkerCode) may come from any thread; one mutex
// serialises them. Walkers run on any thread, concurrently with appends and with each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Xbyak {
class CodeGenerator;
}

namespace Shader {

class WalkerCodeBuffer {
public:
    static constexpr size_t Capacity = 32ull << 20;

    /// Maps the two views of a new buffer of `capacity` bytes; stops when the host refuses.
    explicit WalkerCodeBuffer(size_t capacity = Capacity);
    ~WalkerCodeBuffer();
    WalkerCodeBuffer(const WalkerCodeBuffer&) = delete;
    WalkerCodeBuffer& operator=(const WalkerCodeBuffer&) = delete;

    /// Appends `code` unchanged and returns where it runs, or null (nothing appended) when it does
    /// not fit. Takes the append mutex.
    PFN_SrtWalker Append(std::span<const u8> code);

    /// Runs `emit` with a code generator writing at the end of the buffer, then appends ret and
    /// returns where the code runs and its size (the ret included). Holds the append mutex for the
    /// whole emission, so `emit` must not append to this buffer itself. Stops the process, naming
    /// the capacity, when the code does not fit.
    std::pair<PFN_SrtWalker, size_t> Generate(const std::function<void(Xbyak::CodeGenerator&)>& emit);

    /// The executable view's start and the bytes used so far (acquire: the bytes below are
    /// complete). Async-signal-safe.
    const u8* ExecStart() const {
        return exec_view;
    }
    size_t Used() const {
        return used.load(std::memory_order_acquire);
    }
    size_t CapacityBytes() const {
        return capacity;
    }
    bool Contains(const void* address) const {
        const auto* at = static_cast<const u8*>(address);
        return at >= exec_view && at < exec_view + Used();
    }
    /// The writable alias of an executable address inside the buffer.
    u8* WritableAlias(const void* exec_address) const {
        return write_view + (static_cast<const u8*>(exec_address) - exec_view);
    }

private:
    size_t capacity;
    int fd = -1;
    u8* write_view = nullptr;
    u8* exec_view = nullptr;
    std::atomic<size_t> used{0};
    std::mutex append_mutex;
};

/// The process's walker code buffer, created on first use (not inside a fault handler: the handler
/// is registered, and the buffer created, before any walker exists).
WalkerCodeBuffer& WalkerCode();

/// Puts walker code stored by the pipeline cache back into the buffer and returns where it runs.
/// The bytes come from disk: every instruction is decoded first and only the closed set of forms
/// that walker generation produces is accepted (loads through RDI and RSI, stores only into the
/// flat buffer below `flattened_bufsize_dw` dwords, the offset arithmetic over R10, RCX, RDX and a
/// balanced stack, one final ret). Returns null, appending nothing, for foreign code or when the
/// buffer is full; the caller then drops the record and compiles the shader again. Size 0 returns
/// the buffer's current end. Registers the fault handler first. Any thread.
PFN_SrtWalker RegisterWalkerCode(const u8* code, u64 size, u32 flattened_bufsize_dw);

/// Why `code` is not walker code, or empty when every instruction is an accepted form. Pure.
std::string CheckWalkerCode(std::span<const u8> code, u32 flattened_bufsize_dw);

/// Registers SrtWalkerSignalHandler with the signal dispatch at priority 1 (the renderer's
/// guest-page handler keeps 0 and is asked first); once per process, any thread.
void RegisterSrtWalkerFaultHandler();

/// Repairs a walker load that faulted on unreadable guest memory: on the faulting thread the load
/// gives 0 (its destination register is cleared and execution resumes after it), and the load is
/// rewritten in place into an XOR of that register, with NOP padding, by one atomic store when the
/// instruction lies in one aligned 16-byte word (else it faults again next time and is emulated
/// again). Repairs are serialised by a spin lock; each instruction is rewritten once. Other threads running the same code see the old or the new instruction, never a mix.
/// Leaves the fault alone (false) outside the walker code or while the thread has a guarded
/// guest-memory access of the runtime armed. Runs inside the SIGSEGV handler: no allocation, no
/// mutex, no logging; repairs are recorded and logged later by LogWalkerRepairs.
bool SrtWalkerSignalHandler(void* context, void* fault_address);

/// Walker instructions rewritten so far in this process, and walker faults handled (a load that
/// straddles two 16-byte words is never rewritten and faults on every run). Any thread.
u64 WalkerRepairCount();
u64 WalkerFaultCount();

/// Logs the repairs made since the last call ("Patched SRT walker at {}, fault address {}").
/// Cheap when there are none; called after a walker runs, outside the fault handler.
void LogWalkerRepairs();

} // namespace Shader
