// The game's buffer-copy program as host copies, without a merge span (KQ_COPY_MERGE_KB=0).
#include <gtest/gtest.h>

#include "copy_shader_fixture.h"

namespace CopyShaderTest {
namespace copy_shader_unmerged_test {

class CopyProgramWithoutMergeSpan : public CopyShaderFixture {};

TEST_F(CopyProgramWithoutMergeSpan, WithoutAMergeSpanEveryCopyIsABatchOfItsOwn) {
    const std::vector<CopyShaderControl> records = Spaced(9, 3, 5);
    const std::vector<u8> before = Destination();
    ASSERT_TRUE(Run(records, 4, 9));
    EXPECT_EQ(Destination(), Reference(before, records, 4));
    const CopyShaderStats delta = Delta();
    EXPECT_EQ(delta.copy_batches, 9u);
    EXPECT_EQ(delta.multi_batches, 0u);
}

} // namespace copy_shader_unmerged_test
} // namespace CopyShaderTest
