// One walk over a SPIR-V module for what binds it to a pipeline: what each id is (the types behind
// the descriptor variables through pointers and arrays, their decorations and names), the
// variables in the order they appear, the entry points and the local size. Modules come from
// outside the program (shader folders, captured passes): every word count, id and string is
// checked against the module's end and its id bound, and a malformed stream is refused, never read
// past. The back ends each apply their own binding contract to what it finds.
//
// Pure functions over the caller's words, which must outlive the views into them; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace SpirvReflect {

inline constexpr uint32_t kMagic = 0x07230203;
inline constexpr uint32_t kHeaderWords = 5;
inline constexpr uint32_t kNone = 0xFFFFFFFF;

/// The storage classes, execution model and image dimension the back ends tell apart.
enum : uint32_t {
    StorageUniformConstant = 0,
    StorageUniform = 2,
    StorageStorageBuffer = 12,
    ExecutionModelGLCompute = 5,
    DimBuffer = 5,
};

/// Calls `visit(offset, opcode, word_count)` for every instruction after the header, in order; false
/// when a word count is 0 or runs past the module's end (the instructions before it were visited).
template <typename Visit>
bool Walk(const uint32_t* words, size_t count, Visit&& visit) {
    for (size_t at = kHeaderWords; at < count;) {
        const uint32_t length = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFFu;
        if (length == 0 || length > count - at) {
            return false;
        }
        visit(at, opcode, length);
        at += length;
    }
    return true;
}

/// A module of at least the header's words with the SPIR-V magic number.
inline bool HasHeader(const uint32_t* words, size_t count) {
    return words != nullptr && count >= kHeaderWords && words[0] == kMagic;
}

/// The literal string starting at word `first` of the instruction at `at` (`length` words): up to
/// its NUL, the instruction's end or `max` characters. `terminated`: its NUL lies in the instruction.
std::string_view Literal(const uint32_t* words, size_t at, uint32_t length, uint32_t first, size_t max = SIZE_MAX,
                         bool* terminated = nullptr);

enum class Kind : uint8_t { None, Image, Sampler, SampledImage, Array, Struct, Pointer, Variable };

/// What the walk learned about one id.
struct Id {
    Kind kind = Kind::None;
    /// A pointer's pointee, an array's element, a sampled image's image, a variable's type.
    uint32_t ref = kNone;
    /// A pointer's or a variable's storage class.
    uint32_t storage = kNone;
    /// An image's Dim and Sampled operands.
    uint32_t dim = kNone;
    uint32_t sampled = kNone;
    /// A struct decorated BufferBlock.
    bool buffer_block = false;
    uint32_t binding = kNone;
    uint32_t set = kNone;
    /// Where its OpName's string starts and that instruction ends (0: no name).
    uint32_t name_word = 0;
    uint32_t name_end = 0;
};

struct EntryPoint {
    uint32_t model = 0;
    std::string_view name;
    bool terminated = false;
};

class Module {
public:
    enum class Result { Ok, Malformed, OutOfMemory };

    /// Walks `count` words (the header included). Malformed: no header, an id bound of 0 or above
    /// `max_ids`, or an instruction whose word count is 0 or runs past the end; the module is then
    /// empty (bound 0), as after OutOfMemory.
    Result Reflect(const uint32_t* words, size_t count, uint32_t max_ids = 0x100000);

    uint32_t Bound() const {
        return bound;
    }
    /// The id's record; an empty one for an id at or above the bound.
    const Id& operator[](uint32_t id) const {
        return id < bound ? ids[id] : empty;
    }
    /// The variables, in the order of their OpVariable.
    const std::vector<uint32_t>& Variables() const {
        return variables;
    }
    const std::vector<EntryPoint>& EntryPoints() const {
        return entry_points;
    }
    /// The local size of the last LocalSize execution mode; 1 x 1 x 1 without one.
    std::array<uint32_t, 3> LocalSize() const {
        return local_size;
    }
    /// The id's OpName string, up to its NUL, its instruction's end or `max` characters.
    std::string_view Name(uint32_t id, size_t max = SIZE_MAX) const;
    /// The type `type` leads to through pointers and arrays; kNone when the chain leaves the bound or
    /// runs in a circle.
    uint32_t ElementOf(uint32_t type) const;

private:
    const uint32_t* words = nullptr;
    uint32_t bound = 0;
    std::unique_ptr<Id[]> ids;
    Id empty{};
    std::vector<uint32_t> variables;
    std::vector<EntryPoint> entry_points;
    std::array<uint32_t, 3> local_size{1, 1, 1};
};

} // namespace SpirvReflect
