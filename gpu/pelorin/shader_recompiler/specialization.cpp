/*
 * Turns one draw's descriptors into small records and decides whether the records of a compiled
 * permutation suit a later draw. The constructor copies the register state, then walks vertex
 * attributes, buffers, images, FMasks and samplers, appending one entry per resource even when its
 * descriptor is absent, so an entry's position identifies its resource. Buffers, images and FMasks
 * share one running index into the presence bits. The comparison recomputes those indexes from
 * list sizes, so the order of the walks and the index arithmetic in operator== must change
 * together.
 */
#include "shader_recompiler/specialization.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Shader {

namespace {

/// A T# is present when its base address (the low 38 bits of its first qword) is not zero.
constexpr u64 ImageBaseMask = (u64{1} << 38) - 1;

bool IsImagePresent(u64 raw0) {
    return (raw0 & ImageBaseMask) != 0;
}

// Anything other than Uint and Sint counts as Float, so an attribute entry does not tell, say, a
// normalized format from a floating-point one.
NumberClass ClassOf(AmdGpu::NumberFormat remapped) {
    switch (remapped) {
    case AmdGpu::NumberFormat::Uint:
        return NumberClass::Uint;
    case AmdGpu::NumberFormat::Sint:
        return NumberClass::Sint;
    default:
        return NumberClass::Float;
    }
}

/// The bit-field word of a buffer entry and the bits compared in it.
constexpr u32 BufferAlwaysBits = 0x0000FFFF;   // stride, is_formatted, swizzle_enable
// Bits 16 to 25: six of data_format, then four of num_format. The three masks follow the bit-field
// widths in BufferSpecialization and must be changed with them.
constexpr u32 BufferFormatBits = 0x03FF0000;   // data_format, num_format
constexpr u32 BufferSwizzleBits = 0x3C000000;  // index_stride, element_size

// Relies on the bit-fields being the first member of the entry. They fill bits 0 to 29; bits 30
// and 31 belong to no field, and no mask selects them.
u32 FirstWord(const BufferSpecialization& spec) {
    u32 word;
    std::memcpy(&word, &spec, sizeof(word));
    return word;
}

/// The four selectors as one word: compared at once rather than byte by byte.
u32 SwizzleWord(AmdGpu::CompMapping mapping) {
    return std::bit_cast<u32>(mapping);
}

// Attributes have no presence bits, so an absent one is compared too, at its initial values. The
// size test must come first because the loop indexes b by a's length.
bool SameAttribs(const SmallVector<VsAttribSpecialization, 32>& a, const SmallVector<VsAttribSpecialization, 32>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].divisor != b[i].divisor || a[i].num_class != b[i].num_class ||
            SwizzleWord(a[i].dst_select) != SwizzleWord(b[i].dst_select)) {
            return false;
        }
    }
    return true;
}

// Takes in the reserved bits as well, so they must hold the same value in both records for the
// words to match.
u32 PropsWord(const RuntimeInfo& info) {
    u32 word;
    std::memcpy(&word, &info.props, sizeof(word));
    return word;
}

} // namespace

