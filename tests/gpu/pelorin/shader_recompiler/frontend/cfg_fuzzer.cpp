// Builds instruction lists from the input (plain code, forward and backward branches with offsets
// in and out of range, S_SETPC_B64 jumps, execution-mask scopes): each one is either refused by
// the branch-target check with a message, or becomes a consistent CFG that structures into a
// valid syntax list walking the same paths as the graph, also with its barriers as workgroup
// points that every invocation must reach together.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "shader_recompiler/frontend/decode.h"
#include "structure_check.h"

using namespace Shader;
using namespace Shader::Gcn;

namespace {

std::vector<u32> Generate(const std::uint8_t* data, std::size_t size) {
    std::vector<u32> words;
    for (std::size_t i = 0; i + 1 < size && words.size() < 512; i += 2) {
        const u8 kind = data[i] % 12;
        const u8 parameter = data[i + 1];
        // Mostly short hops; with the top bit, anything a 16-bit offset can say.
        const u16 offset = parameter & 0x80 ? static_cast<u16>(parameter * 0x151)
                                            : static_cast<u16>(static_cast<s16>(parameter % 16) - 8);
        switch (kind) {
        case 0:
            words.push_back(0xbf800000); // s_nop 0
            break;
        case 1:
            words.push_back(0x7e000280); // v_mov_b32 v0, 0
            break;
        case 2:
            words.insert(words.end(), {0xbe8003ff, parameter * 0x01010101u}); // s_mov_b32 s0, literal
            break;
        case 3:
            words.push_back(0xbf820000 | offset); // s_branch
            break;
        case 4:
            // s_cbranch_scc0, scc1, vccz, vccnz, execz, execnz
            words.push_back(0xbf800000 | (4u + parameter % 6) << 16 | offset);
            break;
        case 5:
            words.push_back(0xbf810000); // s_endpgm
            break;
        case 6:
            words.push_back(0xbe82246a); // s_and_saveexec_b64 s[2:3], vcc
            break;
        case 7:
            words.push_back(0xbefe0402); // s_mov_b64 exec, s[2:3]
            break;
        case 8:
            words.push_back(0x7c280080); // v_cmpx_gt_f32 vcc, 0, v0
            break;
        case 9:
            // s_getpc_b64 s[0:1]; s_add_u32 s0, s0, literal; s_addc_u32 s1, s1, 0; s_setpc_b64 s[0:1]
            words.insert(words.end(), {0xbe801f00, 0x8000ff00, static_cast<u32>(parameter) * 2, 0x82018001, 0xbe802000});
            break;
        case 10:
            words.push_back(0x7e000500); // v_readfirstlane_b32 s0, v0
            break;
        default:
            words.push_back(0x8afe027e); // s_andn2_b64 exec, exec, s[2:3]
            break;
        }
    }
    // Most lists end the program, so that their branches decide whether they are refused.
    if (size > 0 && data[0] % 4 != 0) {
        words.push_back(0xbf810000);
    }
    return words;
}

/// What is inconsistent in the CFG, or nothing.
std::string CheckGraph(const CFG& cfg, std::size_t num_insts) {
    if (cfg.blocks.empty()) {
        return num_insts == 0 ? std::string{} : "no block";
    }
    if (cfg.blocks.begin()->begin != 0) {
        return "the entry is not at 0";
    }
    std::vector<const Block*> blocks;
    for (const Block& block : cfg.blocks) {
        blocks.push_back(&block);
    }
    const auto in_cfg = [&](const Block* block) {
        return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
    };
    std::map<const Block*, u32> edges;
    u32 next_index = 0;
    for (const Block* block : blocks) {
        // A block emptied to guard the run that starts at its label holds no instruction.
        if (block->begin == block->end) {
            if (block->cond != IR::Condition::LaneExec || block->begin_index < next_index ||
                block->end_index + 1 != block->begin_index || block->begin_index >= num_insts ||
                block->begin != cfg.index_to_pc[block->begin_index]) {
                return fmt::format("empty block {:#x} does not guard a run", block->begin);
            }
        } else if (block->begin_index < next_index || block->end_index < block->begin_index || block->end_index >= num_insts ||
            block->begin != cfg.index_to_pc[block->begin_index] ||
            block->end_inst.opcode != cfg.inst_list[block->end_index].opcode) {
            return fmt::format("block {:#x} has a bad instruction range", block->begin);
        } else {
            next_index = block->end_index + 1;
        }
        if (block->end_class == EndClass::Exit) {
            continue;
        }
        if (!in_cfg(block->branch_true)) {
            return fmt::format("block {:#x} branches out of the graph", block->begin);
        }
        ++edges[block->branch_true];
        if (block->cond != IR::Condition::True) {
            if (!in_cfg(block->branch_false)) {
                return fmt::format("block {:#x} falls out of the graph", block->begin);
            }
            ++edges[block->branch_false];
        }
    }
    for (const Block* block : blocks) {
        if (block->num_predecessors != edges[block]) {
            return fmt::format("block {:#x} counts {} predecessors for {} edges", block->begin,
                               block->num_predecessors, edges[block]);
        }
    }
    return {};
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_GPU_LOG", "critical", 1); // unreachable-block warnings are expected
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<u32> words = Generate(data, size);
    std::vector<GcnInst> insts;
    GcnCodeSlice slice{words.data(), words.data() + words.size()};
    GcnDecodeContext context;
    while (!slice.atEnd()) {
        GcnInst inst;
        if (!context.tryDecodeInstruction(slice, inst)) {
            Fail("generated code does not decode: " + context.lastErrorMessage());
        }
        insts.push_back(inst);
    }
    if (const auto refusal = CFG::CheckBranchTargets(insts)) {
        if (refusal->empty()) {
            Fail("refused without a reason");
        }
        return 0;
    }
    Pools pools;
    Common::ObjectPool<Block> block_pool{64};
    CFG cfg{block_pool, insts};
    if (const std::string error = CheckGraph(cfg, insts.size()); !error.empty()) {
        Fail(error);
    }
    if (cfg.blocks.empty()) {
        return 0;
    }
    for (Block& block : cfg.blocks) {
        Test::Translate(block, pools);
    }
    if (const std::string error = Test::CheckStructuring(pools, cfg, static_cast<u32>(size), 2); !error.empty()) {
        Fail(error);
    }
    // Again with a barrier in every block without a branch, as workgroup points: three invocations
    // each walk their own path and meet at every barrier. With one wave they share the outcomes of
    // all but LaneExec branches.
    Pools point_pools;
    Common::ObjectPool<Block> point_block_pool{64};
    CFG point_cfg{point_block_pool, insts};
    std::set<u32> lane_branches;
    for (Block& block : point_cfg.blocks) {
        const u32 index = block.begin / 4;
        const bool branches = block.end_class == EndClass::Branch && block.cond != IR::Condition::True;
        Test::TranslateWithPoint(block, point_pools, index, !branches);
        if (branches && block.cond == IR::Condition::LaneExec) {
            lane_branches.insert(index);
        }
    }
    const bool one_wave = size % 2 == 0;
    const auto shared = [&](u32 index) { return one_wave && !lane_branches.contains(index); };
    if (const std::string error =
            Test::CheckWorkgroupPoints(point_pools, point_cfg, static_cast<u32>(size), 2, 3, one_wave, shared);
        !error.empty()) {
        Fail("with workgroup points: " + error);
    }
    return 0;
}
