// Error codes of the guest HTTP library, as the console's libSceHttp declares them.
#pragma once

#include <cstdint>

namespace Libraries::Http {

inline constexpr std::int32_t ORBIS_HTTP_ERROR_OUT_OF_MEMORY = static_cast<std::int32_t>(0x80431022);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_INVALID_VALUE = static_cast<std::int32_t>(0x804311FE);
inline constexpr std::int32_t ORBIS_HTTP_ERROR_INVALID_URL = static_cast<std::int32_t>(0x80433060);

} // namespace Libraries::Http
