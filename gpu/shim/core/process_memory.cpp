/*
 * Reports the process's own memory use by picking fields out of the text of /proc/self/status.
 */
#include "shim/core/process_memory.h"

#include <cstdio>
#include <cstring>

namespace KqProcessMemory {

namespace Detail {

namespace {
// The value in bytes of a "Key:   1234 kB" line, or 0.
u64 Field(const char* text, const char* key) {
    // The colon test keeps a key from matching a longer name that begins with it. "RssAnon: 2048
    // kB" gives 2048 * 1024 = 2097152.
    const std::size_t key_length = std::strlen(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, key, key_length) == 0 && line[key_length] == ':') {
            unsigned long long kib = 0;
            return std::sscanf(line + key_length + 1, "%llu", &kib) == 1 ? kib * 1024 : 0;
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) {
            ++line;
        }
    }
    return 0;
}
} // namespace

Usage Parse(const char* status_text) {
    return {Field(status_text, "RssAnon") + Field(status_text, "VmSwap"), Field(status_text, "VmRSS")};
}

} // namespace Detail

Usage Get() {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) {
        return {0, 0};
    }
    char text[8192];
    // One byte stays free for the terminator that the string functions in Field need; text beyond
    // 8191 bytes is cut off.
    const std::size_t n = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[n] = '\0';
    return Detail::Parse(text);
}

} // namespace KqProcessMemory
