// Structuring with workgroup points: branches that invocations may take differently are run by
// all of them around a barrier, each doing only the work of its own path. Hand-made graphs show
// the shapes; random graphs (back edges and irreducible loops included) run with four invocations
// of their own branch outcomes must visit what each one's graph walk visits and meet at every
// barrier.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "structure_check.h"

namespace Shader::Gcn::Test {
namespace workgroup_predication_test {

constexpr u32 Invocations = 4;

const auto NoneShared = [](u32) { return false; };

::testing::AssertionResult MeetsAtPoints(const std::vector<BlockSpec>& specs, const std::vector<bool>& points,
                                         u32 seed, int walks) {
    Graph graph{specs, points};
    const std::string error = CheckWorkgroupPoints(graph.pools, graph.cfg, seed, walks, Invocations, false, NoneShared);
    if (!error.empty()) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

std::size_t Count(const IR::AbstractSyntaxList& list, NodeType type) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [type](const IR::AbstractSyntaxNode& node) { return node.type == type; }));
}

bool HasOpcode(const IR::AbstractSyntaxList& list, IR::Opcode op) {
    for (const IR::AbstractSyntaxNode& node : list) {
        if (node.type != NodeType::Block) {
            continue;
        }
        for (const IR::Inst& inst : *node.data.block) {
            if (inst.GetOpcode() == op) {
                return true;
            }
        }
    }
    return false;
}

WorkgroupPoints Barriers(bool wave_conditions_uniform) {
    WorkgroupPoints points;
    points.is_point = [](const IR::Inst& inst) { return inst.GetOpcode() == IR::Opcode::Barrier; };
    points.wave_conditions_uniform = wave_conditions_uniform;
    return points;
}

TEST(WorkgroupPredication, ALoopOfDifferentTripCountsAroundABarrierRepeatsWhileAnyInvocationDoes) {
    // 0 -> 1 (barrier) -> 2 -> back to 1 or on to 3.
    const std::vector<BlockSpec> specs{{1}, {2}, {1, 3}, {}};
    const std::vector<bool> points{false, true, false, false};
    Graph graph{specs, points};
    const IR::AbstractSyntaxList list = BuildASL(graph.pools, graph.cfg, Barriers(false));
    // The loop stays, repeating on a vote of the workgroup; its break is gone.
    EXPECT_EQ(Count(list, NodeType::Loop), 1u);
    EXPECT_EQ(Count(list, NodeType::Break), 0u);
    EXPECT_TRUE(HasOpcode(list, IR::Opcode::WorkgroupAny));
    EXPECT_TRUE(MeetsAtPoints(specs, points, 11, 64));
}

TEST(WorkgroupPredication, ConditionsOfOneWaveKeepTheirBranchesAndProgramsWithoutPointsAreUnchanged) {
    const std::vector<BlockSpec> specs{{1}, {2}, {1, 3}, {}};
    // The loop's condition decides alike for the workgroup (one wave), or there is no barrier:
    // the list is the one structuring alone makes.
    const std::vector<std::pair<std::vector<bool>, bool>> unchanged{
        {{false, true, false, false}, true},
        {{false, false, false, false}, false},
    };
    for (const auto& [points, uniform] : unchanged) {
        Graph plain{specs, points};
        Graph with_points{specs, points};
        const IR::AbstractSyntaxList list = BuildASL(plain.pools, plain.cfg);
        const IR::AbstractSyntaxList predicated = BuildASL(with_points.pools, with_points.cfg, Barriers(uniform));
        EXPECT_FALSE(HasOpcode(predicated, IR::Opcode::WorkgroupAny));
        ASSERT_EQ(list.size(), predicated.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].type, predicated[i].type) << "node " << i;
        }
    }
}

TEST(WorkgroupPredication, HandMadeShapesMeetAtEveryPoint) {
    struct PointCase {
        const char* name;
        std::vector<BlockSpec> specs;
        std::vector<bool> points;
    };
    const std::vector<PointCase> cases{
        {"barrier in an if", {{1, 2}, {2}, {}}, {false, true, false}},
        {"two jumps to one join", {{1, 3}, {2, 3}, {3}, {}}, {false, false, true, true}},
        {"barrier after an early return", {{1, 2}, {}, {3}, {}}, {false, false, true, false}},
        {"return inside a loop with a barrier", {{1}, {2, 4}, {3, 1}, {}, {}}, {false, true, false, false, false}},
        {"nested loops, barrier inside", {{1}, {2}, {2, 3}, {1, 4}, {}}, {false, false, true, false, false}},
        {"break from an if", {{1}, {2, 4}, {3, 1}, {1}, {}}, {false, true, false, false, true}},
    };
    for (const PointCase& c : cases) {
        EXPECT_TRUE(MeetsAtPoints(c.specs, c.points, 3, 64)) << c.name;
    }
}

TEST(WorkgroupPredication, RandomGraphsKeepEachInvocationsPathAndMeetAtEveryBarrier) {
    constexpr u32 Seed = 0x9e11c0de;
    std::mt19937 engine{Seed};
    for (u32 round = 0; round < 500; ++round) {
        const auto specs = RandomGraph(engine, 14);
        std::vector<bool> points(specs.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i] = std::bernoulli_distribution{0.3}(engine);
        }
        ASSERT_TRUE(MeetsAtPoints(specs, points, round, 4)) << "seed " << Seed << " round " << round << ": "
                                                            << SpecText(specs);
    }
}

TEST(WorkgroupPredication, OneWaveDividesOnlyAtLaneBranches) {
    // Scc branches decide alike for all four invocations (one wave); LaneExec ones each its own.
    constexpr u32 Seed = 0x0e1a7e;
    std::mt19937 engine{Seed};
    for (u32 round = 0; round < 400; ++round) {
        const auto specs = RandomGraph(engine, 14);
        std::vector<bool> points(specs.size());
        std::vector<bool> lane_exec(specs.size());
        for (std::size_t i = 0; i < specs.size(); ++i) {
            points[i] = std::bernoulli_distribution{0.3}(engine);
            lane_exec[i] = std::bernoulli_distribution{0.3}(engine);
        }
        Graph graph{specs, points, lane_exec};
        const auto shared = [&](u32 block) { return !lane_exec.at(block); };
        const std::string error = CheckWorkgroupPoints(graph.pools, graph.cfg, round, 4, Invocations, true, shared);
        std::string marks;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            marks += fmt::format("{}{}{} ", i, points[i] ? "B" : "", lane_exec[i] ? "L" : "");
        }
        ASSERT_TRUE(error.empty()) << "seed " << Seed << " round " << round << ": " << SpecText(specs) << "(" << marks
                                   << ") " << error;
    }
}

} // namespace workgroup_predication_test
} // namespace Shader::Gcn::Test
