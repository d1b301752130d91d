// The walker code buffer under the runtime's real fault path: walkers that read unreadable or
// unmapped tables get zeros and are repaired in place once, also with eight threads faulting in
// one walker; stored walker code is checked before it is taken back; appends from many threads
// and a full buffer.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <xbyak/xbyak.h>

#include "kq_test_paths.h"
#include "../../walker_fault_path.h"
#include "probe_fault.h"
#include "runtime.h"
#include "runtime_jmp.h"
#include "sanitizer.h"
#include "shim/kqgpu_host.h"
#include "srt_fixture.h"

namespace Shader::IR::Test {
namespace {

using namespace Xbyak::util;

::testing::Environment* const fault_path = ::testing::AddGlobalTestEnvironment(new KqTest::WalkerFaultPath);

/// Pages without access.
struct NoAccess {
    // The mapping reserves the address without any access right, so a read faults for certain and
    // no other mapping can take the place while the object lives.
    NoAccess() : page{static_cast<u32*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))} {}
    ~NoAccess() {
        munmap(page, 4096);
    }
    u32* page;
};

/// Code bytes written with Xbyak into a private buffer, ending in ret.
template <typename Emit>
std::vector<u8> Assemble(Emit&& emit) {
    // The code is assembled in a temporary buffer and copied out as bytes, to be placed elsewhere
    // later. It may therefore not depend on its own address.
    Xbyak::CodeGenerator c{4096};
    emit(c);
    c.ret();
    return {c.getCode(), c.getCode() + c.getSize()};
}

/// A walker over the table that user data 0-1 points at: the pointer load, the mask, then one
/// load and store per listed table dword (slots from 16).
std::vector<u8> TableWalker(std::initializer_list<u32> dwords) {
    return Assemble([&](Xbyak::CodeGenerator& c) {
        // RDI carries the user data pointer and RSI the flat buffer. RDI is saved because the next
        // instruction replaces it by the table pointer.
        c.push(rdi);
        c.mov(rdi, c.qword[rdi]);
        // Keeps the low 48 bits of the pointer. The mask does not fit a 32-bit immediate, so it
        // goes through R10, the scratch register the loads use afterwards.
        c.mov(r10, 0x0000FFFFFFFFFFFFull);
        c.and_(rdi, r10);
        // The first 16 dwords of the flat buffer hold the user data. For the list {1, 2} the loads
        // read table bytes 4 and 8 and store to bytes 64 and 68.
        u32 slot = 16;
        for (const u32 dword : dwords) {
            c.mov(r10d, c.dword[rdi + dword * 4]);
            c.mov(c.dword[rsi + slot++ * 4], r10d);
        }
        c.pop(rdi);
    });
}

/// Walker code registered so that it starts on a 16-byte boundary.
PFN_SrtWalker RegisterAligned(const std::vector<u8>& code, u32 flat_dwords) {
    // The next append starts at the current end of the buffer, so padding that end aligns the
    // walker. An end 5 bytes past a boundary needs 11 bytes; the outer modulo turns 16 into 0 when
    // it is already aligned. This holds as long as no other thread appends between the two calls.
    const size_t end = reinterpret_cast<uintptr_t>(WalkerCode().ExecStart()) + WalkerCode().Used();
    const std::vector<u8> pad((16 - end % 16) % 16, 0xCC);
    if (!pad.empty()) {
        EXPECT_NE(WalkerCode().Append(pad), nullptr);
    }
    return RegisterWalkerCode(code.data(), code.size(), flat_dwords);
}

/// For each dword load through RDI of `walker`, in order: whether it lies inside one aligned
/// 16-byte word (a faulting one is then rewritten) or straddles two (emulated on every run).
std::vector<bool> TableLoadsFitting(PFN_SrtWalker walker, size_t size) {
    // Call this before the walker first runs on an unreadable table: a repaired load is no longer
    // a MOV and would be missing from the list.
    std::vector<bool> fitting;
    auto& decoder = *Common::Decoder::Instance();
    const auto* code = reinterpret_cast<const u8*>(walker);
    for (size_t at = 0; at < size;) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        EXPECT_TRUE(ZYAN_SUCCESS(decoder.decodeInstruction(inst, ops, code + at, size - at)));
        // The destination R10D and the base RDI together pick out the table loads. The pointer
        // load writes RDI, and the mask constant has no memory operand.
        if (inst.mnemonic == ZYDIS_MNEMONIC_MOV && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            ops[0].reg.value == ZYDIS_REGISTER_R10D && ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY &&
            ops[1].mem.base == ZYDIS_REGISTER_RDI) {
            const uintptr_t first = reinterpret_cast<uintptr_t>(code + at);
            // Compares the 16-byte words of the first and last byte. A 4-byte load at address 12
            // ends at 15 and fits; at 13 it ends at 16 and straddles.
            fitting.push_back(first / 16 == (first + inst.length - 1) / 16);
        }
        at += inst.length;
    }
    return fitting;
}

