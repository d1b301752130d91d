// The byte archive every pipeline-cache record is written into and parsed from: the plain
// little-endian concatenation of its fields (no tags, no alignment). Strings and vectors carry a u64
// count first.
//
// Reading never goes past the container and never stops the process: a read that does not fit (or a
// count larger than the bytes left) is refused before any byte is copied, reported once per archive,
// and leaves the reader failed, so every later read fails too.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/small_vector.h"
#include "common/types.h"

namespace Serialization {

struct Archive {
    u32 offset = 0;
    std::vector<u8> container;
    bool failed = false;

    Archive() = default;
    explicit Archive(std::vector<u8> bytes) : container{std::move(bytes)} {}

    /// Whether `n` more bytes fit at `offset`.
    bool Fits(u64 n) const {
        return !failed && n <= container.size() && offset <= container.size() - n;
    }
    /// Moves past `n` bytes and returns the previous offset; refused (the archive fails, nothing
    /// moves) when they do not fit.
    bool Advance(u64 n, u32* previous = nullptr);
    /// Marks the archive failed and reports it the first time.
    void Fail();
};

template <typename T>
concept Plain = std::is_trivially_copyable_v<T>;

class Writer {
public:
    explicit Writer(Archive& ar_) : ar{ar_} {}

    void WriteBytes(const void* data, std::size_t n) {
        if (ar.container.size() < ar.offset + n) {
            ar.container.resize(ar.offset + n);
        }
        if (n != 0) {
            std::memcpy(ar.container.data() + ar.offset, data, n);
        }
        ar.offset += static_cast<u32>(n);
    }

    template <Plain T>
    void Write(const T& value) {
        WriteBytes(&value, sizeof(T));
    }
    void Write(const std::string& text) {
        Write(static_cast<u64>(text.size()));
        WriteBytes(text.data(), text.size());
    }
    void Write(const std::vector<u32>& words) {
        Write(static_cast<u64>(words.size()));
        WriteBytes(words.data(), words.size() * sizeof(u32));
    }
    template <Plain T, std::size_t N>
    void Write(const SmallVector<T, N>& items) {
        Write(static_cast<u64>(items.size()));
        for (const T& item : items) {
            Write(item);
        }
    }

private:
    Archive& ar;
};

class Reader {
public:
    explicit Reader(Archive& ar_) : ar{ar_} {}

    /// False once any read of this archive was refused.
    bool Ok() const {
        return !ar.failed;
    }

    bool ReadBytes(void* out, std::size_t n) {
        u32 at = 0;
        if (!ar.Advance(n, &at)) {
            return false;
        }
        if (n != 0) {
            std::memcpy(out, ar.container.data() + at, n);
        }
        return true;
    }

    template <Plain T>
    bool Read(T& out) {
        return ReadBytes(&out, sizeof(T));
    }
    /// Appends the stored characters to `out`.
    bool Read(std::string& out) {
        u64 count = 0;
        if (!Read(count) || !CountFits(count, 1)) {
            return false;
        }
        const std::size_t old = out.size();
        out.resize(old + count);
        return ReadBytes(out.data() + old, count);
    }
    /// Appends the stored words to `out`.
    bool Read(std::vector<u32>& out) {
        return ReadElements(out);
    }
    /// Appends the stored records to `out`.
    template <Plain T, std::size_t N>
    bool Read(SmallVector<T, N>& out) {
        return ReadElements(out);
    }

private:
    // A stored count is checked against the bytes left before anything is appended, so a damaged
    // count never allocates more than the input holds.
    bool CountFits(u64 count, std::size_t element_size) {
        if (ar.failed || count > (ar.container.size() - ar.offset) / element_size) {
            ar.Fail();
            return false;
        }
        return true;
    }

    template <typename Container>
    bool ReadElements(Container& out) {
        using T = typename Container::value_type;
        u64 count = 0;
        if (!Read(count) || !CountFits(count, sizeof(T))) {
            return false;
        }
        for (u64 i = 0; i < count; ++i) {
            out.emplace_back();
            if (!Read(out.back())) {
                return false;
            }
        }
        return true;
    }

    Archive& ar;
};

} // namespace Serialization
