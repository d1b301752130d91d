#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ir_test_util.h"
#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader::IR::Test {
namespace dominance_test {

class Dominance : public IrFixture {
protected:
    /// `count` fresh blocks (block 0 is the entry) joined by `edges`, in the given order.
    void Build(std::size_t count, const std::vector<std::pair<int, int>>& edges) {
        blocks.clear();
        for (std::size_t i = 0; i < count; ++i) {
            blocks.push_back(NewBlock());
        }
        for (const auto& [from, to] : edges) {
            blocks[from]->AddBranch(blocks[to]);
        }
    }

    /// Post order from block 0, dominators and frontiers.
    void Analyse() {
        post_order = PostOrder(blocks[0]);
        ComputeDominators(post_order);
        ComputeDominanceFrontiers(post_order);
    }

    int Index(const Block* block) const {
        const auto it = std::ranges::find(blocks, block);
        return it == blocks.end() ? -1 : static_cast<int>(it - blocks.begin());
    }

    /// The immediate dominator of each block by index (-1 for none).
    std::vector<int> Idoms() const {
        std::vector<int> idoms;
        for (const Block* block : blocks) {
            idoms.push_back(Index(block->immediate_dominator));
        }
        return idoms;
    }

    /// Each block's frontier list by index, in list order.
    std::vector<std::vector<int>> Frontiers() const {
        std::vector<std::vector<int>> frontiers;
        for (const Block* block : blocks) {
            std::vector<int> list;
            for (const Block* member : block->dominance_frontiers) {
                list.push_back(Index(member));
            }
            frontiers.push_back(list);
        }
        return frontiers;
    }

