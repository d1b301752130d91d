/*
 * Builds the export tables that pair guest-visible names with the NpCommon functions and hands
 * them to the symbol resolver. One shared macro list feeds both tables, so the two libraries
 * expose the same functions under the same names. RegisterLib registers each table under its own
 * library name, with one module name for both.
 */
#include "core/libraries/np/np_common.h"

namespace Libraries::Np::NpCommon {

namespace {

using GuestExports::ExportRow;
using GuestExports::Row;

// The row's text is the function's own identifier, so renaming a function also changes the name it
// is exported under. The trailing comma lets rows follow each other without separators.
#define NP_COMMON_ROW(name) Row<&name, #name>(),
// The 27 functions that libSceNpCommonCompat and libSceNpCommon both export, in table order.
#define NP_COMMON_SHARED_ROWS                 \
    NP_COMMON_ROW(sceNpCmpNpId)               \
    NP_COMMON_ROW(sceNpCmpNpIdInOrder)        \
    NP_COMMON_ROW(sceNpCmpOnlineId)           \
    NP_COMMON_ROW(sceNpCondDestroy)           \
    NP_COMMON_ROW(sceNpCalloutInitCtx)        \
    NP_COMMON_ROW(sceNpCalloutTermCtx)        \
    NP_COMMON_ROW(sceNpLwMutexLock)           \
    NP_COMMON_ROW(sceNpLwMutexInit)           \
    NP_COMMON_ROW(sceNpLwMutexDestroy)        \
    NP_COMMON_ROW(sceNpLwMutexUnlock)         \
    NP_COMMON_ROW(sceNpMutexTryLock)          \
    NP_COMMON_ROW(sceNpJoinThread)            \
    NP_COMMON_ROW(sceNpCalloutStartOnCtx)     \
    NP_COMMON_ROW(sceNpCreateThread)          \
    NP_COMMON_ROW(sceNpIntIsValidOnlineId)    \
    NP_COMMON_ROW(sceNpLwMutexTryLock)        \
    NP_COMMON_ROW(sceNpCalloutStopOnCtx)      \
    NP_COMMON_ROW(sceNpMutexDestroy)          \
    NP_COMMON_ROW(sceNpCalloutStartOnCtx64)   \
    NP_COMMON_ROW(sceNpMutexUnlock)           \
    NP_COMMON_ROW(sceNpGetSystemClockUsec)    \
    NP_COMMON_ROW(sceNpCondInit)              \
    NP_COMMON_ROW(sceNpMutexLock)             \
    NP_COMMON_ROW(sceNpGetPlatformType)       \
    NP_COMMON_ROW(sceNpCondTimedwait)         \
    NP_COMMON_ROW(sceNpMutexInit)             \
    NP_COMMON_ROW(sceNpCondSignal)

constexpr std::string_view kModule = "libSceNpCommon";

} // namespace

std::span<const ExportRow> NpCommonCompatExports() {
    // Static storage is needed because the returned span only points at the rows and does not own
    // them.
    static const ExportRow rows[] = {NP_COMMON_SHARED_ROWS};
    static_assert(std::size(rows) == 27);
    return rows;
}

std::span<const ExportRow> NpCommonExports() {
    // The shared list already ends in a comma, so one more row can follow directly: 27 + 1 = 28,
    // which the assert checks.
    static const ExportRow rows[] = {NP_COMMON_SHARED_ROWS NP_COMMON_ROW(sceNpGetSdkVersion)};
    static_assert(std::size(rows) == 28);
    return rows;
}

#undef NP_COMMON_SHARED_ROWS
#undef NP_COMMON_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    GuestExports::RegisterRows(sym, NpCommonCompatExports(), "libSceNpCommonCompat", kModule);
    GuestExports::RegisterRows(sym, NpCommonExports(), kModule, kModule);
}

} // namespace Libraries::Np::NpCommon
