/*
 * Keeps x86-64 walker code in one append-only memory file mapped twice. Code enters by two paths:
 * Generate emits it in place, and RegisterWalkerCode appends stored bytes once CheckWalkerCode has
 * decoded them one instruction at a time. When a load in that code faults, SrtWalkerSignalHandler
 * zeroes its destination, steps past it and has PatchInstruction rewrite it through the writable
 * view. The append mutex guards the end of the buffer, and a separate spin flag guards repairs.
 * Repairs travel through the ring in RepairLog to LogWalkerRepairs, which does the logging outside
 * the handler.
 */
#include "shader_recompiler/walker_code.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <xbyak/xbyak.h>

#include "common/decoder.h"
#include "common/signal_context.h"
#include "runtime_gpu_services.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/signal_dispatch.h"

namespace Shader {

// Both mappings share the pages of one memfd, so a byte stored through the writable view appears
// at the same offset in the executable one, and neither mapping is writable and executable at
// once.
WalkerCodeBuffer::WalkerCodeBuffer(size_t capacity_) : capacity{capacity_} {
    fd = memfd_create("kq-srt-walkers", MFD_CLOEXEC);
    ASSERT_MSG(fd >= 0, "Walker code buffer: memfd_create failed ({})", std::strerror(errno));
    // A new memfd has length 0; without this the mappings would still succeed, but touching them
    // would raise SIGBUS.
    ASSERT_MSG(ftruncate(fd, static_cast<off_t>(capacity)) == 0, "Walker code buffer: ftruncate failed ({})",
               std::strerror(errno));
    void* const rw = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void* const rx = mmap(nullptr, capacity, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    ASSERT_MSG(rw != MAP_FAILED && rx != MAP_FAILED, "Walker code buffer: mmap of {} bytes failed ({})", capacity,
               std::strerror(errno));
    write_view = static_cast<u8*>(rw);
    exec_view = static_cast<u8*>(rx);
}

// Unmapping invalidates every walker pointer this buffer handed out, so none of its walkers may be
// running or be called afterwards.
WalkerCodeBuffer::~WalkerCodeBuffer() {
    munmap(write_view, capacity);
    munmap(exec_view, capacity);
    close(fd);
}

PFN_SrtWalker WalkerCodeBuffer::Append(std::span<const u8> code) {
    std::scoped_lock lock{append_mutex};
    const size_t at = used.load(std::memory_order_relaxed);
    // `used` never exceeds `capacity`, so this subtraction cannot wrap, whereas a sum of `at` and
    // the size could. A block that fits exactly is accepted.
    if (code.size() > capacity - at) {
        return nullptr;
    }
    std::memcpy(write_view + at, code.data(), code.size());
    // Published after the copy: whoever acquires the new value through Used or Contains also sees
    // the bytes below it.
    used.store(at + code.size(), std::memory_order_release);
    return reinterpret_cast<PFN_SrtWalker>(exec_view + at);
}

// The generator is given just the free tail, so its first byte is the walker's entry and running
// out of room raises Xbyak::Error. `used` moves once the ret is written; if `emit` throws anything
// else, the partial bytes stay above `used` and the next append overwrites them.
std::pair<PFN_SrtWalker, size_t> WalkerCodeBuffer::Generate(const std::function<void(Xbyak::CodeGenerator&)>& emit) {
    std::scoped_lock lock{append_mutex};
    const size_t at = used.load(std::memory_order_relaxed);
    size_t size = 0;
    try {
        // The generator writes through the writable view; the code runs from the executable one.
        Xbyak::CodeGenerator code{capacity - at, write_view + at};
        emit(code);
        code.ret();
        size = code.getSize();
    } catch (const Xbyak::Error& error) {
        ASSERT_MSG(false, "Walker code buffer of {} bytes is full ({})", capacity, error.what());
    }
    used.store(at + size, std::memory_order_release);
    return {reinterpret_cast<PFN_SrtWalker>(exec_view + at), size};
}

WalkerCodeBuffer& WalkerCode() {
    // Never destroyed: threads may still run walkers while the process exits.
    static WalkerCodeBuffer* const buffer = new WalkerCodeBuffer;
    return *buffer;
}

namespace {

// ---- Accepted forms of stored walker code ----

/// Every instruction shape walker generation emits, with the destination register of the offset
/// arithmetic (R10D) and the scratch registers ECX and EDX. "disp" stands for a displacement
/// checked separately, "imm" for any immediate.
constexpr std::array<std::string_view, 46> AcceptedForms{
    // Pointers and the flat buffer.
    "push rdi", "pop rdi", "mov rdi, qword [rdi+disp]", "mov rdi, qword [rdi+r10]", "mov r10, imm", "and rdi, r10",
    "mov r10d, dword [rdi+disp]", "mov r10d, dword [rdi+r10]", "mov dword [rsi+disp], r10d",
    "mov r10d, dword [rsi+disp]", "shl r10d, imm", "mov r10d, r10d",
    // Offset arithmetic over R10D, ECX, EDX and the stack.
    "push r10", "pop r10", "pop rcx", "add rsp, imm", "add r10d, dword [rsp]", "add r10d, imm", "sub r10d, imm",
    "neg r10d", "imul r10d, dword [rsp]", "imul r10d, r10d, imm", "and r10d, dword [rsp]", "or r10d, dword [rsp]",
    "xor r10d, dword [rsp]", "and r10d, imm", "or r10d, imm", "xor r10d, imm", "cmp r10d, dword [rsp]",
    "cmovnbe r10d, dword [rsp]", "cmovb r10d, dword [rsp]", "mov ecx, imm", "cmp r10d, ecx", "cmovnbe r10d, ecx",
    "cmovb r10d, ecx", "shl r10d, cl", "shr r10d, cl", "shr r10d, imm", "mov ecx, r10d", "mov r10d, imm",
    "not r10d", "shr dword [rsp], cl", "mov edx, imm", "shl rdx, cl", "dec rdx", "and dword [rsp], edx",
};

// The text built by Describe does not show prefixes, so a load with a segment override would read
// like an accepted form. CheckWalkerCode tests these bits separately for that reason.
constexpr u64 ForbiddenPrefixes = ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE |
                                  ZYDIS_ATTRIB_HAS_REPNE | ZYDIS_ATTRIB_HAS_SEGMENT | ZYDIS_ATTRIB_HAS_BND |
                                  ZYDIS_ATTRIB_HAS_XACQUIRE | ZYDIS_ATTRIB_HAS_XRELEASE;

// `memory` points into the operand array passed to Describe, so a Shape must not outlive that
// array.
struct Shape {
    std::string text;
    /// The memory operand, when the instruction has one.
    const ZydisDecodedOperand* memory = nullptr;
};

// Renders an instruction in the notation of AcceptedForms, replacing values that may vary with
// words: a dword load of R10D from RDI+0x40 becomes `mov r10d, dword [rdi+disp]`. Anything the
// notation cannot express gets a text that equals no form, so the default is refusal.
Shape Describe(const ZydisDecodedInstruction& inst, const ZydisDecodedOperand* operands) {
    Shape shape;
    shape.text = ZydisMnemonicGetString(inst.mnemonic);
    // Hidden operands, such as RSP in a push or the flags, are left out; with them no text would
    // match the table.
    for (u32 i = 0; i < inst.operand_count_visible; ++i) {
        const ZydisDecodedOperand& op = operands[i];
        shape.text += i == 0 ? " " : ", ";
        switch (op.type) {
        case ZYDIS_OPERAND_TYPE_REGISTER:
            shape.text += ZydisRegisterGetString(op.reg.value);
            break;
        case ZYDIS_OPERAND_TYPE_IMMEDIATE:
            shape.text += "imm";
            break;
        case ZYDIS_OPERAND_TYPE_MEMORY: {
            if (op.mem.type != ZYDIS_MEMOP_TYPE_MEM || shape.memory != nullptr) {
                return {"foreign memory operand"};
            }
            shape.memory = &op;
            shape.text += op.size == 32 ? "dword [" : op.size == 64 ? "qword [" : "?? [";
            shape.text += ZydisRegisterGetString(op.mem.base);
            if (op.mem.index != ZYDIS_REGISTER_NONE) {
                // A scaled index puts `*?` into the text, which no form contains, so an operand
                // such as `[rdi+r10*4]` is refused.
                shape.text += op.mem.scale == 1 ? "+" : "*?+";
                shape.text += ZydisRegisterGetString(op.mem.index);
            }
            // A lone base gets `+disp` even when the displacement is 0, so `[rdi]` and `[rdi+8]`
            // share one form; for RSI, CheckWalkerCode then tests the value. RSP and indexed
            // operands get no later displacement test, so a nonzero one becomes `+?` and matches
            // nothing: `[rsp+8]` reads `[rsp+?]`.
            if (op.mem.index == ZYDIS_REGISTER_NONE && op.mem.base != ZYDIS_REGISTER_RSP) {
                shape.text += "+disp";
            } else if (op.mem.disp.has_displacement && op.mem.disp.value != 0) {
                shape.text += "+?";
            }
            shape.text += "]";
            break;
        }
        default:
            return {"foreign operand"};
        }
    }
    return shape;
}

bool IsAccepted(std::string_view text) {
    for (const std::string_view form : AcceptedForms) {
        if (form == text) {
            return true;
        }
    }
    return false;
}

// ---- Fault repair ----

/// Repairs recorded inside the fault handler and logged afterwards.
struct RepairLog {
    // Repairs that can wait for logging; a further one overwrites the oldest slot.
    static constexpr u64 Slots = 64;
    struct Slot {
        // Index of the repair held here plus one; 0 means the slot was never filled.
        std::atomic<u64> sequence{0};
        std::atomic<u64> instruction{0};
        std::atomic<u64> fault{0};
    };
    std::array<Slot, Slots> slots;
    std::atomic<u64> recorded{0};
    // Index of the next repair to log, so the span from `logged` to `recorded` is still pending.
    std::atomic<u64> logged{0};
    // Serialises the loggers alone. Record must not take it, because it runs inside the fault
    // handler.
    std::mutex log_mutex;

    // fetch_add gives each caller its own index without a lock. The sequence is stored last, with
    // release, so a logger that reads it also sees both addresses. Repair 64 reuses slot 0 and
    // leaves sequence 65 there, which tells it apart from repair 0 with sequence 1.
    void Record(u64 instruction, u64 fault) {
        const u64 index = recorded.fetch_add(1, std::memory_order_relaxed);
        Slot& slot = slots[index % Slots];
        slot.instruction.store(instruction, std::memory_order_relaxed);
        slot.fault.store(fault, std::memory_order_relaxed);
        slot.sequence.store(index + 1, std::memory_order_release);
    }
};

RepairLog g_repairs;
/// Serialises repairs; a spin lock because it is taken inside the fault handler.
std::atomic_flag g_patch_lock = ATOMIC_FLAG_INIT;
// Null until registration. The handler tests it before calling WalkerCode, which would otherwise
// create the buffer inside a signal.
std::atomic<const u8*> g_srt_codegen_start{nullptr};
std::atomic<u64> g_faults_claimed{0};
std::once_flag g_handler_registered;

/// One atomic 16-byte compare-and-exchange; `expected` receives the current contents on failure.
bool CompareExchange16(void* address, std::array<u64, 2>& expected, const std::array<u64, 2>& desired) {
    bool swapped;
    asm volatile("lock cmpxchg16b %1"
                 : "=@ccz"(swapped), "+m"(*static_cast<volatile __int128*>(address)), "+a"(expected[0]),
                   "+d"(expected[1])
                 : "b"(desired[0]), "c"(desired[1])
                 : "memory");
    return swapped;
}

/// Rewrites the `length`-byte instruction at `exec_address` into `xor_bytes` padded with NOPs when
/// it lies in one aligned 16-byte word. True when this call rewrote it (not when another thread
/// already had, nor when it straddles two words: it then faults again and is emulated again).
bool PatchInstruction(const u8* exec_address, u32 length, const std::array<u8, 3>& xor_bytes) {
    const auto address = reinterpret_cast<uintptr_t>(exec_address);
    const uintptr_t word = address & ~uintptr_t{15};
    // Compares the words of the first and last byte. Four bytes at an address ending in 0x1C end
    // at 0x1F and stay in one word; at 0x1D they end at 0x20 and cross into the next.
    if (((address + length - 1) & ~uintptr_t{15}) != word) {
        return false;
    }
    // Both views start on a page boundary, so the alias of an aligned word is aligned too, as
    // CompareExchange16 needs.
    u8* const alias = WalkerCode().WritableAlias(reinterpret_cast<const void*>(word));
    const size_t offset = address - word;
    while (g_patch_lock.test_and_set(std::memory_order_acquire)) {
    }
    std::array<u64, 2> current;
    std::memcpy(current.data(), alias, 16);
    bool patched = false;
    // The patch lock does not keep appends out, and a new walker may be written into the same
    // 16-byte word. The exchange therefore succeeds only if the whole word is unchanged; on
    // failure `current` holds the fresh contents and the edit is redone on them, so neighbouring
    // bytes survive.
    for (;;) {
        std::array<u8, 16> bytes;
        std::memcpy(bytes.data(), current.data(), 16);
        if (std::memcmp(bytes.data() + offset, xor_bytes.data(), xor_bytes.size()) == 0) {
            break; // repaired by another thread meanwhile
        }
        // NOPs cover the full old length before the XOR goes on top, so the next instruction keeps
        // its address. A 4-byte RDI load becomes 48 31 FF 90.
        std::memset(bytes.data() + offset, 0x90, length);
        std::memcpy(bytes.data() + offset, xor_bytes.data(), xor_bytes.size());
        std::array<u64, 2> desired;
        std::memcpy(desired.data(), bytes.data(), 16);
        if (CompareExchange16(alias, current, desired)) {
            patched = true;
            break;
        }
    }
    g_patch_lock.clear(std::memory_order_release);
    return patched;
}

} // namespace

// Accepted forms include no branch, so one pass from first byte to last follows the path execution
// takes, and `stack_depth` is the exact number of bytes pushed at each instruction. The first
// violation ends the check with its reason and offset.
std::string CheckWalkerCode(std::span<const u8> code, u32 flattened_bufsize_dw) {
    Common::DecoderImpl& decoder = *Common::Decoder::Instance();
    const u64 flat_bytes = u64{flattened_bufsize_dw} * 4;
    u64 stack_depth = 0;
    size_t at = 0;
    while (at < code.size()) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, code.data() + at, code.size() - at))) {
            return fmt::format("bytes at {:#x} do not decode", at);
        }
        const size_t here = at;
        at += inst.length;
        const auto refuse = [&](std::string_view why) {
            return fmt::format("{} at {:#x}: {}", why, here, decoder.disassembleInst(inst, operands, here));
        };
        if ((inst.attributes & ForbiddenPrefixes) != 0) {
            return refuse("prefixed instruction");
        }
        if (inst.mnemonic == ZYDIS_MNEMONIC_RET) {
            // `at` is already past the ret here, so this also refuses any bytes that follow it.
            if (inst.operand_count_visible != 0 || at != code.size()) {
                return refuse("return before the end");
            }
            if (stack_depth != 0) {
                return refuse("unbalanced stack at the return");
            }
            return {};
        }
        const Shape shape = Describe(inst, operands);
        if (!IsAccepted(shape.text)) {
            return refuse("foreign instruction");
        }
        if (const ZydisDecodedOperand* memory = shape.memory) {
            const s64 disp = memory->mem.disp.has_displacement ? memory->mem.disp.value : 0;
            // The whole dword must fit. With 20 dwords the buffer has 80 bytes: displacement 76
            // passes because 76 + 4 = 80, while 80 is refused. The sign is tested first, as a
            // negative value would turn huge in the unsigned cast.
            if (memory->mem.base == ZYDIS_REGISTER_RSI &&
                (disp < 0 || disp % 4 != 0 || static_cast<u64>(disp) + 4 > flat_bytes)) {
                return refuse("access outside the flat buffer");
            }
            // The user data heads the flat buffer; the walker only stores behind it.
            const bool flat_store = &operands[0] == memory && memory->mem.base == ZYDIS_REGISTER_RSI;
            if (flat_store && disp < 16 * 4) {
                return refuse("store over the user data");
            }
            // Only the walker's own stack words: never the return address.
            if (memory->mem.base == ZYDIS_REGISTER_RSP && stack_depth < 8) {
                return refuse("access above the walker's stack");
            }
        }
        // Depth changes after the operand tests above, so those see the stack as it is before the
        // instruction runs.
        if (inst.mnemonic == ZYDIS_MNEMONIC_PUSH) {
            stack_depth += 8;
        } else if (inst.mnemonic == ZYDIS_MNEMONIC_POP ||
                   (inst.mnemonic == ZYDIS_MNEMONIC_ADD && operands[0].reg.value == ZYDIS_REGISTER_RSP)) {
            // Dropping a word by `add rsp` counts like a pop, so just 8 is allowed; another amount
            // would break the count in words.
            if (inst.mnemonic == ZYDIS_MNEMONIC_ADD && operands[1].imm.value.u != 8) {
                return refuse("stack adjustment other than one word");
            }
            if (stack_depth < 8) {
                return refuse("stack underflow");
            }
            stack_depth -= 8;
        }
    }
    return "no final return";
}

