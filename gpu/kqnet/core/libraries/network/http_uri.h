// URI utilities of the guest HTTP library: parse, build, merge, sweep, escape and unescape. Pure
// text functions: no library state, no lock, callable before sceHttpInit.
//
// Buffer protocol: each takes an output buffer (or none) and its size, and reports the size the full
// result needs through `require`; a null output asks for the size only, and a call with exactly that
// size then succeeds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Libraries::Http {

/// A parsed URI. The text fields point into the caller's pool; all are zero-terminated.
struct OrbisHttpUriElement {
    bool opaque;
    char* scheme;
    char* username;
    char* password;
    char* hostname;
    char* path;
    char* query;
    char* fragment;
    std::uint16_t port;
    std::uint8_t reserved[10];
};
static_assert(sizeof(OrbisHttpUriElement) == 80);
static_assert(offsetof(OrbisHttpUriElement, scheme) == 8);
static_assert(offsetof(OrbisHttpUriElement, username) == 16);
static_assert(offsetof(OrbisHttpUriElement, password) == 24);
static_assert(offsetof(OrbisHttpUriElement, hostname) == 32);
static_assert(offsetof(OrbisHttpUriElement, path) == 40);
static_assert(offsetof(OrbisHttpUriElement, query) == 48);
static_assert(offsetof(OrbisHttpUriElement, fragment) == 56);
static_assert(offsetof(OrbisHttpUriElement, port) == 64);
static_assert(offsetof(OrbisHttpUriElement, reserved) == 66);

enum OrbisUriBuild : std::uint32_t {
    ORBIS_HTTP_URI_BUILD_WITH_SCHEME = 0x1,
    ORBIS_HTTP_URI_BUILD_WITH_HOSTNAME = 0x2,
    ORBIS_HTTP_URI_BUILD_WITH_PORT = 0x4,
    ORBIS_HTTP_URI_BUILD_WITH_PATH = 0x8,
    ORBIS_HTTP_URI_BUILD_WITH_USERNAME = 0x10,
    ORBIS_HTTP_URI_BUILD_WITH_PASSWORD = 0x20,
    ORBIS_HTTP_URI_BUILD_WITH_QUERY = 0x40,
    ORBIS_HTTP_URI_BUILD_WITH_FRAGMENT = 0x80,
};

/// Default port of a scheme (at most 32 bytes; prefixes compared ignoring ASCII case): "HTTPS" 443,
/// "HTTP" 80, "TTP" 80, else 0.
std::uint16_t DefaultPortOfScheme(const char* scheme);

/// Writes the element and its strings only when both `out` and `pool` are given; otherwise only
/// computes the pool size (then `require` must be given).
int sceHttpUriParse(OrbisHttpUriElement* out, const char* srcUri, void* pool, std::uint64_t* require,
                    std::uint64_t prepare);
int sceHttpUriBuild(char* out, std::uint64_t* require, std::uint64_t prepare, const OrbisHttpUriElement* srcElement,
                    std::uint32_t option);
/// Resolves `relativeUri` against `url`. `mergedUrl` holds the result at its start and serves as
/// the parse pool behind it, so the size asked for is larger than the result.
int sceHttpUriMerge(char* mergedUrl, const char* url, const char* relativeUri, std::uint64_t* require,
                    std::uint64_t prepare, std::uint32_t option);
/// Removes "." and ".." segments from an absolute path; `dst` holds `srcSize` bytes (the result is
/// never longer). `dst` may equal `src`.
int sceHttpUriSweepPath(char* dst, const char* src, std::uint64_t srcSize);
int sceHttpUriEscape(char* out, std::uint64_t* require, std::uint64_t prepare, const char* in);
int sceHttpUriUnescape(char* out, std::uint64_t* require, std::uint64_t prepare, const char* in);

} // namespace Libraries::Http
