#include "gcn_harness.h"

#include <cstring>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Conformance {
namespace {

using SiritTest::VulkanRunner;

/// The device buffers of one run and the guest buffers they mirror.
struct Mirrors {
    std::vector<std::pair<GuestBuffer*, VulkanRunner::Buffer*>> guest;
    VulkanRunner::Buffer* gds = nullptr;
};

PushData DefaultPushData() {
    PushData push{};
    push.xscale = 1.0f;
    push.yscale = 1.0f;
    return push;
}

/// Binds every buffer of `info` from binding number `first` on: guest buffers by their V#'s base
/// address (mirrored once per guest buffer), the flat user-data buffer, the GDS.
::testing::AssertionResult BindBuffers(VulkanRunner& vk, const Info& info, u32 first,
                                       std::vector<GuestBuffer>& buffers, std::vector<u32>* gds,
                                       std::vector<VulkanRunner::Binding>& bindings, Mirrors& mirrors) {
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const BufferResource& res = info.buffers[i];
        const u32 binding = first + i;
        switch (res.buffer_type) {
        case BufferType::Guest: {
            const AmdGpu::Buffer sharp = res.GetSharp(info);
            GuestBuffer* found = nullptr;
            for (GuestBuffer& buffer : buffers) {
                if (buffer.address == sharp.base_address) {
                    found = &buffer;
                }
            }
            if (found == nullptr) {
                return ::testing::AssertionFailure()
                       << "buffer binding " << i << ": no guest buffer at 0x" << std::hex << sharp.base_address;
            }
            VulkanRunner::Buffer* mirror = nullptr;
            for (const auto& [guest, device] : mirrors.guest) {
                if (guest == found) {
                    mirror = device;
                }
            }
            if (mirror == nullptr) {
                mirror = &vk.CreateBuffer(std::max<size_t>(found->bytes.size(), 16));
                std::memcpy(mirror->mapped, found->bytes.data(), found->bytes.size());
                mirrors.guest.emplace_back(found, mirror);
            }
            bindings.push_back({binding, mirror});
            break;
        }
        case BufferType::Flatbuf: {
            const std::vector<u32>& flat = info.flattened_ud_buf;
            VulkanRunner::Buffer& device = vk.CreateBuffer(std::max<size_t>(flat.size() * 4, 64));
            std::memcpy(device.mapped, flat.data(), flat.size() * 4);
            bindings.push_back({binding, &device});
            break;
        }
        case BufferType::GdsBuffer: {
            if (gds == nullptr) {
                return ::testing::AssertionFailure() << "the global data share is not available to this stage";
            }
            if (mirrors.gds == nullptr) {
                mirrors.gds = &vk.CreateBuffer(std::max<size_t>(gds->size() * 4, 16));
                std::memcpy(mirrors.gds->mapped, gds->data(), gds->size() * 4);
            }
            bindings.push_back({binding, mirrors.gds});
            break;
        }
        default:
            return ::testing::AssertionFailure()
                   << "buffer binding " << i << " of type " << static_cast<u32>(res.buffer_type)
                   << " is not served by the harness";
        }
    }
    if (!info.images.empty() || !info.samplers.empty()) {
        return ::testing::AssertionFailure() << "image and sampler bindings are not served by the harness yet";
    }
    return ::testing::AssertionSuccess();
}

void ReadBack(const Mirrors& mirrors, std::vector<u32>* gds) {
    for (const auto& [guest, device] : mirrors.guest) {
        std::memcpy(guest->bytes.data(), device->mapped, guest->bytes.size());
    }
    if (mirrors.gds != nullptr && gds != nullptr) {
        std::memcpy(gds->data(), mirrors.gds->mapped, gds->size() * 4);
    }
}

} // namespace

Harness::Harness() : vk{std::make_unique<VulkanRunner>(true)} {
    if (vk->Ready()) {
        profile = Backend::SPIRV::Test::ProfileOf(*vk);
    }
}

Harness::~Harness() = default;

::testing::AssertionResult Harness::Ready() const {
    return vk->Ready();
}

RuntimeInfo Harness::ComputeRuntime(const ComputeJob& job) {
    RuntimeInfo runtime{};
    runtime.Initialize(HwStage::Compute, SwStage::Compute);
    runtime.props.num_user_data = job.program.num_user_data;
    runtime.props.num_allocated_vgprs = job.program.num_allocated_vgprs;
    runtime.hw.cs.workgroup_size = job.workgroup_size;
    runtime.hw.cs.tgid_enable = {true, false, false};
    runtime.hw.cs.shared_memory_size = job.shared_memory_size;
    return runtime;
}

::testing::AssertionResult Harness::Compile(const StageProgram& program, HwStage hw, SwStage sw,
                                            RuntimeInfo& runtime, Compiled& out, Backend::Bindings& bindings) {
    out.info = std::make_unique<Info>(hw, sw,
                                      ShaderParams{program.user_data, program.code, 0xC0DE0000u + program.code.size()});
    Pools pools;
    const IR::Program ir = TranslateProgram(program.code, pools, *out.info, runtime, profile);
    if (out.info->translation_failed) {
        return ::testing::AssertionFailure() << "translation failed";
    }
    out.info->RefreshFlatBuf();
    out.spirv = Backend::SPIRV::EmitSPIRV(profile, runtime, ir, bindings);
    if (const auto valid = SiritTest::Validates(out.spirv); !valid) {
        return ::testing::AssertionFailure() << valid.message() << "\n" << SiritTest::Disassemble(out.spirv);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Harness::Run(ComputeJob& job, Compiled* compiled) {
    if (!job.needs.empty()) {
        return ::testing::AssertionFailure() << job.name << " needs " << job.needs << " and was not run";
    }
    RuntimeInfo runtime = ComputeRuntime(job);
    Compiled local;
    Compiled& out = compiled != nullptr ? *compiled : local;
    Backend::Bindings bindings{};
    if (auto ok = Compile(job.program, HwStage::Compute, SwStage::Compute, runtime, out, bindings); !ok) {
        return ok << " (" << job.name << ")";
    }
    std::vector<VulkanRunner::Binding> set;
    Mirrors mirrors;
    if (auto ok = BindBuffers(*vk, *out.info, 0, job.buffers, &job.gds, set, mirrors); !ok) {
        return ok << " (" << job.name << ")";
    }
    const PushData push = DefaultPushData();
    const auto* push_bytes = reinterpret_cast<const u8*>(&push);
    if (auto ok = vk->RunCompute(out.spirv, set, job.groups, {push_bytes, sizeof(push)}); !ok) {
        return ok << " (" << job.name << ")";
    }
    ReadBack(mirrors, &job.gds);
    return ::testing::AssertionSuccess();
}

} // namespace Shader::Conformance
