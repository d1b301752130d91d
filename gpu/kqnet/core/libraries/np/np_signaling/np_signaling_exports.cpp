// The libSceNpSignaling export table: each export behind its own guest-call adapter.
#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_signaling/np_signaling.h"

namespace Libraries::Np::NpSignaling {

namespace {

using GuestExports::ExportRow;
using GuestExports::Row;

// Serves as both the library and the module name in the registration below.
constexpr std::string_view kLibrary = "libSceNpSignaling";

// One spelling gives both the function's address and its export name, so the two cannot drift
// apart. The comma is part of the macro, which is why the rows below stand without separators.
#define NP_SIGNALING_ROW(name) Row<&name, #name>(),

} // namespace

// The array is static, so the returned span stays valid for the life of the program.
std::span<const ExportRow> NpSignalingExports() {
    static const ExportRow rows[] = {
        NP_SIGNALING_ROW(sceNpSignalingActivateConnection)
        NP_SIGNALING_ROW(sceNpSignalingActivateConnectionA)
        NP_SIGNALING_ROW(sceNpSignalingCancelPeerNetInfo)
        NP_SIGNALING_ROW(sceNpSignalingCreateContext)
        NP_SIGNALING_ROW(sceNpSignalingCreateContextA)
        NP_SIGNALING_ROW(sceNpSignalingDeactivateConnection)
        NP_SIGNALING_ROW(sceNpSignalingDeleteContext)
        NP_SIGNALING_ROW(sceNpSignalingGetConnectionFromNpId)
        NP_SIGNALING_ROW(sceNpSignalingGetConnectionFromPeerAddress)
        NP_SIGNALING_ROW(sceNpSignalingGetConnectionFromPeerAddressA)
        NP_SIGNALING_ROW(sceNpSignalingGetConnectionInfo)
        NP_SIGNALING_ROW(sceNpSignalingGetConnectionInfoA)
        NP_SIGNALING_ROW(sceNpSignalingGetConnectionStatistics)
        NP_SIGNALING_ROW(sceNpSignalingGetConnectionStatus)
        NP_SIGNALING_ROW(sceNpSignalingGetContextOption)
        NP_SIGNALING_ROW(sceNpSignalingGetLocalNetInfo)
        NP_SIGNALING_ROW(sceNpSignalingGetMemoryInfo)
        NP_SIGNALING_ROW(sceNpSignalingGetPeerNetInfo)
        NP_SIGNALING_ROW(sceNpSignalingGetPeerNetInfoA)
        NP_SIGNALING_ROW(sceNpSignalingGetPeerNetInfoResult)
        NP_SIGNALING_ROW(sceNpSignalingInitialize)
        NP_SIGNALING_ROW(sceNpSignalingSetContextOption)
        NP_SIGNALING_ROW(sceNpSignalingTerminate)
        NP_SIGNALING_ROW(sceNpSignalingTerminateConnection)
    };
    // Adding or removing an export breaks the build until this count is changed with it, which
    // catches a row dropped by accident.
    static_assert(std::size(rows) == 24);
    return rows;
}

#undef NP_SIGNALING_ROW

// Passes the whole table in one call, so a new export needs only a row above and no change here.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    GuestExports::RegisterRows(sym, NpSignalingExports(), kLibrary, kLibrary);
}

} // namespace Libraries::Np::NpSignaling
