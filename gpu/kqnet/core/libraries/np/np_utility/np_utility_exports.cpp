// The libSceNpUtility export table: the lookup and word-filter entry points and the logged stubs
// of the families this system does not offer (each answers 0 and writes nothing).
#include "core/libraries/np/np_utility/np_utility.h"

namespace Libraries::Np::NpUtility {

namespace {

using GuestExports::ExportRow;
using GuestExports::Row;
using GuestExports::Stub;

// Both tables are registered with this one module name. Only the library name passed beside it
// differs between them, so a change here moves the main and the compat exports together.
constexpr std::string_view kModule = "libSceNpUtility";

} // namespace

// The function's address and its export name come from the same token, so a row cannot pair one
// function with another's name. The trailing comma is part of the macro, which is why the tables
// below list rows without separators. A name used here must be a function declared in the header.
#define NP_UTILITY_ROW(name) Row<&name, #name>(),
// No function of that name has to exist: the name is only turned into text, once as a template
// argument of Stub and once as the export name. Because the text is a template argument, each name
// gets its own Stub instance, which lets the log tell one stub from another. To implement a
// stubbed export, declare and define the function and switch its row to NP_UTILITY_ROW.
#define NP_UTILITY_STUB(name) Row<&Stub<"Lib.NpUtility", #name, "">, #name>(),

// Hands out a view of the main library's table. The lookup and word-filter calls that have bodies
// use NP_UTILITY_ROW; the other families, the LookupNet calls among them, use NP_UTILITY_STUB. The
// array is a static local, built on the first call and kept until the program ends, so the
// returned span stays valid for as long as the caller needs it.
std::span<const ExportRow> NpUtilityExports() {
    // Ascending byte order of the export names.
    static const ExportRow rows[] = {
        NP_UTILITY_STUB(sceNpAppInfoIntAbortRequest)
        NP_UTILITY_STUB(sceNpAppInfoIntCheckAvailability)
        NP_UTILITY_STUB(sceNpAppInfoIntCheckAvailabilityA)
        NP_UTILITY_STUB(sceNpAppInfoIntCheckAvailabilityAll)
        NP_UTILITY_STUB(sceNpAppInfoIntCheckAvailabilityAllA)
        NP_UTILITY_STUB(sceNpAppInfoIntCheckServiceAvailability)
        NP_UTILITY_STUB(sceNpAppInfoIntCheckServiceAvailabilityA)
        NP_UTILITY_STUB(sceNpAppInfoIntCheckServiceAvailabilityAll)
        NP_UTILITY_STUB(sceNpAppInfoIntCheckServiceAvailabilityAllA)
        NP_UTILITY_STUB(sceNpAppInfoIntCreateRequest)
        NP_UTILITY_STUB(sceNpAppInfoIntDestroyRequest)
        NP_UTILITY_STUB(sceNpAppInfoIntFinalize)
        NP_UTILITY_STUB(sceNpAppInfoIntInitialize)
        NP_UTILITY_STUB(sceNpAppLaunchLink2IntAbortRequest)
        NP_UTILITY_STUB(sceNpAppLaunchLink2IntCreateRequest)
        NP_UTILITY_STUB(sceNpAppLaunchLink2IntDestroyRequest)
        NP_UTILITY_STUB(sceNpAppLaunchLink2IntFinalize)
        NP_UTILITY_STUB(sceNpAppLaunchLink2IntGetCompatibleTitleIdList)
        NP_UTILITY_STUB(sceNpAppLaunchLink2IntGetCompatibleTitleIdNum)
        NP_UTILITY_STUB(sceNpAppLaunchLink2IntInitialize)
        NP_UTILITY_STUB(sceNpAppLaunchLinkIntAbortRequest)
        NP_UTILITY_STUB(sceNpAppLaunchLinkIntCreateRequest)
        NP_UTILITY_STUB(sceNpAppLaunchLinkIntDestroyRequest)
        NP_UTILITY_STUB(sceNpAppLaunchLinkIntFinalize)
        NP_UTILITY_STUB(sceNpAppLaunchLinkIntGetCompatibleTitleIdList)
        NP_UTILITY_STUB(sceNpAppLaunchLinkIntGetCompatibleTitleIdNum)
        NP_UTILITY_STUB(sceNpAppLaunchLinkIntInitialize)
        NP_UTILITY_STUB(sceNpBandwidthTestAbort)
        NP_UTILITY_STUB(sceNpBandwidthTestDownloadOnlyInitStart)
        NP_UTILITY_STUB(sceNpBandwidthTestGetStatus)
        NP_UTILITY_STUB(sceNpBandwidthTestInitStart)
        NP_UTILITY_STUB(sceNpBandwidthTestInitStartDownload)
        NP_UTILITY_STUB(sceNpBandwidthTestInitStartUpload)
        NP_UTILITY_STUB(sceNpBandwidthTestShutdown)
        NP_UTILITY_STUB(sceNpBandwidthTestShutdownWithDetailedInfo)
        NP_UTILITY_STUB(sceNpBandwidthTestUploadOnlyInitStart)
        NP_UTILITY_ROW(sceNpLookupAbortRequest)
        NP_UTILITY_ROW(sceNpLookupCreateAsyncRequest)
        NP_UTILITY_ROW(sceNpLookupCreateRequest)
        NP_UTILITY_ROW(sceNpLookupCreateTitleCtx)
        NP_UTILITY_ROW(sceNpLookupCreateTitleCtxA)
        NP_UTILITY_ROW(sceNpLookupDeleteRequest)
        NP_UTILITY_ROW(sceNpLookupDeleteTitleCtx)
        NP_UTILITY_STUB(sceNpLookupNetAbortRequest)
        NP_UTILITY_STUB(sceNpLookupNetCensorComment)
        NP_UTILITY_STUB(sceNpLookupNetConvertJidToNpId)
        NP_UTILITY_STUB(sceNpLookupNetConvertNpIdToJid)
        NP_UTILITY_STUB(sceNpLookupNetCreateRequest)
        NP_UTILITY_STUB(sceNpLookupNetCreateTitleCtx)
        NP_UTILITY_STUB(sceNpLookupNetDeleteRequest)
        NP_UTILITY_STUB(sceNpLookupNetDeleteTitleCtx)
        NP_UTILITY_STUB(sceNpLookupNetInit)
        NP_UTILITY_STUB(sceNpLookupNetInitWithFunctionPointer)
        NP_UTILITY_STUB(sceNpLookupNetInitWithMemoryPool)
        NP_UTILITY_STUB(sceNpLookupNetIsInit)
        NP_UTILITY_STUB(sceNpLookupNetNpId)
        NP_UTILITY_STUB(sceNpLookupNetSanitizeComment)
        NP_UTILITY_STUB(sceNpLookupNetSetTimeout)
        NP_UTILITY_STUB(sceNpLookupNetTerm)
        NP_UTILITY_ROW(sceNpLookupNpId)
        NP_UTILITY_ROW(sceNpLookupPollAsync)
        NP_UTILITY_ROW(sceNpLookupSetTimeout)
        NP_UTILITY_ROW(sceNpLookupWaitAsync)
        NP_UTILITY_STUB(sceNpServiceChecker2IntAbortRequest)
        NP_UTILITY_STUB(sceNpServiceChecker2IntCreateRequest)
        NP_UTILITY_STUB(sceNpServiceChecker2IntDestroyRequest)
        NP_UTILITY_STUB(sceNpServiceChecker2IntFinalize)
        NP_UTILITY_STUB(sceNpServiceChecker2IntGetServiceAvailability)
        NP_UTILITY_STUB(sceNpServiceChecker2IntGetServiceAvailabilityA)
        NP_UTILITY_STUB(sceNpServiceChecker2IntInitialize)
        NP_UTILITY_STUB(sceNpServiceChecker2IntIsSetServiceType)
        NP_UTILITY_STUB(sceNpServiceCheckerIntAbortRequest)
        NP_UTILITY_STUB(sceNpServiceCheckerIntCreateRequest)
        NP_UTILITY_STUB(sceNpServiceCheckerIntDestroyRequest)
        NP_UTILITY_STUB(sceNpServiceCheckerIntFinalize)
        NP_UTILITY_STUB(sceNpServiceCheckerIntGetAvailability)
        NP_UTILITY_STUB(sceNpServiceCheckerIntGetAvailabilityList)
        NP_UTILITY_STUB(sceNpServiceCheckerIntInitialize)
        NP_UTILITY_STUB(sceNpServiceCheckerIntIsCached)
        NP_UTILITY_STUB(sceNpTitleMetadataIntAbortRequest)
        NP_UTILITY_STUB(sceNpTitleMetadataIntCreateRequest)
        NP_UTILITY_STUB(sceNpTitleMetadataIntDeleteRequest)
        NP_UTILITY_STUB(sceNpTitleMetadataIntGetInfo)
        NP_UTILITY_STUB(sceNpTitleMetadataIntGetNpTitleId)
        NP_UTILITY_STUB(sceNpUtilityInit)
        NP_UTILITY_STUB(sceNpUtilityTerm)
        NP_UTILITY_ROW(sceNpWordFilterAbortRequest)
        NP_UTILITY_ROW(sceNpWordFilterCensorComment)
        NP_UTILITY_ROW(sceNpWordFilterCreateAsyncRequest)
        NP_UTILITY_ROW(sceNpWordFilterCreateRequest)
        NP_UTILITY_ROW(sceNpWordFilterCreateTitleCtx)
        NP_UTILITY_ROW(sceNpWordFilterCreateTitleCtxA)
        NP_UTILITY_ROW(sceNpWordFilterDeleteRequest)
        NP_UTILITY_ROW(sceNpWordFilterDeleteTitleCtx)
        NP_UTILITY_ROW(sceNpWordFilterPollAsync)
        NP_UTILITY_ROW(sceNpWordFilterSanitizeComment)
        NP_UTILITY_ROW(sceNpWordFilterSetTimeout)
        NP_UTILITY_ROW(sceNpWordFilterWaitAsync)
    };
    // Pins the number of rows at compile time, so a line lost or added by accident stops the
    // build. Change the number together with the table. It checks the count alone; keeping the
    // names in ascending order and free of duplicates is up to whoever edits the list.
    static_assert(std::size(rows) == 98);
    // The array converts to a span holding a pointer and a length; no rows are copied.
    return rows;
}

// The smaller table for the compat library name. Its three functions are the same ones the main
// table points at, so both names work on the same contexts and requests: a title context created
// through the compat import can be used with a lookup request made through the main one.
std::span<const ExportRow> NpUtilityCompatExports() {
    static const ExportRow rows[] = {
        NP_UTILITY_ROW(sceNpLookupCreateTitleCtx)
        NP_UTILITY_ROW(sceNpLookupNpId)
        NP_UTILITY_ROW(sceNpWordFilterCreateTitleCtx)
    };
    // As in the main table, the span points into a static array and outlives the call.
    return rows;
}

#undef NP_UTILITY_STUB
#undef NP_UTILITY_ROW

// Makes both tables known to the symbol resolver. A new export needs only a row in the right
// table, since this function passes on whatever the spans contain.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    GuestExports::RegisterRows(sym, NpUtilityExports(), "libSceNpUtility", kModule);
    // The same module with a second library name, so that a game importing these three functions
    // from the compat library resolves to the same code.
    GuestExports::RegisterRows(sym, NpUtilityCompatExports(), "libSceNpUtilityCompat", kModule);
}

} // namespace Libraries::Np::NpUtility
