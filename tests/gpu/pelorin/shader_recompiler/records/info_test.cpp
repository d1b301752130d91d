// The shader record: construction, per-thread snapshots, the flat buffer and its walker, the
// bounded lists and push data, tessellation constants read from guest memory, and the check of
// records read back from disk.
#include <sys/mman.h>

#include <barrier>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "gpu/pelorin/video_core/amdgpu/fake_guest_memory.h"
#include "records_fixture.h"

namespace Shader {
namespace {

using namespace TestSupport;

// Exercises the shader record through its life: built empty, given its flat buffer by
// RefreshFlatBuf, read through per-thread snapshots or the record itself, filled with bindings,
// and checked as raw bytes. Tests that read tessellation constants need a host page low enough for
// a 40-bit descriptor address, and a fake guest memory that knows which ranges are mapped. The
// validation tests start from one good record and damage a few bytes at a time, so each refusal
// can be tied to a single field. Conditions that stop the process are tested in a child that must
// exit with code 23.
TEST(Info, ConstructionDescribesAnEmptyProgram) {
    ProgramFixture program;
    const Info& info = program.info;
    EXPECT_EQ(info.pgm_hash, 0x1234u);
    EXPECT_EQ(info.pgm_base, reinterpret_cast<VAddr>(program.code.data()));
    EXPECT_EQ(info.user_data.data(), program.user_data.data());
    EXPECT_EQ(info.tess_consts_dword_offset, -1);
    EXPECT_EQ(info.tess_consts_ptr_base, IR::ScalarReg::Max);
    // The user data alone takes 16 dwords; a walker's results come after them.
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
    EXPECT_EQ(info.srt_info.walker_func, nullptr);
    EXPECT_TRUE(info.buffers.empty() && info.images.empty() && info.samplers.empty() && info.fmasks.empty());
    EXPECT_FALSE(info.has_fetch_shader || info.translation_failed || info.loads.GetAny(IR::Attribute::Position0));
}

// Two threads install different snapshots of one record and a third installs none, then all three
// read through the same const reference. Distinct values in each source show which one an accessor
// used.
TEST(Info, EachThreadReadsItsOwnSnapshotAndOthersTheRecord) {
    ProgramFixture program;
    program.user_data[0] = 0xAAAA;
    program.info.RefreshFlatBuf();
    // Makes the record's own buffer 17 dwords long, so its size cannot be mistaken for the 16 or
    // 24 of the snapshots.
    program.info.flattened_ud_buf.push_back(0xF00D);
    const Info& info = program.info;
    BufferResource buffer{};
    // A load from dword 0 makes the low half of raw0 equal flat[0], so the descriptor read reveals
    // its source just as the plain accessors do.
    buffer.sharp_fetch = SingleLoad<AmdGpu::Buffer>(0);

    // Values are collected in the threads and compared only after they are joined, so the checks
    // all run on the test's own thread.
    struct Seen {
        u32 user0 = 0;
        u32 flat0 = 0;
        size_t flat_size = 0;
        VAddr base = 0;
        u32 sharp0 = 0;
    };
    // Three is the number of threads started below; with any other number the waits would not
    // match and the test could hang.
    std::barrier sync{3};
    const auto run = [&](Seen& seen, const std::array<u32, 16>* own_ud, const std::vector<u32>* own_flat, VAddr base) {
        // The third thread passes null and skips this block, leaving its snapshot table as it was
        // so that reads fall back to the record.
        if (own_ud) {
            // Unrelated records first: the search must pass over them.
            for (u32 i = 0; i < Info::MaxUdSnapshots - 1; ++i) {
                Info::ud_snapshots[i] = {nullptr, nullptr, 0, nullptr, 0, 0};
            }
            // The matching entry takes the last slot, so a search that stopped early or looked
            // only at the first entry would miss it.
            Info::ud_snapshots[Info::MaxUdSnapshots - 1] = {&info, own_ud->data(), 16, own_flat->data(),
                                                           static_cast<u32>(own_flat->size()), base};
            Info::num_ud_snapshots = Info::MaxUdSnapshots;
        }
        sync.arrive_and_wait(); // all snapshots are in place before anyone reads
        seen = {info.UserData()[0], info.FlatUserData()[0], info.FlatUserData().size(), info.ProgramBase(),
                static_cast<u32>(buffer.GetSharp(info).raw0)};
        // Holds each thread, and with it its snapshots, until the others have finished reading, so
        // the reads happen while both sets exist.
        sync.arrive_and_wait();
    };
    const std::array<u32, 16> ud_a{0x1111}, ud_b{0x2222};
    const std::vector<u32> flat_a(16, 0xA), flat_b(24, 0xB);
    Seen a, b, none;
    std::thread ta{run, std::ref(a), &ud_a, &flat_a, VAddr{0x1000}};
    std::thread tb{run, std::ref(b), &ud_b, &flat_b, VAddr{0x2000}};
    std::thread tn{run, std::ref(none), nullptr, nullptr, VAddr{0}};
    ta.join();
    tb.join();
    tn.join();

    EXPECT_EQ(a.user0, 0x1111u);
    EXPECT_EQ(a.flat0, 0xAu);
    EXPECT_EQ(a.flat_size, 16u);
    EXPECT_EQ(a.base, 0x1000u);
    EXPECT_EQ(a.sharp0, 0xAu);
    EXPECT_EQ(b.user0, 0x2222u);
    EXPECT_EQ(b.flat_size, 24u);
    EXPECT_EQ(b.base, 0x2000u);
    EXPECT_EQ(b.sharp0, 0xBu);
    EXPECT_EQ(none.user0, 0xAAAAu);
    EXPECT_EQ(none.flat0, 0xAAAAu);
    EXPECT_EQ(none.flat_size, 17u);
    EXPECT_EQ(none.base, info.pgm_base);
    EXPECT_EQ(none.sharp0, 0xAAAAu);
}

// Stands in for generated walker code: follows the pointer in user-data dwords 0..1 and gathers
// two dwords of the table into flat dwords 16 and 17.
void __attribute__((sysv_abi)) GatherTwo(const u32* user_data, u32* flat) {
    // The upper half is widened to 64 bits before the shift, since shifting a 32-bit value by 32
    // is undefined.
    const auto* table = reinterpret_cast<const u32*>(user_data[0] | (u64{user_data[1]} << 32));
    flat[16] = table[3];
    flat[17] = table[5];
}

TEST(Info, RefreshFlatBufCopiesTheUserDataAndRunsTheWalker) {
    ProgramFixture program;
    const std::array<u32, 8> table{0, 0, 0, 0x33, 0, 0x55, 0, 0};
    const auto address = reinterpret_cast<u64>(table.data());
    // The record only views this array, as the construction test shows, so new values here are
    // seen without rebuilding it. Dwords 4 to 15 become zero.
    program.user_data = {static_cast<u32>(address), static_cast<u32>(address >> 32), 7, 8};
    // The size of 18 is the 16 user-data dwords plus the two that GatherTwo writes at 16 and 17; a
    // smaller size would let the walker write past the end.
    program.info.srt_info = {GatherTwo, 0, 18};
    program.info.RefreshFlatBuf();
    const std::vector<u32> expected{static_cast<u32>(address), static_cast<u32>(address >> 32), 7, 8, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0x33, 0x55};
    EXPECT_EQ(program.info.flattened_ud_buf, expected);

    // A stored size below the user data cannot make the copy overrun.
    program.info.srt_info = {nullptr, 0, 4};
    program.info.RefreshFlatBuf();
    // The buffer held 18 dwords before this refresh, so the check also shows that it shrinks back
    // to the 16-dword minimum.
    EXPECT_EQ(program.info.flattened_ud_buf.size(), 16u);
}

TEST(InfoDeathTest, RefreshFlatBufStopsOnMoreThanSixteenUserDataDwords) {
    ProgramFixture program;
    const std::array<u32, 17> too_many{};
    // The view carries its own length, so it can describe 17 dwords even though the fixture's
    // array holds 16.
    program.info.user_data = too_many;
    EXPECT_EXIT(program.info.RefreshFlatBuf(), ::testing::ExitedWithCode(23), "Assertion Failed!\n17 user-data dwords");
}

TEST(Info, AddBindingsCountsBuffersImagesAndSamplersButNotFMasks) {
    ProgramFixture program;
    for (int i = 0; i < 3; ++i) program.info.buffers.Add({});
    for (int i = 0; i < 2; ++i) program.info.images.Add({});
    program.info.samplers.Add({});
    for (int i = 0; i < 4; ++i) program.info.fmasks.Add({});
    Backend::Bindings bindings{.unified = 10, .buffer = 5};
    program.info.AddBindings(bindings);
    // Unified grows by 3 buffers, 2 images and 1 sampler, from 10 to 16; buffer grows by the 3
    // buffers alone, from 5 to 8. The four FMasks would show up as 20 if they were counted.
    EXPECT_EQ(bindings, (Backend::Bindings{.unified = 16, .buffer = 8}));
}

TEST(ResourceList, AFullListRefusesAnotherEntryAndKeepsItsOwn) {
    FMaskResourceList list{};
    for (u16 i = 0; i < FMaskResourceList::capacity; ++i) {
        // Add returns the index of the new entry, which is how a binding is referred to later.
        EXPECT_EQ(list.Add({i}), i);
    }
    EXPECT_TRUE(list.full());
    // TryAdd reports a full list to its caller and leaves the contents alone, whereas Add treats
    // the same state as fatal.
    EXPECT_FALSE(list.TryAdd({99}));
    EXPECT_EQ(list.size(), 8u);
    EXPECT_EQ(list[7].sharp_idx, 7);
    EXPECT_EXIT(list.Add({99}), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nToo many FMask bindings: a program may use at most 8");
}

TEST(PushData, AddOffsetTakesTheLastBindingAndLargestOffset) {
    PushData push{};
    // Bindings run from 0 to 55, one for each of the 56 buffers a record can hold, and offsets go
    // up to 255; the two exits below each go one step past a limit.
    push.AddOffset(55, 255);
    push.AddOffset(0, 3);
    EXPECT_EQ(push.buf_offsets[55], 255);
    EXPECT_EQ(push.buf_offsets[0], 3);
    EXPECT_EXIT(push.AddOffset(56, 0), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nPush-data buffer offset 0 for binding 56 out of range");
    EXPECT_EXIT(push.AddOffset(0, 256), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

/// One page below 2^40, where a V#'s base address can reach it, as guest memory is.
class LowPage {
public:
    // Tries addresses from 2^36 upwards in steps of 4 GiB, up to 240 of them, and keeps the first
    // that succeeds. MAP_FIXED_NOREPLACE makes the call fail where something is already mapped
    // instead of replacing it. If none is free, `page` stays null and SetUp reports it.
    LowPage() {
        for (u64 hint = u64{1} << 36; hint < (u64{1} << 40) && !page; hint += u64{1} << 32) {
            void* at = mmap(reinterpret_cast<void*>(hint), Size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (at != MAP_FAILED) {
                page = static_cast<u8*>(at);
            }
        }
    }
    ~LowPage() {
        if (page) {
            munmap(page, Size);
        }
    }
    // Returns a pointer straight into the page. The caller picks offsets that are aligned for T,
    // stay inside the 4096 bytes and do not overlap those of other users.
    template <typename T>
    T* At(size_t offset) {
        return reinterpret_cast<T*>(page + offset);
    }
    static constexpr size_t Size = 4096;
    u8* page = nullptr;
};

// Places the constants and a pointer table in the low page and registers only those two ranges as
// guest memory. That leaves the rest of the page readable by the host but foreign to the guest,
// which the wild-address test relies on.
class TessConstants : public ::testing::Test {
protected:
    AmdGpu::TestSupport::FakeGuestMemory memory;
    LowPage low;
    ProgramFixture program;
    // Members are initialised in declaration order, so `low` has to stay above the two references
    // that point into it.
    TessellationDataConstantBuffer& constants = *low.At<TessellationDataConstantBuffer>(0x100);
    std::array<u32, 8>& table = *low.At<std::array<u32, 8>>(0x200);

    void SetUp() override {
        // Must come first: a fatal failure here ends SetUp before anything is written through the
        // references.
        ASSERT_NE(low.page, nullptr);
        // Each field gets a different value, so a field read from the wrong place shows up in the
        // comparisons.
        constants = {1, 2, 3, 4, 5, 6, 7, 8.5f, 9};
        memory.Map(&constants, sizeof(constants));
        memory.Map(table.data(), sizeof(table));
        // Dword 2 of the user data, or of the table once a pointer register is set; the V# base
        // address takes dwords 2 and 3.
        program.info.tess_consts_dword_offset = 2;
    }
    /// A V# whose base address is `address`, with stride bits above bit 40 that must be masked.
    static std::array<u32, 2> VSharpLow(u64 address) {
        // For 0x1000000100 the dwords are 0x00000100 and 0x3FFF0010: address bits 32 to 39 sit in
        // the low byte of the second, below the stride.
        return {static_cast<u32>(address), static_cast<u32>(address >> 32) | 0x3FFF0000};
    }
};

// The pointer register keeps its initial value Max, which means there is no table, so the offset
// of 2 indexes the user data directly.
TEST_F(TessConstants, AreReadThroughAV_SharpInTheUserData) {
    const auto vsharp = VSharpLow(reinterpret_cast<u64>(&constants));
    program.user_data[2] = vsharp[0];
    program.user_data[3] = vsharp[1];
    TessellationDataConstantBuffer out{};
    ASSERT_TRUE(program.info.ReadTessConstantBuffer(out));
    EXPECT_EQ(std::memcmp(&out, &constants, sizeof(out)), 0);
}

TEST_F(TessConstants, AreReadThroughATablePointedToByTheUserData) {
    const auto vsharp = VSharpLow(reinterpret_cast<u64>(&constants));
    table[2] = vsharp[0];
    table[3] = vsharp[1];
    // Bits 48 to 63 are filled with 0xABCD, so the table is found only if the pointer is cut to 48
    // bits before use.
    const auto table_address = reinterpret_cast<u64>(table.data()) | (u64{0xABCD} << 48); // high bits masked
    program.user_data[6] = static_cast<u32>(table_address);
    program.user_data[7] = static_cast<u32>(table_address >> 32);
    // S6 makes user-data dwords 6 and 7 the table pointer, and the offset of 2 now counts dwords
    // inside the table.
    program.info.tess_consts_ptr_base = IR::ScalarReg::S6;
    TessellationDataConstantBuffer out{};
    ASSERT_TRUE(program.info.ReadTessConstantBuffer(out));
    EXPECT_EQ(out.first_edge_tess_factor_index, 9u);
    EXPECT_EQ(out.off_chip_tessellation_factor_threshold, 8.5f);
}

TEST_F(TessConstants, WildAddressesAreReportedInsteadOfDereferenced) {
    // Reading this address would succeed on the host, so a refusal can only come from the
    // guest-memory check and not from a failed access.
    u32& runtime_own = *low.At<u32>(0x300); // mapped on the host, not guest memory
    struct Case {
        const char* name;
        u64 vsharp_address;     // where the V# points
        bool through_table;
        u64 table_address;
        s32 dword_offset;
    };
    // Each row breaks one step of the lookup: the address in the V#, the address of the table, or
    // the V#'s place in the user data, where offset 15 would need a dword 16.
    const Case cases[]{
        {"buffer at a null page", 0x10, false, 0, 2},
        {"buffer in the runtime's own memory", reinterpret_cast<u64>(&runtime_own), false, 0, 2},
        {"table at an unmapped address", 0, true, 0x7000'0000'0000, 2},
        {"V# past the user data", reinterpret_cast<u64>(&constants), false, 0, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new program for each row, so a table register or V# set by one row cannot decide the
        // result of the next.
        ProgramFixture p;
        const auto vsharp = VSharpLow(c.vsharp_address);
        if (c.through_table) {
            p.user_data[0] = static_cast<u32>(c.table_address);
            p.user_data[1] = static_cast<u32>(c.table_address >> 32);
            p.info.tess_consts_ptr_base = IR::ScalarReg::S0;
        } else if (c.dword_offset + 1 < 16) {
            // Both halves must fit in the 16 dwords; for offset 15 nothing is written and the
            // refusal has to come from the offset alone.
            p.user_data[c.dword_offset] = vsharp[0];
            p.user_data[c.dword_offset + 1] = vsharp[1];
        }
        p.info.tess_consts_dword_offset = c.dword_offset;
        TessellationDataConstantBuffer out{};
        EXPECT_FALSE(p.info.ReadTessConstantBuffer(out));
    }
    ProgramFixture p;
    p.info.tess_consts_ptr_base = IR::ScalarReg::S15; // the pointer's upper half would be dword 16
    p.info.tess_consts_dword_offset = 0;
    TessellationDataConstantBuffer out{};
    EXPECT_FALSE(p.info.ReadTessConstantBuffer(out));
}

// The offset is still -1, meaning the program has no tessellation constants. Asking for them
// anyway is a caller's mistake and stops the process, unlike a bad address, which returns false.
TEST(InfoDeathTest, TessConstantsOfAProgramWithoutThemStop) {
    ProgramFixture program;
    TessellationDataConstantBuffer out{};
    EXPECT_EXIT((void)program.info.ReadTessConstantBuffer(out), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

// A record as the recompiler leaves it: one binding of each kind reading the flat buffer.
InfoPersistent GoodRecord() {
    ProgramFixture program;
    // Copies only the persistent part of the record, so the result stays usable after the local
    // fixture is gone.
    InfoPersistent info = program.info;
    BufferResource buffer{};
    buffer.sharp_fetch = SingleLoad<AmdGpu::Buffer>(16);
    buffer.used_types = IR::Type::U32 | IR::Type::F32;
    info.buffers.Add(buffer);
    ImageResource image{};
    // Eight dwords from 12 end at 19, the last of the 20 that Check assumes, so raising the offset
    // by one is enough to make the fetch invalid.
    image.sharp_fetch = SingleLoad<AmdGpu::Image>(12);
    image.mip_fallback_mode = MipStorageFallbackMode::ConstantIndex;
    info.images.Add(image);
    SamplerResource sampler{};
    sampler.sharp_fetch = Immediates<AmdGpu::Sampler>({1, 2, 3, 4});
    // Only dword 3 is loaded, from flat[19]; the other three keep their immediates and their
    // offsets play no part.
    sampler.sharp_fetch.load_mask = 0b1000;
    sampler.sharp_fetch.offsets[3] = 19;
    sampler.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
    // The image above starts at dword 12, so its dword 3 lies at 15.
    sampler.post_op_tsharp_dw3_off = 15;
    sampler.cube = CubeSampling::Edge;
    info.samplers.Add(sampler);
    info.fmasks.Add({12});
    info.has_fetch_shader = true;
    // The fetch-shader pointer takes two registers, so 14 is the last base that fits in 16
    // user-data dwords.
    info.fetch_shader_sgpr_base = 14;
    return info;
}

// Passes the record as raw bytes, the form in which it comes back from disk. The default of 20
// dwords is exactly what the bindings of GoodRecord reach.
std::optional<std::string> Check(const InfoPersistent& info, u32 flat_dw = 20) {
    return CheckInfoPersistent({reinterpret_cast<const u8*>(&info), sizeof(info)}, flat_dw);
}

TEST(CheckInfoPersistent, AcceptsARecordTheRecompilerWrites) {
    EXPECT_EQ(Check(GoodRecord()), std::nullopt);
    EXPECT_EQ(Check(ProgramFixture{}.info, 16), std::nullopt);
}

TEST(CheckInfoPersistent, ASamplerWhosePostOpReadsNoTsharpDwordIsAccepted) {
    InfoPersistent info = GoodRecord();
    info.samplers[0].post_op_tsharp_dw3_off = 0xFFFF; // what the recompiler writes for "none"
    EXPECT_EQ(Check(info), std::nullopt);
    // One below the marker counts as an ordinary offset again and lies far beyond the 20 dwords,
    // so only 0xFFFF itself is exempt.
    info.samplers[0].post_op_tsharp_dw3_off = 0xFFFE;
    EXPECT_NE(Check(info), std::nullopt);
}

TEST(CheckInfoPersistent, RefusesEveryCorruption) {
    // Describes one overwrite: `bytes` replaces the record's contents from `offset` on, and
    // `reason` must occur somewhere in the message returned.
    struct Case {
        const char* name;
        size_t offset; // byte to overwrite
        std::vector<u8> bytes;
        const char* reason;
    };
    // The four lists' positions come from offsetof, but the numbers added to them below are fixed
    // byte positions inside a list. Changing the layout of a resource type means working them out
    // again.
    constexpr size_t Buf0 = offsetof(InfoPersistent, buffers);
    constexpr size_t Img0 = offsetof(InfoPersistent, images);
    constexpr size_t Smp0 = offsetof(InfoPersistent, samplers);
    constexpr size_t Fm0 = offsetof(InfoPersistent, fmasks);
    // Most values are the first bad one: a buffer at 17 needs 17 + 4 = 21 dwords of 20, and an
    // image or FMask at 13 needs 13 + 8 = 21. Mask 0x18 sets bit 4 on a four-dword sampler.
    // Multi-byte values are little-endian: {0, 1} is 256, which a check of the low byte alone
    // would take for 0, and {0xFE, 0xFF, 0xFF, 0xFF} is -2, one below the -1 that stands for no
    // constants.
    const Case cases[]{
        {"buffer count past capacity", Buf0 + 2688, {57}, "57 buffer bindings, at most 56"},
        {"image count past capacity", Img0 + 4352, {65}, "65 image bindings, at most 64"},
        {"sampler count past capacity", Smp0 + 640, {0, 1}, "256 sampler bindings, at most 16"},
        {"FMask count past capacity", Fm0 + 16, {9}, "9 FMask bindings, at most 8"},
        {"unknown summary", Buf0, {3}, "buffer binding 0: fetch outside"},
        {"single load past the end", Buf0 + 20, {17}, "buffer binding 0: fetch outside"},
        {"mask bit beyond the descriptor", Smp0 + 28, {0x18}, "sampler binding 0: fetch outside"},
        {"multi-load offset past the end", Smp0 + 26, {20}, "sampler binding 0: fetch outside"},
        {"image past the end", Img0 + 36, {13}, "image binding 0: fetch outside"},
        {"unknown IR type bit", Buf0 + 35, {0x80}, "buffer binding 0: field out of range"},
        {"unknown buffer type", Buf0 + 36, {7}, "buffer binding 0: field out of range"},
        {"flag byte not 0 or 1", Buf0 + 37, {2}, "buffer binding 0: field out of range"},
        {"unknown post-op", Buf0 + 39, {9}, "buffer binding 0: field out of range"},
        {"image flag", Img0 + 60, {0xFF}, "image binding 0: field out of range"},
        {"unknown mip fallback", Img0 + 64, {3}, "image binding 0: field out of range"},
        {"image post-op", Img0 + 66, {200}, "image binding 0: field out of range"},
        {"T# dword 3 past the end", Smp0 + 34, {20}, "sampler binding 0: fetch outside"},
        {"unknown cube sampling", Smp0 + 37, {3}, "sampler binding 0: field out of range"},
        {"FMask past the end", Fm0, {13}, "FMask binding 0: fetch outside"},
        {"hardware stage", offsetof(InfoPersistent, hw_stage), {7}, "stage out of range"},
        {"logical stage", offsetof(InfoPersistent, sw_stage), {6}, "stage out of range"},
        {"flag", offsetof(InfoPersistent, uses_dma), {2}, "flag out of range"},
        {"fetch-shader pointer", offsetof(InfoPersistent, fetch_shader_sgpr_base), {15},
         "fetch-shader pointer past the user data"},
        {"tessellation register", offsetof(InfoPersistent, tess_consts_ptr_base), {105},
         "tessellation constants out of range"},
        {"tessellation offset", offsetof(InfoPersistent, tess_consts_dword_offset), {0xFE, 0xFF, 0xFF, 0xFF},
         "tessellation constants out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a good record each time leaves the overwritten bytes as the only possible
        // reason for a refusal.
        InfoPersistent info = GoodRecord();
        std::memcpy(reinterpret_cast<u8*>(&info) + c.offset, c.bytes.data(), c.bytes.size());
        const auto fault = Check(info);
        // Has to be a fatal check, since the next line dereferences the result.
        ASSERT_TRUE(fault.has_value());
        EXPECT_NE(fault->find(c.reason), std::string::npos) << *fault;
    }
    const InfoPersistent good = GoodRecord();
    // One byte short is refused by size alone, before any field is read. The literal 7768 also
    // pins the record's size, so this line fails when the layout grows or shrinks.
    EXPECT_EQ(CheckInfoPersistent({reinterpret_cast<const u8*>(&good), sizeof(good) - 1}, 20),
              "7767 bytes, 7768 expected");
    // With 15 dwords the bindings would be out of range too, so the exact message shows that the
    // buffer's minimum size is checked before them.
    EXPECT_EQ(Check(good, 15), "flat buffer of 15 dwords, at least 16 expected");
}

} // namespace
} // namespace Shader
