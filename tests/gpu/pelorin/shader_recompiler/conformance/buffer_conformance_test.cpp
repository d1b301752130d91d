// GCN buffer programs (data/programs.s, assembled by llvm-mc) recompiled and run on lavapipe
// through the conformance harness: each store lands where a CPU model of the hardware's
// addressing rules says, typed loads decode as lavapipe's own texel buffers and a CPU decoder
// decode the same bytes, typed stores give the bytes back, and append slots and GDS adds run as
// atomics on the GDS binding.
//
// A program's lane id is its lane in the 64-lane wave, whatever the host's subgroups hold
// (lavapipe's are 8 lanes): thread-id addressing of a 64-invocation group gives each invocation
// its own element.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gcn_harness.h"
#include "glsl.h"
#include "vulkan_runner.h"

using SiritTest::VulkanRunner;

namespace Shader::Conformance {
namespace buffer_conformance_test {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/conformance/data";
constexpr u32 Lanes = 64;

std::vector<u32> Program(const std::string& name) {
    return ReadProgram(DataDir + "/programs.txt", name);
}
// Guest addresses that a descriptor and its job buffer must agree on. The largest output, 64 KiB
// from 0x10000, ends exactly where the input begins, so the two never overlap.
constexpr u64 OutAddress = 0x10000;
constexpr u64 InAddress = 0x20000;


// The descriptor fields a test varies. `index_stride` and `element_size` hold the hardware's
// codes, not sizes: code n means 8 << n elements and 2 << n bytes, so 3 and 1 stand for 64
// elements and 4 bytes.
struct VsharpSpec {
    u64 address = OutAddress;
    u32 stride = 0;
    // Far above the largest index formed here, which is 126: lane 63 with its thread id added once
    // more.
    u32 num_records = 0x10000;
    DataFormat dfmt = DataFormat::Format32;
    NumberFormat nfmt = NumberFormat::Uint;
    bool swizzle = false;
    u32 index_stride = 0;
    u32 element_size = 0;
    bool add_tid = false;
};

std::array<u32, 4> Vsharp(const VsharpSpec& spec) {
    // Value-initialised, so every descriptor bit the spec does not cover is zero.
    AmdGpu::Buffer v{};
    v.base_address = spec.address;
    v.stride = spec.stride;
    v.swizzle_enable = spec.swizzle;
    v.num_records = spec.num_records;
    // The identity selection: each result component takes the component of the same place in
    // memory.
    v.dst_sel_x = 4;
    v.dst_sel_y = 5;
    v.dst_sel_z = 6;
    v.dst_sel_w = 7;
    v.data_format = static_cast<u32>(spec.dfmt);
    v.num_format = static_cast<u32>(spec.nfmt);
    v.index_stride = spec.index_stride;
    v.element_size = spec.element_size;
    v.add_tid_enable = spec.add_tid;
    std::array<u32, 4> dw;
    std::memcpy(dw.data(), &v, sizeof(dw));
    return dw;
}

// `first` is the user-data dword the program expects its descriptor at. The programs here take one
// at 4 and, where they have a second, another at 12; dword 8 carries the scalar offset.
void PutVsharp(StageProgram& program, u32 first, const std::array<u32, 4>& dw) {
    for (u32 i = 0; i < 4; ++i) {
        program.user_data[first + i] = dw[i];
    }
}

// ---------------------------------------------------------------------------------------------
// Addressing

/// What one program of programs.s does with its operands.
struct StoreShape {
    // Each row must say the same as the instruction in the assembled program: the CPU model works
    // from these fields alone, so changing one side without the other makes the expected addresses
    // wrong.
    const char* program;
    bool idxen;
    bool offen;
    u32 voffset_per_lane; // voffset = lane * this
    u32 inst_offset;
    std::optional<u32> soffset_imm; // else s8
    u32 size;                       // bytes stored
};

// The one shape whose scalar offset, 16, is part of the instruction; the others take it from s8.
constexpr StoreShape IdxImm{"store_idx_imm_soffset", true, false, 0, 4, 16, 4};
constexpr StoreShape IdxSreg{"store_idx_sreg_soffset", true, false, 0, 4, std::nullopt, 4};
constexpr StoreShape IdxOffen{"store_idx_offen", true, true, 8, 8, std::nullopt, 4};
constexpr StoreShape Offen{"store_offen", false, true, 8, 12, std::nullopt, 4};
constexpr StoreShape ShortIdx{"store_short_idx", true, false, 0, 5, std::nullopt, 2};
constexpr StoreShape ShortIdxOffen{"store_short_idx_offen", true, true, 2, 2, std::nullopt, 2};
constexpr StoreShape SwizzledRoundTrip{"swizzled_round_trip", true, false, 0, 4, std::nullopt, 4};

/// The byte address the hardware accesses for `lane` of the wave.
u64 HardwareAddress(const StoreShape& shape, const VsharpSpec& v, u32 soffset, u32 lane) {
    // The index operand holds the lane number. Thread-id addressing adds the lane again on top of
    // it, so with both on, lane 3 has index 6; with the thread id alone it has index 3.
    u64 index = shape.idxen ? lane : 0;
    if (v.add_tid) {
        index += lane;
    }
    const u64 offset = shape.inst_offset + (shape.offen ? lane * shape.voffset_per_lane : 0);
    if (!v.swizzle) {
        // Linear case: IdxImm at stride 48 puts lane 2 at 2 * 48 + 4 + 16 = byte 116.
        return index * v.stride + offset + soffset;
    }
    // The scalar offset moves the whole swizzled pattern, unscaled.
    const u64 index_stride = 8u << v.index_stride;
    const u64 element_size = 2u << v.element_size;
    // The divisions round down on purpose: they pick the block of records and the element within
    // the record, and the remainders place the lane and the byte. IdxOffen with stride 64, 8
    // records a block, 4-byte elements, s8 4 and lane 9 has offset 8 + 72 = 80, so (64 + 80) * 8 +
    // 1 * 4 + 0 + 4 = byte 1160.
    return (index / index_stride * v.stride + offset / element_size * element_size) * index_stride +
           index % index_stride * element_size + offset % element_size + soffset;
}

struct AddressCase {
    StoreShape shape;
    VsharpSpec v;
    u32 soffset; // s8
};

std::string Describe(const AddressCase& c) {
    std::ostringstream out;
    out << c.shape.program << " stride " << c.v.stride << " s8 " << c.soffset;
    if (c.v.swizzle) {
        out << " swizzled index_stride " << c.v.index_stride << " element_size " << c.v.element_size;
    }
    if (c.v.add_tid) {
        out << " add_tid";
    }
    return out.str();
}

class BufferConformance : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test uses a harness
        // that is not ready.
        ASSERT_TRUE(harness.Ready());
    }

