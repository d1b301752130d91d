// Info collection with direct memory access on (KQ_DIRECT_MEMORY_ACCESS=1 from CTest): a dynamic
// constant read adds the page-table and fault buffers after the flat buffer, in that order, and
// the log line names the program; reads with a flat-buffer slot need neither.
#include <gtest/gtest.h>

#include <string>

#include "info_collection_fixture.h"
#include "shim/core/emulator_settings.h"

namespace Shader::IR::Test {
namespace info_collection_dma_test {

using Optimization::CollectShaderInfoPass;

using InfoCollectionDma = InfoCollectionFixture;

TEST_F(InfoCollectionDma, DynamicConstantReadAddsPageTableAndFaultBufferLast) {
    ASSERT_TRUE(EmulatorSettingsImpl::IsDirectMemoryAccessEnabled()) << "run with KQ_DIRECT_MEMORY_ACCESS=1";
    BuildConstantReads(0);
    ::testing::internal::CaptureStderr();
    CollectShaderInfoPass(program, profile);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(info.buffers.size(), 3u);
    ExpectInternal(info.buffers[0], BufferType::Flatbuf, Type::U32, false);
    ExpectInternal(info.buffers[1], BufferType::BdaPagetable, Type::U64, true);
    ExpectInternal(info.buffers[2], BufferType::FaultBuffer, Type::U32, true);
    EXPECT_TRUE(info.uses_dma);
    EXPECT_EQ(static_cast<u32>(info.readconst_types), 3u); // Immediate and Dynamic
    EXPECT_NE(log.find("[Render] <Error>"), std::string::npos) << log;
    EXPECT_NE(log.find("Enabling DMA for shader 0xc0ffee"), std::string::npos) << log;
}

TEST_F(InfoCollectionDma, ConstantReadWithAFlatBufferSlotNeedsNoGuestMemory) {
    BuildConstantReads(17);
    CollectShaderInfoPass(program, profile);
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, BufferType::Flatbuf);
    EXPECT_FALSE(info.uses_dma);
    EXPECT_EQ(info.readconst_types, Info::ReadConstType::None);
}

TEST_F(InfoCollectionDma, NoRoomForThePageTableStopsNamingTheShader) {
    BufferResource guest{};
    for (u32 i = 0; i + 1 < BufferResourceList::capacity; ++i) {
        info.buffers.Add(guest);
    }
    BuildConstantReads(0);
    EXPECT_DEATH(CollectShaderInfoPass(program, profile),
                 "Shader 0xc0ffee: its buffer list is full \\(56 bindings\\), no room for the page table");
}

} // namespace info_collection_dma_test
} // namespace Shader::IR::Test
