// Feeds random V#s, group counts and control records from fake guest memory to the planning of
// the copy program's host replacement, and checks that every copy stays inside its source and
// destination descriptors and the mapped range, that no control record is read outside the
// control descriptor or unmapped memory, and that the batches cover the copies in order within
// the merge span.
//
// Input: three 16-byte V#s (control, source, destination), u32 group count, u32 mapped length of
// each of the three regions, u64 merge span; the rest fills guest memory (control records).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace {

// Fake guest memory: three mapped regions at fixed addresses, 1 MiB apart; everything else unmapped.
constexpr VAddr RegionBase = 0x100000000ull;
constexpr u64 RegionStride = 0x100000;
constexpr u64 RegionMax = 0x10000;

struct FakeGuest {
    std::vector<u8> bytes = std::vector<u8>(3 * RegionMax);
    u64 mapped[3]{};

    int Region(VAddr address) const {
        if (address < RegionBase) {
            return -1;
        }
        const u64 index = (address - RegionBase) / RegionStride;
        return index < 3 && (address - RegionBase) % RegionStride < mapped[index] ? static_cast<int>(index) : -1;
    }
    u64 MappedLength(VAddr address, u64 size) const {
        const int region = Region(address);
        if (region < 0) {
            return 0;
        }
        const u64 offset = (address - RegionBase) % RegionStride;
        return std::min(size, mapped[region] - offset);
    }
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "copy plan fuzzer: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t Header = 3 * 16 + 4 + 3 * 4 + 8;
    if (size < Header) {
        return 0;
    }
    AmdGpu::Buffer sharps[3];
    std::memcpy(sharps, data, sizeof(sharps));
    u32 dim_x;
    std::memcpy(&dim_x, data + 48, 4);
    // The top bits steer towards strides the program has; the rest are the group count.
    if ((dim_x >> 31) == 0) {
        sharps[0].stride = 12;
        sharps[2].stride = sharps[1].stride.Value() % 64;
        sharps[1].stride = sharps[2].stride.Value();
        sharps[0].num_records = sharps[0].num_records % 0x2000;
        sharps[1].num_records = sharps[1].num_records % 0x4000;
        sharps[2].num_records = sharps[2].num_records % 0x4000;
    }
    dim_x %= 0x20000;
    FakeGuest guest;
    for (u32 i = 0; i < 3; ++i) {
        u32 mapped;
        std::memcpy(&mapped, data + 52 + 4 * i, 4);
        guest.mapped[i] = mapped % (RegionMax + 1);
        // Most V#s point into a region, at a small offset.
        if ((sharps[i].raw0 & 3) != 0) {
            sharps[i].base_address = RegionBase + i * RegionStride + (sharps[i].base_address % 0x1000);
        }
    }
    u64 merge_span;
    std::memcpy(&merge_span, data + 64, 8);
    merge_span %= 0x40000;
    std::memcpy(guest.bytes.data(), data + Header, std::min(size - Header, guest.bytes.size()));

    const Vulkan::CopyShaderGuest access{
        .mapped_length = [&](VAddr address, u64 length) { return guest.MappedLength(address, length); },
        .read =
            [&](VAddr address, u8* dest, u64 length) {
                if (length == 0) {
                    return;
                }
                if (guest.MappedLength(address, length) != length) {
                    Fail("a control read leaves the mapped range");
                }
                const int region = guest.Region(address);
                std::memcpy(dest, guest.bytes.data() + region * RegionMax + (address - RegionBase) % RegionStride,
                            length);
            },
    };
    Vulkan::CopyShaderPlan plan;
    if (!Vulkan::PlanCopyShader(sharps[0], sharps[1], sharps[2], dim_x, access, plan)) {
        return 0;
    }
    const u64 control_size = Vulkan::BufferSharpSize(sharps[0]);
    if (u64{plan.records} * 12 > control_size || plan.records > dim_x) {
        Fail("more records than the control descriptor holds");
    }
    const u64 src_size = Vulkan::BufferSharpSize(sharps[1]);
    const u64 dst_size = Vulkan::BufferSharpSize(sharps[2]);
    for (const vk::BufferCopy& copy : plan.copies) {
        if (copy.size == 0) {
            Fail("an empty copy");
        }
        if (copy.srcOffset + copy.size > src_size || copy.dstOffset + copy.size > dst_size) {
            Fail("a copy leaves its descriptor");
        }
        if (guest.MappedLength(plan.src_base + copy.srcOffset, copy.size) != copy.size ||
            guest.MappedLength(plan.dst_base + copy.dstOffset, copy.size) != copy.size) {
            Fail("a copy leaves the mapped range");
        }
    }
    std::vector<std::pair<u32, u32>> batches;
    Vulkan::FormCopyBatches(plan.copies, merge_span, batches);
    u32 next = 0;
    for (const auto& [first, last] : batches) {
        if (first != next || last <= first || last > plan.copies.size()) {
            Fail("batches do not cover the copies in order");
        }
        next = last;
        if (last - first > 1) {
            u64 s_lo = ~0ull, s_hi = 0, d_lo = ~0ull, d_hi = 0;
            for (u32 i = first; i < last; ++i) {
                s_lo = std::min<u64>(s_lo, plan.copies[i].srcOffset);
                s_hi = std::max<u64>(s_hi, plan.copies[i].srcOffset + plan.copies[i].size);
                d_lo = std::min<u64>(d_lo, plan.copies[i].dstOffset);
                d_hi = std::max<u64>(d_hi, plan.copies[i].dstOffset + plan.copies[i].size);
            }
            if (s_hi - s_lo > merge_span || d_hi - d_lo > merge_span) {
                Fail("a batch exceeds the merge span");
            }
        }
    }
    if (next != plan.copies.size()) {
        Fail("copies left out of every batch");
    }
    return 0;
}