    /// Runs one store case and checks every byte of the buffer against the CPU model: each
    /// element a lane stores holds the marker of one of the lanes that store there, everything
    /// else keeps its fill.
    void CheckStores(const AddressCase& c) {
        SCOPED_TRACE(Describe(c));
        ComputeJob job;
        job.name = c.shape.program;
        job.program.code = Program(c.shape.program);
        PutVsharp(job.program, 4, Vsharp(c.v));
        // Set for every shape, also for the one that does not read s8; `soffset_imm` decides below
        // which value the model uses.
        job.program.user_data[8] = c.soffset;
        constexpr size_t Size = 64 * 1024;
        // The markers run from 0x100 to 0x13F, and none of their bytes is 0xEE, so a stray store
        // cannot pass for untouched fill.
        job.buffers.push_back({OutAddress, std::vector<u8>(Size, 0xEE)});
        ASSERT_TRUE(harness.Run(job));
        const u32 soffset = c.shape.soffset_imm.value_or(c.soffset);
        // Keyed by element, with every lane that reaches it. No order between lanes is assumed, so
        // the marker of any of them is accepted.
        std::map<u64, std::set<u32>> writers;
        for (u32 lane = 0; lane < Lanes; ++lane) {
            // IdxSreg at stride 6 with s8 0 gives lane 1 byte 6 + 4 = 10, which is then expected
            // in the element at 8.
            const u64 address = HardwareAddress(c.shape, c.v, soffset, lane);
            // The host accesses whole elements: the byte address rounded down to one.
            writers[address & ~u64{c.shape.size - 1}].insert(0x100 + lane);
        }
        const std::vector<u8>& bytes = job.buffers[0].bytes;
        std::vector<bool> covered(Size, false);
        for (const auto& [address, markers] : writers) {
            // Must come before the copy and the `covered` writes, which would otherwise run past
            // the buffer when a case is too large for it.
            ASSERT_LE(address + c.shape.size, Size);
            // Starts at zero because a 2-byte store fills only the low half; the top half must
            // stay clear to compare with the masked marker.
            u32 value = 0;
            std::memcpy(&value, bytes.data() + address, c.shape.size);
            std::set<u32> allowed;
            for (const u32 marker : markers) {
                allowed.insert(c.shape.size == 2 ? marker & 0xFFFF : marker);
            }
            EXPECT_TRUE(allowed.contains(value)) << "at byte " << address << ": " << std::hex << value;
            for (u32 b = 0; b < c.shape.size; ++b) {
                covered[address + b] = true;
            }
        }
        for (size_t b = 0; b < Size; ++b) {
            if (!covered[b] && bytes[b] != 0xEE) {
                ADD_FAILURE() << "stray store at byte " << b;
                // One report is enough: a misplaced element would otherwise add a failure for each
                // of its bytes.
                break;
            }
        }
    }

    Harness harness;
};

TEST_F(BufferConformance, IndexAndOffsetAddressingSweep) {
    std::vector<AddressCase> cases;
    for (const u32 stride : {16u, 32u, 48u, 6u, 20u, 36u}) {
        for (const u32 soffset : {0u, 4u, 12u}) {
            // The model ignores s8 for this shape, so the three values must all give the same
            // placement.
            cases.push_back({IdxImm, {.stride = stride}, soffset});
            cases.push_back({IdxSreg, {.stride = stride}, soffset});
        }
        // The stride is widened because the per-lane offset alone reaches 8 + 63 * 8 = 512. The
        // largest, 48 * 16 = 768, ends at 63 * 768 + 512 + 4 + 4 = 48904, still inside the 64 KiB
        // buffer.
        cases.push_back({IdxOffen, {.stride = stride * 16}, 4});
    }
    for (const u32 soffset : {0u, 8u, 20u}) {
        // Without an index the stride drops out of the address: with s8 8, lane 5 stores at 12 + 5
        // * 8 + 8 = byte 60.
        cases.push_back({Offen, {.stride = 16}, soffset});
    }
    // A 16-bit store whose offsets only sum to an even address, and 16-bit strides.
    for (const u32 stride : {2u, 6u, 10u}) {
        // The instruction's offset is 5 and s8 is 1, so lane 0 lands at byte 6. Rounding either
        // offset down on its own before adding would give 4 or 5 instead.
        cases.push_back({ShortIdx, {.stride = stride}, 1});
    }
    for (const AddressCase& c : cases) {
        CheckStores(c);
    }
}

