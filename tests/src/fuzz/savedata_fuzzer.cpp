// Save-data records from the game: folder names, title ids, parameter writes and search patterns.
// Accepted names and titles can never leave their folder, parameter texts stay terminated, and the
// pattern match agrees with a plain dynamic-programming matcher.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "runtime_savedata_records.h"

namespace {

// SQL LIKE over the whole name, by table: '%' any run, '_' any one character.
bool ReferenceLike(std::string_view name, std::string_view pattern) {
    // Cell m[p][n] tells whether the first p pattern characters match the first n name characters;
    // row 0 and column 0 stand for the empty prefixes.
    std::vector<std::vector<bool>> m(pattern.size() + 1, std::vector<bool>(name.size() + 1, false));
    m[0][0] = true;
    for (size_t p = 1; p <= pattern.size(); ++p) {
        for (size_t n = 0; n <= name.size(); ++n) {
            const char c = pattern[p - 1];
            if (c == '%') {
                // A '%' matches nothing (the cell above) or takes one more character (the cell to
                // the left in the same row): "a%" on "abc" is true at n = 1, then spreads to 2 and
                // 3.
                m[p][n] = m[p - 1][n] || (n > 0 && m[p][n - 1]);
            } else {
                m[p][n] = n > 0 && m[p - 1][n - 1] && (c == '_' || c == name[n - 1]);
            }
        }
    }
    return m[pattern.size()][name.size()];
}

// Copies the next record out with memcpy, as the input may be unaligned for T; on a short input
// nothing is consumed and `out` keeps its value.
template <typename T>
bool Take(const uint8_t*& data, size_t& size, T& out) {
    if (size < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, data, sizeof(T));
    data += sizeof(T);
    size -= sizeof(T);
    return true;
}

} // namespace

// The input is read in a fixed order: folder name, title id, kind, length, parameter bytes, then
// the pattern, a zero byte and the subject.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    savedata::DirName dir{};
    savedata::TitleId title{};
    uint32_t kind = 0, length = 0;
    if (!Take(data, size, dir) || !Take(data, size, title) || !Take(data, size, kind) || !Take(data, size, length)) {
        return 0;
    }
    std::string name;
    if (savedata::read_dir_name(&dir, name)) {
        FuzzCheck(!name.empty() && name.size() < sizeof(dir.data), "name length");
        FuzzCheck(name[0] != '.' && name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos,
              "name stays in its folder");
    }
    std::string id;
    if (savedata::read_title(&title, id)) {
        for (char c : id) {
            FuzzCheck((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'), "title id");
        }
    }

    // The fuzzed length is cut to what is left, so the copy below stays inside the input.
    const size_t param_size = length < size ? length : size;
    std::vector<uint8_t> buffer(data, data + param_size); // exactly the bytes the game handed over
    data += param_size;
    size -= param_size;
    Param param;
    // A non-zero fill makes a missing terminator visible: strnlen would then run to the full field
    // size.
    std::memset(&param, 0x41, sizeof(param));
    const bool set = savedata::set_param(param, kind, buffer.data(), buffer.size());
    // Kind 0 needs a whole Param and kind 4 at least four bytes; kinds 1 to 3 take any size, even
    // 0.
    FuzzCheck(set == (kind <= 4 && (kind != 0 || param_size >= sizeof(Param)) && (kind != 4 || param_size >= 4)),
          "accepted kinds and sizes");
    const struct {
        uint32_t kind;
        const char* field;
        size_t size;
    } texts[] = {{1, param.title, sizeof(param.title)},
                 {2, param.subtitle, sizeof(param.subtitle)},
                 {3, param.detail, sizeof(param.detail)}};
    for (const auto& t : texts) {
        if (set && kind == t.kind) {
            const size_t n = strnlen(t.field, t.size);
            FuzzCheck(n < t.size && n <= param_size && (n == 0 || std::memcmp(t.field, buffer.data(), n) == 0),
                      "text cut and terminated");
        }
    }

    // The cap of 96 bytes bounds the reference table, whose cost is pattern length times subject
    // length.
    const std::string_view rest(reinterpret_cast<const char*>(data), size < 96 ? size : 96);
    const size_t split = rest.find('\0');
    const std::string_view pattern = rest.substr(0, split);
    // Without a zero byte the whole rest is the pattern and the subject is empty.
    const std::string_view subject = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    FuzzCheck(savedata::name_like(subject, pattern) == ReferenceLike(subject, pattern), "pattern match");
    return 0;
}