std::vector<u32> RunWalker(PFN_SrtWalker walker, const std::array<u32, 16>& user_data, u32 flat_dwords) {
    // Filled with ones so that a zero found later was really written by the walker and is not left
    // over from the allocation.
    std::vector<u32> flat(flat_dwords, 0xFFFFFFFF);
    // The first 16 dwords are the user data, so the flat buffer needs at least 16 entries.
    std::copy(user_data.begin(), user_data.end(), flat.begin());
    walker(user_data.data(), flat.data());
    return flat;
}

std::array<u32, 16> PointingAt(const void* table) {
    std::array<u32, 16> user_data{};
    // The pointer is split into its low and high halves in user data 0 and 1, which the walker
    // loads back as one 64-bit value.
    user_data[0] = static_cast<u32>(reinterpret_cast<u64>(table));
    user_data[1] = static_cast<u32>(reinterpret_cast<u64>(table) >> 32);
    return user_data;
}

TEST(WalkerFault, UnreadableTableReadsAsZeroAndIsRewrittenOnce) {
    NoAccess unreadable;
    const PFN_SrtWalker walker = RegisterAligned(TableWalker({1, 2}), 18);
    ASSERT_NE(walker, nullptr);
    // Aligned at 16, both loads fit a word.
    EXPECT_EQ(TableLoadsFitting(walker, TableWalker({1, 2}).size()), (std::vector<bool>{true, true}));
    // The counters run over the whole process and other tests raise them too, so only differences
    // are compared.
    const u64 repairs = WalkerRepairCount();
    const u64 faults = WalkerFaultCount();
    const std::vector<u32> flat = RunWalker(walker, PointingAt(unreadable.page), 18);
    EXPECT_EQ(flat[16], 0u);
    EXPECT_EQ(flat[17], 0u);
    // One repair and one fault per load: each load faults once, is rewritten, and execution goes
    // on with a zero in its slot.
    EXPECT_EQ(WalkerRepairCount() - repairs, 2u);
    EXPECT_EQ(WalkerFaultCount() - faults, 2u);
    // The second run executes the rewritten XORs and does not fault.
    EXPECT_EQ(RunWalker(walker, PointingAt(unreadable.page), 18)[17], 0u);
    // An unchanged fault count is the proof of the repair; the zero result alone would also come
    // from emulating the load again.
    EXPECT_EQ(WalkerFaultCount() - faults, 2u);
    ::testing::internal::CaptureStderr();
    LogWalkerRepairs();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Patched SRT walker at"), std::string::npos) << log;
}

TEST(WalkerFault, NotClaimedWhileTheRuntimeGuardsAnAccess) {
    NoAccess unreadable;
    const PFN_SrtWalker walker = RegisterAligned(TableWalker({3}), 17);
    ASSERT_NE(walker, nullptr);
    const std::array<u32, 16> user_data = PointingAt(unreadable.page);
    std::vector<u32> flat(17, 0xFFFFFFFF);
    const u64 faults = WalkerFaultCount();
    kq_jmp_buf point;
    volatile bool recovered = false;
    // The first return is 0 and runs the walker. The fault in it is expected to jump back here
    // with a nonzero result, which takes the other branch.
    if (kq_setjmp(&point) == 0) {
        // While this pointer is set, a fault belongs to whoever set the recovery point, even when
        // it is raised inside walker code.
        runtime_fault_recover = &point;
        walker(user_data.data(), flat.data());
        runtime_fault_recover = nullptr;
    } else {
        recovered = true;
    }
    EXPECT_TRUE(recovered);
    // The jump skips the line that resets the pointer after the walker call, so it is the recovery
    // itself that has to clear it.
    EXPECT_EQ(runtime_fault_recover, nullptr);
    // The fault must not be counted either, since the walker path left it alone.
    EXPECT_EQ(WalkerFaultCount(), faults);
}

