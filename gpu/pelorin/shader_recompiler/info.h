// The record every compilation fills and every draw reads: the program's resource bindings,
// attribute use, feature use and the flattened copy of the guest's resource tables.
//
// Threads: the recompiler fills an Info on the compiling thread; afterwards several
// draw-preparation threads read it at once. Per-draw user data reaches them through the
// thread-local snapshots, so a shared Info is never written for a draw. RefreshFlatBuf rewrites
// the record's own flat buffer and must not run while another thread reads that buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

/// The part of Info that the pipeline cache stores on disk as raw bytes. Bytes read back from a
/// file must pass CheckInfoPersistent before they are used.
struct InfoPersistent {
    BufferResourceList buffers;
    ImageResourceList images;
    SamplerResourceList samplers;
    FMaskResourceList fmasks;
    u32 fetch_shader_sgpr_base;
    u32 shared_memory_scratch_size;
    u64 pgm_hash;
    /// Dword offset of the tessellation-constants V#; -1 when the program has none.
    s32 tess_consts_dword_offset;
    /// User-data register holding a pointer to the table with that V#; Max when the V# lies in
    /// the user data itself.
    IR::ScalarReg tess_consts_ptr_base;
    HwStage hw_stage;
    SwStage sw_stage;
    u8 mrt_mask;
    bool has_fetch_shader;
    bool has_bitwise_xor;
    bool uses_dma;
};
static_assert(sizeof(InfoPersistent) == 7768);
static_assert(std::is_trivially_copyable_v<InfoPersistent>);
static_assert(std::is_standard_layout_v<InfoPersistent>);
static_assert(offsetof(InfoPersistent, buffers) == 0);
static_assert(offsetof(InfoPersistent, images) == 2696);
static_assert(offsetof(InfoPersistent, samplers) == 7056);
static_assert(offsetof(InfoPersistent, fmasks) == 7704);
static_assert(offsetof(InfoPersistent, fetch_shader_sgpr_base) == 7728);
static_assert(offsetof(InfoPersistent, shared_memory_scratch_size) == 7732);
static_assert(offsetof(InfoPersistent, pgm_hash) == 7736);
static_assert(offsetof(InfoPersistent, tess_consts_dword_offset) == 7744);
static_assert(offsetof(InfoPersistent, tess_consts_ptr_base) == 7748);
static_assert(offsetof(InfoPersistent, hw_stage) == 7752);
static_assert(offsetof(InfoPersistent, sw_stage) == 7756);
static_assert(offsetof(InfoPersistent, mrt_mask) == 7760);
static_assert(offsetof(InfoPersistent, has_fetch_shader) == 7761);
static_assert(offsetof(InfoPersistent, has_bitwise_xor) == 7762);
static_assert(offsetof(InfoPersistent, uses_dma) == 7763);

/// Checks bytes read from a pipeline-cache file before they are used as an InfoPersistent:
/// the size, every list count within its capacity, every enumeration and flag in range, every
/// descriptor location inside a flat buffer of `flattened_bufsize_dw` dwords (at least the 16
/// user-data dwords). Returns why the bytes are refused, or nothing when they may be used.
std::optional<std::string> CheckInfoPersistent(std::span<const u8> bytes, u32 flattened_bufsize_dw);

/// Generated resource-table walker: gathers the dwords the program reads from the tables that
/// the user data points to into the flat buffer. Called with the System V convention, which is
/// the host's own, so no vector registers need saving around the call.
using PFN_SrtWalker = void(__attribute__((sysv_abi)) *)(const u32* user_data, u32* flat_dst);

struct PersistentSrtInfo {
    PFN_SrtWalker walker_func;
    size_t walker_func_size;
    /// Dwords of the flat buffer: the 16 user-data dwords and what the walker gathers.
    u32 flattened_bufsize_dw;
};
static_assert(sizeof(PersistentSrtInfo) == 24);

/// One step of a walker's plan (walker_plan.h).
struct WalkerStep {
    enum class Op : u32 { Enter = 0, Copy = 1, Leave = 2 };
    Op op;
    /// Dword offset in the current table; 0 for Leave.
    u32 offset;

    bool operator==(const WalkerStep&) const = default;
};
static_assert(sizeof(WalkerStep) == 8);

