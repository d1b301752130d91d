// The GPU driver library's registration: the command processor and presenter it builds, the
// export table, the small queries and workload calls, and the exports that only answer a fixed
// value (debugging, profiling, validation, capture and resource registration, which this GPU
// does not have).
#include <atomic>
#include <memory>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/platform/platform.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"
#include "shim/core/symbols_resolver.h"
#include "shim/kqgpu_host.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

// Destroyed in reverse order at exit: the GPU thread stops first, then the presenter goes (its
// rasterizer unbinds itself from the command processor), then the command processor.
std::unique_ptr<AmdGpu::Liverpool> liverpool;
// Built from the raw liverpool pointer in RegisterLib, so it must be declared after liverpool:
// objects of one source file are destroyed in the reverse of their declaration order, and swapping
// the two would leave the presenter's destructor working with a Liverpool that is already gone.
std::unique_ptr<Vulkan::Presenter> presenter;
// Holds no data; the one instance exists only for the moment at which its destructor runs. It has
// to stay declared below liverpool and presenter, because a later declaration means an earlier
// destruction. A new static that the GPU thread uses belongs above it, so that the thread has
// stopped before that static goes away.
struct StopGpuThreadFirst {
    ~StopGpuThreadFirst() {
        // The pointer is still null when RegisterLib never ran in this process, for example in a
        // test that only installs its own Liverpool through SetCommandProcessorForTests.
        if (liverpool) {
            // Only the thread ends here. The Liverpool object itself lives on until its own
            // unique_ptr is destroyed, so the presenter can still reach it while being torn down.
            liverpool->StopThread();
        }
    }
} stop_gpu_thread_first;
// The command processor that CommandProcessor() hands out. It owns nothing: it points either at
// the object held by liverpool or at one lent by a test, and the two can differ while a test runs.
// It is atomic so that a thread can read it while RegisterLib or a test stores a new pointer.
std::atomic<AmdGpu::Liverpool*> command_processor{nullptr};

// ---- Exports that answer a fixed value ----
// Each reads none of its arguments, so each is declared without them: under the System V
// convention the caller's arguments are simply not looked at.

// Debugging, profiling and resource registration: not available.
#define GNM_STUB_FAILURE(name)                                                                      \
    s32 name() {                                                                                    \
        LOG_TRACE(Lib_GnmDriver, "called");                                                         \
        return ORBIS_GNM_ERROR_FAILURE;                                                             \
    }
