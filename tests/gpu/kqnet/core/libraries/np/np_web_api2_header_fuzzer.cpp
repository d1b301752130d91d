// libSceNpWebApi2's response-header getter on arbitrary header blocks: it stays inside the block
// and the caller's buffer, copies a part of the block, and reports the value's whole length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // First byte: the field name's length, taken next; second: the value buffer's size; the rest is
    // the block.
    const std::size_t name_len = std::min<std::size_t>(data[0] % 16, size - 2);
    const std::size_t value_size = data[1] % 64;
    const std::string field(reinterpret_cast<const char*>(data + 2), name_len);
    const std::size_t block_len = size - 2 - name_len;
    // Owned blocks of exactly their sizes, so ASan sees any access past their ends.
    char* block = static_cast<char*>(std::malloc(block_len != 0 ? block_len : 1));
    std::copy(data + 2 + name_len, data + size, block);
    char* value = static_cast<char*>(std::malloc(value_size != 0 ? value_size : 1));
    std::uint64_t length = ~0ull;
    const auto result = Libraries::Np::NpWebApi2::copyHttpResponseHeaderValue(
        block, block_len, field.c_str(), value_size != 0 ? value : nullptr, value_size, &length);
    if (result == 0) {
        if (length > block_len) {
            std::abort();
        }
        const std::size_t copied = std::min<std::size_t>(length, value_size);
        if (copied != 0 && std::string(block, block_len).find(std::string(value, copied)) == std::string::npos) {
            std::abort();
        }
        for (std::size_t i = copied; i < value_size; ++i) {
            if (value[i] != '\0') {
                std::abort();
            }
        }
    }
    std::free(value);
    std::free(block);
    return 0;
}