/// The geometry program's copy shader: which attribute component each output offset feeds.
struct CopyShaderData {
    std::map<u32, std::pair<IR::Attribute, u32>> attr_map;
    u32 num_attrs;
    u32 output_vertices;
    u32 num_comps;
};

/// The 80-byte push-constant block of every pipeline.
struct PushData {
    static constexpr u32 NumBufOffsets = 56;

    f32 xoffset;
    f32 yoffset;
    f32 xscale;
    f32 yscale;
    /// Byte offset to add inside storage buffer binding i.
    std::array<u8, NumBufOffsets> buf_offsets;
    u32 motion_param;
    u32 scene_size;

    /// Stores `offset` for `binding`; stops on a binding above 55 or an offset above 255, which
    /// the binding code never produces.
    void AddOffset(u32 binding, u32 offset);
};
static_assert(sizeof(PushData) == 80);
static_assert(offsetof(PushData, xscale) == 8);
static_assert(offsetof(PushData, yscale) == 12);
static_assert(offsetof(PushData, buf_offsets) == 16);
static_assert(offsetof(PushData, motion_param) == 72);
static_assert(offsetof(PushData, scene_size) == 76);

struct Info : InfoPersistent {
    /// One byte per attribute; bit c set means component c is used.
    struct AttributeFlags {
        std::array<u8, static_cast<size_t>(IR::Attribute::Max)> flags;

        static constexpr size_t Index(IR::Attribute attribute) { return static_cast<size_t>(attribute); }
        bool Get(IR::Attribute attribute, u32 component) const {
            return (flags[Index(attribute)] >> component) & 1;
        }
        bool GetAny(IR::Attribute attribute) const { return flags[Index(attribute)] != 0; }
        void Set(IR::Attribute attribute, u32 component) {
            flags[Index(attribute)] |= static_cast<u8>(1u << component);
        }
    };
    static_assert(sizeof(AttributeFlags) == 101);

    struct Interpolation {
        enum class Qualifier : u8 {
            None = 0,
            Smooth = 1,
            NoPerspective = 2,
            PerVertex = 3,
            Flat = 4,
            Centroid = 5,
            Sample = 6,
        };
        Qualifier primary;
        Qualifier auxiliary;
    };
    static_assert(sizeof(Interpolation) == 2);

    /// A bit set of the kinds of constant-memory reads.
    enum class ReadConstType : u32 { None = 0, Immediate = 1, Dynamic = 2 };

    /// Per-draw user data that overrides one record's own for reads on this thread.
    struct UdSnapshot {
        const Info* info;
        const u32* user_data;
        u32 user_data_size;
        const u32* flat;
        u32 flat_size;
        VAddr pgm_base;
    };
    static_assert(sizeof(UdSnapshot) == 48);

    static constexpr u32 MaxUdSnapshots = 6;
    /// Written by the draw-packet handler on its own thread before it reads descriptors for a
    /// draw; entries [0, num_ud_snapshots) are valid. Other threads never see them.
    static inline thread_local std::array<UdSnapshot, MaxUdSnapshots> ud_snapshots{};
    static inline thread_local u32 num_ud_snapshots = 0;

    std::span<const u32> user_data;
    std::vector<u32> flattened_ud_buf;
    PersistentSrtInfo srt_info{};
    /// The walker's plan when every table offset it reads is a constant; empty otherwise (and
    /// when there is no walker).
    std::vector<WalkerStep> walker_plan;
    AttributeFlags loads{};
    AttributeFlags stores{};
    ReadConstType readconst_types = ReadConstType::None;
    CopyShaderData gs_copy_data{};
    u32 uses_patches = 0;
    VAddr pgm_base = 0;
    bool has_storage_images = false;
    bool has_discard = false;
    bool has_image_gather = false;
    bool has_image_query = false;
    bool has_flatbuf = false;
    bool uses_buffer_atomic_float_min_max = false;
    bool uses_image_atomic_float_min_max = false;
    bool uses_lane_id = false;
    bool uses_shader_clock = false;
    bool uses_group_quad = false;
    bool uses_group_shuffle = false;
    bool uses_group_ballot = false;
    IR::Type shared_types = IR::Type::Void;
    bool uses_fp16 = false;
    bool uses_fp64 = false;
    bool uses_pack_10_11_11 = false;
    bool uses_unpack_10_11_11 = false;
    bool uses_buffer_int64_atomics = false;
    bool uses_shared_int64_atomics = false;
    bool stores_tess_level_outer = false;
    bool stores_tess_level_inner = false;
    bool translation_failed = false;
    /// The program's scratch-enable bit, and the SGPR its wave's scratch offset arrives in (a
    /// compute program's, after the user data and workgroup ids; None where not known).
    bool scratch_enabled = false;
    u32 scratch_offset_sgpr = None;
    static constexpr u32 None = 0xFFFFFFFFu;
    std::array<Interpolation, 32> fs_interpolation{};