// The handler is registered before any bytes go in, so a returned walker can fault on its first
// run and still be handled.
PFN_SrtWalker RegisterWalkerCode(const u8* code, u64 size, u32 flattened_bufsize_dw) {
    RegisterSrtWalkerFaultHandler();
    WalkerCodeBuffer& buffer = WalkerCode();
    // The result is not null, so an empty record does not look like a refusal, but no code was
    // appended for it and there is nothing to call.
    if (size == 0) {
        return reinterpret_cast<PFN_SrtWalker>(const_cast<u8*>(buffer.ExecStart()) + buffer.Used());
    }
    const std::span<const u8> bytes{code, size};
    if (const std::string why = CheckWalkerCode(bytes, flattened_bufsize_dw); !why.empty()) {
        LOG_ERROR(Render_Recompiler, "Stored walker code refused: {}", why);
        return nullptr;
    }
    PFN_SrtWalker walker = buffer.Append(bytes);
    if (walker == nullptr) {
        LOG_ERROR(Render_Recompiler, "Walker code buffer of {} bytes is full; {} bytes not registered",
                  buffer.CapacityBytes(), size);
    }
    return walker;
}

void RegisterSrtWalkerFaultHandler() {
    // Threads that arrive during the first call wait for it, so each caller returns with the
    // handler in place.
    std::call_once(g_handler_registered, [] {
        // Created here, outside any fault handler, so the handler only uses them.
        Common::Decoder::Instance();
        g_srt_codegen_start.store(WalkerCode().ExecStart(), std::memory_order_release);
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(SrtWalkerSignalHandler,
                                                                                            1);
    });
}

