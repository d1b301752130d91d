// gcn_translate: decodes a GCN shader binary (little-endian code words), builds its control-flow
// graph, translates every block, emits the stage's prologue, structures the result, checks it with
// the IR validator and prints the IR program followed by the syntax list.
//   gcn_translate FILE STAGE [--user-data N] [--vgprs N] [--input-vgprs N] [--addr-flags X]
//                 [--en-flags X] [--tgid XYZ] [--dump-dir DIR]
// STAGE: fs, vs, es, ls, hs, tes, gs or cs. Untranslated opcodes are listed and end the run with
// "Shader translation has failed". With --dump-dir the whole recompiler driver runs instead, with
// its pass order (the IR checked after every step), and writes its four program dumps into
// DIR/dumps; the final program is printed. A program that fails a check stops the run (status 23)
// naming the step.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/object_pool.h"
#include "common/path_util.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/ir/verifier.h"
#include "tool_common.h"

using namespace Shader;

namespace {

constexpr GcnTool::StageName Stages[] = {
    {"fs", HwStage::Fragment, SwStage::Fragment},       {"vs", HwStage::Vertex, SwStage::Vertex},
    {"es", HwStage::Export, SwStage::Vertex},           {"ls", HwStage::Local, SwStage::Vertex},
    {"hs", HwStage::Hull, SwStage::TessellationControl}, {"tes", HwStage::Vertex, SwStage::TessellationEval},
    {"gs", HwStage::Geometry, SwStage::Geometry},       {"cs", HwStage::Compute, SwStage::Compute},
};

int Usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s FILE fs|vs|es|ls|hs|tes|gs|cs [--user-data N] [--vgprs N] [--input-vgprs N]"
                 " [--addr-flags X] [--en-flags X] [--tgid XYZ] [--dump-dir DIR]\n",
                 self);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return Usage(argv[0]);
    }
    const GcnTool::StageName* const stage = GcnTool::FindStage(Stages, argv[2]);
    if (!stage) {
        return Usage(argv[0]);
    }
    // Read once per process, so set before the driver first asks.
    setenv("KQ_SHADER_CHECKS", "1", 1);
    RuntimeInfo runtime_info;
    runtime_info.Initialize(stage->hw, stage->sw);
    const char* dump_dir = nullptr;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return Usage(argv[0]);
        }
        const std::string option = argv[i];
        if (option == "--dump-dir") {
            dump_dir = argv[i + 1];
            continue;
        }
        const u32 value = static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 0));
        if (option == "--user-data" && value <= 16) {
            runtime_info.props.num_user_data = value;
        } else if (option == "--vgprs" && value < 256) {
            runtime_info.props.num_allocated_vgprs = value;
        } else if (option == "--input-vgprs" && value < 4) {
            runtime_info.props.num_input_vgprs = value;
        } else if (option == "--addr-flags" && stage->hw == HwStage::Fragment) {
            runtime_info.hw.fs.addr_flags = value;
        } else if (option == "--en-flags" && stage->hw == HwStage::Fragment) {
            runtime_info.hw.fs.en_flags = value;
        } else if (option == "--tgid" && stage->hw == HwStage::Compute) {
            const std::string axes = argv[i + 1];
            for (u32 axis = 0; axis < 3; ++axis) {
                runtime_info.hw.cs.tgid_enable[axis] = axes.find("xyz"[axis]) != std::string::npos;
            }
        } else {
            return Usage(argv[0]);
        }
    }

    const std::optional<std::vector<u32>> read = GcnTool::ReadWords(argv[1]);
    if (!read) {
        std::fprintf(stderr, "ERROR: cannot open %s\n", argv[1]);
        return 1;
    }
    const std::vector<u32>& code = *read;

    std::vector<Gcn::GcnInst> inst_list;
    Gcn::GcnCodeSlice slice{code.data(), code.data() + code.size()};
    Gcn::GcnDecodeContext context;
    while (!slice.atEnd()) {
        inst_list.push_back(context.decodeInstruction(slice));
    }
    if (const auto error = Gcn::CFG::CheckBranchTargets(inst_list)) {
        std::fprintf(stderr, "ERROR: %s\n", error->c_str());
        return 1;
    }

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    Info info{stage->hw, stage->sw, ShaderParams{user_data, code, 0}};
    const Profile profile{};
    Pools pools;
    if (dump_dir != nullptr) {
        // Read once per process, so set before the driver first asks.
        setenv("KQ_DUMP_SHADERS", "1", 1);
        std::error_code error;
        std::filesystem::create_directories(dump_dir, error);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, dump_dir);
        GcnTool::OfferFaults();
        const IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
        std::fputs(IR::DumpProgram(program).c_str(), stdout);
        std::fputs("syntax list:\n", stdout);
        std::fputs(IR::DumpSyntaxList(program).c_str(), stdout);
        return 0;
    }
    Common::ObjectPool<Gcn::Block> cfg_pool{64};
    Gcn::CFG cfg{cfg_pool, inst_list};
    Gcn::Translator translator{info, runtime_info, profile};
    IR::Block* first = nullptr;
    for (Gcn::Block& block : cfg.blocks) {
        block.ir_block = pools.block_pool.Create(pools.inst_pool);
        block.ir_block->cfg_block = &block;
        if (!first) {
            first = block.ir_block;
        }
        const std::span<const Gcn::GcnInst> insts{inst_list.data() + block.begin_index,
                                                  block.end_index - block.begin_index + 1};
        translator.Translate(block.ir_block, block.begin, block.cond, insts);
    }
    if (first) {
        translator.EmitPrologue(first);
    }
    Gcn::CheckTranslated(info);

    IR::Program program;
    program.syntax_list = Gcn::BuildASL(pools, cfg);
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            program.blocks.push_back(node.data.block);
        }
    }
    if (!program.blocks.empty()) {
        program.post_order_blocks = IR::PostOrder(program.blocks.front());
    }
    program.info = &info;
    IR::VerifyAfter("BuildASL", program, {});

    std::fputs(IR::DumpProgram(program).c_str(), stdout);
    std::fputs("syntax list:\n", stdout);
    std::fputs(IR::DumpSyntaxList(program).c_str(), stdout);
    return 0;
}
