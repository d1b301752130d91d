#include "shader_recompiler/ir/use_list.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Shader::IR::UseNodes {

namespace {

constexpr std::size_t SlabNodes = 2048;

struct FreeNode {
    FreeNode* next;
};

struct alignas(NodeAlign) Node {
    std::byte bytes[NodeSize];
};

/// Every slab ever made, kept until the process ends: a node freed on another thread than the
/// one that made it stays valid.
struct Slabs {
    std::mutex mutex;
    std::vector<std::unique_ptr<Node[]>> slabs;

    Node* Make() {
        auto slab = std::make_unique_for_overwrite<Node[]>(SlabNodes);
        Node* const nodes = slab.get();
        const std::scoped_lock lock{mutex};
        slabs.push_back(std::move(slab));
        return nodes;
    }
};

Slabs& AllSlabs() {
    static Slabs* const slabs = new Slabs;
    return *slabs;
}

thread_local FreeNode* free_nodes = nullptr;

} // Anonymous namespace

void* Allocate() {
    if (free_nodes == nullptr) [[unlikely]] {
        Node* const nodes = AllSlabs().Make();
        for (std::size_t i = SlabNodes; i-- > 0;) {
            FreeNode* const node = ::new (static_cast<void*>(&nodes[i])) FreeNode{free_nodes};
            free_nodes = node;
        }
    }
    FreeNode* const node = free_nodes;
    free_nodes = node->next;
    return node;
}

void Free(void* node) noexcept {
    free_nodes = ::new (node) FreeNode{free_nodes};
}

} // namespace Shader::IR::UseNodes