TEST_F(BufferConformance, SwizzledAddressingForEveryIndexStrideAndElementSize) {
    for (u32 index_stride = 0; index_stride < 4; ++index_stride) {
        for (u32 element_size = 0; element_size < 4; ++element_size) {
            // The widest case has 64 records a block and 16-byte elements: lane 63 ends at 512 *
            // 64 + 63 * 16 + 4 + 4 = 33784, inside the buffer.
            VsharpSpec v{.stride = 64, .swizzle = true, .index_stride = index_stride, .element_size = element_size};
            // Two-byte elements take 16-bit stores, so that no store spans two elements.
            const StoreShape& shape = element_size == 0 ? ShortIdxOffen : IdxOffen;
            CheckStores({shape, v, 4});
            // The odd offset 5 of ShortIdx splits into element 4 and byte 1. With 8 records a
            // block, lane 0 computes 4 * 8 + 1 + 8 = 41, and the store is expected at 40.
            CheckStores({element_size == 0 ? ShortIdx : IdxSreg, v, 8});
        }
    }
}

// Scratch and the ring buffers address this way: each wave's part starts at its scalar offset,
// which no swizzle scales. A lane stores its marker, loads it back through the same address and
// stores it plainly: the marker must sit where the hardware puts it and come back whole.
TEST_F(BufferConformance, SwizzledStoreAndLoadAddTheScalarOffsetUnscaled) {
    for (const u32 soffset : {0x100u, 0x1004u, 0x28u}) {
        SCOPED_TRACE(soffset);
        // Blocks of 64 records with 4-byte elements, so all lanes fall into one block. With s8
        // 0x28, lane 5 goes to 4 * 64 + 5 * 4 + 40 = byte 316; a scaled scalar offset would move
        // it far away.
        const VsharpSpec v{.stride = 4, .swizzle = true, .index_stride = 3, .element_size = 1};
        ComputeJob job;
        job.name = SwizzledRoundTrip.program;
        job.program.code = Program(job.name);
        PutVsharp(job.program, 4, Vsharp(v));
        // The second descriptor is linear with 4-byte records, so the value a lane loads back ends
        // up in word `lane`, whatever the swizzle did.
        PutVsharp(job.program, 12, Vsharp({.address = InAddress, .stride = 4}));
        job.program.user_data[8] = soffset;
        constexpr size_t Size = 16 * 1024;
        job.buffers.push_back({OutAddress, std::vector<u8>(Size, 0xEE)});
        job.buffers.push_back({InAddress, std::vector<u8>(Lanes * 4, 0)});
        ASSERT_TRUE(harness.Run(job));
        // The whole expected image is built, fill included, so the comparison below finds a
        // misplaced store as well as a missing one.
        std::vector<u8> expected(Size, 0xEE);
        for (u32 lane = 0; lane < Lanes; ++lane) {
            const u32 marker = 0x100 + lane;
            std::memcpy(expected.data() + HardwareAddress(SwizzledRoundTrip, v, soffset, lane), &marker, 4);
            // Checked apart from the placement: a store and a load that share the same wrong
            // address would still pass here and fail only in the comparison with the model.
            EXPECT_EQ(job.buffers[1].As<u32>()[lane], marker) << "lane " << lane << " loaded back";
        }
        for (size_t b = 0; b < Size; b += 4) {
            if (std::memcmp(job.buffers[0].bytes.data() + b, expected.data() + b, 4) != 0) {
                ADD_FAILURE() << "byte " << b << " differs from the hardware's placement";
                break;
            }
        }
    }
}

TEST_F(BufferConformance, ThreadIdAddressingAddsTheLaneOfTheWave) {
    // A lane number taken from an 8-lane subgroup would repeat every 8 invocations, and lane 9
    // would store where lane 1 does. With 64 lanes the two numberings could not be told apart.
    ASSERT_LT(harness.SubgroupSize(), 64u) << "the host's subgroups hold a whole wave: nothing to show";
    for (const u32 stride : {16u, 64u}) {
        // Index operand and thread id add up here: at stride 16, lane 3 has index 6 and stores at
        // 96 + 4 + 4 = byte 104.
        CheckStores({IdxSreg, {.stride = stride, .add_tid = true}, 4});
        // The thread id is the whole index here: at stride 16, lane 3 stores at 48 + 12 + 24 =
        // byte 84.
        CheckStores({Offen, {.stride = stride, .add_tid = true}, 0});
    }
    // Scratch as compilers address it: swizzled, index stride 64, 4-byte elements.
    CheckStores({Offen, {.stride = 16, .swizzle = true, .index_stride = 3, .element_size = 1, .add_tid = true}, 0});
}

// ---------------------------------------------------------------------------------------------
// Global data share

