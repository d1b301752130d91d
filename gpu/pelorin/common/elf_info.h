// The running game's identity: one process-wide record (Common::Singleton<ElfInfo>), created
// zero-filled on first use and filled at start-up by the bridge and the online layer's SetGame.
// Readers that need the game information assert that it was filled.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/bit_field.h"
#include "common/types.h"
#include "shim/common/assert.h"

namespace Common {

/// The param.sfo ATTRIBUTE word.
union PSFAttributes {
    u32 raw;
    BitField<29, 1, u32> support_hdr;
};
static_assert(sizeof(PSFAttributes) == 4);

class ElfInfo {
public:
    static constexpr u32 FW_100 = 0x01000000;
    static constexpr u32 FW_200 = 0x02000000;
    static constexpr u32 FW_250 = 0x02500000;
    static constexpr u32 FW_300 = 0x03000000;
    static constexpr u32 FW_400 = 0x04000000;

    /// The game's serial (title id). The record must have been filled.
    std::string_view GameSerial() const {
        ASSERT(initialized);
        return game_serial;
    }

    /// The game's title. The record must have been filled.
    std::string_view Title() const {
        ASSERT(initialized);
        return title;
    }

    /// The param.sfo attribute bits. The record must have been filled.
    PSFAttributes GetPSFAttributes() const {
        ASSERT(initialized);
        return psf_attributes;
    }

    bool initialized = false;
    std::string game_serial;
    std::string title;
    std::string app_ver;
    u32 sdk_ver = 0;
    PSFAttributes psf_attributes{};
    std::filesystem::path game_folder;
    /// NP communication ids in the order of the game's NP binding file.
    std::vector<std::string> npCommIds;
};

} // namespace Common