TEST(WalkerFault, EightThreadsFaultingInOneWalkerRewriteEachLoadOnce) {
    NoAccess unreadable;
    // The words count up from 0x700, so the dword at byte 20 is number 5 and reads as 0x705.
    Table readable{16, 0x700};
    const int rounds = KQ_UNDER_TSAN ? 10 : 60;
    constexpr int kThreads = 8;
    // Two tables: the unreadable one at user data 0-1, the readable one at 2-3.
    const std::vector<u8> code = Assemble([](Xbyak::CodeGenerator& c) {
        c.push(rdi);
        c.mov(rdi, c.qword[rdi]);
        for (u32 i = 0; i < 6; ++i) {
            c.mov(r10d, c.dword[rdi + i * 4]);
            c.mov(c.dword[rsi + (16 + i) * 4], r10d);
        }
        c.pop(rdi);
        c.push(rdi);
        // Byte 8 of the user data is dwords 2 and 3, the pointer to the readable table. This last
        // load checks that a thread resumes with correct registers after the faults before it.
        c.mov(rdi, c.qword[rdi + 8]);
        c.mov(r10d, c.dword[rdi + 20]);
        c.mov(c.dword[rsi + 22 * 4], r10d);
        c.pop(rdi);
    });
    std::array<u32, 16> user_data = PointingAt(unreadable.page);
    user_data[2] = static_cast<u32>(reinterpret_cast<u64>(readable.words.data()));
    user_data[3] = static_cast<u32>(reinterpret_cast<u64>(readable.words.data()) >> 32);
    for (int round = 0; round < rounds; ++round) {
        // A new copy each round, at a new address and alignment.
        const PFN_SrtWalker walker = RegisterWalkerCode(code.data(), code.size(), 23);
        ASSERT_NE(walker, nullptr);
        // The first six loads read the unreadable table, the seventh the readable one.
        const std::vector<bool> fitting = TableLoadsFitting(walker, code.size());
        ASSERT_EQ(fitting.size(), 7u);
        // The range stops before the seventh load, which never faults and so is never rewritten,
        // whether it fits a word or not.
        const u64 fitting_faults = std::count(fitting.begin(), fitting.begin() + 6, true);
        const u64 repairs = WalkerRepairCount();
        std::atomic<int> ready{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // Each thread prepares its own fault handling before it enters the walker.
                ASSERT_TRUE(runtime_fault_thread_init());
                ready.fetch_add(1);
                // A spinning barrier releases the threads nearly at once, so that several of them
                // fault on the same load before it has been rewritten.
                while (ready.load() < kThreads) {
                }
                const std::vector<u32> flat = RunWalker(walker, user_data, 23);
                for (u32 slot = 16; slot < 22; ++slot) {
                    wrong.fetch_add(flat[slot] != 0 ? 1 : 0);
                }
                wrong.fetch_add(flat[22] != 0x705 ? 1 : 0);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
        // Each load that fits a word was rewritten exactly once, whichever threads faulted on it.
        ASSERT_EQ(WalkerRepairCount() - repairs, fitting_faults) << "round " << round;
        // A single further run tells the two kinds of load apart: the rewritten ones no longer
        // fault, the straddling ones fault every time. If four of the six fit, two faults are
        // expected.
        const u64 faults = WalkerFaultCount();
        EXPECT_EQ(RunWalker(walker, user_data, 23)[22], 0x705u);
        ASSERT_EQ(WalkerFaultCount() - faults, 6 - fitting_faults) << "round " << round;
    }
}

TEST(WalkerFault, RootPointerToUnmappedMemoryZeroesEverySlotOfThatRoot) {
    // Mapping and unmapping a range yields a plausible address with nothing behind it, unlike the
    // no-access page of the other tests.
    void* const gone = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    munmap(gone, 8192);
    Table other{8, 0x800};
    SrtProgram p;
    p.PointUserData(0, gone);
    p.PointUserData(2, other.words.data());
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const Value root = SrtProgram::RootBase(ir, 0);
    // The pointer to this table is itself read from the unmapped root and comes back as 0. The two
    // loads through it then fault as well, so the zeros carry on down the chain.
    const Value nested = SrtProgram::NestedBase(ir, root, 4);
    std::vector<Inst*> zeroed{p.Read(ir, root, ir.Imm32(1u)), p.Read(ir, root, ir.Imm32(7u)),
                              p.Read(ir, nested, ir.Imm32(2u)), p.Read(ir, nested, ir.Imm32(3u))};
    // The second root is valid: dword 5 of a table counting from 0x800 is 0x805, untouched by the
    // failures of the first root.
    Inst* const kept = p.Read(ir, SrtProgram::RootBase(ir, 2), ir.Imm32(5u));
    p.Flatten();
    for (const Inst* read : zeroed) {
        // A nonzero offset shows that the read was given a slot; the zero value then comes from
        // the walk and not from a read that was skipped.
        EXPECT_NE(Optimization::GetFlatbufOffset(*read), 0);
        EXPECT_EQ(p.Flat(read), 0u);
    }
    EXPECT_EQ(p.Flat(kept), 0x805u);
    // Walks the tables again, now through the code as the first walk left it, and must give the
    // same values.
    p.info.RefreshFlatBuf();
    EXPECT_EQ(p.Flat(zeroed[2]), 0u);
    EXPECT_EQ(p.Flat(kept), 0x805u);
}

TEST(WalkerCode, RegisteredAgainAtANewAddressRunsIdentically) {
    Table inner{16, 0x900};
    Table root{16, 0x100};
    root.Point(6, inner.words.data());
    SrtProgram p;
    p.PointUserData(4, root.words.data());
    // This is the index of the nested read, taken from user data when the walker runs. Dword 12 of
    // a table counting from 0x900 is 0x90C.
    p.user_data[8] = 12;
    p.MakeBlocks(1);
    IREmitter ir = p.At(0);
    const Value base = SrtProgram::RootBase(ir, 4);
    p.Read(ir, base, ir.Imm32(2u));
    p.Read(ir, SrtProgram::NestedBase(ir, base, 6), ir.GetUserData(Sgpr(8)));
    p.Flatten();
    const std::vector<u8> bytes = p.WalkerBytes();
    // Registering the bytes again places them at another address, so the same result proves that
    // the code does not depend on where it was generated.
    const PFN_SrtWalker copy = RegisterWalkerCode(bytes.data(), bytes.size(), p.info.srt_info.flattened_bufsize_dw);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, p.info.srt_info.walker_func);
    const u32 dwords = p.info.srt_info.flattened_bufsize_dw;
    const std::vector<u32> original = RunWalker(p.info.srt_info.walker_func, p.user_data, dwords);
    EXPECT_EQ(RunWalker(copy, p.user_data, dwords), original);
    // The nested read has the last slot. Checking its value rules out two walkers that agree on a
    // wrong result.
    EXPECT_EQ(original.back(), 0x90Cu);
}