TEST_F(BufferConformance, AppendSlotsAreUniquePerLaneAndTheCounterCountsThem) {
    ComputeJob job;
    job.name = "gds_append_slots";
    job.program.code = Program(job.name);
    PutVsharp(job.program, 4, Vsharp({.stride = 4}));
    // Twice as many words as lanes, so a slot handed out beyond the expected 7 to 70 shows up as a
    // nonzero word instead of falling outside the buffer.
    job.buffers.push_back({OutAddress, std::vector<u8>(Lanes * 4 * 2, 0)});
    job.gds[5] = 7; // the counter at GDS byte 0x10 + 4: slots start at 7
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, &compiled));
    u32 gds_bindings = 0;
    for (const BufferResource& res : compiled.info->buffers) {
        gds_bindings += res.buffer_type == BufferType::GdsBuffer ? 1 : 0;
    }
    // The program also binds its output buffer, so the GDS bindings are counted by type and not by
    // the size of the list.
    EXPECT_EQ(gds_bindings, 1u);
    EXPECT_EQ(job.gds[5], 7 + Lanes);
    std::set<u32> markers;
    const u32* words = job.buffers[0].As<u32>();
    for (u32 slot = 0; slot < 2 * Lanes; ++slot) {
        if (slot < 7 || slot >= 7 + Lanes) {
            EXPECT_EQ(words[slot], 0u) << "slot " << slot;
        } else {
            markers.insert(words[slot]);
        }
    }
    // Taken together, 64 distinct values with least 0x100 and greatest 0x13F can only be each
    // lane's marker exactly once: none lost, none doubled.
    EXPECT_EQ(markers.size(), Lanes) << "every lane got a slot of its own";
    EXPECT_EQ(*markers.begin(), 0x100u);
    EXPECT_EQ(*markers.rbegin(), 0x100u + Lanes - 1);
}

TEST_F(BufferConformance, GdsAddsBecomeAtomicsOnTheGdsBinding) {
    ComputeJob job;
    job.name = "gds_add";
    job.program.code = Program(job.name);
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, &compiled));
    // Fatal, since the next line indexes the list. The program stores to no buffer, so GDS is the
    // only binding.
    ASSERT_EQ(compiled.info->buffers.size(), 1u);
    EXPECT_EQ(compiled.info->buffers[0].buffer_type, BufferType::GdsBuffer);
    // Lane l adds l at GDS byte 32 + 4 * (l & 3): the data-share translation takes the address
    // as given, without M0's GDS base.
    for (u32 k = 0; k < 4; ++k) {
        // Lanes k, k + 4 up to k + 60 share a dword: 480 + 16 * k, so 480, 496, 512 and 528. A
        // lost update from a plain load and store would leave less. Byte 32 is dword 8.
        u32 sum = 0;
        for (u32 lane = k; lane < Lanes; lane += 4) {
            sum += lane;
        }
        EXPECT_EQ(job.gds[8 + k], sum) << "dword " << 8 + k;
    }
}

// ---------------------------------------------------------------------------------------------
// Typed formats

struct FormatCase {
    DataFormat dfmt;
    NumberFormat nfmt;
    VkFormat vk; // lavapipe's texel-buffer twin, or UNDEFINED
    // `bytes` and `components` must agree with Widths of the same format: Elements steps by
    // `bytes` but fills by the widths, and the load test treats every component from `components`
    // on as missing.
    u32 bytes;
    u32 components;
};

const char* Name(NumberFormat n) {
    switch (n) {
    case NumberFormat::Unorm:
        return "Unorm";
    case NumberFormat::Snorm:
        return "Snorm";
    case NumberFormat::Uint:
        return "Uint";
    case NumberFormat::Sint:
        return "Sint";
    case NumberFormat::Float:
        return "Float";
    case NumberFormat::Uscaled:
        return "Uscaled";
    case NumberFormat::Sscaled:
        return "Sscaled";
    default:
        return "other";
    }
}