// Returning true resumes the thread at the RIP left in `context`; returning false passes the fault
// on. The walker goes on with 0 in the register, so if a table pointer failed to load, later loads
// of that table start from address 0.
bool SrtWalkerSignalHandler(void* context, void* fault_address) {
    const u8* const start = g_srt_codegen_start.load(std::memory_order_acquire);
    const auto* rip = static_cast<const u8*>(Common::GetRip(context));
    if (start == nullptr || !WalkerCode().Contains(rip) || runtime_fault_recover != nullptr) {
        return false;
    }
    g_faults_claimed.fetch_add(1, std::memory_order_relaxed);
    // Repairs are serialised by the lock: under it the bytes are whole instructions, never a
    // repair half-read.
    std::array<u8, 15> bytes{};
    // 15 bytes is the longest x86 instruction. The clamp keeps the copy inside the mapping when
    // RIP is near its end, where reading on could fault within the handler.
    const size_t readable = std::min<size_t>(bytes.size(), WalkerCode().ExecStart() + WalkerCode().CapacityBytes() - rip);
    while (g_patch_lock.test_and_set(std::memory_order_acquire)) {
    }
    std::memcpy(bytes.data(), rip, readable);
    g_patch_lock.clear(std::memory_order_release);
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const bool decoded =
        ZYAN_SUCCESS(Common::Decoder::Instance()->decodeInstruction(inst, operands, bytes.data(), readable));
    ASSERT_MSG(decoded, "Undecodable walker instruction at {}", fmt::ptr(rip));
    const bool two_registers = inst.operand_count_visible == 2 && operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                               operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER;
    // RIP stays on the instruction, so the thread resumes at the XOR, which clears the register
    // just as the emulation below would.
    if (inst.mnemonic == ZYDIS_MNEMONIC_XOR && two_registers) {
        // Another thread repaired it after this one fetched the load: run the XOR.
        ASSERT_MSG(operands[0].reg.value == operands[1].reg.value, "Unexpected XOR in a walker at {}: {}",
                   fmt::ptr(rip), Common::Decoder::Instance()->disassembleInst(inst, operands, reinterpret_cast<u64>(rip)));
        return true;
    }
    ASSERT_MSG(inst.mnemonic == ZYDIS_MNEMONIC_MOV && inst.operand_count_visible == 2 &&
                   operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER && operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY,
               "Unexpected faulting walker instruction at {}: {}", fmt::ptr(rip),
               Common::Decoder::Instance()->disassembleInst(inst, operands, reinterpret_cast<u64>(rip)));
    auto& gregs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    std::array<u8, 3> xor_bytes;
    switch (operands[0].reg.value) {
    case ZYDIS_REGISTER_RDI:
        gregs[REG_RDI] = 0;
        xor_bytes = {0x48, 0x31, 0xFF}; // xor rdi, rdi
        break;
    case ZYDIS_REGISTER_R10D:
        gregs[REG_R10] = 0; // a 32-bit load clears the upper half too
        xor_bytes = {0x45, 0x31, 0xD2}; // xor r10d, r10d
        break;
    default:
        ASSERT_MSG(false, "Unsupported register for SRT walker patch");
        return false;
    }
    // `inst.length` is that of the original load, so RIP lands on the next instruction whether or
    // not the rewrite below succeeds.
    gregs[REG_RIP] += inst.length;
    // False also covers a load that another thread has just rewritten, so each rewrite is recorded
    // once. After it the load gives 0 on every run, even if the guest memory becomes readable.
    if (PatchInstruction(rip, inst.length, xor_bytes)) {
        g_repairs.Record(reinterpret_cast<u64>(rip), reinterpret_cast<u64>(fault_address));
    }
    return true;
}

