#include "core/libraries/np/np_common.h"

#include <cstdio>
#include <cstring>

#include "shim/common/log.h"

namespace Libraries::Np::NpCommon {

namespace {

constexpr std::size_t kOnlineIdLength = sizeof(OrbisNpOnlineId::data);
// `opt` and `reserved`: the bytes of an NpId after the online id's terminator and padding.
constexpr std::size_t kTailOffset = offsetof(OrbisNpId, opt);
constexpr std::size_t kTailLength = sizeof(OrbisNpId) - kTailOffset;

const std::uint8_t* Tail(const OrbisNpId* id) {
    return reinterpret_cast<const std::uint8_t*>(id) + kTailOffset;
}

// The console's rule is the C locale's isalnum; the process locale must not widen it.
bool AsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

s32 sceNpCmpNpId(const OrbisNpId* np_id1, const OrbisNpId* np_id2) {
    if (np_id1 == nullptr || np_id2 == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (std::strncmp(np_id1->handle.data, np_id2->handle.data, kOnlineIdLength) != 0 ||
        std::memcmp(Tail(np_id1), Tail(np_id2), kTailLength) != 0) {
        return kNpErrorNpIdsDiffer;
    }
    return 0;
}

s32 sceNpCmpNpIdInOrder(const OrbisNpId* np_id1, const OrbisNpId* np_id2, u32* out_result) {
    if (np_id1 == nullptr || np_id2 == nullptr || out_result == nullptr) {
        return kNpErrorInvalidArgument;
    }
    int order = std::strncmp(np_id1->handle.data, np_id2->handle.data, kOnlineIdLength);
    if (order == 0) {
        // memcmp compares as unsigned bytes, first difference first.
        order = std::memcmp(Tail(np_id1), Tail(np_id2), kTailLength);
    }
    *out_result = order < 0 ? 0xFFFFFFFFu : order > 0 ? 1u : 0u;
    return 0;
}

s32 sceNpCmpOnlineId(const OrbisNpOnlineId* online_id1, const OrbisNpOnlineId* online_id2) {
    if (online_id1 == nullptr || online_id2 == nullptr) {
        return kNpErrorInvalidArgument;
    }
    return std::strncmp(online_id1->data, online_id2->data, kOnlineIdLength) == 0 ? 0 : kNpErrorNpIdsDiffer;
}

s32 sceNpIntIsValidOnlineId(const OrbisNpOnlineId* id) {
    LOG_DEBUG(Lib_NpCommon, "online_id={:p}", static_cast<const void*>(id));
    if (id == nullptr || id->term != 0) {
        return 0;
    }
    // With `term` zero the characters end within the 17 bytes of `data` and `term`.
    const std::size_t length = strnlen(id->data, kOnlineIdLength);
    if (length < 3 || !AsciiAlnum(id->data[0])) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const char c = id->data[i];
        if (!AsciiAlnum(c) && c != '_' && c != '-') {
            return 0;
        }
    }
    return 1;
}

s32 sceNpGetPlatformType(const OrbisNpId* npid) {
    LOG_DEBUG(Lib_NpCommon, "np_id={:p}", static_cast<const void*>(npid));
    if (npid == nullptr) {
        return kNpErrorInvalidArgument;
    }
    const std::uint8_t* tag = npid->opt + 4;
    if (tag[0] == 0) {
        return static_cast<s32>(OrbisNpPlatformType::None);
    }
    struct Tag {
        char bytes[4];
        OrbisNpPlatformType type;
    };
    static constexpr Tag kTags[] = {
        {{'p', 's', '3', '\0'}, OrbisNpPlatformType::PS3},
        {{'p', 's', '4', '\0'}, OrbisNpPlatformType::PS4},
        {{'p', 's', 'p', '2'}, OrbisNpPlatformType::Vita},
    };
    for (const Tag& known : kTags) {
        if (std::memcmp(tag, known.bytes, sizeof(known.bytes)) == 0) {
            return static_cast<s32>(known.type);
        }
    }
    return kNpErrorUnknownPlatformType;
}

s32 sceNpGetSystemClockUsec(s64* usec) {
    LOG_DEBUG(Lib_NpCommon, "usec={:p}", static_cast<const void*>(usec));
    if (usec == nullptr) {
        return kNpErrorInvalidArgument;
    }
    constexpr s32 kClockMonotonic = 4;
    Kernel::OrbisKernelTimespec now{};
    if (const s32 result = Kernel::sceKernelClockGettime(kClockMonotonic, &now); result != 0) {
        return result;
    }
    *usec = now.tv_sec * 1000000 + now.tv_nsec / 1000;
    return 0;
}

s32 sceNpGetSdkVersion(char* version_buf) {
    LOG_DEBUG(Lib_NpCommon, "called");
    if (version_buf == nullptr) {
        return kNpErrorInvalidArgument;
    }
    Kernel::SwVersionStruct version{};
    version.struct_size = sizeof(version);
    if (const s32 result = Kernel::sceKernelGetSystemSwVersion(&version); result != 0) {
        return result;
    }
    // Binary-coded decimal: two digits of major number, then two of minor.
    const u32 hex = version.hex_representation;
    const int major = static_cast<int>((hex >> 28) & 0xF) * 10 + static_cast<int>((hex >> 24) & 0xF);
    const int minor = static_cast<int>((hex >> 20) & 0xF) * 10 + static_cast<int>((hex >> 16) & 0xF);
    constexpr std::size_t kVersionBufSize = 8;
    std::snprintf(version_buf, kVersionBufSize, "%d.%02d", major, minor);
    return 0;
}

} // namespace Libraries::Np::NpCommon
