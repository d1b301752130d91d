// Location values from a server are outside input: whatever they hold, a resolved target must be a
// usable place (http or https, a host that cannot split a header line or the authority, a port,
// an absolute path without a fragment), and resolving its path again settles after one round.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/libraries/network/http_redirect.h"

using namespace Libraries::Http;

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    const std::size_t split = input.find('\n');
    const std::string_view base_path = split == std::string_view::npos ? std::string_view{"/a/b?c"} : input.substr(0, split);
    const std::string_view location = split == std::string_view::npos ? input : input.substr(split + 1);
    const auto target = ResolveRedirectLocation("https", "h.test", 8443, base_path, location);
    if (!target) {
        return 0;
    }
    Check(target->scheme == "http" || target->scheme == "https");
    Check(!target->host.empty() && target->port != 0);
    Check(target->host.find_first_of("\r\n /?#@\0", 0, 8) == std::string::npos);
    Check(!target->path.empty() && target->path.front() == '/');
    Check(target->path.find('#') == std::string::npos);
    // Resolving the path from where it leads settles after one round (dot segments gone).
    const auto settle = [](const ResolvedRedirect& from) {
        return ResolveRedirectLocation(from.scheme, from.host, from.port, from.path, from.path);
    };
    if (target->path.rfind("//", 0) == 0) {
        return 0; // "//x" on its own would read as an authority; only the request line carries it
    }
    const auto once = settle(*target);
    Check(once.has_value() && once->host == target->host && once->port == target->port);
    if (once->path.rfind("//", 0) != 0) {
        const auto twice = settle(*once);
        Check(twice.has_value() && twice->path == once->path);
    }
    return 0;
}