    Info(HwStage hw_stage, SwStage sw_stage, const ShaderParams& params);

    /// The calling thread's snapshot for this record, or null.
    const UdSnapshot* Snapshot() const {
        for (u32 i = 0; i < num_ud_snapshots; ++i) {
            if (ud_snapshots[i].info == this) {
                return &ud_snapshots[i];
            }
        }
        return nullptr;
    }
    std::span<const u32> UserData() const {
        const UdSnapshot* snapshot = Snapshot();
        return snapshot ? std::span<const u32>{snapshot->user_data, snapshot->user_data_size} : user_data;
    }
    std::span<const u32> FlatUserData() const {
        const UdSnapshot* snapshot = Snapshot();
        return snapshot ? std::span<const u32>{snapshot->flat, snapshot->flat_size}
                        : std::span<const u32>{flattened_ud_buf};
    }
    VAddr ProgramBase() const {
        const UdSnapshot* snapshot = Snapshot();
        return snapshot ? snapshot->pgm_base : pgm_base;
    }

    /// Bytes of workgroup memory the program's own accesses take: `program_size`, or none once
    /// they moved to the storage buffer. The wave64 scratch follows them.
    u32 OwnWorkgroupMemorySize(u32 program_size) const {
        for (const BufferResource& buffer : buffers) {
            if (buffer.buffer_type == BufferType::SharedMemory) {
                return 0;
            }
        }
        return program_size;
    }

    /// Advances the counters past this stage's resources: `buffer` by the buffers, `unified` by
    /// buffers, images and samplers (FMasks take no binding).
    void AddBindings(Backend::Bindings& bindings) const {
        bindings.buffer += buffers.size();
        bindings.unified += buffers.size() + images.size() + samplers.size();
    }

    /// Rebuilds the record's flat buffer from `user_data` and runs the walker. Stops when
    /// `user_data` holds more than 16 dwords. Not while another thread reads the flat buffer.
    /// The walker reads guest memory in place: a read of a page the GPU library keeps without
    /// access faults into the renderer's handler first, which takes the caches' locks, so the
    /// caller must hold no GPU-library cache lock (the signal dispatch's lock order).
    void RefreshFlatBuf() {
        // Inline for the usual sixteen dwords into a buffer already of its size: every draw
        // refreshes the buffer of each stage it looks up.
        const size_t flat_size = srt_info.flattened_bufsize_dw > ShaderParams::NumShaderUserData
                                     ? srt_info.flattened_bufsize_dw
                                     : ShaderParams::NumShaderUserData;
        if (user_data.size() != ShaderParams::NumShaderUserData || flattened_ud_buf.size() != flat_size) {
            RefreshFlatBufResized();
            return;
        }
        std::memcpy(flattened_ud_buf.data(), user_data.data(), ShaderParams::NumShaderUserData * sizeof(u32));
        if (srt_info.walker_func) {
            RunWalker();
        }
    }

    /// Reads the current draw's tessellation constants from guest memory, through the user data
    /// UserData returns. Stops when the program has no tessellation-constants V#. Returns false,
    /// leaving `out` unspecified, when the user data or guest memory does not hold them: the
    /// addresses come from the game and are never dereferenced unchecked.
    [[nodiscard]] bool ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const;

private:
    /// RefreshFlatBuf for any user-data size, sizing the flat buffer first.
    void RefreshFlatBufResized();
    /// Runs the walker over the flat buffer and logs the repairs it made.
    void RunWalker();

public:
};

} // namespace Shader
