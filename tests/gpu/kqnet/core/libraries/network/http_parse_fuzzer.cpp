// Both HTTP text parsers on arbitrary bytes: every result must lie inside the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/libraries/network/http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // First byte: the length of the field name taken from the front; the rest is the text.
    if (size == 0) {
        return 0;
    }
    const std::size_t name_len = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::string field(reinterpret_cast<const char*>(data + 1), name_len);
    const std::string text(reinterpret_cast<const char*>(data + 1 + name_len), size - 1 - name_len);
    // Owned copy so ASan sees reads past the end.
    char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    std::copy(text.begin(), text.end(), buffer);
    int major = 0, minor = 0, code = 0;
    const char* phrase = nullptr;
    std::uint64_t phrase_len = 0;
    const int consumed =
        Libraries::Http::sceHttpParseStatusLine(buffer, text.size(), &major, &minor, &code, &phrase, &phrase_len);
    if (consumed > 0 && (static_cast<std::size_t>(consumed) > text.size() || phrase < buffer ||
                         phrase + phrase_len > buffer + text.size())) {
        std::abort();
    }
    const char* value = nullptr;
    std::uint64_t value_len = 0;
    if (Libraries::Http::sceHttpParseResponseHeader(buffer, text.size(), field.c_str(), &value, &value_len) == 0 &&
        value != nullptr && (value < buffer || value + value_len > buffer + text.size())) {
        std::abort();
    }
    std::free(buffer);
    return 0;
}
