/*
 * Records the game's identity, then registers and starts one of two online back ends.
 * KqEmh::Enabled() makes the choice in both kqnet_register and kqnet_initialize, so its answer has
 * to be the same at both calls; otherwise a back end would be started whose libraries were not the
 * ones registered. The game's details sit in the Common::ElfInfo singleton, which kqnet_configure
 * fills through SetGame.
 */
#include "kqnet_glue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "emh/emh.h"
#include "kqnet_libraries.h"
#include "npbind.h"
#include "runtime_gpu_services.h"
#include "shim/core/kernel.h"
#include "shim/common/printable_text.h"
#include "shim/core/symbols_resolver.h"
#include "shim/kqnet.h"

namespace Core::Emulator {

void SetGame(const char* app0, const char* serial, const char* title, const char* app_ver) {
    Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    info.game_serial = serial ? serial : "";
    info.title = title ? title : "";
    info.app_ver = app_ver ? app_ver : "";
    info.game_folder = app0 ? app0 : "";
    info.initialized = true;
    // Uses the folder assigned above, so it has to come after that assignment.
    info.npCommIds = ReadNpCommIds(info.game_folder / "sce_sys" / "npbind.dat");
}

} // namespace Core::Emulator

namespace KqNet {

namespace {

// KqEmh stands first so that its row answers when an HTTP or TLS library below exports the same
// NID.
constexpr Registration kSessionBackEnd[] = {
    {"KqEmh", &KqEmh::Register},
    {"libSceHttp", &Libraries::Http::RegisterLib},
    {"libSceHttp2", &Libraries::Http2::RegisterLib},
    {"libSceSsl", &Libraries::Ssl2::RegisterLib},
};

// The symbol table answers a NID with its first row, so where two libraries export one NID the
// earlier one here wins.
constexpr Registration kFullStack[] = {
    {"libSceNet", &Libraries::Net::RegisterLib},
    {"libSceNetCtl", &Libraries::NetCtl::RegisterLib},
    {"libSceHttp", &Libraries::Http::RegisterLib},
    {"libSceHttp2", &Libraries::Http2::RegisterLib},
    {"libSceSsl", &Libraries::Ssl2::RegisterLib},
    {"libSceNpAuth", &Libraries::Np::NpAuth::RegisterLib},
    {"libSceNpCommon", &Libraries::Np::NpCommon::RegisterLib},
    {"libSceNpManager", &Libraries::Np::NpManager::RegisterLib},
    {"libSceNpMatching2", &Libraries::Np::NpMatching2::RegisterLib},
    {"libSceNpParty", &Libraries::Np::NpParty::RegisterLib},
    {"libSceNpScore", &Libraries::Np::NpScore::RegisterLib},
    {"libSceNpSignaling", &Libraries::Np::NpSignaling::RegisterLib},
    {"libSceNpTus", &Libraries::Np::NpTus::RegisterLib},
    {"libSceNpUtility", &Libraries::Np::NpUtility::RegisterLib},
    {"libSceNpWebApi", &Libraries::Np::NpWebApi::RegisterLib},
    {"libSceNpWebApi2", &Libraries::Np::NpWebApi2::RegisterLib},
};

} // namespace

// Both tables have static storage, so the returned span stays valid for the whole run.
std::span<const Registration> BackEndRegistrations() {
    if (KqEmh::Enabled()) {
        return kSessionBackEnd;
    }
    return kFullStack;
}

} // namespace KqNet

extern "C" {

// SetGame has to run first, because the printed line takes the communication id from what it
// stored. Only the first id is shown, or "missing" when there is none. KQ_ONLINE affects nothing
// but the text here, and counts as on when its first character is '1'.
void kqnet_configure(const char* game_folder, const char* title_id, const char* title, const char* version) {
    Core::Emulator::SetGame(game_folder, title_id, title, version);
    const Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    const char* online = std::getenv("KQ_ONLINE");
    std::printf("Co-op: %s, NP communication id %s%s\n", title_id ? title_id : "?",
                info.npCommIds.empty() ? "missing" : info.npCommIds.front().c_str(),
                online != nullptr && online[0] == '1' ? "; online play on" : "");
}

int kqnet_register() {
    // This resolver ends with the call, so a registration step must not keep the pointer it is
    // given.
    Core::Loader::SymbolsResolver symbols;
    for (const KqNet::Registration& step : KqNet::BackEndRegistrations()) {
        step.register_lib(&symbols);
    }
    return 0;
}

void kqnet_printable_text(const char* text, char* out, size_t size) {
    Common::CopyPrintableText(text, out, size);
}

// A compiled SDK version that is already recorded wins over `sdk_version`, and 0 counts as not
// recorded: after a call with one nonzero version, a second call with another keeps the first. The
// image is passed on at every call.
void kqnet_set_image(void* image, uint64_t size, uint32_t sdk_version) {
    s32 recorded = 0;
    Libraries::Kernel::sceKernelGetCompiledSdkVersion(&recorded);
    if (recorded == 0) {
        Libraries::Kernel::SetCompiledSdkVersion(sdk_version);
    }
    KqEmh::SetImage(image, size);
}

void kqnet_initialize() {
    if (KqEmh::Enabled()) {
        KqEmh::Initialize();
    } else {
        Libraries::Np::NpManager::InitializeRuntime();
    }
}

} // extern "C"