// Accepted and ignored, but worth seeing in the log.
#define GNM_STUB_OK(name)                                                                           \
    s32 name() {                                                                                    \
        LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");                                               \
        return ORBIS_OK;                                                                            \
    }
// Nothing to report: zero or false.
#define GNM_STUB_ZERO(type, name)                                                                   \
    type name() {                                                                                   \
        LOG_TRACE(Lib_GnmDriver, "called");                                                         \
        return 0;                                                                                   \
    }
// For exports whose answer is neither zero nor one of the two common codes. The value is pasted
// straight into the return statement and converted to the given type, so the two must fit
// together: 0x80000000 is 2147483648, one more than an s32 can hold, which is why the rows
// answering it use u32. Pass an expression without side effects, since it is evaluated on each
// call.
#define GNM_STUB_VALUE(type, name, value)                                                           \
    type name() {                                                                                   \
        LOG_TRACE(Lib_GnmDriver, "called");                                                         \
        return value;                                                                               \
    }
// The text is a parameter because it is the only thing that can differ between exports that return
// nothing. It is logged at trace level, so a "(STUBBED)" text given here is much quieter than the
// same word from GNM_STUB_OK, which logs at error level.
#define GNM_STUB_VOID(name, text)                                                                   \
    void name() {                                                                                   \
        LOG_TRACE(Lib_GnmDriver, text);                                                             \
    }


// Debugging, profiling, validation and resource registration that this GPU does not have.

GNM_STUB_FAILURE(sceGnmDebuggerGetAddressWatch)
GNM_STUB_FAILURE(sceGnmDebuggerHaltWavefront)
GNM_STUB_FAILURE(sceGnmDebuggerReadGds)
GNM_STUB_FAILURE(sceGnmDebuggerReadSqIndirectRegister)
GNM_STUB_FAILURE(sceGnmDebuggerResumeWavefront)
GNM_STUB_FAILURE(sceGnmDebuggerResumeWavefrontCreation)
GNM_STUB_FAILURE(sceGnmDebuggerSetAddressWatch)
GNM_STUB_FAILURE(sceGnmDebuggerWriteGds)
GNM_STUB_FAILURE(sceGnmDebuggerWriteSqIndirectRegister)
GNM_STUB_FAILURE(sceGnmFindResourcesPublic)
GNM_STUB_FAILURE(sceGnmGetOwnerName)
GNM_STUB_FAILURE(sceGnmGetPhysicalCounterFromVirtualized)
GNM_STUB_FAILURE(sceGnmGetResourceBaseAddressAndSizeInBytes)
GNM_STUB_FAILURE(sceGnmGetResourceName)
GNM_STUB_FAILURE(sceGnmGetResourceShaderGuid)
GNM_STUB_FAILURE(sceGnmGetResourceType)
GNM_STUB_FAILURE(sceGnmGetResourceUserData)
GNM_STUB_FAILURE(sceGnmQueryResourceRegistrationUserMemoryRequirements)
GNM_STUB_FAILURE(sceGnmRegisterGdsResource)
GNM_STUB_FAILURE(sceGnmRegisterOwner)
GNM_STUB_FAILURE(sceGnmRegisterResource)
GNM_STUB_FAILURE(sceGnmSdmaClose)
GNM_STUB_FAILURE(sceGnmSdmaConstFill)
GNM_STUB_FAILURE(sceGnmSdmaCopyLinear)
GNM_STUB_FAILURE(sceGnmSdmaCopyTiled)
GNM_STUB_FAILURE(sceGnmSdmaCopyWindow)
GNM_STUB_FAILURE(sceGnmSdmaFlush)
GNM_STUB_FAILURE(sceGnmSdmaGetMinCmdSize)
GNM_STUB_FAILURE(sceGnmSdmaOpen)
GNM_STUB_FAILURE(sceGnmSetResourceRegistrationUserMemory)
GNM_STUB_FAILURE(sceGnmSetResourceUserData)
GNM_STUB_FAILURE(sceGnmSetSpiEnableSqCounters)
GNM_STUB_FAILURE(sceGnmSetSpiEnableSqCountersForUnitInstance)
GNM_STUB_FAILURE(sceGnmSpmEndSpm)
GNM_STUB_FAILURE(sceGnmSpmInit)
GNM_STUB_FAILURE(sceGnmSpmInit2)
GNM_STUB_FAILURE(sceGnmSpmSetDelay)
GNM_STUB_FAILURE(sceGnmSpmSetMuxRam)
GNM_STUB_FAILURE(sceGnmSpmSetMuxRam2)
GNM_STUB_FAILURE(sceGnmSpmSetSelectCounter)
GNM_STUB_FAILURE(sceGnmSpmSetSpmSelects)
GNM_STUB_FAILURE(sceGnmSpmSetSpmSelects2)
GNM_STUB_FAILURE(sceGnmSpmStartSpm)
GNM_STUB_FAILURE(sceGnmSqttFini)
GNM_STUB_FAILURE(sceGnmSqttFinishTrace)
GNM_STUB_FAILURE(sceGnmSqttGetBcInfo)
GNM_STUB_FAILURE(sceGnmSqttGetGpuClocks)
GNM_STUB_FAILURE(sceGnmSqttGetHiWater)
GNM_STUB_FAILURE(sceGnmSqttGetStatus)
GNM_STUB_FAILURE(sceGnmSqttGetTraceCounter)
GNM_STUB_FAILURE(sceGnmSqttGetTraceWptr)
GNM_STUB_FAILURE(sceGnmSqttGetWrapCounts)
GNM_STUB_FAILURE(sceGnmSqttGetWrapCounts2)
GNM_STUB_FAILURE(sceGnmSqttGetWritebackLabels)
GNM_STUB_FAILURE(sceGnmSqttInit)
GNM_STUB_FAILURE(sceGnmSqttSelectMode)
GNM_STUB_FAILURE(sceGnmSqttSelectTarget)
GNM_STUB_FAILURE(sceGnmSqttSelectTokens)
GNM_STUB_FAILURE(sceGnmSqttSetCuPerfMask)
GNM_STUB_FAILURE(sceGnmSqttSetDceEventWrite)
GNM_STUB_FAILURE(sceGnmSqttSetHiWater)
GNM_STUB_FAILURE(sceGnmSqttSetTraceBuffer2)
GNM_STUB_FAILURE(sceGnmSqttSetTraceBuffers)
GNM_STUB_FAILURE(sceGnmSqttSetUserData)
GNM_STUB_FAILURE(sceGnmSqttSetUserdataTimer)
GNM_STUB_FAILURE(sceGnmSqttStartTrace)
GNM_STUB_FAILURE(sceGnmSqttStopTrace)
GNM_STUB_FAILURE(sceGnmSqttSwitchTraceBuffer)
GNM_STUB_FAILURE(sceGnmSqttSwitchTraceBuffer2)
GNM_STUB_FAILURE(sceGnmSqttWaitForEvent)
GNM_STUB_FAILURE(sceGnmUnregisterAllResourcesForOwner)
GNM_STUB_FAILURE(sceGnmUnregisterOwnerAndResources)
GNM_STUB_FAILURE(sceGnmUnregisterResource)
GNM_STUB_FAILURE(sceGnmDebugModuleReset)
GNM_STUB_FAILURE(sceGnmDebugReset)
GNM_STUB_FAILURE(sceGnmFindResources)
GNM_STUB_FAILURE(sceGnmGetResourceRegistrationBuffers)
GNM_STUB_FAILURE(sceGnmRegisterOwnerForSystem)

// Accepted without effect.

GNM_STUB_OK(sceGnmDebugHardwareStatus)
GNM_STUB_OK(sceGnmDestroyWorkloadStream)
GNM_STUB_OK(sceGnmDisableMipStatsReport)
GNM_STUB_OK(sceGnmGetCoredumpAddress)
GNM_STUB_OK(sceGnmGetCoredumpMode)
GNM_STUB_OK(sceGnmGetCoredumpProtectionFaultTimestamp)
GNM_STUB_OK(sceGnmGetDebugTimestamp)
GNM_STUB_OK(sceGnmGetEqTimeStamp)
GNM_STUB_OK(sceGnmGetNumTcaUnits)
GNM_STUB_OK(sceGnmIsCoredumpValid)
GNM_STUB_OK(sceGnmLogicalTcaUnitToPhysical)
GNM_STUB_OK(sceGnmRequestMipStatsReportAndReset)
GNM_STUB_OK(sceGnmSetWaveLimitMultiplier)
GNM_STUB_OK(sceGnmSetWaveLimitMultipliers)
GNM_STUB_OK(Func_063D065A2D6359C3)
GNM_STUB_OK(Func_0CABACAFB258429D)
GNM_STUB_OK(Func_150CF336FC2E99A3)
GNM_STUB_OK(Func_17CA687F9EE52D49)
GNM_STUB_OK(Func_1870B89F759C6B45)
GNM_STUB_OK(Func_26F9029EF68A955E)
GNM_STUB_OK(Func_301E3DBBAB092DB0)
GNM_STUB_OK(Func_30BAFE172AF17FEF)
GNM_STUB_OK(Func_3E6A3E8203D95317)
GNM_STUB_OK(Func_40FEEF0C6534C434)
GNM_STUB_OK(Func_416B9079DE4CBACE)
GNM_STUB_OK(Func_4774D83BB4DDBF9A)
GNM_STUB_OK(Func_50678F1CCEEB9A00)
GNM_STUB_OK(Func_54A2EC5FA4C62413)
GNM_STUB_OK(Func_5A9C52C83138AE6B)
GNM_STUB_OK(Func_5D22193A31EA1142)
GNM_STUB_OK(Func_725A36DEBB60948D)
GNM_STUB_OK(Func_8021A502FA61B9BB)
GNM_STUB_OK(Func_9D002FE0FA40F0E6)
GNM_STUB_OK(Func_9D297F36A7028B71)
GNM_STUB_OK(Func_A2D7EC7A7BCF79B3)
GNM_STUB_OK(Func_AA12A3CB8990854A)
GNM_STUB_OK(Func_ADC8DDC005020BC6)
GNM_STUB_OK(Func_B0A8688B679CB42D)
GNM_STUB_OK(Func_B489020B5157A5FF)
GNM_STUB_OK(Func_BADE7B4C199140DD)
GNM_STUB_OK(Func_D1511B9DCFFB3DD9)
GNM_STUB_OK(Func_D53446649B02E58E)
GNM_STUB_OK(Func_D8B6E8E28E1EF0A3)
GNM_STUB_OK(Func_D93D733A19DD7454)
GNM_STUB_OK(Func_DE995443BC2A8317)
GNM_STUB_OK(Func_DF6E9528150C23FF)
GNM_STUB_OK(Func_ECB4C6BA41FE3350)
GNM_STUB_OK(Func_C4C328B7CF3B4171)
GNM_STUB_OK(Func_1C43886B16EE5530)
GNM_STUB_OK(Func_81037019ECCD0E01)
GNM_STUB_OK(Func_BFB41C057478F0BF)
GNM_STUB_OK(Func_E51D44DB8151238C)
GNM_STUB_OK(Func_F916890425496553)

// Nothing to report.

GNM_STUB_ZERO(bool, sceGnmDriverCaptureInProgress)
GNM_STUB_ZERO(s32, sceGnmDriverInternalVirtualQuery)
GNM_STUB_ZERO(bool, sceGnmDriverTraceInProgress)
GNM_STUB_ZERO(s32, sceGnmGetGpuBlockStatus)
GNM_STUB_ZERO(s32, sceGnmGetGpuInfoStatus)
GNM_STUB_ZERO(s32, sceGnmGetLastWaitedAddress)
GNM_STUB_ZERO(u32, sceGnmGetProtectionFaultTimeStamp)
GNM_STUB_ZERO(s32, sceGnmGetShaderProgramBaseAddress)
GNM_STUB_ZERO(s32, sceGnmGetShaderStatus)
GNM_STUB_ZERO(bool, sceGnmIsUserPaEnabled)
GNM_STUB_ZERO(s32, sceGnmLogicalCuIndexToPhysicalCuIndex)
GNM_STUB_ZERO(s32, sceGnmPaDisableFlipCallbacks)
GNM_STUB_ZERO(s32, sceGnmPaEnableFlipCallbacks)
GNM_STUB_ZERO(s32, sceGnmPaHeartbeat)
GNM_STUB_ZERO(s32, sceGnmRaiseUserExceptionEvent)
GNM_STUB_ZERO(s32, sceGnmValidateGetVersion)
GNM_STUB_ZERO(bool, sceGnmValidateOnSubmitEnabled)
GNM_STUB_ZERO(bool, sceRazorIsLoaded)

// Validation is never enabled.

GNM_STUB_VALUE(s32, sceGnmValidateCommandBuffers, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)
GNM_STUB_VALUE(s32, sceGnmValidateDisableDiagnostics, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)
GNM_STUB_VALUE(s32, sceGnmValidateDisableDiagnostics2, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)
GNM_STUB_VALUE(s32, sceGnmValidateDispatchCommandBuffers, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)
GNM_STUB_VALUE(s32, sceGnmValidateDrawCommandBuffers, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)
GNM_STUB_VALUE(s32, sceGnmValidateGetDiagnosticInfo, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)
GNM_STUB_VALUE(s32, sceGnmValidateGetDiagnostics, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)
GNM_STUB_VALUE(s32, sceGnmValidateResetState, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)
GNM_STUB_VALUE(s32, sceGnmValidationRegisterMemoryCheckCallback, ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED)

// No internal driver interfaces.

GNM_STUB_VALUE(u32, sceGnmDriverInternalRetrieveGnmInterface, 0x80000000u)
GNM_STUB_VALUE(u32, sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger, 0x80000000u)
GNM_STUB_VALUE(u32, sceGnmDriverInternalRetrieveGnmInterfaceForGpuException, 0x80000000u)
GNM_STUB_VALUE(u32, sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes, 0x80000000u)
GNM_STUB_VALUE(u32, sceGnmDriverInternalRetrieveGnmInterfaceForReplay, 0x80000000u)
GNM_STUB_VALUE(u32, sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration, 0x80000000u)
GNM_STUB_VALUE(u32, sceGnmDriverInternalRetrieveGnmInterfaceForValidation, 0x80000000u)

// Captures never start.

GNM_STUB_VALUE(s32, sceRazorCaptureCommandBuffersOnlyImmediate, ORBIS_GNM_ERROR_CAPTURE_FAILED_INTERNAL)
GNM_STUB_VALUE(s32, sceRazorCaptureCommandBuffersOnlySinceLastFlip, ORBIS_GNM_ERROR_CAPTURE_FAILED_INTERNAL)
GNM_STUB_VALUE(s32, sceRazorCaptureImmediate, ORBIS_GNM_ERROR_CAPTURE_FAILED_INTERNAL)
GNM_STUB_VALUE(s32, sceRazorCaptureSinceLastFlip, ORBIS_GNM_ERROR_CAPTURE_FAILED_INTERNAL)

// No capture tool is loaded.

GNM_STUB_VALUE(s32, sceGnmDriverTriggerCapture, ORBIS_GNM_ERROR_CAPTURE_RAZOR_NOT_LOADED)

// Nothing to do.

GNM_STUB_VOID(sceGnmGpuPaDebugEnter, "called")
GNM_STUB_VOID(sceGnmGpuPaDebugLeave, "called")
GNM_STUB_VOID(sceGnmRegisterGnmLiveCallbackConfig, "called")

// Nothing to flush: guest memory is coherent with the host.

GNM_STUB_VOID(sceGnmFlushGarlic, "(STUBBED) called")

#undef GNM_STUB_FAILURE
#undef GNM_STUB_OK
#undef GNM_STUB_ZERO
#undef GNM_STUB_VALUE
#undef GNM_STUB_VOID

template <typename F>
constexpr u64 Address(F* function) {
    // F is deduced as the whole function type, so a function of any signature can go into the
    // table, but an overloaded name cannot be deduced. A reinterpret_cast is not permitted in a
    // constant expression, so despite the constexpr this cannot be evaluated as one: declaring
    // export_rows constexpr would not compile. Call Exports and RegisterExports only after static
    // initialisation, not from another source file's static initialiser.
    return reinterpret_cast<u64>(function);
}

// Serves two purposes: it is the library of the rows made with GNM_ROW, and it is the third
// argument of AddSymbol for every row, including those that GNM_ROW_IN places in another library.
// Changing it therefore affects both.
constexpr const char* Gnm = "libSceGnmDriver";

// Fills an ExportRow by position: nid, function name as text, library, entry address. The text
// comes from the C++ identifier through the # operator, so renaming a function changes the name in
// its row as well, while the nid is written by hand and stays as it was.
#define GNM_ROW(nid, function) {nid, #function, Gnm, Address(function)}
// Same row with the library spelled out, for functions found under a library name other than Gnm.
// A function may have a row of each kind: sceGnmGetGpuCoreClockFrequency is listed under Gnm and
// again under its own library, with the same nid and the same address.
#define GNM_ROW_IN(nid, function, library) {nid, #function, library, Address(function)}

// The single list behind both Exports and RegisterExports. Defining a function or a stub above
// does not export it; it needs a row here too. A nid alone does not identify a row, because the
// same one can appear under two libraries: "R3TYO7Tdv5o" is listed under Gnm and under
// libSceGnmWaitFreeSubmit. Look rows up by nid and library together, and keep both rows when
// changing such a function.
const ExportRow export_rows[] = {
    GNM_ROW("b0xyllnVY-I", sceGnmAddEqEvent),
    GNM_ROW("b08AgtPlHPg", sceGnmAreSubmitsAllowed),
    GNM_ROW("ihxrbsoSKWc", sceGnmBeginWorkload),
    GNM_ROW("ffrNQOshows", sceGnmComputeWaitOnAddress),
    GNM_ROW("EJapNl2+pgU", sceGnmComputeWaitSemaphore),
    GNM_ROW("5udAm+6boVg", sceGnmCreateWorkloadStream),
    GNM_ROW("jwCEzr7uEP4", sceGnmDebuggerGetAddressWatch),
    GNM_ROW("PNf0G7gvFHQ", sceGnmDebuggerHaltWavefront),
    GNM_ROW("nO-tMnaxJiE", sceGnmDebuggerReadGds),
    GNM_ROW("t0HIQWnvK9E", sceGnmDebuggerReadSqIndirectRegister),
    GNM_ROW("HsLtF4jKe48", sceGnmDebuggerResumeWavefront),
    GNM_ROW("JRKSSV0YzwA", sceGnmDebuggerResumeWavefrontCreation),
    GNM_ROW("jpTMyYB8UBI", sceGnmDebuggerSetAddressWatch),
    GNM_ROW("MJG69Q7ti+s", sceGnmDebuggerWriteGds),
    GNM_ROW("PaFw9w6f808", sceGnmDebuggerWriteSqIndirectRegister),
    GNM_ROW("qpGITzPE+Zc", sceGnmDebugHardwareStatus),
    GNM_ROW("PVT+fuoS9gU", sceGnmDeleteEqEvent),
    GNM_ROW("UtObDRQiGbs", sceGnmDestroyWorkloadStream),
    GNM_ROW("bX5IbRvECXk", sceGnmDingDong),
    GNM_ROW("byXlqupd8cE", sceGnmDingDongForWorkload),
    GNM_ROW("HHo1BAljZO8", sceGnmDisableMipStatsReport),
    GNM_ROW("0BzLGljcwBo", sceGnmDispatchDirect),
    GNM_ROW("Z43vKp5k7r0", sceGnmDispatchIndirect),
    GNM_ROW("wED4ZXCFJT0", sceGnmDispatchIndirectOnMec),
    GNM_ROW("nF6bFRUBRAU", sceGnmDispatchInitDefaultHardwareState),
    GNM_ROW("HlTPoZ-oY7Y", sceGnmDrawIndex),
    GNM_ROW("GGsn7jMTxw4", sceGnmDrawIndexAuto),
    GNM_ROW("ED9-Fjr8Ta4", sceGnmDrawIndexIndirect),
    GNM_ROW("thbPcG7E7qk", sceGnmDrawIndexIndirectCountMulti),
    GNM_ROW("5q95ravnueg", sceGnmDrawIndexIndirectMulti),
    GNM_ROW("jHdPvIzlpKc", sceGnmDrawIndexMultiInstanced),
    GNM_ROW("oYM+YzfCm2Y", sceGnmDrawIndexOffset),
    GNM_ROW("4v+otIIdjqg", sceGnmDrawIndirect),
    GNM_ROW("cUCo8OvArrw", sceGnmDrawIndirectCountMulti),
    GNM_ROW("f5QQLp9rzGk", sceGnmDrawIndirectMulti),
    GNM_ROW("Idffwf3yh8s", sceGnmDrawInitDefaultHardwareState),
    GNM_ROW("QhnyReteJ1M", sceGnmDrawInitDefaultHardwareState175),
    GNM_ROW("0H2vBYbTLHI", sceGnmDrawInitDefaultHardwareState200),
    GNM_ROW("yb2cRhagD1I", sceGnmDrawInitDefaultHardwareState350),
    GNM_ROW("8lH54sfjfmU", sceGnmDrawInitToDefaultContextState),
    GNM_ROW("im2ZuItabu4", sceGnmDrawInitToDefaultContextState400),
    GNM_ROW("stDSYW2SBVM", sceGnmDrawOpaqueAuto),
    GNM_ROW("TLV4mswiZ4A", sceGnmDriverCaptureInProgress),
    GNM_ROW("ODEeJ1GfDtE", sceGnmDriverInternalRetrieveGnmInterface),
    GNM_ROW("4LSXsEKPTsE", sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger),
    GNM_ROW("MpncRjHNYRE", sceGnmDriverInternalRetrieveGnmInterfaceForGpuException),
    GNM_ROW("EwjWGcIOgeM", sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes),
    GNM_ROW("3EXdrVC7WFk", sceGnmDriverInternalRetrieveGnmInterfaceForReplay),
    GNM_ROW("P9iKqxAGeck", sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration),
    GNM_ROW("t-vIc5cTEzg", sceGnmDriverInternalRetrieveGnmInterfaceForValidation),
    GNM_ROW("BvvO8Up88Zc", sceGnmDriverInternalVirtualQuery),
    GNM_ROW("R6z1xM3pW-w", sceGnmDriverTraceInProgress),
    GNM_ROW("d88anrgNoKY", sceGnmDriverTriggerCapture),
    GNM_ROW("Fa3x75OOLRA", sceGnmEndWorkload),
    GNM_ROW("4Mv9OXypBG8", sceGnmFindResourcesPublic),
    GNM_ROW("iBt3Oe00Kvc", sceGnmFlushGarlic),
    GNM_ROW("GviyYfFQIkc", sceGnmGetCoredumpAddress),
    GNM_ROW("meiO-5ZCVIE", sceGnmGetCoredumpMode),
    GNM_ROW("O-7nHKgcNSQ", sceGnmGetCoredumpProtectionFaultTimestamp),
    GNM_ROW("bSJFzejYrJI", sceGnmGetDbgGcHandle),
    GNM_ROW("pd4C7da6sEg", sceGnmGetDebugTimestamp),
    GNM_ROW("UoYY0DWMC0U", sceGnmGetEqEventType),
    GNM_ROW("H7-fgvEutM0", sceGnmGetEqTimeStamp),
    GNM_ROW("oL4hGI1PMpw", sceGnmGetGpuBlockStatus),
    GNM_ROW("Fwvh++m9IQI", sceGnmGetGpuCoreClockFrequency),
    GNM_ROW("tZCSL5ulnB4", sceGnmGetGpuInfoStatus),
    GNM_ROW("iFirFzgYsvw", sceGnmGetLastWaitedAddress),
    GNM_ROW("KnldROUkWJY", sceGnmGetNumTcaUnits),
    GNM_ROW("FFVZcCu3zWU", sceGnmGetOffChipTessellationBufferSize),
    GNM_ROW("QJjPjlmPAL0", sceGnmGetOwnerName),
    GNM_ROW("dewXw5roLs0", sceGnmGetPhysicalCounterFromVirtualized),
    GNM_ROW("fzJdEihTFV4", sceGnmGetProtectionFaultTimeStamp),
    GNM_ROW("4PKnYXOhcx4", sceGnmGetResourceBaseAddressAndSizeInBytes),
    GNM_ROW("O0S96YnD04U", sceGnmGetResourceName),
    GNM_ROW("UBv7FkVfzcQ", sceGnmGetResourceShaderGuid),
    GNM_ROW("bdqdvIkLPIU", sceGnmGetResourceType),
    GNM_ROW("UoBuWAhKk7U", sceGnmGetResourceUserData),
    GNM_ROW("nEyFbYUloIM", sceGnmGetShaderProgramBaseAddress),
    GNM_ROW("k7iGTvDQPLQ", sceGnmGetShaderStatus),
    GNM_ROW("ln33zjBrfjk", sceGnmGetTheTessellationFactorRingBufferBaseAddress),
    GNM_ROW("QLdG7G-PBZo", sceGnmGpuPaDebugEnter),
    GNM_ROW("tVEdZe3wlbY", sceGnmGpuPaDebugLeave),
    GNM_ROW("NfvOrNzy6sk", sceGnmInsertDingDongMarker),
    GNM_ROW("7qZVNgEu+SY", sceGnmInsertPopMarker),
    GNM_ROW("aPIZJTXC+cU", sceGnmInsertPushColorMarker),
    GNM_ROW("W1Etj-jlW7Y", sceGnmInsertPushMarker),
    GNM_ROW("aj3L-iaFmyk", sceGnmInsertSetColorMarker),
    GNM_ROW("jiItzS6+22g", sceGnmInsertSetMarker),
    GNM_ROW("URDgJcXhQOs", sceGnmInsertThreadTraceMarker),
    GNM_ROW("1qXLHIpROPE", sceGnmInsertWaitFlipDone),
    GNM_ROW("HRyNHoAjb6E", sceGnmIsCoredumpValid),
    GNM_ROW("jg33rEKLfVs", sceGnmIsUserPaEnabled),
    GNM_ROW("26PM5Mzl8zc", sceGnmLogicalCuIndexToPhysicalCuIndex),
    GNM_ROW("RU74kek-N0c", sceGnmLogicalCuMaskToPhysicalCuMask),
    GNM_ROW("Kl0Z3LH07QI", sceGnmLogicalTcaUnitToPhysical),
    GNM_ROW("29oKvKXzEZo", sceGnmMapComputeQueue),
    GNM_ROW("A+uGq+3KFtQ", sceGnmMapComputeQueueWithPriority),
    GNM_ROW("+N+wrSYBLIw", sceGnmPaDisableFlipCallbacks),
    GNM_ROW("8WDA9RiXLaw", sceGnmPaEnableFlipCallbacks),
    GNM_ROW("tNuT48mApTc", sceGnmPaHeartbeat),
    GNM_ROW("6IMbpR7nTzA", sceGnmQueryResourceRegistrationUserMemoryRequirements),
    GNM_ROW("+rJnw2e9O+0", sceGnmRaiseUserExceptionEvent),
    GNM_ROW("9Mv61HaMhfA", sceGnmRegisterGdsResource),
    GNM_ROW("t7-VbMosbR4", sceGnmRegisterGnmLiveCallbackConfig),
    GNM_ROW("ZFqKFl23aMc", sceGnmRegisterOwner),
    GNM_ROW("nvEwfYAImTs", sceGnmRegisterResource),
    GNM_ROW("gObODli-OH8", sceGnmRequestFlipAndSubmitDone),
    GNM_ROW("6YRHhh5mHCs", sceGnmRequestFlipAndSubmitDoneForWorkload),
    GNM_ROW("f85orjx7qts", sceGnmRequestMipStatsReportAndReset),
    GNM_ROW("MYRtYhojKdA", sceGnmResetVgtControl),
    GNM_ROW("hS0MKPRdNr0", sceGnmSdmaClose),
    GNM_ROW("31G6PB2oRYQ", sceGnmSdmaConstFill),
    GNM_ROW("Lg2isla2XeQ", sceGnmSdmaCopyLinear),
    GNM_ROW("-Se2FY+UTsI", sceGnmSdmaCopyTiled),
    GNM_ROW("OlFgKnBsALE", sceGnmSdmaCopyWindow),
    GNM_ROW("LQQN0SwQv8c", sceGnmSdmaFlush),
    GNM_ROW("suUlSjWr7CE", sceGnmSdmaGetMinCmdSize),
    GNM_ROW("5AtqyMgO7fM", sceGnmSdmaOpen),
    GNM_ROW("KXltnCwEJHQ", sceGnmSetCsShader),
    GNM_ROW("Kx-h-nWQJ8A", sceGnmSetCsShaderWithModifier),
    GNM_ROW("X9Omw9dwv5M", sceGnmSetEmbeddedPsShader),
    GNM_ROW("+AFvOEXrKJk", sceGnmSetEmbeddedVsShader),
    GNM_ROW("FUHG8sQ3R58", sceGnmSetEsShader),
    GNM_ROW("jtkqXpAOY6w", sceGnmSetGsRingSizes),
    GNM_ROW("UJwNuMBcUAk", sceGnmSetGsShader),
    GNM_ROW("VJNjFtqiF5w", sceGnmSetHsShader),
    GNM_ROW("vckdzbQ46SI", sceGnmSetLsShader),
    GNM_ROW("bQVd5YzCal0", sceGnmSetPsShader),
    GNM_ROW("5uFKckiJYRM", sceGnmSetPsShader350),
    GNM_ROW("q-qhDxP67Hg", sceGnmSetResourceRegistrationUserMemory),
    GNM_ROW("K3BKBBYKUSE", sceGnmSetResourceUserData),
    GNM_ROW("0O3xxFaiObw", sceGnmSetSpiEnableSqCounters),
    GNM_ROW("lN7Gk-p9u78", sceGnmSetSpiEnableSqCountersForUnitInstance),
    GNM_ROW("+xuDhxlWRPg", sceGnmSetupMipStatsReport),
    GNM_ROW("cFCp0NX8wf0", sceGnmSetVgtControl),
    GNM_ROW("gAhCn6UiU4Y", sceGnmSetVsShader),
    GNM_ROW("y+iI2lkX+qI", sceGnmSetWaveLimitMultiplier),
    GNM_ROW("XiyzNZ9J4nQ", sceGnmSetWaveLimitMultipliers),
    GNM_ROW("kkn+iy-mhyg", sceGnmSpmEndSpm),
    GNM_ROW("aqhuK2Mj4X4", sceGnmSpmInit),
    GNM_ROW("KHpZ9hJo1c0", sceGnmSpmInit2),
    GNM_ROW("QEsMC+M3yjE", sceGnmSpmSetDelay),
    GNM_ROW("hljMAxTLNF0", sceGnmSpmSetMuxRam),
    GNM_ROW("bioGsp74SLM", sceGnmSpmSetMuxRam2),
    GNM_ROW("cMWWYeqQQlM", sceGnmSpmSetSelectCounter),
    GNM_ROW("-zJi8Vb4Du4", sceGnmSpmSetSpmSelects),
    GNM_ROW("xTsOqp-1bE4", sceGnmSpmSetSpmSelects2),
    GNM_ROW("AmmYLcJGTl0", sceGnmSpmStartSpm),
    GNM_ROW("UHDiSFDxNao", sceGnmSqttFini),
    GNM_ROW("a3tLC56vwug", sceGnmSqttFinishTrace),
    GNM_ROW("L-owl1dSKKg", sceGnmSqttGetBcInfo),
    GNM_ROW("LQtzqghKQm4", sceGnmSqttGetGpuClocks),
    GNM_ROW("wYN5mmv6Ya8", sceGnmSqttGetHiWater),
    GNM_ROW("9X4SkENMS0M", sceGnmSqttGetStatus),
    GNM_ROW("lbMccQM2iqc", sceGnmSqttGetTraceCounter),
    GNM_ROW("DYAC6JUeZvM", sceGnmSqttGetTraceWptr),
    GNM_ROW("pS2tjBxzJr4", sceGnmSqttGetWrapCounts),
    GNM_ROW("rXV8az6X+fM", sceGnmSqttGetWrapCounts2),
    GNM_ROW("ARS+TNLopyk", sceGnmSqttGetWritebackLabels),
    GNM_ROW("X6yCBYPP7HA", sceGnmSqttInit),
    GNM_ROW("2IJhUyK8moE", sceGnmSqttSelectMode),
    GNM_ROW("QA5h6Gh3r60", sceGnmSqttSelectTarget),
    GNM_ROW("F5XJY1XHa3Y", sceGnmSqttSelectTokens),
    GNM_ROW("wJtaTpNZfH4", sceGnmSqttSetCuPerfMask),
    GNM_ROW("kY4dsQh+SH4", sceGnmSqttSetDceEventWrite),
    GNM_ROW("7XRH1CIfNpI", sceGnmSqttSetHiWater),
    GNM_ROW("05YzC2r3hHo", sceGnmSqttSetTraceBuffer2),
    GNM_ROW("ASUric-2EnI", sceGnmSqttSetTraceBuffers),
    GNM_ROW("gPxYzPp2wlo", sceGnmSqttSetUserData),
    GNM_ROW("d-YcZX7SIQA", sceGnmSqttSetUserdataTimer),
    GNM_ROW("ru8cb4he6O8", sceGnmSqttStartTrace),
    GNM_ROW("gVuGo1nBnG8", sceGnmSqttStopTrace),
    GNM_ROW("OpyolX6RwS0", sceGnmSqttSwitchTraceBuffer),
    GNM_ROW("dl5u5eGBgNk", sceGnmSqttSwitchTraceBuffer2),
    GNM_ROW("QLzOwOF0t+A", sceGnmSqttWaitForEvent),
    GNM_ROW("xbxNatawohc", sceGnmSubmitAndFlipCommandBuffers),
    GNM_ROW("Ga6r7H6Y0RI", sceGnmSubmitAndFlipCommandBuffersForWorkload),
    GNM_ROW("zwY0YV91TTI", sceGnmSubmitCommandBuffers),
    GNM_ROW("jRcI8VcgTz4", sceGnmSubmitCommandBuffersForWorkload),
    GNM_ROW("yvZ73uQUqrk", sceGnmSubmitDone),
    GNM_ROW("ArSg-TGinhk", sceGnmUnmapComputeQueue),
    GNM_ROW("yhFCnaz5daw", sceGnmUnregisterAllResourcesForOwner),
    GNM_ROW("fhKwCVVj9nk", sceGnmUnregisterOwnerAndResources),
    GNM_ROW("k8EXkhIP+lM", sceGnmUnregisterResource),
    GNM_ROW("nLM2i2+65hA", sceGnmUpdateGsShader),
    GNM_ROW("GNlx+y7xPdE", sceGnmUpdateHsShader),
    GNM_ROW("4MgRw-bVNQU", sceGnmUpdatePsShader),
    GNM_ROW("mLVL7N7BVBg", sceGnmUpdatePsShader350),
    GNM_ROW("V31V01UiScY", sceGnmUpdateVsShader),
    GNM_ROW("iCO804ZgzdA", sceGnmValidateCommandBuffers),
    GNM_ROW("SXw4dZEkgpA", sceGnmValidateDisableDiagnostics),
    GNM_ROW("BgM3t3LvcNk", sceGnmValidateDisableDiagnostics2),
    GNM_ROW("qGP74T5OWJc", sceGnmValidateDispatchCommandBuffers),
    GNM_ROW("hsZPf1lON7E", sceGnmValidateDrawCommandBuffers),
    GNM_ROW("RX7XCNSaL6I", sceGnmValidateGetDiagnosticInfo),
    GNM_ROW("5SHGNwLXBV4", sceGnmValidateGetDiagnostics),
    GNM_ROW("HzMN7ANqYEc", sceGnmValidateGetVersion),
    GNM_ROW("rTIV11nMQuM", sceGnmValidateOnSubmitEnabled),
    GNM_ROW("MBMa6EFu4Ko", sceGnmValidateResetState),
    GNM_ROW("Q7t4VEYLafI", sceGnmValidationRegisterMemoryCheckCallback),
    GNM_ROW("xeTLfxVIQO4", sceRazorCaptureCommandBuffersOnlyImmediate),
    GNM_ROW("9thMn+uB1is", sceRazorCaptureCommandBuffersOnlySinceLastFlip),
    GNM_ROW("u9YKpRRHe-M", sceRazorCaptureImmediate),
    GNM_ROW("4UFagYlfuAM", sceRazorCaptureSinceLastFlip),
    GNM_ROW("f33OrruQYbM", sceRazorIsLoaded),
    GNM_ROW("Bj0GWi1jWcM", Func_063D065A2D6359C3),
    GNM_ROW("DKusr7JYQp0", Func_0CABACAFB258429D),
    GNM_ROW("FQzzNvwumaM", Func_150CF336FC2E99A3),
    GNM_ROW("F8pof57lLUk", Func_17CA687F9EE52D49),
    GNM_ROW("GHC4n3Wca0U", Func_1870B89F759C6B45),
    GNM_ROW("JvkCnvaKlV4", Func_26F9029EF68A955E),
    GNM_ROW("MB49u6sJLbA", Func_301E3DBBAB092DB0),
    GNM_ROW("MLr+Fyrxf+8", Func_30BAFE172AF17FEF),
    GNM_ROW("Pmo+ggPZUxc", Func_3E6A3E8203D95317),
    GNM_ROW("QP7vDGU0xDQ", Func_40FEEF0C6534C434),
    GNM_ROW("QWuQed5Mus4", Func_416B9079DE4CBACE),
    GNM_ROW("R3TYO7Tdv5o", Func_4774D83BB4DDBF9A),
    GNM_ROW("UGePHM7rmgA", Func_50678F1CCEEB9A00),
    GNM_ROW("VKLsX6TGJBM", Func_54A2EC5FA4C62413),
    GNM_ROW("WpxSyDE4rms", Func_5A9C52C83138AE6B),
    GNM_ROW("XSIZOjHqEUI", Func_5D22193A31EA1142),
    GNM_ROW("clo23rtglI0", Func_725A36DEBB60948D),
    GNM_ROW("gCGlAvphubs", Func_8021A502FA61B9BB),
    GNM_ROW("nQAv4PpA8OY", Func_9D002FE0FA40F0E6),
    GNM_ROW("nSl-NqcCi3E", Func_9D297F36A7028B71),
    GNM_ROW("otfsenvPebM", Func_A2D7EC7A7BCF79B3),
    GNM_ROW("qhKjy4mQhUo", Func_AA12A3CB8990854A),
    GNM_ROW("rcjdwAUCC8Y", Func_ADC8DDC005020BC6),
    GNM_ROW("sKhoi2ectC0", Func_B0A8688B679CB42D),
    GNM_ROW("tIkCC1FXpf8", Func_B489020B5157A5FF),
    GNM_ROW("ut57TBmRQN0", Func_BADE7B4C199140DD),
    GNM_ROW("0VEbnc-7Pdk", Func_D1511B9DCFFB3DD9),
    GNM_ROW("1TRGZJsC5Y4", Func_D53446649B02E58E),
    GNM_ROW("2Lbo4o4e8KM", Func_D8B6E8E28E1EF0A3),
    GNM_ROW("2T1zOhnddFQ", Func_D93D733A19DD7454),
    GNM_ROW("3plUQ7wqgxc", Func_DE995443BC2A8317),
    GNM_ROW("326VKBUMI-8", Func_DF6E9528150C23FF),
    GNM_ROW("7LTGukH+M1A", Func_ECB4C6BA41FE3350),
    GNM_ROW_IN("dqPBvjFVpTA", sceGnmDebugModuleReset, "libSceGnmDebugModuleReset"),
    GNM_ROW_IN("RNPAItiMLIg", sceGnmDebugReset, "libSceGnmDebugReset"),
    GNM_ROW_IN("xMMot887QXE", Func_C4C328B7CF3B4171, "libSceGnmDebugReset"),
    GNM_ROW_IN("pF1HQjbmQJ0", sceGnmDrawInitToDefaultContextStateInternalCommand, "libSceGnmDriverCompat"),
    GNM_ROW_IN("jajhf-Gi3AI", sceGnmDrawInitToDefaultContextStateInternalSize, "libSceGnmDriverCompat"),
    GNM_ROW_IN("vbcR4Ken6AA", sceGnmFindResources, "libSceGnmDriverResourceRegistration"),
    GNM_ROW_IN("eLQbNsKeTkU", sceGnmGetResourceRegistrationBuffers, "libSceGnmDriverResourceRegistration"),
    GNM_ROW_IN("j6mSQs3UgaY", sceGnmRegisterOwnerForSystem, "libSceGnmDriverResourceRegistration"),
    GNM_ROW_IN("HEOIaxbuVTA", Func_1C43886B16EE5530, "libSceGnmDriverResourceRegistration"),
    GNM_ROW_IN("gQNwGezNDgE", Func_81037019ECCD0E01, "libSceGnmDriverResourceRegistration"),
    GNM_ROW_IN("v7QcBXR48L8", Func_BFB41C057478F0BF, "libSceGnmDriverResourceRegistration"),
    GNM_ROW_IN("5R1E24FRI4w", Func_E51D44DB8151238C, "libSceGnmDriverResourceRegistration"),
    GNM_ROW_IN("+RaJBCVJZVM", Func_F916890425496553, "libSceGnmDriverResourceRegistration"),
    GNM_ROW_IN("Fwvh++m9IQI", sceGnmGetGpuCoreClockFrequency, "libSceGnmGetGpuCoreClockFrequency"),
    GNM_ROW_IN("R3TYO7Tdv5o", Func_4774D83BB4DDBF9A, "libSceGnmWaitFreeSubmit"),
    GNM_ROW_IN("ut57TBmRQN0", Func_BADE7B4C199140DD, "libSceGnmWaitFreeSubmit"),
};

#undef GNM_ROW
#undef GNM_ROW_IN

} // namespace

