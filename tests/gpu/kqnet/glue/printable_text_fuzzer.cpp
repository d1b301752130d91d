// Text from the server made printable: the result never holds a control character, is valid UTF-8
// and is never longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shim/common/printable_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string out = Common::PrintableText({reinterpret_cast<const char*>(data), size});
    if (out.size() > size) {
        std::abort();
    }
    // Re-filtering changes nothing: the output is already printable, valid UTF-8.
    if (Common::PrintableText(out) != out) {
        std::abort();
    }
    for (const char c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            std::abort();
        }
    }
    return 0;
}
