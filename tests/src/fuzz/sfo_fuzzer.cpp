// param.sfo: any bytes give each key's value or nothing, never a read outside the file, and a text
// value always fits its buffer, terminated.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "probe_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kKeys[] = {"TITLE_ID", "INSTALL_DIR_SAVEDATA", "TITLE", "APP_VER", "ATTRIBUTE", ""};
    for (const char* key : kKeys) {
        char text[16];
        std::memset(text, 0x55, sizeof(text));
        uint32_t number = 0;
        const int found = sfo_find(data, size, key, text, sizeof(text), nullptr);
        FuzzCheck(found == 0 || found == 1, "result");
        FuzzCheck(std::memchr(text, 0, sizeof(text)) != nullptr || !found, "text terminated");
        FuzzCheck(found == sfo_find(data, size, key, nullptr, 0, &number), "same answer for a number");
    }
    return 0;
}
