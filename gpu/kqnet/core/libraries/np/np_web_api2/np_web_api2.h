// libSceNpWebApi2's exports towards the game. Each checks its arguments, writes its log lines, calls
// one operation of the object model (np_web_api2_internal.h) and returns that operation's result
// unchanged. Exports run on whichever game thread calls them and take no lock of their own.
#pragma once

#include <span>

#include "common/types.h"
#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"

namespace Core::Loader {
// A forward declaration is enough, because RegisterLib takes no more than a pointer; users of this
// header need not include the loader.
class SymbolsResolver;
}

namespace Libraries::Np::NpWebApi2 {

s32 sceNpWebApi2AbortRequest(s64 request_id);
s32 sceNpWebApi2AddHttpRequestHeader(s64 request_id, const char* field_name, const char* field_value);
s32 sceNpWebApi2AddWebTraceTag(s64 request_id, const char* value);
// The one export here without a result code, so a game learns of a timeout from its other calls.
void sceNpWebApi2CheckTimeout();
// Returns 0 on success and delivers the request id through request_id, which may be null.
s32 sceNpWebApi2CreateMultipartRequest(s32 user_ctx_id, const char* api_group, const char* path, const char* method,
                                       s64* request_id);
s32 sceNpWebApi2CreateRequest(s32 user_ctx_id, const char* api_group, const char* path, const char* method,
                              const OrbisNpWebApi2ContentParameter* content_parameter, s64* request_id);
// The library context id sits in the upper 16 bits of the result. Later calls can therefore take a
// user_ctx_id alone and still find the library context: 0x30005 >> 16 is 3.
s32 sceNpWebApi2CreateUserContext(s32 lib_ctx_id, s32 user_id);
s32 sceNpWebApi2DeleteRequest(s64 request_id);
s32 sceNpWebApi2DeleteUserContext(s32 user_ctx_id);
s32 sceNpWebApi2GetHttpResponseHeaderValue(s64 request_id, const char* field_name, char* value, u64 value_size);
// Needs no buffer, so a game can ask for the length before it allocates one for the call above.
s32 sceNpWebApi2GetHttpResponseHeaderValueLength(s64 request_id, const char* field_name, u64* field_value_length);
s32 sceNpWebApi2GetMemoryPoolStats(s32 lib_ctx_id, OrbisNpWebApi2MemoryPoolStats* stats);
// A positive result is the library context id, from 1 to 0x7FFF. The game passes it to the calls
// that take lib_ctx_id and finally to sceNpWebApi2Terminate.
s32 sceNpWebApi2Initialize(s32 lib_http_ctx_id, u64 pool_size);
s32 sceNpWebApi2InitializeForPresence(s32 lib_http_ctx_id, u64 pool_size);
// The caller must set struct_size to the exact size of the record, otherwise the call fails before
// anything is made.
s32 sceNpWebApi2IntInitialize(const OrbisNpWebApi2IntInitializeArgs* args);
s32 sceNpWebApi2IntInitialize2(const OrbisNpWebApi2IntInitialize2Args* args);
s32 sceNpWebApi2PushEventAbortHandle(s32 lib_ctx_id, s32 handle_id);
// filter_param points to an array of filter_param_num entries, and zero entries are refused.
s32 sceNpWebApi2PushEventCreateFilter(s32 lib_ctx_id, s32 handle_id, const char* np_service_name,
                                      u32 np_service_label, const OrbisNpWebApi2PushEventFilterParameter* filter_param,
                                      u64 filter_param_num);
s32 sceNpWebApi2PushEventCreateHandle(s32 lib_ctx_id);
// Returns 0 and not an id; the id is the record written to push_ctx_id, which must not be null.
s32 sceNpWebApi2PushEventCreatePushContext(s32 user_ctx_id, OrbisNpWebApi2PushEventPushContextId* push_ctx_id);
s32 sceNpWebApi2PushEventDeleteFilter(s32 lib_ctx_id, s32 filter_id);
s32 sceNpWebApi2PushEventDeleteHandle(s32 lib_ctx_id, s32 handle_id);
s32 sceNpWebApi2PushEventDeletePushContext(s32 user_ctx_id, const OrbisNpWebApi2PushEventPushContextId* push_ctx_id);
// cb_func is required, while user_arg is passed on unchecked and may be null.
s32 sceNpWebApi2PushEventRegisterCallback(s32 user_ctx_id, s32 filter_id, OrbisNpWebApi2PushEventCallback cb_func,
                                          void* user_arg);
s32 sceNpWebApi2PushEventRegisterPushContextCallback(s32 user_ctx_id, s32 filter_id,
                                                     OrbisNpWebApi2PushEventPushContextCallback cb_func,
                                                     void* user_arg);
s32 sceNpWebApi2PushEventSetHandleTimeout(s32 lib_ctx_id, s32 handle_id, u32 timeout);
s32 sceNpWebApi2PushEventStartPushContextCallback(s32 user_ctx_id,
                                                  const OrbisNpWebApi2PushEventPushContextId* push_ctx_id);
s32 sceNpWebApi2PushEventUnregisterCallback(s32 user_ctx_id, s32 callback_id);
s32 sceNpWebApi2PushEventUnregisterPushContextCallback(s32 user_ctx_id, s32 callback_id);
s32 sceNpWebApi2ReadData(s64 request_id, void* data, u64 size);
// part_index starts at 1, and empty parts are refused.
s32 sceNpWebApi2SendMultipartRequest(s64 request_id, s32 part_index, const void* data, u64 data_size,
                                     OrbisNpWebApi2ResponseInformationOption* resp_info_option);
s32 sceNpWebApi2SendRequest(s64 request_id, const void* data, u64 data_size,
                            OrbisNpWebApi2ResponseInformationOption* resp_info_option);
s32 sceNpWebApi2SetRequestTimeout(s64 request_id, u32 timeout);
// Deletes the user contexts that are left, so a game need not delete them first. The id is invalid
// afterwards.
s32 sceNpWebApi2Terminate(s32 lib_ctx_id);

/// Every row of the table, in registration order (the last three under
/// "libSceNpWebApi2AsyncRestricted"). Any thread.
std::span<const GuestExports::ExportRow> NpWebApi2Exports();
// Static storage backs this span too, so it can be kept for the life of the process.
std::span<const GuestExports::ExportRow> NpWebApi2AsyncRestrictedExports();

/// Registers the empty push-event pump "npwebapi2_push", then the 42 rows. Main thread, at start-up.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpWebApi2
