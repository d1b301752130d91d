/*
 * Loads a binding file whole and walks its length-prefixed records, collecting the text of the
 * non-empty ones of type 0x0010; a file that cannot be opened gives no bytes and so no ids.
 */
#include "npbind.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace Core::Emulator {

namespace {

constexpr std::size_t kNpBindHeader = 128;
constexpr std::uint16_t kNpCommIdRecord = 0x0010;

std::uint16_t BigEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

} // namespace

std::vector<std::string> ParseNpCommIds(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> ids;
    const std::size_t size = bytes.size();
    for (std::size_t p = kNpBindHeader; p + 4 <= size;) {
        const std::size_t length = BigEndian16(&bytes[p + 2]);
        // A body running past the end stops the walk, which keeps the reads below inside the
        // buffer.
        if (p + 4 + length > size) {
            break;
        }
        if (length != 0 && BigEndian16(&bytes[p]) == kNpCommIdRecord) {
            const char* body = reinterpret_cast<const char*>(&bytes[p + 4]);
            // The body need not contain a NUL, so the search is bounded by the record's length.
            ids.emplace_back(body, strnlen(body, length));
        }
        // Records of other types are skipped by length too: a 12-byte body in the record at 128
        // puts the next one at 144.
        p += 4 + length;
    }
    return ids;
}

std::vector<std::string> ReadNpCommIds(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    return ParseNpCommIds(bytes);
}

} // namespace Core::Emulator
