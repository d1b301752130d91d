// What the GCN tools share: their stage names, reading a shader binary, and the fault path the
// recompiler's resource-table walker needs when no runtime is there.
#pragma once

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/core/signal_dispatch.h"

namespace GcnTool {

struct StageName {
    const char* name;
    Shader::HwStage hw;
    Shader::SwStage sw;
};

/// `name` among `stages`, or null.
template <std::size_t N>
const StageName* FindStage(const StageName (&stages)[N], const char* name) {
    for (const StageName& stage : stages) {
        if (std::strcmp(stage.name, name) == 0) {
            return &stage;
        }
    }
    return nullptr;
}

/// The little-endian code words of the file at `path` (a trailing partial word is dropped), or
/// nullopt when it cannot be read.
inline std::optional<std::vector<u32>> ReadWords(const char* path) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        return std::nullopt;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

/// Without the runtime's fault path: the driver runs the resource-table walker on the (zero) user
/// data, whose loads fault; the GPU library's handlers, the walker's repair among them, are
/// offered each fault as the runtime would offer it. Anything else ends the process as it would
/// have without the handler.
inline void OfferFaults() {
    struct sigaction action{};
    action.sa_sigaction = [](int, siginfo_t* info, void* context) {
        const Core::SignalDispatch* dispatch = Core::SignalDispatch::Peek();
        if (dispatch == nullptr || !dispatch->DispatchAccessViolation(context, info->si_addr)) {
            std::signal(SIGSEGV, SIG_DFL);
        }
    };
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

} // namespace GcnTool
