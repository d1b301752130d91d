/*
 * Shows that reading an `ElfInfo` that was not filled ends the process with code 23, and that the
 * shared record returns what was stored once `initialized` is set.
 */
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/singleton.h"

namespace elf_info_test {

TEST(ElfInfo, ReadersNeedTheFilledRecord) {
    Common::ElfInfo info;
    // EXPECT_EXIT runs the statement in a child process, so the test itself survives the exit.
    EXPECT_EXIT((void)info.GameSerial(), ::testing::ExitedWithCode(23), "<Critical> elf_info.h:[0-9]+ GameSerial: Assertion Failed!\n");
    EXPECT_EXIT((void)info.GetPSFAttributes(), ::testing::ExitedWithCode(23), "Assertion Failed!");

    auto* shared = Common::Singleton<Common::ElfInfo>::Instance();
    EXPECT_EQ(shared, Common::Singleton<Common::ElfInfo>::Instance());
    shared->initialized = true;
    shared->game_serial = "CUSA00001";
    shared->title = "Halvaris";
    // Bit 29 alone is set, and support_hdr has to read it back as 1.
    shared->psf_attributes.raw = 1u << 29;
    EXPECT_EQ(shared->GameSerial(), "CUSA00001");
    EXPECT_EQ(shared->Title(), "Halvaris");
    EXPECT_EQ(shared->GetPSFAttributes().support_hdr.Value(), 1u);
}

} // namespace elf_info_test
