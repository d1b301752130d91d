// Buffers written by the builders, run by the command processor.
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "gpu/pelorin/video_core/amdgpu/liverpool_fixture.h"

namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::TestSupport::Pm4Builder;

class BuilderRoundTrip : public AmdGpu::TestSupport::LiverpoolFixture {
protected:
    /// Appends `size` dwords written by `build` (which must succeed) to the stream; the words a
    /// builder leaves alone hold a poison that the reader must never act on.
    template <typename F>
    void Emit(u32 size, F&& build) {
        const size_t at = stream.words.size();
        stream.words.resize(at + size, 0xDEADBEEF);
        ASSERT_EQ(build(stream.words.data() + at, size), 0);
    }
    Pm4Builder stream;
};

TEST_F(BuilderRoundTrip, DrawsAndDispatchesReachTheRasterizerWithTheBuildersParameters) {
    BindRasterizer();
    u32 dims[3] = {};
    u32 initiator = 0;
    raster.on_dispatch = [&] {
        dims[0] = gpu->GetCsRegs().dim_x;
        dims[1] = gpu->GetCsRegs().dim_y;
        dims[2] = gpu->GetCsRegs().dim_z;
        initiator = gpu->GetCsRegs().dispatch_initiator;
    };
    Emit(7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    Emit(9, [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, 4, 6, 0); });
    stream.SetBase(Scratch(0));
    Emit(9, [](u32* b, u32 n) { return sceGnmDrawIndirect(b, n, 0x10, 2, 1, 2, 0); });
    Emit(11, [](u32* b, u32 n) { return sceGnmDrawIndexIndirectMulti(b, n, 0x20, 5, 4, 3, 0, 0); });
    Emit(16, [this](u32* b, u32 n) { return sceGnmDrawIndirectCountMulti(b, n, 0x30, 7, Scratch(8), 6, 0, 4, 0); });
    Emit(9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 8, 4, 2, 0); });
    Emit(7, [](u32* b, u32 n) { return sceGnmDispatchIndirect(b, n, 0x40, 0); });
    ASSERT_TRUE(Run(stream));
    const std::string args = fmt::format("args={:#x}", Scratch(0));
    const std::vector<std::string> expected = {
        "Draw indexed=false offset=0",
        "Draw indexed=true offset=4",
        // Vertex stage 2: user-data registers 0x4C + 1 and 0x4C + 2.
        "DrawIndirect indexed=false " + args + " offset=16 stride=16 max=1 count_addr=0x0 sgprs=77,78",
        // Export stage 4: 0xCC + 3, no instance register.
        "DrawIndirect indexed=true " + args + " offset=32 stride=20 max=5 count_addr=0x0 sgprs=207,0",
        // Local stage 6: 0x14C + 4.
        fmt::format("DrawIndirect indexed=false {} offset=48 stride=16 max=7 count_addr={:#x} sgprs=0,336", args,
                    Scratch(8)),
        "DispatchDirect",
        "DispatchIndirect " + args.substr(5) + " offset=64 size=12",
    };
    EXPECT_EQ(raster.Calls(), expected);
    EXPECT_EQ(gpu->GetRegs().num_indices, 6u);
    EXPECT_EQ(dims[0], 8u);
    EXPECT_EQ(dims[1], 4u);
    EXPECT_EQ(dims[2], 2u);
    EXPECT_EQ(initiator, 1u);
}

} // namespace