// Keeps a pointer to the Info, which must outlive this object, but a copy of the runtime info, so
// the tessellation patch below leaves the caller's record alone.
StageSpecialization::StageSpecialization(const Info& info_, const RuntimeInfo& runtime_info_, const Profile&,
                                         Backend::Bindings start_)
    : info{&info_}, runtime_info{runtime_info_}, start{start_} {
    if (info_.sw_stage == SwStage::Vertex && Gcn::ParseFetchShader(info_, fetch_shader_data)) {
        ForEachSharp(info_, fetch_shader_data);
    }
    // With 2 buffers and 3 images, the images take bits 2 to 4 and the first FMask bit 5. Samplers
    // take no index.
    u32 binding = 0;
    ForEachSharp(info_, binding, info_.buffers);
    for (const ImageResource& image : info_.images) {
        ImageSpecialization& spec = images.emplace_back();
        const AmdGpu::Image tsharp = image.GetSharp(info_);
        // Advances for an absent image too; otherwise every later resource would shift to another
        // bit.
        const u32 index = binding++;
        if (!IsImagePresent(tsharp.raw0)) {
            continue;
        }
        bitset.set(index);
        const AmdGpu::NumberFormat nfmt = tsharp.GetNumberFmt();
        spec.type = tsharp.GetViewType(image.is_array);
        spec.is_integer = AmdGpu::IsInteger(nfmt);
        spec.is_storage = image.is_written;
        // For other sampled images the selectors stay at their initial value. Entries are compared
        // as whole bytes, so recording them would split permutations over swizzle alone.
        if (spec.type == AmdGpu::ImageType::Cube || spec.is_storage) {
            spec.dst_select = tsharp.DstSelect();
        }
        if (!spec.is_storage) {
            spec.is_srgb = nfmt == AmdGpu::NumberFormat::Srgb;
        }
        spec.num_conversion = tsharp.GetNumberConversion();
        // At least 1 for a present image and 0 for an absent one, so a permutation built without
        // the image never matches a draw that has it.
        spec.num_bindings = 1;
        if (image.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex) {
            // A last level below the base one (a malformed T#) still binds one level.
            const u32 base = tsharp.base_level, last = tsharp.last_level;
            // Levels 2 to 5 give 4 bindings. The test keeps the unsigned subtraction from
            // wrapping.
            spec.num_bindings = last >= base ? last - base + 1 : 1;
        }
    }
    ForEachSharp(info_, binding, info_.fmasks);
    ForEachSharp(info_, info_.samplers);

    if ((info_.sw_stage == SwStage::TessellationControl || info_.sw_stage == SwStage::TessellationEval) &&
        info_.tess_consts_dword_offset >= 0) {
        TessellationDataConstantBuffer constants{};
        // Constants the guest left unreadable keep the stage's zero strides.
        if (info_.ReadTessConstantBuffer(constants)) {
            runtime_info.InitFromTessConstants(constants);
        }
    }
}

void StageSpecialization::ForEachSharp(const Info& info_, const Gcn::FetchShaderData& fetch) {
    for (const Gcn::VertexAttribute& attribute : fetch.attributes) {
        VsAttribSpecialization& spec = vs_attribs.emplace_back();
        AmdGpu::Buffer vsharp = attribute.GetSharp(info_);
        // A format given by the fetch shader replaces the descriptor's before the number class is
        // derived from it. Only the low three bits of num_format are kept.
        if (attribute.data_format != 0) {
            vsharp.data_format = attribute.data_format;
            vsharp.num_format = attribute.num_format & 7u;
        }
        if (vsharp.num_records == 0) {
            continue;
        }
        // None leaves the divisor at 0; a step rate that matches no named case gives 1.
        switch (attribute.GetStepRate()) {
        case Gcn::VertexAttribute::None:
            break;
        case Gcn::VertexAttribute::OverStepRate0:
            spec.divisor = runtime_info.sw.vs.step_rate_0;
            break;
        case Gcn::VertexAttribute::OverStepRate1:
            spec.divisor = runtime_info.sw.vs.step_rate_1;
            break;
        default:
            spec.divisor = 1;
            break;
        }
        spec.num_class = ClassOf(vsharp.GetNumberFmt());
        spec.dst_select = vsharp.DstSelect();
    }
}

void StageSpecialization::ForEachSharp(const Info& info_, u32& binding, const BufferResourceList& list) {
    for (const BufferResource& buffer : list) {
        BufferSpecialization& spec = buffers.emplace_back();
        const AmdGpu::Buffer vsharp = buffer.GetSharp(info_);
        const u32 index = binding++;
        if (vsharp.num_records == 0) {
            continue;
        }
        bitset.set(index);
        spec.stride = vsharp.stride;
        spec.is_formatted = buffer.is_formatted;
        spec.swizzle_enable = vsharp.swizzle_enable;
        // For an unformatted buffer these fields stay at their initial values, and operator==
        // skips them.
        if (buffer.is_formatted) {
            spec.data_format = static_cast<u32>(vsharp.GetDataFmt());
            spec.num_format = static_cast<u32>(vsharp.GetNumberFmt());
            spec.dst_select = vsharp.DstSelect();
            spec.num_conversion = vsharp.GetNumberConversion();
        }
        if (vsharp.swizzle_enable) {
            spec.index_stride = vsharp.index_stride;
            spec.element_size = vsharp.element_size;
        }
    }
}

