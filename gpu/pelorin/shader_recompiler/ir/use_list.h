// Storage of the IR's use lists: every use of an instruction result is one list node, made and
// dropped many times per instruction while the passes run, so nodes come from a free list of the
// calling thread instead of the heap.
#pragma once

#include <cstddef>
#include <list>
#include <new>

namespace Shader::IR {

struct Use;

namespace UseNodes {

/// The largest node the free lists hold.
inline constexpr std::size_t NodeSize = 32;
inline constexpr std::size_t NodeAlign = alignof(std::max_align_t);

/// A node of NodeSize bytes from the calling thread's free list. Nodes are carved from slabs that
/// live as long as the process, so a node may be freed by any thread, and a thread keeps at most
/// as many nodes as its busiest moment needed.
void* Allocate();
void Free(void* node) noexcept;

} // namespace UseNodes

/// An allocator of single list nodes from UseNodes; anything else from the heap.
template <typename T>
struct UseNodeAllocator {
    using value_type = T;

    UseNodeAllocator() noexcept = default;
    template <typename U>
    UseNodeAllocator(const UseNodeAllocator<U>&) noexcept {}

    static constexpr bool Pooled = sizeof(T) <= UseNodes::NodeSize && alignof(T) <= UseNodes::NodeAlign;

    T* allocate(std::size_t n) {
        if (Pooled && n == 1) {
            return static_cast<T*>(UseNodes::Allocate());
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (Pooled && n == 1) {
            UseNodes::Free(p);
            return;
        }
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(const UseNodeAllocator<U>&) const noexcept {
        return true;
    }
};

/// The readers of one instruction's result, newest first.
using UseList = std::list<Use, UseNodeAllocator<Use>>;

} // namespace Shader::IR
