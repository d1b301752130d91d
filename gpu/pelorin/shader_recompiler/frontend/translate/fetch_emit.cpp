// The inlined vertex fetch: the call of the fetch subroutine becomes vertex-input reads written
// to the VGPRs the subroutine would have filled; and the read number conversions it needs.
#include <cstring>
#include <vector>

#include "common/path_util.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberConversion;
using AmdGpu::NumberFormat;

/// The conversion a fetched attribute needs: the sampled-read mapping without its sRGB and
/// biased-unorm cases, which vertex inputs never take.
NumberConversion FetchConversion(NumberFormat nfmt, DataFormat dfmt) {
    const NumberConversion conversion = AmdGpu::MapNumberConversion(nfmt, dfmt);
    if (conversion == NumberConversion::SrgbToNorm || conversion == NumberConversion::UnormToUbnorm) {
        return NumberConversion::None;
    }
    return conversion;
}

} // namespace

void DumpFetchShader(const std::filesystem::path& folder, u64 hash, std::span<const u8> code) {
    // Neither the folder nor the file may be a symbolic link: the dump never writes elsewhere.
    const int error = Common::FS::WriteFileNoFollow(folder, fmt::format("vs_{:#018x}.fetch.bin", hash), std::as_bytes(code));
    ASSERT_MSG(error == 0, "Failed to write to file, error = {}", std::strerror(error));
}

// The sRGB decoding curve with its divisions folded into factors: 0.94786733 is 1/1.055 and
// 0.07739938 is 1/12.92. Both pieces are emitted and a select picks one, so the IR needs no
// branch. An input of 0.5 takes the power piece and gives about 0.214; 0.04 takes the line and
// gives about 0.0031.
IR::F32 ApplyGammaToLinear(IR::IREmitter& ir, const IR::F32& x) {
    const IR::F32 curve{ir.FPPow(IR::F32{ir.FPMul(IR::F32{ir.FPAdd(x, ir.Imm32(0.055f))}, ir.Imm32(0.94786733f))},
                                 ir.Imm32(2.4f))};
    const IR::F32 line{ir.FPMul(x, ir.Imm32(0.07739938f))};
    return IR::F32{ir.Select(ir.FPGreaterThan(x, ir.Imm32(0.04045f), true), curve, line)};
}

