// The resource bindings of a compiled program: where each descriptor is found in the flat
// user-data buffer, how it is assembled and which edit applies to it. These records are part of
// the pipeline cache's disk format (through InfoPersistent): every layout is fixed.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"
#include "shim/common/assert.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct Info;

/// A dword index into the flat user-data buffer.
using SharpLocation = u16;

enum class SharpSummary : u8 {
    /// The descriptor's dwords lie consecutively from `offsets[0]`.
    SingleLoad = 0,
    /// Each dword comes from the flat buffer (bit set in `load_mask`) or from `immediates`.
    MultiLoad = 1,
    /// No descriptor can be formed: the reader gets the kind's null descriptor.
    Invalid = 2,
};
inline constexpr u8 NumSharpSummaries = 3;

/// How to assemble one descriptor of type T (4 or 8 dwords) from the flat user-data buffer.
template <typename T>
struct SharpFetch {
    static constexpr u32 NumDwords = sizeof(T) / sizeof(u32);
    using Summary = SharpSummary;

    Summary summary;
    std::array<u32, NumDwords> immediates;
    std::array<u16, NumDwords> offsets;
    u8 load_mask;

    /// Assembles dwords [0, count) into `out`. False, with `out` unspecified, when the summary is
    /// not a load or a dword it names lies outside `flat`.
    bool Fetch(std::span<const u32> flat, u32* out, u32 count = NumDwords) const {
        switch (summary) {
        case Summary::SingleLoad: {
            const u64 start = offsets[0];
            if (start + count > flat.size()) {
                return false;
            }
            for (u32 i = 0; i < count; ++i) {
                out[i] = flat[start + i];
            }
            return true;
        }
        case Summary::MultiLoad:
            for (u32 i = 0; i < count; ++i) {
                if ((load_mask >> i) & 1) {
                    if (offsets[i] >= flat.size()) {
                        return false;
                    }
                    out[i] = flat[offsets[i]];
                } else {
                    out[i] = immediates[i];
                }
            }
            return true;
        default:
            return false;
        }
    }

    /// Every dword the fetch may read lies below `flat_size_dw`, and the summary and mask are valid.
    bool FitsIn(u32 flat_size_dw) const {
        switch (summary) {
        case Summary::SingleLoad:
            return u64{offsets[0]} + NumDwords <= flat_size_dw;
        case Summary::MultiLoad:
            if ((load_mask >> NumDwords) != 0) {
                return false;
            }
            for (u32 i = 0; i < NumDwords; ++i) {
                if (((load_mask >> i) & 1) && offsets[i] >= flat_size_dw) {
                    return false;
                }
            }
            return true;
        case Summary::Invalid:
            return true;
        }
        return false;
    }
};
static_assert(sizeof(SharpFetch<AmdGpu::Buffer>) == 32);
static_assert(sizeof(SharpFetch<AmdGpu::Image>) == 56);
static_assert(sizeof(SharpFetch<AmdGpu::Sampler>) == 32);
static_assert(offsetof(SharpFetch<AmdGpu::Buffer>, immediates) == 4);
static_assert(offsetof(SharpFetch<AmdGpu::Buffer>, offsets) == 20);
static_assert(offsetof(SharpFetch<AmdGpu::Buffer>, load_mask) == 28);
static_assert(offsetof(SharpFetch<AmdGpu::Image>, offsets) == 36);
static_assert(offsetof(SharpFetch<AmdGpu::Image>, load_mask) == 52);

/// An edit applied to a descriptor after it is fetched.
enum class SharpFetchPostOp : u8 {
    None = 0,
    BitwiseOrDw1WithImm = 1,
    OffsetByProgramBase = 2,
    ClearStrideAndBitshiftDw2WithImm = 3,
    ConvertCubeTo2DArray = 4,
    DisableAnisoIfSingleLod = 5,
    ForceRepeatXyzClamp = 6,
    ForceLastTexelXyClamp = 7,
    ClearAnisoRatioAndThreshold = 8,
};
inline constexpr u8 NumSharpFetchPostOps = 9;

enum class BufferType : u8 {
    /// The descriptor comes from the guest.
    Guest = 0,
    /// The flat user-data buffer itself.
    Flatbuf = 1,
    /// Page table for direct guest-memory access.
    BdaPagetable = 2,
    /// Records accesses to memory that is not tracked.
    FaultBuffer = 3,
    GdsBuffer = 4,
    /// Workgroup memory placed in a storage buffer.
    SharedMemory = 5,
    ClipPlanes = 6,
};
inline constexpr u8 NumBufferTypes = 7;

enum class CubeSampling : u8 { None = 0, Face = 1, Edge = 2 };
inline constexpr u8 NumCubeSamplings = 3;

/// How storage access to one mip level is emulated.
enum class MipStorageFallbackMode : u16 { None = 0, DynamicIndex = 1, ConstantIndex = 2 };
inline constexpr u16 NumMipStorageFallbackModes = 3;

struct BufferResource {
    static constexpr const char* KindName = "buffer";

    SharpFetch<AmdGpu::Buffer> sharp_fetch;
    IR::Type used_types;
    BufferType buffer_type;
    bool is_written;
    bool is_formatted;
    SharpFetchPostOp post_op;
    u32 post_op_dw1_mask;
    u32 post_op_dw2_shift;