struct ForeignCase {
    const char* name;
    std::vector<u8> code;
};

TEST(WalkerCode, StoredCodeWithForeignInstructionsIsRefused) {
    using C = Xbyak::CodeGenerator;
    // Wraps the extra instructions in the accepted frame of saving, loading and restoring RDI, so
    // that a refusal can be put down to the extra part.
    const auto with = [](auto&& extra) {
        return Assemble([&](C& c) {
            c.push(rdi);
            c.mov(rdi, c.qword[rdi]);
            extra(c);
            c.pop(rdi);
        });
    };
    std::vector<u8> no_ret = TableWalker({1});
    no_ret.pop_back();
    std::vector<u8> early_ret = TableWalker({1});
    // The first instruction, push rdi, is one byte long, so the return lands between two whole
    // instructions and decodes as such.
    early_ret.insert(early_ret.begin() + 1, 0xC3);
    const std::vector<ForeignCase> cases{
        {"call", with([](C& c) { c.call(rax); })},
        {"call relative", with([](C& c) { c.db(0xE8); c.dd(0); })},
        {"syscall", with([](C& c) { c.syscall(); })},
        {"jump", with([](C& c) { c.db(0xEB); c.db(0); })},
        {"store through the table register", with([](C& c) { c.mov(c.dword[rdi + 4], r10d); })},
        {"store past the flat buffer", with([](C& c) { c.mov(c.dword[rsi + 17 * 4], r10d); })},
        {"store below the flat buffer", with([](C& c) { c.mov(c.dword[rsi - 4], r10d); })},
        {"store over the user data", with([](C& c) { c.mov(c.dword[rsi + 8], r10d); })},
        {"load into another register", with([](C& c) { c.mov(eax, c.dword[rdi + 4]); })},
        {"pointer load into another register", with([](C& c) { c.mov(rax, c.qword[rdi]); })},
        {"segment override", with([](C& c) { c.db(0x64); c.mov(r10d, c.dword[rdi + 4]); })},
        {"return to a pushed address", Assemble([](C& c) { c.push(rdi); })},
        {"pop of the return address", Assemble([](C& c) { c.pop(rdi); c.push(rdi); })},
        {"write to the return address", Assemble([](C& c) { c.and_(c.dword[rsp], edx); })},
        {"stack moved by two words", with([](C& c) { c.push(r10); c.push(r10); c.add(rsp, 16); })},
        {"index scaled", with([](C& c) { c.mov(r10d, c.dword[rdi + r10 * 4]); })},
        {"no final return", no_ret},
        {"return in the middle", early_ret},
        {"truncated", std::vector<u8>{0x48, 0x8B}},
    };
    const std::vector<u8> good = TableWalker({0, 1});
    // An empty string means accepted. This control case shows that the frame and the load and
    // store pairs are not what gets the cases below refused.
    EXPECT_EQ(CheckWalkerCode(good, 18), "");
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t used = WalkerCode().Used();
        ::testing::internal::CaptureStderr();
        // With 17 dwords just slot 16, bytes 64 to 67, may be written. The store to slot 17 begins
        // at byte 68, past the end, and the one at byte 8 falls into the user data.
        EXPECT_EQ(RegisterWalkerCode(c.code.data(), c.code.size(), 17), nullptr);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Stored walker code refused"), std::string::npos);
        // A refused walker must take no space, so the check has to come before the append.
        EXPECT_EQ(WalkerCode().Used(), used);
    }
}