// Gives a read-only view of the table without needing a resolver. The span refers to a static
// array, so it stays valid for the life of the program and the caller has nothing to free. Its
// length is taken from the array type, so added rows show up without a count to update.
std::span<const ExportRow> Exports() {
    return export_rows;
}

// Touches nothing but the resolver, so the exports can be registered without a window, a presenter
// or a command processor. It is separate from RegisterLib for that reason, and functions reached
// this way may then find CommandProcessor() null. The resolver must not be null. Nothing is
// remembered between calls, so calling it twice on one resolver adds each row twice.
void RegisterExports(Core::Loader::SymbolsResolver* sym) {
    for (const ExportRow& row : export_rows) {
        // The function name in the row is not passed on; the resolver gets the nid and the
        // address. The row for sceGnmDebugReset, for instance, passes "libSceGnmDebugReset" as the
        // library and still "libSceGnmDriver" as the third argument.
        sym->AddSymbol(row.nid, row.library, Gnm, Core::Loader::SymbolType::Function, row.address);
    }
}

// Brings the driver up in a fixed order: window check, command processor, presenter, SDK version,
// idle interrupt handler, and the exports last. Each step relies on the ones before it, so keep
// the order when adding to it. Call it once: a second call would replace the Liverpool while the
// first presenter, built on the old one, still exists.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    LOG_INFO(Lib_GnmDriver, "Initializing presenter");
    // The window is created and published elsewhere, and this function neither creates nor waits
    // for it. Whoever starts the program has to set g_window before the libraries are registered.
    Frontend::WindowSDL* window = g_window.load();
    // The check has to come before the presenter is built, because the pointer is dereferenced
    // there to form a reference and a null one would be undefined behaviour.
    ASSERT_MSG(window != nullptr, "GPU driver registered before the window exists");
    // Comes before the presenter, whose constructor takes this pointer.
    liverpool = std::make_unique<AmdGpu::Liverpool>();
    // Published before the presenter is constructed, so code that runs during that construction
    // and asks CommandProcessor() already gets the real object. The store uses the default
    // sequentially consistent order, which includes the release that the acquire load in
    // CommandProcessor() pairs with. Ownership stays with liverpool.
    command_processor.store(liverpool.get());
    // The window goes in by reference and the command processor as a raw pointer, so the presenter
    // is handed neither's ownership. Both have to outlive it; for the Liverpool, the declaration
    // order at the top of the file takes care of that.
    presenter = std::make_unique<Vulkan::Presenter>(*window, liverpool.get());
    s32 version = 0;
    // On failure the version is set back to 0 explicitly, so the result does not depend on whether
    // the failed call wrote something into the variable first. Zero is thus what readers of
    // sdk_version see when the version could not be obtained, and a comparison against a minimum
    // version then treats the program as older than any real one.
    if (Kernel::sceKernelGetCompiledSdkVersion(&version) != ORBIS_OK) {
        version = 0;
    }
    // The kernel call fills a signed integer, while the shared value is unsigned. The cast keeps
    // the bits, so a version with its top bit set would compare as a large number and not as a
    // negative one.
    sdk_version.store(static_cast<u32>(version));
    // Registered before the exports, so that no guest call can submit work through them while the
    // GpuIdle interrupt still lacks its handler. The nullptr is the same value that
    // SetCommandProcessorForTests passes to Unregister to remove this handler; change one and the
    // other has to follow.
    Common::Singleton<Platform::IrqController>::Instance()->Register(Platform::InterruptId::GpuIdle,
                                                                    ResetSubmissionLock, nullptr);
    // Left until last: once the symbols are in the resolver, guest code can be linked to them, and
    // by then the state they use is in place.
    RegisterExports(sym);
}

