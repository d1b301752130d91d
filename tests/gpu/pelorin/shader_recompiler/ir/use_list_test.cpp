// The use-list node free lists: nodes freed on another thread than the one that made them are
// reused there, and threads allocating together never share a node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "shader_recompiler/ir/use_list.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR::Test {
namespace use_list_test {

// Each thread fills its nodes with a byte of its own, 1 to 4. A node handed to two threads would
// carry the later fill, so one owner's pattern check would fail after the joins.
TEST(UseNodes, ThreadsAllocatingTogetherNeverShareANode) {
    constexpr int Threads = 4;
    // More than one slab each.
    constexpr int Nodes = 5000;
    std::vector<std::vector<void*>> made(Threads);
    // The outer vector is sized before any thread starts and each thread appends only to its own
    // made[t], so no lock is needed.
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < Nodes; ++i) {
                void* const node = UseNodes::Allocate();
                std::memset(node, t + 1, UseNodes::NodeSize);
                made[t].push_back(node);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<void*> all;
    for (int t = 0; t < Threads; ++t) {
        for (void* const node : made[t]) {
            const auto* bytes = static_cast<const unsigned char*>(node);
            ASSERT_TRUE(std::all_of(bytes, bytes + UseNodes::NodeSize, [t](unsigned char b) { return b == t + 1; }));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(node) % UseNodes::NodeAlign, 0u);
            // A failed insert means one address was handed out twice. This also catches a repeat
            // within a single thread, where both fills use the same byte.
            ASSERT_TRUE(all.insert(node).second);
        }
    }
    for (const auto& nodes : made) {
        for (void* const node : nodes) {
            UseNodes::Free(node);
        }
    }
}

TEST(UseNodes, NodesFreedOnAnotherThreadServeThatThread) {
    constexpr int Nodes = 3000;
    std::vector<void*> made;
    std::thread maker{[&made] {
        for (int i = 0; i < Nodes; ++i) {
            made.push_back(UseNodes::Allocate());
        }
    }};
    // Joining first orders all writes to made before the second thread reads it.
    maker.join();
    // The maker has ended; its nodes stay valid and join this thread's free list.
    std::thread user{[&made] {
        for (void* const node : made) {
            UseNodes::Free(node);
        }
        // Exactly as many nodes are requested as were freed, so each request must take one address
        // out of this set. A fresh node, or the same node twice, makes erase return 0.
        std::set<void*> freed(made.begin(), made.end());
        for (int i = 0; i < Nodes; ++i) {
            void* const node = UseNodes::Allocate();
            // The fill destroys whatever the node held while it was free, so later allocations
            // must not depend on the contents of nodes already handed out.
            std::memset(node, 0xAB, UseNodes::NodeSize);
            EXPECT_EQ(freed.erase(node), 1u);
        }
        EXPECT_TRUE(freed.empty());
        for (void* const node : made) {
            UseNodes::Free(node);
        }
    }};
    user.join();
}

TEST(UseNodes, UseListsLiveOnOneThreadAndDieOnAnother) {
    auto* list = new UseList;
    std::thread maker{[list] {
        for (u32 i = 0; i < 1000; ++i) {
            list->push_front(Use{nullptr, i});
        }
    }};
    maker.join();
    std::thread reader{[list] {
        // Entries were pushed at the front, so iteration runs from operand 999 down to 0; the
        // pre-decrement turns 1000 into 999 for the first entry.
        u32 expected = 1000;
        for (const Use& use : *list) {
            EXPECT_EQ(use.operand, --expected);
        }
        delete list;
    }};
    reader.join();
}

} // namespace use_list_test
} // namespace Shader::IR::Test
