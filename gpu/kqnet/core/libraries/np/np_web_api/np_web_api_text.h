// The web-API library's readers of outside text: error bodies and response header blocks from the
// server, and the checks on what a request may carry to the web-API base. Pure functions over
// their arguments; any thread, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Libraries::Np::NpWebApi {

/// The numeric "code" member of an error body (any bytes, `len` of them); the first "code" decides.
/// Digits beyond 32 bits wrap.
bool parseErrorCode(const char* body, std::uint64_t len, std::int32_t& out);

/// The first value of header `field` (any ASCII case) in a raw response header block, leading
/// blanks and tabs removed.
bool findHeaderValue(const char* block, std::uint64_t blockLen, const char* field, std::string& outValue);

/// Whether `path` may follow the web-API base: it begins with '/' and holds no CR, LF, space or NUL,
/// so it cannot move the request (and its bearer token) to another host.
bool IsSafeRequestPath(std::string_view path);

/// Whether the bearer token may go to `base`: the online layer's one rule (https, or http to a
/// loopback host) on the origin the base names.
bool MayCarryBearerToken(std::string_view base);

/// ASCII comparison without regard to case.
bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace Libraries::Np::NpWebApi