// Counts each fault claimed, including those where the thread found the XOR already in place, so
// it can exceed WalkerRepairCount.
u64 WalkerFaultCount() {
    return g_faults_claimed.load(std::memory_order_relaxed);
}

u64 WalkerRepairCount() {
    return g_repairs.recorded.load(std::memory_order_acquire);
}

void LogWalkerRepairs() {
    // Skips the mutex in the usual case; a repair missed by these relaxed loads stays pending for
    // a later call.
    if (g_repairs.logged.load(std::memory_order_relaxed) == g_repairs.recorded.load(std::memory_order_relaxed)) {
        return;
    }
    std::scoped_lock lock{g_repairs.log_mutex};
    const u64 end = g_repairs.recorded.load(std::memory_order_acquire);
    u64 next = g_repairs.logged.load(std::memory_order_relaxed);
    for (; next < end; ++next) {
        RepairLog::Slot& slot = g_repairs.slots[next % RepairLog::Slots];
        const u64 sequence = slot.sequence.load(std::memory_order_acquire);
        // The index was taken but its slot is not published yet. Stopping here, not skipping,
        // leaves `logged` at this repair so that a later call picks it up.
        if (sequence < next + 1) {
            break; // still being written
        }
        // The ring has wrapped: with `next` 0, a sequence of 65 means repair 64 has replaced it,
        // and its addresses are gone.
        if (sequence > next + 1) {
            LOG_WARNING(Render_Recompiler, "Patched SRT walker: a repair was not logged (too many at once)");
            continue;
        }
        LOG_WARNING(Render_Recompiler, "Patched SRT walker at {:#x}, fault address {:#x}",
                    slot.instruction.load(std::memory_order_relaxed), slot.fault.load(std::memory_order_relaxed));
    }
    g_repairs.logged.store(next, std::memory_order_relaxed);
}

} // namespace Shader