const std::vector<FormatCase>& FormatCases() {
    using enum DataFormat;
    using enum NumberFormat;
    // In the packed formats both naming schemes list components from the top bit down, which is
    // why Format10_11_11 pairs with B10G11R11 and Format2_10_10_10 with A2B10G10R10. An UNDEFINED
    // twin leaves the CPU decoder as the only reference.
    static const std::vector<FormatCase> cases{
        {Format8, Unorm, VK_FORMAT_R8_UNORM, 1, 1},
        {Format8, Sint, VK_FORMAT_R8_SINT, 1, 1},
        {Format16, Float, VK_FORMAT_R16_SFLOAT, 2, 1},
        {Format16, Uint, VK_FORMAT_R16_UINT, 2, 1},
        {Format8_8, Uint, VK_FORMAT_R8G8_UINT, 2, 2},
        {Format8_8, Snorm, VK_FORMAT_R8G8_SNORM, 2, 2},
        {Format8_8_8_8, Unorm, VK_FORMAT_R8G8B8A8_UNORM, 4, 4},
        {Format8_8_8_8, Snorm, VK_FORMAT_R8G8B8A8_SNORM, 4, 4},
        {Format8_8_8_8, Uint, VK_FORMAT_R8G8B8A8_UINT, 4, 4},
        {Format8_8_8_8, Sint, VK_FORMAT_R8G8B8A8_SINT, 4, 4},
        {Format8_8_8_8, Uscaled, VK_FORMAT_UNDEFINED, 4, 4},
        {Format8_8_8_8, Sscaled, VK_FORMAT_UNDEFINED, 4, 4},
        {Format16_16, Unorm, VK_FORMAT_R16G16_UNORM, 4, 2},
        {Format16_16, Snorm, VK_FORMAT_R16G16_SNORM, 4, 2},
        {Format16_16, Uint, VK_FORMAT_R16G16_UINT, 4, 2},
        {Format16_16, Sint, VK_FORMAT_R16G16_SINT, 4, 2},
        {Format16_16, Float, VK_FORMAT_R16G16_SFLOAT, 4, 2},
        {Format10_11_11, Float, VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, 3},
        {Format2_10_10_10, Unorm, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, 4},
        {Format2_10_10_10, Uint, VK_FORMAT_A2B10G10R10_UINT_PACK32, 4, 4},
        {Format2_10_10_10, Snorm, VK_FORMAT_UNDEFINED, 4, 4},
        {Format2_10_10_10, Sint, VK_FORMAT_UNDEFINED, 4, 4},
        {Format16_16_16_16, Unorm, VK_FORMAT_R16G16B16A16_UNORM, 8, 4},
        {Format16_16_16_16, Snorm, VK_FORMAT_R16G16B16A16_SNORM, 8, 4},
        {Format16_16_16_16, Uint, VK_FORMAT_R16G16B16A16_UINT, 8, 4},
        {Format16_16_16_16, Sint, VK_FORMAT_R16G16B16A16_SINT, 8, 4},
        {Format16_16_16_16, Float, VK_FORMAT_R16G16B16A16_SFLOAT, 8, 4},
        {Format32, Uint, VK_FORMAT_R32_UINT, 4, 1},
        {Format32, Sint, VK_FORMAT_R32_SINT, 4, 1},
        {Format32, Float, VK_FORMAT_R32_SFLOAT, 4, 1},
        {Format32_32, Uint, VK_FORMAT_R32G32_UINT, 8, 2},
        {Format32_32, Float, VK_FORMAT_R32G32_SFLOAT, 8, 2},
        {Format32_32_32, Float, VK_FORMAT_UNDEFINED, 12, 3},
        {Format32_32_32_32, Uint, VK_FORMAT_R32G32B32A32_UINT, 16, 4},
        {Format32_32_32_32, Sint, VK_FORMAT_R32G32B32A32_SINT, 16, 4},
        {Format32_32_32_32, Float, VK_FORMAT_R32G32B32A32_SFLOAT, 16, 4},
        // Read as Uint and converted in the shader.
        {Format32_32_32_32, Unorm, VK_FORMAT_UNDEFINED, 16, 4},
    };
    return cases;
}

/// Bit widths of the components, x first.
std::vector<u32> Widths(DataFormat dfmt) {
    switch (dfmt) {
    case DataFormat::Format8:
        return {8};
    case DataFormat::Format16:
        return {16};
    case DataFormat::Format8_8:
        return {8, 8};
    case DataFormat::Format8_8_8_8:
        return {8, 8, 8, 8};
    case DataFormat::Format16_16:
        return {16, 16};
    case DataFormat::Format10_11_11:
        // The reverse of the name's order, because x sits in the lowest bits: x at bit 0, y at 11,
        // z at 22.
        return {11, 11, 10};
    case DataFormat::Format2_10_10_10:
        return {10, 10, 10, 2};
    case DataFormat::Format16_16_16_16:
        return {16, 16, 16, 16};
    case DataFormat::Format32:
        return {32};
    case DataFormat::Format32_32:
        return {32, 32};
    case DataFormat::Format32_32_32:
        return {32, 32, 32};
    default:
        // Serves Format32_32_32_32, and also any format without a case of its own: one added to
        // FormatCases needs its widths here, or Elements writes past the element.
        return {32, 32, 32, 32};
    }
}

// Gathers the field one bit at a time from the lowest, so it may start anywhere and cross bytes: y
// of Format10_11_11 takes bits 11 to 21, from bytes 1 and 2.
u32 Field(const u8* element, u32 first_bit, u32 width) {
    u64 value = 0;
    for (u32 b = 0; b < width; ++b) {
        const u32 bit = first_bit + b;
        value |= u64{(element[bit / 8] >> (bit % 8)) & 1u} << b;
    }
    return static_cast<u32>(value);
}

// Decodes floats narrower than 32 bits: 0x3C00 with 10 mantissa bits has exponent 15 and bias 15,
// so it is 1.0. The top exponent gets no infinity or NaN treatment, so the input must not hold it;
// Elements keeps it out.
float SmallFloat(u32 bits, u32 mantissa_bits, u32 exponent_bits, bool has_sign) {
    const u32 mantissa = bits & ((1u << mantissa_bits) - 1);
    const u32 exponent = (bits >> mantissa_bits) & ((1u << exponent_bits) - 1);
    const bool negative = has_sign && ((bits >> (mantissa_bits + exponent_bits)) & 1);
    const int bias = (1 << (exponent_bits - 1)) - 1;
    // With exponent 0 there is no implied leading one, and the scale stays that of exponent 1:
    // mantissa 1 of a 16-bit float is 2^(1 - 15 - 10) = 2^-24.
    float value = exponent == 0
                      ? std::ldexp(static_cast<float>(mantissa), 1 - bias - static_cast<int>(mantissa_bits))
                      : std::ldexp(1.0f + static_cast<float>(mantissa) / static_cast<float>(1u << mantissa_bits),
                                   static_cast<int>(exponent) - bias);
    return negative ? -value : value;
}

