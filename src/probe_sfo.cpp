// param.sfo: the parse of its key table, over bytes in memory, and the read of one key from a file.
#include "probe_start.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kSfoMagic = 0x46535000;
constexpr size_t kSfoMaxRead = 65536;
constexpr uint16_t kSfoInteger = 0x0404;

// Built from single bytes, so `p` needs no alignment. The casts come before the shifts because a
// byte of 0x80 or more shifted by 24 would overflow int.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

} // namespace

// The first entry whose key matches ends the search, whatever could be stored from it.
int sfo_find(const uint8_t* data, size_t n, const char* key, char* text, size_t text_size, uint32_t* number) {
    if (n < 20 || Le32(data) != kSfoMagic) {
        return 0;
    }
    // Kept in 64 bits: sums of two 32-bit values from the file then cannot wrap before they are
    // compared with `n`.
    const uint64_t key_table = Le32(&data[8]);
    const uint64_t data_table = Le32(&data[12]);
    const uint64_t count = Le32(&data[16]);
    const size_t key_length = std::strlen(key);
    for (uint64_t i = 0; i < count; ++i) {
        // Entry 2 starts at 20 + 32 = 52 and needs 68 bytes. The count comes from the file, so the
        // first entry that does not fit ends the loop.
        const uint64_t entry = 20 + 16 * i;
        if (entry + 16 > n) {
            break;
        }
        const uint8_t* e = &data[entry];
        const uint64_t key_at = key_table + Le16(e);
        const uint16_t format = Le16(e + 2);
        const uint64_t length = Le32(e + 4);
        const uint64_t value_at = data_table + Le32(e + 12);
        // The key with its terminator, and the value, must lie within the bytes read.
        if (key_at + key_length + 1 > n || value_at + length > n) {
            continue;
        }
        // The terminator is compared too, so "TITLE" does not match "TITLE_ID".
        if (std::memcmp(&data[key_at], key, key_length + 1) != 0) {
            continue;
        }
        if (number != nullptr && format == kSfoInteger && length >= 4) {
            *number = Le32(&data[value_at]);
        } else if (text != nullptr && text_size != 0) {
            // One byte is left for the terminator: a value of 10 bytes with a text_size of 4
            // copies 3.
            const size_t copy = length < text_size - 1 ? length : text_size - 1;
            std::memcpy(text, &data[value_at], copy);
            text[copy] = '\0';
        }
        return 1;
    }
    return 0;
}

int sfo_value(const char* path, const char* key, char* text, size_t text_size, uint32_t* number) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return 0;
    }
    std::vector<uint8_t> data(kSfoMaxRead);
    const size_t n = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    return sfo_find(data.data(), n, key, text, text_size, number);
}
