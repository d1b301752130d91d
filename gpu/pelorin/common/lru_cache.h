// An intrusive least-recently-used list: objects derive from LRUNode and are linked without any
// allocation. The head is the least recently used, the tail the most recently used.
#pragma once

#include "common/types.h"

namespace Common {

template <typename TickType>
struct LRUNode {
    LRUNode* prev = nullptr;
    LRUNode* next = nullptr;
    TickType tick{};
    bool linked = false;
};

/// Not thread-safe: the owner serialises use. `T` derives from LRUNode<TickType>.
template <typename T, typename TickType = u64>
class LRUCache {
    using Node = LRUNode<TickType>;

public:
    /// Appends `object` at the tail with `tick`; it must not be linked.
    void Append(T& object, TickType tick) {
        Node& node = object;
        node.tick = tick;
        node.prev = last;
        node.next = nullptr;
        if (last != nullptr) {
            last->next = &node;
        } else {
            first = &node;
        }
        last = &node;
        node.linked = true;
        ++count;
    }

    /// Moves a linked object to the tail with `tick`.
    void Touch(T& object, TickType tick) {
        Node& node = object;
        node.tick = tick;
        if (last == &node) {
            return;
        }
        Unlink(node);
        Append(object, tick);
    }

    /// Takes `object` off the list when it is linked.
    void Free(T& object) {
        Node& node = object;
        if (node.linked) {
            Unlink(node);
        }
    }

    T* First() const {
        return static_cast<T*>(first);
    }
    T* Last() const {
        return static_cast<T*>(last);
    }
    static T* Next(T& object) {
        return static_cast<T*>(static_cast<Node&>(object).next);
    }
    u64 Size() const {
        return count;
    }

private:
    void Unlink(Node& node) {
        (node.prev != nullptr ? node.prev->next : first) = node.next;
        (node.next != nullptr ? node.next->prev : last) = node.prev;
        node.prev = node.next = nullptr;
        node.linked = false;
        --count;
    }

    Node* first = nullptr;
    Node* last = nullptr;
    u64 count = 0;
};

} // namespace Common
