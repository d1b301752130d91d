// A command processor without its thread and a stream the GPU driver library's builders append to.
#pragma once

#include <gtest/gtest.h>

#include "gpu/pelorin/video_core/amdgpu/liverpool_fixture.h"

namespace GnmTest {

class BuilderFixture : public AmdGpu::TestSupport::LiverpoolFixture {
protected:
    /// Appends `size` dwords written by `build` (which must succeed) to the stream; the words a
    /// builder leaves alone hold a poison that the reader must never act on.
    template <typename F>
    void Emit(u32 size, F&& build) {
        const size_t at = stream.words.size();
        stream.words.resize(at + size, 0xDEADBEEF);
        ASSERT_EQ(build(stream.words.data() + at, size), 0);
    }
    AmdGpu::TestSupport::Pm4Builder stream;
};

} // namespace GnmTest
