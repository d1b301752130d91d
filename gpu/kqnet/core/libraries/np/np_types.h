// The identity records every NP library shares, laid out as the guest sees them, and the result
// codes common to the NP libraries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Libraries::Np {

/// An online id: up to 16 characters, NUL-padded, not terminated when all 16 are used.
struct OrbisNpOnlineId {
    char data[16];
    char term;
    char dummy[3];
};
static_assert(sizeof(OrbisNpOnlineId) == 20);

/// An NpId: the online id and 16 bytes the comparisons count; `opt` bytes 4 to 7 tag the platform.
struct OrbisNpId {
    OrbisNpOnlineId handle;
    std::uint8_t opt[8];
    std::uint8_t reserved[8];
};
static_assert(sizeof(OrbisNpId) == 36);
static_assert(offsetof(OrbisNpId, opt) == 20 && offsetof(OrbisNpId, reserved) == 28);

enum class OrbisNpPlatformType : std::int32_t { None = 0, PS3 = 1, Vita = 2, PS4 = 3 };

struct OrbisNpPeerAddressA {
    std::uint64_t accountId;
    OrbisNpPlatformType platform;
    std::uint8_t padding[4];
};
static_assert(sizeof(OrbisNpPeerAddressA) == 16);

inline constexpr std::int32_t kNpErrorInvalidArgument = static_cast<std::int32_t>(0x80550003);
inline constexpr std::int32_t kNpErrorUnknownPlatformType = static_cast<std::int32_t>(0x80550004);
inline constexpr std::int32_t kNpErrorNpIdsDiffer = static_cast<std::int32_t>(0x80550609);

} // namespace Libraries::Np

/// A tick of the system clock (microseconds since 0001-01-01), shared by every NP library's records.
struct OrbisRtcTick {
    std::uint64_t tick;
};
static_assert(sizeof(OrbisRtcTick) == 8);