IR::F32 ApplyReadNumberConversion(IR::IREmitter& ir, const IR::F32& value, NumberConversion conversion) {
    // Integer formats arrive as raw bits in an F32-typed value, so the integer conversions
    // reinterpret them first; a numeric conversion here would change the number.
    const auto bits = [&] { return ir.BitCast<IR::U32, IR::F32>(value); };
    // Computes (2x + 1) / divisor, which is symmetric around zero but never yields zero: for 8
    // bits, -128 gives -255/255 = -1, 127 gives 1 and 0 gives 1/255.
    const auto snorm_nz = [&](f32 divisor) {
        const IR::U32 odd{ir.IAdd(ir.IMul(bits(), ir.Imm32(2u)), ir.Imm32(1u))};
        return IR::F32{ir.FPDiv(ir.ConvertSToF(32, 32, odd), ir.Imm32(divisor))};
    };
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        return IR::F32{ir.ConvertUToF(32, 32, bits())};
    case NumberConversion::SintToSscaled:
        return IR::F32{ir.ConvertSToF(32, 32, bits())};
    case NumberConversion::UnormToUbnorm:
        // Stretches 0..1 to -1..1, so 0.25 becomes -0.5.
        return IR::F32{ir.FPSub(ir.FPMul(value, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case NumberConversion::Sint8ToSnormNz:
        return snorm_nz(255.0f);
    case NumberConversion::Sint16ToSnormNz:
        return snorm_nz(65535.0f);
    case NumberConversion::Uint32ToUnorm:
        // The divisor is 2^32 because 2^32 - 1 has no exact f32; 0x80000000 gives 0.5.
        return IR::F32{ir.FPDiv(ir.ConvertUToF(32, 32, bits()), ir.Imm32(4294967296.0f))};
    case NumberConversion::SrgbToNorm:
        return ApplyGammaToLinear(ir, value);
    default:
        UNREACHABLE();
    }
}

IR::Value ApplyReadNumberConversionVec4(IR::IREmitter& ir, const IR::Value& value, NumberConversion conversion) {
    // Without a conversion the vector passes through whole, which spares four extracts and a
    // construct.
    if (conversion == NumberConversion::None) {
        return value;
    }
    std::array<IR::Value, 4> components;
    for (u32 i = 0; i < 4; ++i) {
        components[i] = ApplyReadNumberConversion(ir, IR::F32{ir.CompositeExtract(value, i)}, conversion);
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

// The flag and the SGPR base are stored first because ParseFetchShader reads both and returns
// false while the flag is unset. The dump and the attribute loop then rely on the size and the
// list it fills.
void Translator::EmitFetch(const GcnInst& inst) {
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = inst.src[0].code;
    ASSERT_MSG(ParseFetchShader(info, fetch_data), "Fetch shader could not be parsed");

    if (EmulatorSettingsImpl::IsDumpShaders()) {
        std::vector<u8> code(fetch_data.size);
        const VAddr address = GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
        ASSERT_MSG(AmdGpu::ReadGuest(address, code.data(), code.size()), "Fetch shader at {:#x} is not readable",
                   address);
        DumpFetchShader(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps", info.pgm_hash, code);
    }

    // First operand of the shuffle below. Shuffle indices 0 to 3 pick from this vector and 4 to 7
    // from the fetched one, so the descriptor's selectors serve as indices unchanged: 0 is zero, 1
    // is one, 4 to 7 are the components.
    const IR::Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    for (u32 i = 0; i < fetch_data.attributes.size(); ++i) {
        const VertexAttribute& attribute = fetch_data.attributes[i];
        const std::optional<AmdGpu::Buffer> sharp = FindAttributeSharp(info, attribute);
        // Only an unreadable descriptor stops here. A missing table yields an all-zero one, whose
        // selectors are all 0, so the attribute's VGPRs receive 0.0.
        ASSERT_MSG(sharp, "Fetch descriptor of attribute {} is not readable", i);
        u32 dword3 = static_cast<u32>(sharp->raw1 >> 32);
        // A typed load brings its own format: bits 12 to 14 (number format) and 15 to 18 (data
        // format) are replaced, while the selectors in bits 0 to 11 stay the descriptor's.
        if (attribute.data_format != 0) {
            dword3 = (dword3 & ~(0x7Fu << 12)) | ((attribute.num_format & 7u) << 12) |
                     ((attribute.data_format & 0xFu) << 15);
        }
        // The position in the attribute list is the input index, so the list order matters.
        const IR::Attribute param = RegAdd(IR::Attribute::Param0, static_cast<int>(i));
        const IR::Value value = ir.CompositeConstruct(ir.GetAttribute(param, 0), ir.GetAttribute(param, 1),
                                                      ir.GetAttribute(param, 2), ir.GetAttribute(param, 3));
        const auto nfmt = static_cast<NumberFormat>((dword3 >> 12) & 7);
        const auto dfmt = static_cast<DataFormat>((dword3 >> 15) & 0xF);
        const IR::Value converted = ApplyReadNumberConversionVec4(ir, value, FetchConversion(nfmt, dfmt));

        std::array<u32, 4> select;
        for (u32 c = 0; c < 4; ++c) {
            // Four 3-bit selectors from bit 0 upwards: low bits 0xFAC give 4, 5, 6, 7, the
            // identity.
            select[c] = (dword3 >> (3 * c)) & 7;
        }
        if (dfmt == DataFormat::Format8 || dfmt == DataFormat::Format16 || dfmt == DataFormat::Format32) {
            for (u32& s : select) {
                if (s == static_cast<u32>(CompSwizzle::Alpha)) {
                    s = static_cast<u32>(CompSwizzle::Red);
                }
            }
        } else if (dfmt == DataFormat::Format11_11_10) {
            // Exchanges what the first and third outputs select, so 4, 5, 6, 7 becomes 6, 5, 4, 7.
            std::swap(select[0], select[2]);
        } else if (dfmt == DataFormat::Format10_10_10_2) {
            // Reverses the outputs, so 4, 5, 6, 7 becomes 7, 6, 5, 4.
            select = {select[3], select[2], select[1], select[0]};
        }
        const IR::Value swizzled =
            ir.CompositeShuffle(constants, converted, select[0], select[1], select[2], select[3]);
        // Only as many consecutive VGPRs are written as the load had components; those after them
        // keep their values.
        for (u32 k = 0; k < attribute.num_elements; ++k) {
            ir.SetVectorReg(RegAdd(static_cast<IR::VectorReg>(attribute.dest_vgpr), static_cast<int>(k)),
                            IR::F32{ir.CompositeExtract(swizzled, k)});
        }
    }
}

} // namespace Shader::Gcn