// Returns the command processor in use at this moment, or null if neither RegisterLib nor a test
// has set one. The caller does not own it. Ask again for each use and do not keep the pointer,
// since SetCommandProcessorForTests can swap it.
AmdGpu::Liverpool* CommandProcessor() {
    // The acquire load pairs with the stores to this pointer: a thread that sees the new address
    // also sees the fully constructed Liverpool behind it.
    return command_processor.load(std::memory_order_acquire);
}

// Null until RegisterLib has built the presenter, and also in a test that only installs a command
// processor. Unlike CommandProcessor(), this reads a plain unique_ptr without synchronisation, so
// a calling thread has to be started after RegisterLib returns or be ordered after it in some
// other way. Ownership stays here.
Vulkan::Presenter* GetPresenter() {
    return presenter.get();
}

// Swaps in a test's command processor, or goes back to the library's own when given null. The
// handler comes off first, then the submission state is reset, then the pointer changes, and only
// then is the handler put back. The steps are not atomic as a group, so no other thread should be
// submitting meanwhile. The caller keeps ownership of its object and should call this with null
// before destroying it.
void SetCommandProcessorForTests(AmdGpu::Liverpool* gpu) {
    auto* const irqs = Common::Singleton<Platform::IrqController>::Instance();
    // Taking the handler off first keeps a GpuIdle interrupt from running ResetSubmissionLock in
    // the middle of the reset below, and keeps repeated calls from registering it a second time.
    // This line is also reached when no handler is registered, as in a test process where
    // RegisterLib never ran.
    irqs->Unregister(Platform::InterruptId::GpuIdle, nullptr);
    // Done while the old pointer is still published, so that the new command processor starts
    // without submission state left from the previous one.
    ResetSubmissionStateForTests();
    // With null the pointer falls back to the object from RegisterLib, which is itself null if
    // that function never ran. CommandProcessor() can therefore return null after a test has
    // finished.
    command_processor.store(gpu != nullptr ? gpu : liverpool.get());
    // The handler is registered only for a lent command processor. After a call with null, GpuIdle
    // has no handler from this library.
    if (gpu != nullptr) {
        irqs->Register(Platform::InterruptId::GpuIdle, ResetSubmissionLock, nullptr);
    }
}