void StageSpecialization::ForEachSharp(const Info& info_, u32& binding, const FMaskResourceList& list) {
    const std::span<const u32> flat = info_.FlatUserData();
    for (const FMaskResource& fmask : list) {
        FMaskSpecialization& spec = fmasks.emplace_back();
        const u32 index = binding++;
        constexpr u32 NumDwords = sizeof(AmdGpu::Image) / sizeof(u32);
        // The sum is formed in 64 bits so that a large index cannot wrap and pass the test. An
        // FMask reaching past the flattened data is treated as absent.
        if (u64{fmask.sharp_idx} + NumDwords > flat.size()) {
            continue;
        }
        const u32* const tsharp = flat.data() + fmask.sharp_idx;
        if (!IsImagePresent(tsharp[0] | (u64{tsharp[1]} << 32))) {
            continue;
        }
        bitset.set(index);
        // Width is the low 14 bits of the third dword and height the next 14: 0x010DC77F gives
        // 1919 and 1079, a 1920x1080 surface.
        spec.width = tsharp[2] & 0x3FFF;
        spec.height = (tsharp[2] >> 14) & 0x3FFF;
    }
}

void StageSpecialization::ForEachSharp(const Info& info_, const SamplerResourceList& list) {
    for (const SamplerResource& sampler : list) {
        SamplerSpecialization& spec = samplers.emplace_back();
        const AmdGpu::Sampler ssharp = sampler.GetSharp(info_);
        if (ssharp.raw0 == 0 && ssharp.raw1 == 0) {
            continue;
        }
        spec.force_unnormalized = ssharp.force_unnormalized.Value();
        spec.force_degamma = ssharp.force_degamma.Value();
        // Resolved only for samplers used with cubes, so filter differences on other samplers do
        // not separate permutations.
        if (sampler.cube != CubeSampling::None) {
            spec.cube_filter = CubeFilterOf(ssharp, sampler.is_depth);
        }
    }
}

// Not symmetric: the presence bits consulted are those of `current`. Both sides must describe the
// same program, since the loops below index the lists of `current` by this object's sizes.
bool StageSpecialization::operator==(const StageSpecialization& current) const {
    if (info == nullptr) {
        return false;
    }
    if (!SameAttribs(vs_attribs, current.vs_attribs)) {
        return false;
    }
    const RuntimeInfo& other = current.runtime_info;
    if (runtime_info.hw_stage != other.hw_stage || runtime_info.sw_stage != other.sw_stage ||
        PropsWord(runtime_info) != PropsWord(other) || !runtime_info.HasSameSwInfo(other) ||
        !runtime_info.HasSameHwInfo(other)) {
        return false;
    }
    if (!(fetch_shader_data == current.fetch_shader_data)) {
        return false;
    }
    if (fmasks.size() != current.fmasks.size() ||
        !std::equal(fmasks.begin(), fmasks.end(), current.fmasks.begin())) {
        return false;
    }
    if (buffers.empty() && images.empty() && samplers.empty()) {
        return true;
    }
    if (start != current.start) {
        return false;
    }
    for (size_t i = 0; i < buffers.size(); ++i) {
        // A buffer absent from the draw matches any stored entry. The reverse is still compared: a
        // stored absent entry has stride 0, so a draw with stride 16 is refused.
        if (!current.bitset[i]) {
            continue;
        }
        const BufferSpecialization& a = buffers[i];
        const BufferSpecialization& b = current.buffers[i];
        // Stride and the two flags always; the format fields only when formatted, the swizzle
        // fields only with swizzle_enable.
        const u32 differ = FirstWord(a) ^ FirstWord(b);
        u32 compared = BufferAlwaysBits;
        // Testing only `a` is enough: both flags lie in the always-compared bits, so a
        // disagreement with `b` already fails the match.
        if (a.is_formatted) {
            compared |= BufferFormatBits;
        }
        if (a.swizzle_enable) {
            compared |= BufferSwizzleBits;
        }
        if ((differ & compared) != 0 ||
            (a.is_formatted &&
             (SwizzleWord(a.dst_select) != SwizzleWord(b.dst_select) || a.num_conversion != b.num_conversion))) {
            return false;
        }
    }
    for (size_t j = 0; j < images.size(); ++j) {
        // Images follow the buffers in the bit set, as numbered by the constructor.
        if (current.bitset[buffers.size() + j] && !(images[j] == current.images[j])) {
            return false;
        }
    }
    // Compared for every sampler, as there is no presence bit to consult; an all-zero descriptor
    // takes part with its initial values.
    for (size_t k = 0; k < samplers.size(); ++k) {
        const SamplerSpecialization& a = samplers[k];
        const SamplerSpecialization& b = current.samplers[k];
        if (a.force_unnormalized != b.force_unnormalized || a.force_degamma != b.force_degamma ||
            a.cube_filter != b.cube_filter) {
            return false;
        }
    }
    return true;
}

} // namespace Shader