/// The CPU's decode of one element into the four result words (missing components 0).
std::array<u32, 4> CpuDecode(const FormatCase& f, const u8* element) {
    const std::vector<u32> widths = Widths(f.dfmt);
    std::array<u32, 4> out{};
    u32 bit = 0;
    for (size_t c = 0; c < widths.size(); ++c) {
        const u32 w = widths[c];
        const u32 raw = Field(element, bit, w);
        bit += w;
        // Sign extension: the field's top bit is moved to bit 31 and shifted back arithmetically,
        // so the 10-bit 0x3FF becomes -1.
        const s32 sraw = w == 32 ? static_cast<s32>(raw) : static_cast<s32>(raw << (32 - w)) >> (32 - w);
        // Computed in 64 bits, because a 32-bit one shifted by 32 is undefined.
        const float max_u = static_cast<float>((u64{1} << w) - 1);
        const float max_s = static_cast<float>((u64{1} << (w - 1)) - 1);
        switch (f.nfmt) {
        case NumberFormat::Unorm:
            // 32-bit unorm is read as an integer and scaled by 2^-32 in the shader.
            out[c] = std::bit_cast<u32>(w == 32 ? static_cast<float>(static_cast<double>(raw) / 4294967296.0)
                                                : static_cast<float>(raw) / max_u);
            break;
        case NumberFormat::Snorm:
            // The most negative code lies just below the range: 8-bit 0x80 gives -128 / 127, which
            // is clamped to -1.0.
            out[c] = std::bit_cast<u32>(std::max(static_cast<float>(sraw) / max_s, -1.0f));
            break;
        case NumberFormat::Uscaled:
            out[c] = std::bit_cast<u32>(static_cast<float>(raw));
            break;
        case NumberFormat::Sscaled:
            out[c] = std::bit_cast<u32>(static_cast<float>(sraw));
            break;
        case NumberFormat::Uint:
            out[c] = raw;
            break;
        case NumberFormat::Sint:
            out[c] = static_cast<u32>(sraw);
            break;
        case NumberFormat::Float:
            // Words of 32 bits pass through unchanged. The 11- and 10-bit fields have no sign and
            // differ only in mantissa, 6 bits against 5; the last arm is for the 10-bit z of
            // Format10_11_11.
            out[c] = w == 32   ? raw
                     : w == 16 ? std::bit_cast<u32>(SmallFloat(raw, 10, 5, true))
                     : w == 11 ? std::bit_cast<u32>(SmallFloat(raw, 6, 5, false))
                               : std::bit_cast<u32>(SmallFloat(raw, 5, 5, false));
            break;
        default:
            break;
        }
    }
    return out;
}

/// Element bytes whose every component is an ordinary value of the format: no NaN or infinity,
/// no denormal 32-bit float, no most negative signed-normalised value (it reads as -1.0 and
/// would be written back as the next one).
std::vector<u8> Elements(const FormatCase& f, u32 count, u32 seed) {
    // The generator's sequence is fixed by the standard, so a seed gives the same raw values on
    // every run and a failure can be repeated.
    std::mt19937 rng{seed};
    std::vector<u8> bytes(f.bytes * count, 0);
    const std::vector<u32> widths = Widths(f.dfmt);
    for (u32 e = 0; e < count; ++e) {
        u32 bit = 0;
        for (const u32 w : widths) {
            u32 value = static_cast<u32>(rng()) & static_cast<u32>((u64{1} << w) - 1);
            if (f.nfmt == NumberFormat::Float) {
                if (w == 32) {
                    // The shift leaves a signed 24-bit integer, which a float holds exactly.
                    // Scaled by 2^-10 it is zero or between 1/1024 and 8192 in magnitude.
                    value = std::bit_cast<u32>(std::ldexp(static_cast<float>(static_cast<s32>(value) >> 8), -10));
                } else {
                    const u32 mantissa_bits = w == 16 ? 10 : w == 11 ? 6 : 5;
                    const u32 exponent_mask = 0x1Fu << mantissa_bits;
                    if ((value & exponent_mask) == exponent_mask) {
                        // Clears the top bit of the 5-bit exponent, turning 31 into 15: the
                        // half-float infinity 0x7C00 becomes 0x3C00, which is 1.0.
                        value &= ~(1u << (mantissa_bits + 4)); // exponent below the maximum
                    }
                }
            }
            if (f.nfmt == NumberFormat::Snorm && w < 32 && value == (1u << (w - 1))) {
                // Moves to the neighbouring code, which also reads as -1.0: 8-bit 0x80 becomes
                // 0x81, and the 2-bit w goes from 2 to 3.
                value += 1;
            }
            // Writes in the bit order Field reads. `bit` runs on across the components, and since
            // the bytes start at zero, setting the one bits is enough.
            for (u32 b = 0; b < w; ++b, ++bit) {
                if ((value >> b) & 1) {
                    bytes[e * f.bytes + bit / 8] |= static_cast<u8>(1u << (bit % 8));
                }
            }
        }
    }
    return bytes;
}

