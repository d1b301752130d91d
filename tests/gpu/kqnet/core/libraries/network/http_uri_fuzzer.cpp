// Parse, build, merge, sweep, escape and unescape over arbitrary text: sizes asked for must be
// enough, and nothing may be written past the buffer a call is given (ASan catches it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/libraries/network/http_uri.h"

using namespace Libraries::Http;

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

template <typename F>
void Transform(F f, const char* in) {
    std::uint64_t size = 0;
    if (f(nullptr, &size, 0, in) != 0) {
        return;
    }
    std::vector<char> out(size);
    Check(f(out.data(), nullptr, size, in) == 0);
    Check(out[size - 1] == '\0'); // a decoded "%00" may end the text earlier
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string first = text.substr(0, split);
    const std::string second = split == std::string::npos ? std::string{} : text.substr(split + 1);
    const char* a = first.c_str();
    const char* b = second.c_str();

    std::uint64_t pool_size = 0;
    if (sceHttpUriParse(nullptr, a, nullptr, &pool_size, 0) == 0) {
        std::vector<char> pool(pool_size);
        OrbisHttpUriElement element{};
        Check(sceHttpUriParse(&element, a, pool.data(), nullptr, pool.size()) == 0);
        std::uint64_t built = 0;
        Check(sceHttpUriBuild(nullptr, &built, 0, &element, 0xFF) == 0);
        std::vector<char> out(built);
        Check(sceHttpUriBuild(out.data(), nullptr, out.size(), &element, 0xFF) == 0);
    }
    std::uint64_t merged_size = 0;
    if (sceHttpUriMerge(nullptr, a, b, &merged_size, 0, 0) == 0) {
        std::vector<char> merged(merged_size);
        sceHttpUriMerge(merged.data(), a, b, nullptr, merged.size(), 0);
    }
    std::vector<char> swept(first.size() + 1);
    sceHttpUriSweepPath(swept.data(), a, first.size() + 1);
    Transform(sceHttpUriEscape, a);
    Transform(sceHttpUriUnescape, a);
    return 0;
}