    /// The V# for the current draw: the calling thread's snapshot of the record's user data when
    /// it has one. Never fails: anything that is not a buffer descriptor gives the null buffer.
    AmdGpu::Buffer GetSharp(const Info& info) const;
};
static_assert(sizeof(BufferResource) == 48);
static_assert(offsetof(BufferResource, used_types) == 32);
static_assert(offsetof(BufferResource, buffer_type) == 36);
static_assert(offsetof(BufferResource, is_written) == 37);
static_assert(offsetof(BufferResource, is_formatted) == 38);
static_assert(offsetof(BufferResource, post_op) == 39);
static_assert(offsetof(BufferResource, post_op_dw1_mask) == 40);
static_assert(offsetof(BufferResource, post_op_dw2_shift) == 44);

struct ImageResource {
    static constexpr const char* KindName = "image";

    SharpFetch<AmdGpu::Image> sharp_fetch;
    bool is_depth;
    bool is_atomic;
    bool is_array;
    bool is_written;
    /// The descriptor is the 4-dword form.
    bool is_r128;
    bool needs_native;
    u8 constant_mip_index;
    MipStorageFallbackMode mip_fallback_mode;
    SharpFetchPostOp post_op;

    /// The T# for the current draw; anything that is not an image (or, for depth, not a depth
    /// format) gives the null image.
    AmdGpu::Image GetSharp(const Info& info) const;
};
static_assert(sizeof(ImageResource) == 68);
static_assert(offsetof(ImageResource, is_depth) == 56);
static_assert(offsetof(ImageResource, is_atomic) == 57);
static_assert(offsetof(ImageResource, is_array) == 58);
static_assert(offsetof(ImageResource, is_written) == 59);
static_assert(offsetof(ImageResource, is_r128) == 60);
static_assert(offsetof(ImageResource, needs_native) == 61);
static_assert(offsetof(ImageResource, constant_mip_index) == 62);
static_assert(offsetof(ImageResource, mip_fallback_mode) == 64);
static_assert(offsetof(ImageResource, post_op) == 66);

struct SamplerResource {
    static constexpr const char* KindName = "sampler";

    SharpFetch<AmdGpu::Sampler> sharp_fetch;
    SharpFetchPostOp post_op;
    /// Dword 3 of the T# the sampler is used with (read by DisableAnisoIfSingleLod).
    SharpLocation post_op_tsharp_dw3_off;
    bool is_depth;
    CubeSampling cube;

    /// The S# for the current draw with its edits; `Invalid` gives the all-zero sampler.
    AmdGpu::Sampler GetSharp(const Info& info) const;
};
static_assert(sizeof(SamplerResource) == 40);
static_assert(offsetof(SamplerResource, post_op) == 32);
static_assert(offsetof(SamplerResource, post_op_tsharp_dw3_off) == 34);
static_assert(offsetof(SamplerResource, is_depth) == 36);
static_assert(offsetof(SamplerResource, cube) == 37);

struct FMaskResource {
    static constexpr const char* KindName = "FMask";

    SharpLocation sharp_idx;
};
static_assert(sizeof(FMaskResource) == 2);

/// A fixed-capacity list: element storage, then a u64 element count (stored raw on disk).
/// The capacity is a limit of the record: a list never holds more.
template <typename T, u32 Capacity>
class ResourceList {
public:
    static constexpr u32 capacity = Capacity;

    u32 size() const { return static_cast<u32>(count); }
    bool empty() const { return count == 0; }
    bool full() const { return count >= Capacity; }

    T& operator[](u32 index) { return storage[index]; }
    const T& operator[](u32 index) const { return storage[index]; }
    T* begin() { return storage.data(); }
    T* end() { return storage.data() + count; }
    const T* begin() const { return storage.data(); }
    const T* end() const { return storage.data() + count; }

    /// Appends and returns true, or returns false and changes nothing when the list is full.
    [[nodiscard]] bool TryAdd(const T& value) {
        if (full()) {
            return false;
        }
        storage[count++] = value;
        return true;
    }

    /// Appends and returns the new entry's index. A program that needs more bindings than the
    /// record holds cannot be compiled: that stops with a message naming the limit.
    u32 Add(const T& value) {
        ASSERT_MSG(!full(), "Too many {} bindings: a program may use at most {}", T::KindName, Capacity);
        storage[count] = value;
        return static_cast<u32>(count++);
    }

    void clear() { count = 0; }

    /// The stored count as read from disk, before any check.
    u64 RawCount() const { return count; }

private:
    std::array<T, Capacity> storage;
    u64 count;
};

using BufferResourceList = ResourceList<BufferResource, 56>;
using ImageResourceList = ResourceList<ImageResource, 64>;
using SamplerResourceList = ResourceList<SamplerResource, 16>;
using FMaskResourceList = ResourceList<FMaskResource, 8>;
static_assert(sizeof(BufferResourceList) == 2696);
static_assert(sizeof(ImageResourceList) == 4360);
static_assert(sizeof(SamplerResourceList) == 648);
static_assert(sizeof(FMaskResourceList) == 24);

} // namespace Shader
