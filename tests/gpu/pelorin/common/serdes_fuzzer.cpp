// A reader over arbitrary bytes, driven by a sequence of typed reads taken from the input: nothing
// reads past the container, nothing stops, and allocation stays bounded by the input size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/serdes.h"

namespace {
struct Record5 {
    u8 bytes[5];
};
struct Record24 {
    u8 bytes[24];
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first bytes choose the reads; the rest is the archive.
    const std::size_t ops = data[0] % 32;
    if (size < 1 + ops) {
        return 0;
    }
    Serialization::Archive ar{std::vector<u8>(data + 1 + ops, data + size)};
    Serialization::Reader r{ar};
    std::size_t held = 0;
    for (std::size_t i = 0; i < ops; ++i) {
        switch (data[1 + i] % 7) {
        case 0: {
            u32 v;
            r.Read(v);
            break;
        }
        case 1: {
            u64 v;
            r.Read(v);
            break;
        }
        case 2: {
            std::string s;
            r.Read(s);
            held += s.size();
            break;
        }
        case 3: {
            std::vector<u32> w;
            r.Read(w);
            held += w.size() * 4;
            break;
        }
        case 4: {
            SmallVector<Record5, 16> v;
            r.Read(v);
            held += v.size() * 5;
            break;
        }
        case 5: {
            SmallVector<Record24, 16> v;
            r.Read(v);
            held += v.size() * 24;
            break;
        }
        default: {
            SmallVector<u64, 8> v;
            r.Read(v);
            held += v.size() * 8;
            break;
        }
        }
        if (held > size) {
            __builtin_trap();
        }
    }
    return 0;
}