TEST(WalkerCode, TheFuzzersSeedsAreAcceptedWalkers) {
    // The first byte of a seed picks the flat buffer's size (16 + byte), the rest is the code.
    for (const char* name : {"one_pointer", "nested_arith"}) {
        SCOPED_TRACE(name);
        std::ifstream file{std::string{KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/passes/data/walker_corpus/"} +
                               name,
                           std::ios::binary};
        const std::vector<u8> seed{std::istreambuf_iterator<char>{file}, {}};
        // At least one code byte has to follow the size byte. A seed file that is not found reads
        // as empty and also stops here.
        ASSERT_GT(seed.size(), 1u);
        EXPECT_EQ(CheckWalkerCode(std::span<const u8>{seed}.subspan(1), 16u + seed[0]), "");
    }
}

TEST(WalkerCode, SizeZeroReturnsTheEndAndAppendsNothing) {
    const size_t used = WalkerCode().Used();
    // The null pointer is fine because no byte is to be copied; the current end of the buffer is
    // returned.
    EXPECT_EQ(reinterpret_cast<const u8*>(RegisterWalkerCode(nullptr, 0, 16)), WalkerCode().ExecStart() + used);
    EXPECT_EQ(WalkerCode().Used(), used);
}

TEST(WalkerCode, AppendsFromManyThreadsNeverOverlap) {
    const std::vector<u8> code = TableWalker({0, 1, 2});
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    // Each thread fills its own inner vector, so the test needs no lock and the walker buffer is
    // the one thing the threads share.
    std::vector<std::vector<PFN_SrtWalker>> placed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                placed[t].push_back(RegisterWalkerCode(code.data(), code.size(), 19));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<const u8*> all;
    for (const auto& list : placed) {
        for (const PFN_SrtWalker walker : list) {
            ASSERT_NE(walker, nullptr);
            all.push_back(reinterpret_cast<const u8*>(walker));
        }
    }
    // After sorting, overlap can be judged from neighbours alone: each start must lie at least one
    // code length before the next.
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i) {
        if (i + 1 < all.size()) {
            ASSERT_GE(static_cast<size_t>(all[i + 1] - all[i]), code.size());
        }
        // Comparing the bytes as well catches a copy that another thread overwrote, which the
        // distances between the starts would not show.
        ASSERT_TRUE(std::equal(code.begin(), code.end(), all[i]));
    }
}

TEST(WalkerCodeDeathTest, AFullBufferRefusesAppendsAndStopsGeneration) {
    WalkerCodeBuffer small{4096};
    const std::vector<u8> block(4000, 0xC3);
    ASSERT_NE(small.Append(block), nullptr);
    // 4000 + 200 bytes exceed the 4096. The append is refused as a whole and the used size stays
    // where it was, so a smaller piece can still follow.
    EXPECT_EQ(small.Append(std::vector<u8>(200, 0xC3)), nullptr);
    EXPECT_EQ(small.Used(), 4000u);
    const auto [walker, size] = small.Generate([](Xbyak::CodeGenerator& c) { c.push(rdi); c.pop(rdi); });
    // The push and the pop take one byte each; the third byte is the return that Generate adds.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(reinterpret_cast<const u8*>(walker), small.ExecStart() + 4000);
    // Each of these moves takes 10 bytes, so the hundred need about 1000 where 93 are left. Unlike
    // Append, which reports a full buffer with a null pointer, Generate ends the process.
    EXPECT_EXIT(small.Generate([](Xbyak::CodeGenerator& c) {
        for (int i = 0; i < 100; ++i) {
            c.mov(r10, 0x0000FFFFFFFFFFFFull);
        }
    }),
                ::testing::ExitedWithCode(23), "Walker code buffer of 4096 bytes is full");
}

} // namespace
} // namespace Shader::IR::Test