// Integers must match bit for bit. Other formats may differ by 1e-6, absolute below 1 and relative
// above, which covers rounding but is well under the step of a 16-bit unorm, about 1.5e-5, so a
// neighbouring code fails. Comparing as numbers also lets -0.0 equal 0.0.
bool Close(u32 a, u32 b, NumberFormat nfmt) {
    if (a == b) {
        return true;
    }
    if (nfmt == NumberFormat::Uint || nfmt == NumberFormat::Sint) {
        return false;
    }
    const float fa = std::bit_cast<float>(a);
    const float fb = std::bit_cast<float>(b);
    return std::fabs(fa - fb) <= 1e-6f * std::max(1.0f, std::fabs(fb));
}

/// Lavapipe's own decode of `count` elements through a uniform texel buffer of `f.vk`.
std::vector<u32> DeviceDecode(SiritTest::VulkanRunner& vk, const FormatCase& f, const std::vector<u8>& bytes,
                              u32 count) {
    // The sampler type has to match the numeric class of the view's format. Each of the three
    // variants writes the raw bits as uvec4, so the result compares directly with the words of the
    // recompiled shader.
    const bool is_uint = f.nfmt == NumberFormat::Uint;
    const bool is_sint = f.nfmt == NumberFormat::Sint;
    const std::string sampler = is_uint ? "usamplerBuffer" : is_sint ? "isamplerBuffer" : "samplerBuffer";
    const std::string convert = is_uint ? "t" : is_sint ? "uvec4(t)" : "floatBitsToUint(t)";
    const std::string source = "#version 450\nlayout(local_size_x = 64) in;\nlayout(binding = 0) uniform " + sampler +
                               " src;\nlayout(binding = 1, std430) buffer Out { uvec4 v[]; };\nvoid main() {\n"
                               "    uint i = gl_GlobalInvocationID.x;\n    " +
                               (is_uint ? "uvec4" : is_sint ? "ivec4" : "vec4") +
                               " t = texelFetch(src, int(i));\n    v[i] = " + convert + ";\n}\n";
    // Keyed by sampler type alone: the source depends on nothing else, so the formats of one
    // numeric class share a compiled shader and differ only in the view.
    static std::map<std::string, std::vector<u32>> compiled;
    std::vector<u32>& code = compiled[sampler];
    if (code.empty()) {
        code = Backend::SPIRV::Test::Glsl("comp", source);
    }
    auto& in = vk.CreateBuffer(bytes.size(), VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
    std::memcpy(in.mapped, bytes.data(), bytes.size());
    auto& out = vk.CreateBuffer(count * 16);
    VulkanRunner::Binding texel{0};
    texel.texel_view = vk.CreateTexelView(in, f.vk);
    const std::vector<VulkanRunner::Binding> set{texel, {1, &out}};
    // One group covers 64 elements, so `count` must be a multiple of 64; a remainder would be left
    // undecoded.
    EXPECT_TRUE(vk.RunCompute(code, set, count / 64));
    return {out.As<u32>(), out.As<u32>() + count * 4};
}

TEST_F(BufferConformance, TypedLoadsDecodeAsTheDeviceAndTheCpuDecodeTheBytes) {
    for (const FormatCase& f : FormatCases()) {
        SCOPED_TRACE(fmt::format("{} {}", f.dfmt, Name(f.nfmt)));
        // A seed from the format's own numbers gives each format its own bytes, the same on every
        // run and whatever the order of the list.
        const std::vector<u8> bytes = Elements(f, Lanes, static_cast<u32>(f.dfmt) * 16 + static_cast<u32>(f.nfmt));
        ComputeJob job;
        job.name = "load_format_copy";
        job.program.code = Program(job.name);
        PutVsharp(job.program, 4, Vsharp({.address = InAddress, .stride = f.bytes, .dfmt = f.dfmt, .nfmt = f.nfmt}));
        // The output is plain 32-bit uint with 16-byte records, so the decoded words arrive as raw
        // bits without a second conversion.
        PutVsharp(job.program, 12, Vsharp({.address = OutAddress, .stride = 16}));
        job.buffers.push_back({InAddress, bytes});
        // Filled with 0xEE so that a component the program never wrote cannot pass for the zero
        // expected of a missing one.
        job.buffers.push_back({OutAddress, std::vector<u8>(Lanes * 16, 0xEE)});
        ASSERT_TRUE(harness.Run(job));
        const u32* shader = job.buffers[1].As<u32>();
        std::vector<u32> device;
        if (f.vk != VK_FORMAT_UNDEFINED) {
            device = DeviceDecode(harness.Device(), f, bytes, Lanes);
        }
        for (u32 e = 0; e < Lanes; ++e) {
            const std::array<u32, 4> cpu = CpuDecode(f, bytes.data() + e * f.bytes);
            for (u32 c = 0; c < 4; ++c) {
                const u32 got = shader[e * 4 + c];
                if (c >= f.components) {
                    // One-component formats read their alpha selector as red.
                    const u32 expected = f.components == 1 && c == 3 ? shader[e * 4] : 0u;
                    EXPECT_EQ(got, expected) << "element " << e << " missing component " << c;
                    continue;
                }
                // The decoders are checked separately, so a failure shows whether the shader
                // disagrees with the CPU's rules, with the device, or with both.
                EXPECT_TRUE(Close(got, cpu[c], f.nfmt))
                    << "element " << e << " component " << c << ": " << std::hex << got << " cpu " << cpu[c];
                if (!device.empty()) {
                    EXPECT_TRUE(Close(got, device[e * 4 + c], f.nfmt))
                        << "element " << e << " component " << c << ": " << std::hex << got << " device "
                        << device[e * 4 + c];
                }
            }
        }
    }
}

TEST_F(BufferConformance, TypedStoresGiveTheLoadedBytesBack) {
    for (const FormatCase& f : FormatCases()) {
        if (Widths(f.dfmt)[0] == 32 && f.nfmt == NumberFormat::Unorm) {
            continue; // 32-bit fractions do not survive a float
        }
        SCOPED_TRACE(fmt::format("{} {}", f.dfmt, Name(f.nfmt)));
        // The added 99 gives the format another seed than in the load test, so the round trip runs
        // on other values.
        const std::vector<u8> bytes = Elements(f, Lanes, 99 + static_cast<u32>(f.dfmt) * 16 + static_cast<u32>(f.nfmt));
        ComputeJob job;
        job.name = "format_round_trip";
        job.program.code = Program(job.name);
        PutVsharp(job.program, 4, Vsharp({.address = InAddress, .stride = f.bytes, .dfmt = f.dfmt, .nfmt = f.nfmt}));
        // Both descriptors carry the same format, so the store has to undo exactly what the load
        // did.
        PutVsharp(job.program, 12, Vsharp({.address = OutAddress, .stride = f.bytes, .dfmt = f.dfmt, .nfmt = f.nfmt}));
        job.buffers.push_back({InAddress, bytes});
        job.buffers.push_back({OutAddress, std::vector<u8>(bytes.size(), 0xEE)});
        ASSERT_TRUE(harness.Run(job));
        for (u32 e = 0; e < Lanes; ++e) {
            // No tolerance here: the loaded value must be precise enough for the store to round
            // back to the very same code in each component.
            EXPECT_EQ(0, std::memcmp(job.buffers[1].bytes.data() + e * f.bytes, bytes.data() + e * f.bytes, f.bytes))
                << "element " << e;
        }
    }
}

TEST_F(BufferConformance, ReversedFormatStoresFromTheInstructionPackInReverse) {
    // The instruction's format 10_10_10_2 is 2_10_10_10 with the components reversed: x takes
    // the two top bits, w the ten bottom ones.
    ComputeJob job;
    job.name = "tbuffer_store_reversed";
    job.program.code = Program(job.name);
    PutVsharp(job.program, 4, Vsharp({.address = InAddress, .stride = 16}));
    // The output descriptor has no valid format, so the packing can only come from the format in
    // the instruction.
    PutVsharp(job.program, 12, Vsharp({.address = OutAddress, .stride = 4, .dfmt = DataFormat::FormatInvalid}));
    std::vector<u32> expected(Lanes);
    GuestBuffer in{InAddress, std::vector<u8>(Lanes * 16)};
    for (u32 lane = 0; lane < Lanes; ++lane) {
        // Each value fits its field: x has 2 bits and the others 10. At lane 63, w is still 1023 -
        // 819 = 204, so the subtraction never wraps.
        const u32 x = lane % 4;
        const u32 y = (lane * 37) % 1024;
        const u32 z = (lane * 101 + 7) % 1024;
        const u32 w = 1023 - lane * 13;
        const std::array<float, 4> texel{x / 3.0f, y / 1023.0f, z / 1023.0f, w / 1023.0f};
        std::memcpy(in.bytes.data() + lane * 16, texel.data(), 16);
        // Lane 1 has x 1, y 37, z 108 and w 1010, at bits 30, 20, 10 and 0. The values differ
        // within a lane so that a swapped pair of components shows.
        expected[lane] = w | (z << 10) | (y << 20) | (x << 30);
    }
    job.buffers.push_back(std::move(in));
    job.buffers.push_back({OutAddress, std::vector<u8>(Lanes * 4, 0xEE)});
    ASSERT_TRUE(harness.Run(job));
    for (u32 lane = 0; lane < Lanes; ++lane) {
        EXPECT_EQ(job.buffers[1].As<u32>()[lane], expected[lane]) << "lane " << lane;
    }
}

TEST_F(BufferConformance, ANullDescriptorLoadsZeros) {
    ComputeJob job;
    job.name = "load_format_copy";
    job.program.code = Program(job.name);
    // Only the format is invalid: address, stride and record count still describe real memory, so
    // the zeros have to come from the format making the descriptor null.
    PutVsharp(job.program, 4, Vsharp({.address = InAddress, .stride = 4, .dfmt = DataFormat::FormatInvalid}));
    PutVsharp(job.program, 12, Vsharp({.address = OutAddress, .stride = 16}));
    // Nonzero bytes at the descriptor's address, so a load that went through after all would show.
    job.buffers.push_back({InAddress, std::vector<u8>(Lanes * 4, 0x5A)});
    // The output starts nonzero too, so each zero read below was stored by the program.
    job.buffers.push_back({OutAddress, std::vector<u8>(Lanes * 16, 0xEE)});
    ASSERT_TRUE(harness.Run(job));
    for (u32 i = 0; i < Lanes * 4; ++i) {
        EXPECT_EQ(job.buffers[1].As<u32>()[i], 0u) << "word " << i;
    }
}

} // namespace buffer_conformance_test
} // namespace Shader::Conformance
