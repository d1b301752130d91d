// The web-API readers of server replies on arbitrary bytes: the error-code reader and the
// response-header lookup must stay inside their input, and a found value must be a part of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/libraries/np/np_web_api/np_web_api_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // First byte: the length of the field name taken from the front; the rest is the reply.
    const std::size_t name_len = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::string field(reinterpret_cast<const char*>(data + 1), name_len);
    const std::size_t text_len = size - 1 - name_len;
    // An owned block of exactly the reply's size, so ASan sees any read past its end.
    char* block = static_cast<char*>(std::malloc(text_len != 0 ? text_len : 1));
    std::copy(data + 1 + name_len, data + size, block);

    std::int32_t code = 0;
    const bool found_code = Libraries::Np::NpWebApi::parseErrorCode(block, text_len, code);
    if (found_code && std::string(block, text_len).find("\"code\"") == std::string::npos) {
        std::abort();
    }
    std::string value;
    if (Libraries::Np::NpWebApi::findHeaderValue(block, text_len, field.c_str(), value) &&
        std::string(block, text_len).find(value) == std::string::npos) {
        std::abort();
    }
    std::free(block);
    return 0;
}
