// The text entry's conversions on any bytes: UTF-8 to UTF-16 never passes the limit nor reads past
// the terminator; UTF-16 to UTF-8 stays inside its buffer, terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "runtime_services_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint32_t limit = data[0] % 40;
    // Exactly the input's bytes and a terminator, so that a read past it is caught.
    auto* text = static_cast<char*>(std::malloc(size));
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    std::vector<uint16_t> units(limit + 1, 0xABCD);
    const uint32_t count = services_utf8_to_utf16(text, units.data(), limit);
    FuzzCheck(count <= limit, "within the limit");
    FuzzCheck(units[limit] == 0xABCD, "nothing past the limit");

    // The raw bytes as UTF-16 units into a small buffer.
    const size_t unit_count = (size - 1) / 2;
    std::vector<uint16_t> raw(unit_count + 1, 0);
    std::memcpy(raw.data(), data + 1, unit_count * 2);
    const size_t room = 1 + data[0] % 32;
    auto* out = static_cast<char*>(std::malloc(room));
    const size_t length = services_utf16_to_utf8(raw.data(), static_cast<uint32_t>(unit_count), out, room);
    FuzzCheck(length < room && out[length] == '\0', "terminated inside the buffer");
    std::free(out);
    std::free(text);
    return 0;
}