// ---- Queries and workloads ----

u32 sceGnmGetGpuCoreClockFrequency() {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The mode is asked on each call and not cached. Read as hertz, the results are 911 MHz in Neo
    // mode and 800 MHz otherwise. Both rows of this function in the export table lead here, so the
    // two libraries give the same answer.
    return Kernel::sceKernelIsNeoMode() ? 911000000u : 800000000u;
}

int sceGnmGetOffChipTessellationBufferSize() {
    LOG_TRACE(Lib_GnmDriver, "called");
    // 0x800000 is 8 * 1024 * 1024 = 8388608, which is 8 MiB when counted in bytes. Unlike the
    // clock frequency, it does not depend on the console mode.
    return 0x800000;
}

int sceGnmGetDbgGcHandle() {
    LOG_TRACE(Lib_GnmDriver, "called");
    // A negative value where the caller expects a handle. Nothing is opened or counted here, so
    // there is nothing to close afterwards.
    return -1;
}

// Checks its arguments and hands out a fixed id without recording anything, so it does not matter
// whether the stream was created first or how many workloads are already open. The result is 0 on
// success, 3 for a null output pointer and 1 for a stream out of range.
int sceGnmBeginWorkload(u32 workload_stream, u64* workload) {
    // Accepted streams are 0 to 15. The parameter is unsigned, so one comparison covers both ends:
    // a caller's -1 arrives as 4294967295 and is refused.
    constexpr u32 NumWorkloadStreams = 16;
    // Tested before the stream number, so a call with both arguments bad gets 3 and not 1, and the
    // write further down has a valid target.
    if (workload == nullptr) {
        return 3;
    }
    // The output is written in both cases, so a failed call leaves 0 there and not the caller's
    // old value. Stream 15 gives workload 1 and result 0; stream 16 gives workload 0 and result 1.
    // The id 0 is one that sceGnmEndWorkload refuses.
    const bool valid = workload_stream < NumWorkloadStreams;
    *workload = valid ? 1 : 0;
    return valid ? 0 : 1;
}

// Each successful call yields the same stream number, 1, which lies inside the range
// sceGnmBeginWorkload accepts. No stream is allocated, which fits with sceGnmDestroyWorkloadStream
// being a stub that only logs.
int sceGnmCreateWorkloadStream(u64 param1, u32* workload_stream) {
    // The first argument is only compared with zero; its value is not used otherwise. On this path
    // the output stays untouched, unlike in sceGnmBeginWorkload, which writes 0 for a bad stream.
    if (param1 == 0 || workload_stream == nullptr) {
        return 3;
    }
    *workload_stream = 1;
    return 0;
}

int sceGnmEndWorkload(u64 workload) {
    // The conditional operator binds more loosely than the && here, so the whole range test is its
    // condition. An id is accepted when it is not zero and its top four bits are clear: 1, the id
    // from sceGnmBeginWorkload, gives 0, while 0 and 0x1000000000000000 both give 2. No open
    // workload is looked up, so ending the same id twice succeeds both times.
    return workload >= 1 && workload <= 0x0FFFFFFFFFFFFFFFull ? 0 : 2;
}

} // namespace Libraries::GnmDriver
