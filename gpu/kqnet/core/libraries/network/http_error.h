// Error codes of the guest HTTP library, as the console's libSceHttp declares them.
#pragma once

#include <cstdint>

namespace Libraries::Http {

// The literals have the top bit set and do not fit a signed 32-bit integer, so each is cast
// explicitly. The results are negative: 0x80431001 becomes -2143088639. Callers depend on this,
// since they tell failure from an id or a count by `result < 0`; a new code must keep the top bit.
inline constexpr std::int32_t ORBIS_HTTP_ERROR_BEFORE_INIT = static_cast<std::int32_t>(0x80431001);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_BUSY = static_cast<std::int32_t>(0x80431021);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_UNKNOWN_SCHEME = static_cast<std::int32_t>(0x80431061);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_UNKNOWN_METHOD = static_cast<std::int32_t>(0x8043106B);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH = static_cast<std::int32_t>(0x80431071);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_INVALID_ID = static_cast<std::int32_t>(0x80431100);
// The one constant here outside the 0x8043 range that the HTTP codes share.
inline constexpr std::int32_t ORBIS_KERNEL_ERROR_EINVAL = static_cast<std::int32_t>(0x80020016);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_OUT_OF_MEMORY = static_cast<std::int32_t>(0x80431022);
// Also the refusal of the export tables' text check, where it is a template argument and therefore
// has to stay a compile-time constant. The epoll exports return it for a null handle or output
// pointer.
inline constexpr std::int32_t ORBIS_HTTP_ERROR_INVALID_VALUE = static_cast<std::int32_t>(0x804311FE);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_INVALID_URL = static_cast<std::int32_t>(0x80433060);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_NETWORK = static_cast<std::int32_t>(0x80431063);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_TIMEOUT = static_cast<std::int32_t>(0x80431068);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_SSL = static_cast<std::int32_t>(0x80431075);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_ABORTED = static_cast<std::int32_t>(0x80431080);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_UNKNOWN = static_cast<std::int32_t>(0x80431081);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_PROXY = static_cast<std::int32_t>(0x80431084);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_BROKEN = static_cast<std::int32_t>(0x80431085);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_RESOLVER_ENOHOST = static_cast<std::int32_t>(0x80436007);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_NOT_FOUND = static_cast<std::int32_t>(0x80431025);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_BEFORE_SEND = static_cast<std::int32_t>(0x80431065);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_AFTER_SEND = static_cast<std::int32_t>(0x80431066);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_EAGAIN = static_cast<std::int32_t>(0x80431082);
// Easily confused with its namesake: 0x80432025 here against 0x80431025 for
// ORBIS_HTTP_ERROR_NOT_FOUND. The two INVALID_VALUE codes, 0x804321FE and 0x804311FE, differ in
// the same digit.
inline constexpr std::int32_t ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND = static_cast<std::int32_t>(0x80432025);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE = static_cast<std::int32_t>(0x80432060);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE = static_cast<std::int32_t>(0x804321FE);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_RESOLVER_ENODNS = static_cast<std::int32_t>(0x80436002);

} // namespace Libraries::Http