    std::vector<Block*> blocks;
    BlockList post_order;
};

using Lists = std::vector<std::vector<int>>;

TEST_F(Dominance, OneBlock) {
    Build(1, {});
    Analyse();
    EXPECT_EQ(Idoms(), (std::vector<int>{0}));
    EXPECT_EQ(Frontiers(), (Lists{{}}));
}

TEST_F(Dominance, Diamond) {
    // 0 -> 1, 2 -> 3
    Build(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    Analyse();
    EXPECT_EQ(Idoms(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(Frontiers(), (Lists{{}, {3}, {3}, {}}));
}

TEST_F(Dominance, LoopHeaderIsInTheFrontierOfItsBodyAndItself) {
    // 0 -> header 1 -> 2 -> latch 3 -> 1; 1 -> exit 4
    Build(5, {{0, 1}, {1, 2}, {2, 3}, {3, 1}, {1, 4}});
    Analyse();
    EXPECT_EQ(Idoms(), (std::vector<int>{0, 0, 1, 2, 1}));
    EXPECT_EQ(Frontiers(), (Lists{{}, {1}, {1}, {1}, {}}));
}

TEST_F(Dominance, NestedLoops) {
    // Outer header 1 (latch 4, exit 5) around inner header 2 (body and latch 3, exit to 4).
    Build(6, {{0, 1}, {1, 2}, {2, 3}, {3, 2}, {2, 4}, {4, 1}, {1, 5}});
    Analyse();
    EXPECT_EQ(Idoms(), (std::vector<int>{0, 0, 1, 2, 2, 1}));
    EXPECT_EQ(Frontiers(), (Lists{{}, {1}, {2, 1}, {2}, {1}, {}}));
}

TEST_F(Dominance, PredecessorsTheEntryCannotReachAreIgnored) {
    // Block 4 is unreachable and branches into the join 3 of a diamond; block 6, also
    // unreachable, into block 5, whose only reachable predecessor is 1.
    Build(7, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {4, 3}, {1, 5}, {6, 5}});
    Analyse();
    EXPECT_EQ(post_order.size(), 5u);
    EXPECT_EQ(Idoms(), (std::vector<int>{0, 0, 0, 0, -1, 1, -1}));
    EXPECT_EQ(Frontiers(), (Lists{{}, {3}, {3}, {}, {}, {}, {}}));
}

TEST_F(Dominance, WalksFromTwoPredecessorsMayRepeatAFrontierEntry) {
    // 2's predecessors are 1 and 3, which 1 dominates: both walks pass through 1.
    Build(4, {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {3, 2}});
    Analyse();
    EXPECT_EQ(Idoms(), (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(Frontiers(), (Lists{{}, {2, 2}, {}, {2}}));
}

// On random graphs the dominator tree agrees with the definition: a dominates b exactly when b
// cannot be reached from the entry once a is removed; and b is in the frontier of a exactly when
// a dominates a predecessor of b without strictly dominating b.
TEST_F(Dominance, RandomGraphsAgreeWithTheDefinitions) {
    std::mt19937 rng{20261213};
    for (int round = 0; round < 300; ++round) {
        const int n = std::uniform_int_distribution<int>{1, 12}(rng);
        std::bernoulli_distribution edge{std::uniform_real_distribution<double>{0.1, 0.4}(rng)};
        std::vector<std::pair<int, int>> edges;
        for (int from = 0; from < n; ++from) {
            for (int to = 1; to < n; ++to) {  // nothing enters the entry
                if (edge(rng)) {
                    edges.emplace_back(from, to);
                }
            }
        }
        std::shuffle(edges.begin(), edges.end(), rng);
        Build(static_cast<std::size_t>(n), edges);
        Analyse();

        // Reachability from the entry with one block (or none, -1) removed.
        const auto reachable_without = [&](int removed) {
            std::vector<bool> seen(n, false);
            std::vector<int> stack;
            if (removed != 0) {
                seen[0] = true;
                stack.push_back(0);
            }
            while (!stack.empty()) {
                const int at = stack.back();
                stack.pop_back();
                for (const auto& [from, to] : edges) {
                    if (from == at && to != removed && !seen[to]) {
                        seen[to] = true;
                        stack.push_back(to);
                    }
                }
            }
            return seen;
        };
        const std::vector<bool> reachable = reachable_without(-1);
        std::vector<std::vector<bool>> dominates(n, std::vector<bool>(n, false));
        for (int a = 0; a < n; ++a) {
            const std::vector<bool> without = reachable_without(a);
            for (int b = 0; b < n; ++b) {
                dominates[a][b] = reachable[a] && reachable[b] && (a == b || !without[b]);
            }
        }

        const std::string what = "round " + std::to_string(round);
        ASSERT_EQ(post_order.size(), static_cast<std::size_t>(std::ranges::count(reachable, true))) << what;
        for (int b = 0; b < n; ++b) {
            if (!reachable[b]) {
                EXPECT_EQ(blocks[b]->immediate_dominator, nullptr) << what;
                EXPECT_TRUE(blocks[b]->dominance_frontiers.empty()) << what;
                continue;
            }
            // The blocks on b's dominator chain are exactly its dominators.
            std::vector<bool> on_chain(n, false);
            for (const Block* at = blocks[b];; at = at->immediate_dominator) {
                ASSERT_NE(at, nullptr) << what;
                on_chain[Index(at)] = true;
                if (at == blocks[0]) {
                    break;
                }
            }
            for (int a = 0; a < n; ++a) {
                EXPECT_EQ(on_chain[a], dominates[a][b]) << what << ": does " << a << " dominate " << b;
            }
        }
        for (int a = 0; a < n; ++a) {
            std::set<int> expected;
            for (const auto& [p, b] : edges) {
                if (reachable[p] && dominates[a][p] && (a == b || !dominates[a][b])) {
                    expected.insert(b);
                }
            }
            const std::vector<int> list = Frontiers()[a];
            EXPECT_EQ(std::set<int>(list.begin(), list.end()), expected) << what << ": frontier of " << a;
        }
    }
}

} // namespace dominance_test
} // namespace Shader::IR::Test
