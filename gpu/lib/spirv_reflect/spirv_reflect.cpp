/*
 * Gathers facts about a SPIR-V module in one pass over its instructions and then answers queries
 * from them. Reflect checks the header, allocates one table entry per possible id and fills the
 * entries through the Walk callback; Name and ElementOf read them afterwards. Entries refer to
 * each other by plain id number, stored as found and range-checked only when followed. Names are
 * views into the caller's words, so that memory must outlive their use.
 */
#include "spirv_reflect/spirv_reflect.h"

#include <algorithm>
#include <new>

namespace SpirvReflect {
namespace {

enum : uint32_t {
    OpName = 5,
    OpEntryPoint = 15,
    OpExecutionMode = 16,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeArray = 28,
    OpTypeRuntimeArray = 29,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
enum : uint32_t {
    DecorationBufferBlock = 3,
    DecorationBinding = 33,
    DecorationDescriptorSet = 34,
    ExecutionModeLocalSize = 17,
};

} // namespace

// Here length counts the words of the whole instruction at index at, and first is the word where
// the text begins. With length 5 and first 3, at most 8 bytes are scanned, so "main" plus its nul
// gives size 4 and terminated true. The flag depends on the full scan, even when max shortens the
// returned view.
std::string_view Literal(const uint32_t* words, size_t at, uint32_t length, uint32_t first, size_t max,
                         bool* terminated) {
    if (terminated != nullptr) {
        *terminated = false;
    }
    if (first >= length) {
        return {};
    }
    const char* text = reinterpret_cast<const char*>(words + at + first);
    const size_t available = size_t{length - first} * 4;
    size_t size = 0;
    while (size < available && text[size] != '\0') {
        ++size;
    }
    if (terminated != nullptr) {
        *terminated = size < available;
    }
    return {text, std::min(size, max)};
}

Module::Result Module::Reflect(const uint32_t* module, size_t count, uint32_t max_ids) {
    *this = Module{};
    // The id bound in word 3 sizes the table, so max_ids caps the allocation a module can ask for.
    if (!HasHeader(module, count) || module[3] == 0 || module[3] > max_ids) {
        return Result::Malformed;
    }
    words = module;
    bound = module[3];
    ids.reset(new (std::nothrow) Id[bound]);
    if (!ids) {
        // A zero bound keeps ElementOf from touching the table that was not allocated.
        bound = 0;
        return Result::OutOfMemory;
    }
    const auto id = [&](uint32_t value) -> Id* { return value < bound ? &ids[value] : nullptr; };
    const bool walked = Walk(module, count, [&](size_t at, uint32_t opcode, uint32_t length) {
        const uint32_t* op = module + at;
        Id* info = nullptr;
        switch (opcode) {
        case OpName:
            if (length >= 3 && (info = id(op[1]))) {
                // Stored as an absolute word index, which is at least 2 for a name, so 0 can mean
                // unnamed.
                info->name_word = static_cast<uint32_t>(at + 2);
                info->name_end = static_cast<uint32_t>(at + length);
            }
            break;
        case OpEntryPoint:
            if (length >= 4) {
                EntryPoint entry{.model = op[1]};
                entry.name = Literal(module, at, length, 3, SIZE_MAX, &entry.terminated);
                entry_points.push_back(entry);
            }
            break;
        case OpExecutionMode:
            if (length >= 6 && op[2] == ExecutionModeLocalSize) {
                local_size = {op[3], op[4], op[5]};
            }
            break;
        case OpTypeImage:
            if (length >= 9 && (info = id(op[1]))) {
                info->kind = Kind::Image;
                info->dim = op[3];
                info->sampled = op[7];
            }
            break;
        case OpTypeSampler:
            if (length >= 2 && (info = id(op[1]))) {
                info->kind = Kind::Sampler;
            }
            break;
        case OpTypeSampledImage:
            if (length >= 3 && (info = id(op[1]))) {
                info->kind = Kind::SampledImage;
                info->ref = op[2];
            }
            break;
        case OpTypeArray:
        case OpTypeRuntimeArray:
            if (length >= 3 && (info = id(op[1]))) {
                info->kind = Kind::Array;
                info->ref = op[2];
            }
            break;
        case OpTypeStruct:
            if (length >= 2 && (info = id(op[1]))) {
                info->kind = Kind::Struct;
            }
            break;
        case OpTypePointer:
            if (length >= 4 && (info = id(op[1]))) {
                info->kind = Kind::Pointer;
                info->storage = op[2];
                info->ref = op[3];
            }
            break;
        case OpVariable:
            // OpVariable puts its result type first and its id in word 2, unlike the type
            // declarations above.
            if (length >= 4 && (info = id(op[2]))) {
                info->kind = Kind::Variable;
                info->ref = op[1];
                info->storage = op[3];
                variables.push_back(op[2]);
            }
            break;
        case OpDecorate:
            // Decorations precede the declarations they apply to in SPIR-V's layout, so kind is
            // usually still unset here; the later cases write only their own fields and keep
            // these.
            if (length >= 3 && (info = id(op[1]))) {
                if (op[2] == DecorationBufferBlock) {
                    info->buffer_block = true;
                } else if (op[2] == DecorationBinding && length >= 4) {
                    info->binding = op[3];
                } else if (op[2] == DecorationDescriptorSet && length >= 4) {
                    info->set = op[3];
                }
            }
            break;
        default:
            break;
        }
    });
    // A walk that stops midway has already filled some entries, so the partial result is dropped.
    if (!walked) {
        *this = Module{};
        return Result::Malformed;
    }
    return Result::Ok;
}

std::string_view Module::Name(uint32_t id, size_t max) const {
    const Id& info = (*this)[id];
    if (info.name_word == 0) {
        return {};
    }
    // Undoes the offset added in Reflect: an OpName at word 20 with length 4 stored 22 and 24,
    // which gives start 20 and length 4 again.
    const uint32_t start = info.name_word - 2;
    return Literal(words, start, info.name_end - start, 2, max);
}

// Follows ref through pointers and arrays to the first other kind, so a pointer to an array of
// structs yields the struct's id. A sampled image ends the chain although it has a ref too.
uint32_t Module::ElementOf(uint32_t type) const {
    // A chain longer than the id bound would be a circle.
    for (uint32_t steps = 0; steps < bound; ++steps) {
        if (type == 0 || type >= bound) {
            return kNone;
        }
        const Id& info = ids[type];
        if (info.kind != Kind::Pointer && info.kind != Kind::Array) {
            return type;
        }
        type = info.ref;
    }
    return kNone;
}

} // namespace SpirvReflect
