/*
 * Entry points that a game calls for web requests and push events, together with the tables that
 * publish them by name. A call arrives through its table row, has its arguments screened, is
 * logged, and goes on to a lower-case operation that owns the real state; nothing is kept here
 * between calls. Exports that make an object hand back a positive id as their result, while the
 * request and push context ones return 0 and write the id through a pointer. Pointers from the
 * game refer to guest memory, so records are copied with GuestCopy before their fields are used.
 * RegisterLib has to run before a game can find any of these names.
 */
#include "core/libraries/np/np_web_api2/np_web_api2.h"

#include <string>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http_text.h"
#include "core/libraries/np/np_manager.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpWebApi2 {

namespace {

// Highest library context id. A user context id carries the library id in its upper 16 bits, so
// this bound keeps the combined s32 positive: 0x7FFF << 16 with a low part of 0xFFFF gives
// 0x7FFFFFFF.
constexpr s32 kLastLibCtxId = 0x7FFF;
// The label value that sceNpWebApi2PushEventCreateFilter refuses when a service name comes with
// it. Without a name, the same label is accepted.
constexpr u32 kNoServiceLabel = 0xFFFFFFFFu;

// A text argument as a log line shows it. The checked rows have made sure it is readable.
std::string Text(const char* text) {
    // Building a std::string from a null pointer is undefined behaviour, so null gets a visible
    // placeholder. Optional texts, such as the service name of a filter, depend on this.
    return text != nullptr ? std::string{text} : std::string{"(null)"};
}

// Logs the rejection and returns the error code, so a caller can do both in one return statement.
// The function name and line are parameters because __func__ in here would name this helper
// instead of the export that failed.
s32 InvalidParameters(const char* function, int line) {
    if (Common::Log::ShouldLog(Common::Log::Level::err)) {
        Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::err, __FILE__, line, function,
                           "Invalid parameters");
    }
    return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
}
// A macro, since __func__ and __LINE__ must expand at the place where the export rejects its
// arguments.
#define INVALID_PARAMETERS() InvalidParameters(__func__, __LINE__)

// The "created" line of the exports that make an object with an id.
s32 Created(s32 result, const char* what, const char* function, int line) {
    // Only a positive result is an id. Errors and zero pass through without a "created" line, and
    // the caller gets the same value back in every case.
    if (result > 0 && Common::Log::ShouldLog(Common::Log::Level::info)) {
        Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::info, __FILE__, line, function,
                           fmt::format("created {} = {:#x}", what, result));
    }
    return result;
}
// The expression given as result becomes a function argument, so a create call written inside the
// macro runs exactly once.
#define CREATED(result, what) Created(result, what, __func__, __LINE__)

// Turns a push context id in guest memory into the number shown in log lines. Callers check the
// pointer for null first.
s64 KeyOf(const OrbisNpWebApi2PushEventPushContextId* id) {
    OrbisNpWebApi2PushEventPushContextId copy{};
    // Eight bytes are what PushContextKey reads from uuid. The local copy starts zeroed, so bytes
    // that are not filled count as zero in the key.
    GuestCopy::CopyFromGuest(&copy, id, 8);
    return PushContextKey(copy);
}

// Shared second half of the plain and the multipart request exports: creates the request, logs its
// id and hands the id to the game. The exports pass their own name and line so that the log line
// points at them.
s32 CreateRequestExport(s32 user_ctx_id, const char* api_group, const char* path, const char* method,
                        const OrbisNpWebApi2ContentParameter* content_parameter, bool multipart, s64* request_id,
                        const char* function, int line) {
    // The operation writes into this local, and guest memory is written only after success. A
    // failed creation therefore leaves the game's request_id as it was.
    s64 id = 0;
    const s32 result = createRequest(user_ctx_id, api_group, path, method, content_parameter, multipart, &id);
    if (result != 0) {
        return result;
    }
    if (Common::Log::ShouldLog(Common::Log::Level::info)) {
        Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, Common::Log::Level::info, __FILE__, line, function,
                           fmt::format("created request_id = {:#x}", id));
    }
    // A null request_id is not an error: the request exists all the same, 0 is returned, and the
    // id shows up only in the log.
    if (request_id != nullptr) {
        GuestCopy::StoreToGuest(request_id, id);
    }
    return 0;
}

} // namespace

s32 sceNpWebApi2AbortRequest(s64 request_id) {
    LOG_INFO(Lib_NpWebApi2, "called, request_id = {:#x}", request_id);
    return abortRequest(request_id);
}

s32 sceNpWebApi2AddHttpRequestHeader(s64 request_id, const char* field_name, const char* field_value) {
    // Null is refused ahead of the log line, because the header name is examined there to decide
    // whether the value must be masked.
    if (field_name == nullptr || field_value == nullptr) {
        return INVALID_PARAMETERS();
    }
    // Credentials never reach the log.
    LOG_INFO(Lib_NpWebApi2, "called, request_id = {:#x}, field_name = {}, field_value = {}", request_id,
             Text(field_name), Http::IsSecretHeaderName(field_name) ? std::string{"***"} : Text(field_value));
    // The mask applies to the log text alone; the request receives the real value.
    return addHttpRequestHeader(request_id, field_name, field_value);
}

// Adds a header whose name is fixed and whose value the game supplies.
s32 sceNpWebApi2AddWebTraceTag(s64 request_id, const char* value) {
    if (value == nullptr) {
        return INVALID_PARAMETERS();
    }
    LOG_INFO(Lib_NpWebApi2, "called, request_id = {:#x}, value = {}", request_id, Text(value));
    // Going through the general header operation means that the tag obeys the same rules and
    // yields the same errors as a header added by name.
    return addHttpRequestHeader(request_id, "X-Psn-WebTrace-Tag", value);
}

// A game may poll this in a tight loop: checkTimeout returns early while the last scan is less
// than 1000 microseconds old.
void sceNpWebApi2CheckTimeout() {
    LOG_TRACE(Lib_NpWebApi2, "called");
    checkTimeout();
}

// Differs from sceNpWebApi2CreateRequest in that it takes no content parameter: it passes null in
// that place and sets the multipart flag. The parts are sent later, one call each, through
// sceNpWebApi2SendMultipartRequest.
s32 sceNpWebApi2CreateMultipartRequest(s32 user_ctx_id, const char* api_group, const char* path, const char* method,
                                       s64* request_id) {
    if (api_group == nullptr || path == nullptr || method == nullptr) {
        return INVALID_PARAMETERS();
    }
    // The path goes through RedactUrlForLog first, since a URL can carry private values in its
    // query.
    LOG_INFO(Lib_NpWebApi2, "called, user_ctx_id = {:#x}, api_group = {}, path = {}, method = {}", user_ctx_id,
             Text(api_group), Http::RedactUrlForLog(Text(path)), Text(method));
    return CreateRequestExport(user_ctx_id, api_group, path, method, nullptr, true, request_id, __func__, __LINE__);
}

// Checks run from the cheapest to the most specific: null pointers, then whether the content
// record can be read, then whether its fields agree. Nothing is created until all of them pass.
s32 sceNpWebApi2CreateRequest(s32 user_ctx_id, const char* api_group, const char* path, const char* method,
                              const OrbisNpWebApi2ContentParameter* content_parameter, s64* request_id) {
    if (api_group == nullptr || path == nullptr || method == nullptr) {
        return INVALID_PARAMETERS();
    }
    // The content parameter is optional, so null skips the whole check.
    if (content_parameter != nullptr) {
        OrbisNpWebApi2ContentParameter content{};
        // A record that cannot be read counts as a bad argument and gets the general code; the
        // content-specific code below is for a readable record with conflicting fields.
        if (!GuestCopy::CopyFromGuest(&content, content_parameter, sizeof(content))) {
            return INVALID_PARAMETERS();
        }
        // A body length needs a content type. Length 5 with a null type fails, whereas length 0
        // with a null type passes, as does length 5 with a type.
        if (content.content_length != 0 && content.content_type == nullptr) {
            LOG_ERROR(Lib_NpWebApi2, "Invalid content parameter");
            return ORBIS_NP_WEBAPI2_ERROR_INVALID_CONTENT_PARAMETER;
        }
    }
    LOG_INFO(Lib_NpWebApi2, "called, user_ctx_id = {:#x}, api_group = {}, path = {}, method = {}", user_ctx_id,
             Text(api_group), Http::RedactUrlForLog(Text(path)), Text(method));
    return CreateRequestExport(user_ctx_id, api_group, path, method, content_parameter, false, request_id, __func__,
                               __LINE__);
}

// Makes the context of one user inside a library context. The new id holds both numbers: the first
// user context of the process, made in library context 1, gets (1 << 16) | 1 = 0x10001.
s32 sceNpWebApi2CreateUserContext(s32 lib_ctx_id, s32 user_id) {
    // Only the upper bound is tested here: 0x8000 gets the "invalid id" error. Zero and negative
    // ids go on to the lookup, which does not find them and reports a missing library context
    // instead.
    if (lib_ctx_id > kLastLibCtxId) {
        LOG_ERROR(Lib_NpWebApi2, "Invalid library context id {:#x}", lib_ctx_id);
        return ORBIS_NP_WEBAPI2_ERROR_INVALID_LIB_CONTEXT_ID;
    }
    // The operation below would accept -1 and skip its one-context-per-user test for it, so games
    // are stopped here.
    if (user_id == -1) {
        LOG_ERROR(Lib_NpWebApi2, "Invalid user id");
        return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
    }
    LOG_DEBUG(Lib_NpWebApi2, "called, lib_ctx_id = {:#x}, user_id = {}", lib_ctx_id, user_id);
    return CREATED(createUserContext(lib_ctx_id, user_id), "user_ctx_id");
}

s32 sceNpWebApi2DeleteRequest(s64 request_id) {
    LOG_INFO(Lib_NpWebApi2, "called, request_id = {:#x}", request_id);
    return deleteRequest(request_id);
}

// This can block the calling thread: deletion aborts the user's requests, then sleeps in short
// steps until no request is busy and no other call holds the context.
s32 sceNpWebApi2DeleteUserContext(s32 user_ctx_id) {
    LOG_INFO(Lib_NpWebApi2, "called, user_ctx_id = {:#x}", user_ctx_id);
    return deleteUserContext(user_ctx_id);
}

// Shares getHttpResponseHeaderData with the length query below. Here the buffer is given and the
// length output is null; there it is the other way round.
s32 sceNpWebApi2GetHttpResponseHeaderValue(s64 request_id, const char* field_name, char* value, u64 value_size) {
    // A zero-sized buffer is refused like a null one.
    if (field_name == nullptr || value == nullptr || value_size == 0) {
        return INVALID_PARAMETERS();
    }
    LOG_INFO(Lib_NpWebApi2, "called, request_id = {:#x}, field_name = {}", request_id, Text(field_name));
    return getHttpResponseHeaderData(request_id, field_name, value, value_size, nullptr);
}

s32 sceNpWebApi2GetHttpResponseHeaderValueLength(s64 request_id, const char* field_name, u64* field_value_length) {
    if (field_name == nullptr || field_value_length == nullptr) {
        return INVALID_PARAMETERS();
    }
    // Null buffer and size 0 ask for the length alone, which the operation writes straight to the
    // game's pointer.
    const s32 result = getHttpResponseHeaderData(request_id, field_name, nullptr, 0, field_value_length);
    // The length is read back for the log line only, hence the level test around the guest read.
    if (result >= 0 && Common::Log::ShouldLog(Common::Log::Level::info)) {
        u64 length = 0;
        GuestCopy::CopyFromGuest(&length, field_value_length, sizeof(length));
        LOG_INFO(Lib_NpWebApi2, "on request_id = {:#x}, field_name = {} returned field_value_length = {:#x}",
                 request_id, Text(field_name), length);
    }
    return result;
}

s32 sceNpWebApi2GetMemoryPoolStats(s32 lib_ctx_id, OrbisNpWebApi2MemoryPoolStats* stats) {
    LOG_INFO(Lib_NpWebApi2, "called, lib_ctx_id = {:#x}", lib_ctx_id);
    return getMemoryPoolStats(lib_ctx_id, stats);
}

// Makes a library context of the Normal type without a name. The pool size is recorded in the
// context and reported by sceNpWebApi2GetMemoryPoolStats.
s32 sceNpWebApi2Initialize(s32 lib_http_ctx_id, u64 pool_size) {
    LOG_DEBUG(Lib_NpWebApi2, "called, lib_http_ctx_id = {:#x}, pool_size = {:#x}", lib_http_ctx_id, pool_size);
    return CREATED(createLibraryContext(lib_http_ctx_id, LibraryContext::Normal, pool_size, nullptr), "lib_ctx_id");
}

// Same steps as sceNpWebApi2Initialize; the context type is the one difference.
s32 sceNpWebApi2InitializeForPresence(s32 lib_http_ctx_id, u64 pool_size) {
    LOG_DEBUG(Lib_NpWebApi2, "called, lib_http_ctx_id = {:#x}, pool_size = {:#x}", lib_http_ctx_id, pool_size);
    return CREATED(createLibraryContext(lib_http_ctx_id, LibraryContext::Presence, pool_size, nullptr), "lib_ctx_id");
}

namespace {

// The name of an initialisation record, as the log shows it.
std::string NameText(const char* name) {
    // Null and unreadable names get different placeholders in the log, while the context itself
    // stores an empty name for both.
    if (name == nullptr) {
        return "(null)";
    }
    return GuestCopy::ReadGuestString(name, 4096).value_or("(unreadable)");
}

} // namespace

// Takes its arguments as one record and makes an Internal context that can have a name. Every
// field is used from the local copy, so a later change in guest memory has no effect on this call.
s32 sceNpWebApi2IntInitialize(const OrbisNpWebApi2IntInitializeArgs* args) {
    OrbisNpWebApi2IntInitializeArgs copy{};
    // The order matters: null is ruled out before the copy, and struct_size means something only
    // once the copy has succeeded. The size must match exactly, so a record of another layout is
    // refused.
    if (args == nullptr || !GuestCopy::CopyFromGuest(&copy, args, sizeof(copy)) || copy.struct_size != sizeof(copy)) {
        LOG_ERROR(Lib_NpWebApi2, "Invalid arguments");
        return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
    }
    LOG_DEBUG(Lib_NpWebApi2, "called, lib_http_ctx_id = {:#x}, pool_size = {:#x}, name = {}", copy.lib_http_ctx_id,
              copy.pool_size, NameText(copy.name));
    return CREATED(createLibraryContext(copy.lib_http_ctx_id, LibraryContext::Internal, copy.pool_size, copy.name),
                   "lib_ctx_id");
}

// Follows the path of sceNpWebApi2IntInitialize and makes the same type of context. Its record has
// a layout of its own, so struct_size is compared with the size of that one.
s32 sceNpWebApi2IntInitialize2(const OrbisNpWebApi2IntInitialize2Args* args) {
    OrbisNpWebApi2IntInitialize2Args copy{};
    if (args == nullptr || !GuestCopy::CopyFromGuest(&copy, args, sizeof(copy)) || copy.struct_size != sizeof(copy)) {
        LOG_ERROR(Lib_NpWebApi2, "Invalid arguments");
        return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
    }
    LOG_DEBUG(Lib_NpWebApi2, "called, lib_http_ctx_id = {:#x}, pool_size = {:#x}, name = {}, push_config_group = {:#x}",
              copy.lib_http_ctx_id, copy.pool_size, NameText(copy.name), copy.push_config_group);
    return CREATED(createLibraryContext(copy.lib_http_ctx_id, LibraryContext::Internal, copy.pool_size, copy.name),
                   "lib_ctx_id");
}

s32 sceNpWebApi2PushEventAbortHandle(s32 lib_ctx_id, s32 handle_id) {
    LOG_INFO(Lib_NpWebApi2, "called, lib_ctx_id = {:#x}, handle_id = {:#x}", lib_ctx_id, handle_id);
    return abortPushEventHandle(lib_ctx_id, handle_id);
}

// Checks the arguments, dumps the filter parameters at debug level, then creates the filter. The
// dump has no influence on the outcome.
s32 sceNpWebApi2PushEventCreateFilter(s32 lib_ctx_id, s32 handle_id, const char* np_service_name,
                                      u32 np_service_label, const OrbisNpWebApi2PushEventFilterParameter* filter_param,
                                      u64 filter_param_num) {
    // At least one parameter is needed, and a service name must come with a real label. A null
    // name is fine with any label, 0xFFFFFFFF included.
    if (filter_param_num == 0 || (np_service_name != nullptr && np_service_label == kNoServiceLabel) ||
        filter_param == nullptr) {
        return INVALID_PARAMETERS();
    }
    LOG_DEBUG(Lib_NpWebApi2,
              "called, lib_ctx_id = {:#x}, handle_id = {:#x}, np_service_name = {}, np_service_label = {:#x}, "
              "filter_param_num = {:#x}",
              lib_ctx_id, handle_id, Text(np_service_name), np_service_label, filter_param_num);
    // The level is tested once around both loops, so the guest reads are skipped entirely when
    // debug logging is off.
    if (Common::Log::ShouldLog(Common::Log::Level::debug)) {
        for (u64 i = 0; i < filter_param_num; ++i) {
            OrbisNpWebApi2PushEventFilterParameter param{};
            // An unreadable entry ends the dump, not the call; creation below still runs and
            // returns its own result.
            if (!GuestCopy::CopyFromGuest(&param, filter_param + i, sizeof(param))) {
                break;
            }
            // The text comes from the game and may fill its array without a terminator. Forcing
            // one into the last byte keeps the formatter inside the array.
            param.data_type.val[sizeof(param.data_type.val) - 1] = '\0';
            LOG_DEBUG(Lib_NpWebApi2, "filter_param[{}].data_type.val = {}", i, param.data_type.val);
            LOG_DEBUG(Lib_NpWebApi2, "filter_param[{}].extd_data_key_num = {}", i, param.extd_data_key_num);
            // The null test sits in the loop condition, so an entry with a key count but no key
            // array prints no keys.
            for (u64 j = 0; param.extd_data_key != nullptr && j < param.extd_data_key_num; ++j) {
                OrbisNpWebApi2PushEventExtdDataKey key{};
                // Leaves the key loop only; the dump goes on with the next parameter.
                if (!GuestCopy::CopyFromGuest(&key, param.extd_data_key + j, sizeof(key))) {
                    break;
                }
                key.val[sizeof(key.val) - 1] = '\0';
                LOG_DEBUG(Lib_NpWebApi2, "filter_param[{}].extd_data_key[{}].val = {}", i, j, key.val);
            }
        }
    }
    // The guest array itself is passed on, so the terminators forced into the local copies above
    // do not change what the filter is built from.
    return CREATED(createPushEventFilter(lib_ctx_id, handle_id, np_service_name, np_service_label, filter_param,
                                         filter_param_num, false),
                   "filter_id");
}

s32 sceNpWebApi2PushEventCreateHandle(s32 lib_ctx_id) {
    LOG_DEBUG(Lib_NpWebApi2, "called, lib_ctx_id = {:#x}", lib_ctx_id);
    return CREATED(createPushEventHandle(lib_ctx_id), "handle_id");
}

// Success is 0 here, with the new id written through push_ctx_id. CREATED logs positive results
// and would print nothing, hence the separate log line.
s32 sceNpWebApi2PushEventCreatePushContext(s32 user_ctx_id, OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    if (push_ctx_id == nullptr) {
        return INVALID_PARAMETERS();
    }
    LOG_DEBUG(Lib_NpWebApi2, "called, user_ctx_id = {:#x}", user_ctx_id);
    const s32 result = createPushContext(user_ctx_id, push_ctx_id);
    // The id is read only after success, since a failed call need not have filled it in.
    if (result == 0) {
        LOG_INFO(Lib_NpWebApi2, "created push_ctx_id = {:#x}", KeyOf(push_ctx_id));
    }
    return result;
}

s32 sceNpWebApi2PushEventDeleteFilter(s32 lib_ctx_id, s32 filter_id) {
    LOG_INFO(Lib_NpWebApi2, "called, lib_ctx_id = {:#x}, filter_id = {:#x}", lib_ctx_id, filter_id);
    return deletePushEventFilter(lib_ctx_id, filter_id);
}

s32 sceNpWebApi2PushEventDeleteHandle(s32 lib_ctx_id, s32 handle_id) {
    LOG_INFO(Lib_NpWebApi2, "called, lib_ctx_id = {:#x}, handle_id = {:#x}", lib_ctx_id, handle_id);
    return deletePushEventHandle(lib_ctx_id, handle_id);
}

s32 sceNpWebApi2PushEventDeletePushContext(s32 user_ctx_id, const OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    // Has to come before the log line, because KeyOf reads through the pointer.
    if (push_ctx_id == nullptr) {
        return INVALID_PARAMETERS();
    }
    LOG_INFO(Lib_NpWebApi2, "called, user_ctx_id = {:#x}, push_ctx_id = {:#x}", user_ctx_id, KeyOf(push_ctx_id));
    return deletePushContext(user_ctx_id, push_ctx_id);
}

// Returns a positive callback id, which the game passes to sceNpWebApi2PushEventUnregisterCallback
// later. The "called" line comes before the null test, so a rejected registration leaves two lines
// in the log.
s32 sceNpWebApi2PushEventRegisterCallback(s32 user_ctx_id, s32 filter_id, OrbisNpWebApi2PushEventCallback cb_func,
                                          void* user_arg) {
    LOG_DEBUG(Lib_NpWebApi2, "called, user_ctx_id = {:#x}, filter_id = {:#x}", user_ctx_id, filter_id);
    if (cb_func == nullptr) {
        return INVALID_PARAMETERS();
    }
    return CREATED(registerPushEventCallback(user_ctx_id, filter_id, cb_func, user_arg), "callback_id");
}

// Push context callbacks have their own counter and their own container in the user context, apart
// from the plain push event callbacks. The same number can thus exist in both, and an id must go
// back to the unregister export of its own kind.
s32 sceNpWebApi2PushEventRegisterPushContextCallback(s32 user_ctx_id, s32 filter_id,
                                                     OrbisNpWebApi2PushEventPushContextCallback cb_func,
                                                     void* user_arg) {
    LOG_DEBUG(Lib_NpWebApi2, "called, user_ctx_id = {:#x}, filter_id = {:#x}", user_ctx_id, filter_id);
    if (cb_func == nullptr) {
        return INVALID_PARAMETERS();
    }
    return CREATED(registerPushContextCallback(user_ctx_id, filter_id, cb_func, user_arg), "callback_id");
}

s32 sceNpWebApi2PushEventSetHandleTimeout(s32 lib_ctx_id, s32 handle_id, u32 timeout) {
    LOG_INFO(Lib_NpWebApi2, "called, lib_ctx_id = {:#x}, handle_id = {:#x}, timeout = {}", lib_ctx_id, handle_id,
             timeout);
    return setHandleTimeout(lib_ctx_id, handle_id, timeout);
}

// As with deletion of a push context, the null test protects the read that KeyOf does for the log
// line.
s32 sceNpWebApi2PushEventStartPushContextCallback(s32 user_ctx_id,
                                                  const OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    if (push_ctx_id == nullptr) {
        return INVALID_PARAMETERS();
    }
    LOG_INFO(Lib_NpWebApi2, "called, user_ctx_id = {:#x}, push_ctx_id = {:#x}", user_ctx_id, KeyOf(push_ctx_id));
    return startPushContextCallback(user_ctx_id, push_ctx_id);
}

s32 sceNpWebApi2PushEventUnregisterCallback(s32 user_ctx_id, s32 callback_id) {
    LOG_INFO(Lib_NpWebApi2, "called, user_ctx_id = {:#x}, callback_id = {:#x}", user_ctx_id, callback_id);
    return unregisterPushEventCallback(user_ctx_id, callback_id);
}

s32 sceNpWebApi2PushEventUnregisterPushContextCallback(s32 user_ctx_id, s32 callback_id) {
    LOG_INFO(Lib_NpWebApi2, "called, user_ctx_id = {:#x}, callback_id = {:#x}", user_ctx_id, callback_id);
    return unregisterPushContextCallback(user_ctx_id, callback_id);
}

s32 sceNpWebApi2ReadData(s64 request_id, void* data, u64 size) {
    // A read of zero bytes is an argument error here, not a successful read of nothing.
    if (data == nullptr || size == 0) {
        return INVALID_PARAMETERS();
    }
    LOG_INFO(Lib_NpWebApi2, "called, request_id = {:#x}, size = {:#x}", request_id, size);
    return readData(request_id, data, size);
}

// Sends one part of a multipart request through the same operation as a plain send; the part index
// tells the two apart.
s32 sceNpWebApi2SendMultipartRequest(s64 request_id, s32 part_index, const void* data, u64 data_size,
                                     OrbisNpWebApi2ResponseInformationOption* resp_info_option) {
    // Parts count from 1, because index 0 is what sceNpWebApi2SendRequest passes for a plain
    // request. Each part must also have data.
    if (part_index <= 0 || data == nullptr || data_size == 0) {
        return INVALID_PARAMETERS();
    }
    LOG_WARNING(Lib_NpWebApi2, "called, request_id = {:#x}, part_index = {}, data_size = {:#x}", request_id,
                part_index, data_size);
    return sendRequest(request_id, part_index, data, data_size, resp_info_option);
}

// Data may be null and the size zero here, so a request without a body can be sent.
s32 sceNpWebApi2SendRequest(s64 request_id, const void* data, u64 data_size,
                            OrbisNpWebApi2ResponseInformationOption* resp_info_option) {
    LOG_INFO(Lib_NpWebApi2, "called, request_id = {:#x}, data_size = {:#x}", request_id, data_size);
    return sendRequest(request_id, 0, data, data_size, resp_info_option);
}

s32 sceNpWebApi2SetRequestTimeout(s64 request_id, u32 timeout) {
    LOG_INFO(Lib_NpWebApi2, "called, request_id = {:#x}, timeout = {}", request_id, timeout);
    return setRequestTimeout(request_id, timeout);
}

// Like sceNpWebApi2DeleteUserContext this can block: it deletes the user contexts one by one, then
// waits until no other call holds the library context or one of its handles.
s32 sceNpWebApi2Terminate(s32 lib_ctx_id) {
    LOG_INFO(Lib_NpWebApi2, "called, lib_ctx_id = {:#x}", lib_ctx_id);
    return terminateLibraryContext(lib_ctx_id);
}

#undef CREATED
#undef INVALID_PARAMETERS

namespace {

using GuestExports::ExportRow;
using GuestExports::Row;
using GuestExports::TextRow;

// Builds the row from the function and its own name, so the published name cannot drift from the
// code. The trailing comma belongs to the macro, which is why the table lists its rows without
// separators.
#define WEBAPI2_ROW(name) Row<&name, #name>(),
// Exports with text arguments run only when every text is readable.
#define WEBAPI2_TEXT_ROW(name) TextRow<&name, "Lib.NpWebApi2", #name, ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT>(),
// A stub row uses the name as text only, so no function of that name has to be declared.
#define WEBAPI2_STUB_ROW(name) Row<&GuestExports::Stub<"Lib.NpWebApi2", #name, "">, #name>(),

} // namespace

// Lists the exports of the main library. An export that takes text must use the text row, since
// its body reads the strings without a readability check of its own.
std::span<const ExportRow> NpWebApi2Exports() {
    // Static, because the returned span refers to this array and has to stay valid after the call.
    static const ExportRow rows[] = {
        WEBAPI2_ROW(sceNpWebApi2AbortRequest)
        WEBAPI2_TEXT_ROW(sceNpWebApi2AddHttpRequestHeader)
        WEBAPI2_STUB_ROW(sceNpWebApi2AddMultipartPart)
        WEBAPI2_TEXT_ROW(sceNpWebApi2AddWebTraceTag)
        WEBAPI2_ROW(sceNpWebApi2CheckTimeout)
        WEBAPI2_TEXT_ROW(sceNpWebApi2CreateMultipartRequest)
        WEBAPI2_TEXT_ROW(sceNpWebApi2CreateRequest)
        WEBAPI2_ROW(sceNpWebApi2CreateUserContext)
        WEBAPI2_ROW(sceNpWebApi2DeleteRequest)
        WEBAPI2_ROW(sceNpWebApi2DeleteUserContext)
        WEBAPI2_TEXT_ROW(sceNpWebApi2GetHttpResponseHeaderValue)
        WEBAPI2_TEXT_ROW(sceNpWebApi2GetHttpResponseHeaderValueLength)
        WEBAPI2_ROW(sceNpWebApi2GetMemoryPoolStats)
        WEBAPI2_ROW(sceNpWebApi2Initialize)
        WEBAPI2_ROW(sceNpWebApi2InitializeForPresence)
        WEBAPI2_STUB_ROW(sceNpWebApi2IntCreateRequest)
        WEBAPI2_ROW(sceNpWebApi2IntInitialize)
        WEBAPI2_ROW(sceNpWebApi2IntInitialize2)
        WEBAPI2_STUB_ROW(sceNpWebApi2IntPushEventCreateCtxIndFilter)
        WEBAPI2_ROW(sceNpWebApi2PushEventAbortHandle)
        WEBAPI2_TEXT_ROW(sceNpWebApi2PushEventCreateFilter)
        WEBAPI2_ROW(sceNpWebApi2PushEventCreateHandle)
        WEBAPI2_ROW(sceNpWebApi2PushEventCreatePushContext)
        WEBAPI2_ROW(sceNpWebApi2PushEventDeleteFilter)
        WEBAPI2_ROW(sceNpWebApi2PushEventDeleteHandle)
        WEBAPI2_ROW(sceNpWebApi2PushEventDeletePushContext)
        WEBAPI2_ROW(sceNpWebApi2PushEventRegisterCallback)
        WEBAPI2_ROW(sceNpWebApi2PushEventRegisterPushContextCallback)
        WEBAPI2_ROW(sceNpWebApi2PushEventSetHandleTimeout)
        WEBAPI2_ROW(sceNpWebApi2PushEventStartPushContextCallback)
        WEBAPI2_ROW(sceNpWebApi2PushEventUnregisterCallback)
        WEBAPI2_ROW(sceNpWebApi2PushEventUnregisterPushContextCallback)
        WEBAPI2_ROW(sceNpWebApi2ReadData)
        WEBAPI2_ROW(sceNpWebApi2SendMultipartRequest)
        WEBAPI2_ROW(sceNpWebApi2SendRequest)
        WEBAPI2_STUB_ROW(sceNpWebApi2SetMultipartContentType)
        WEBAPI2_ROW(sceNpWebApi2SetRequestTimeout)
        WEBAPI2_ROW(sceNpWebApi2Terminate)
        WEBAPI2_STUB_ROW(Func_A9A31C5F6FBA6620)
    };
    // Stops the build when a row is added or dropped without updating the count.
    static_assert(std::size(rows) == 39);
    return rows;
}

// Names that are published under a separate library and have stubs behind them. The array is
// static for the same reason as above.
std::span<const ExportRow> NpWebApi2AsyncRestrictedExports() {
    static const ExportRow rows[] = {
        WEBAPI2_STUB_ROW(Func_03D22863300D2B73)
        WEBAPI2_STUB_ROW(Func_97296F7578AAD541)
        WEBAPI2_STUB_ROW(Func_E0DF39A36F087DB9)
    };
    return rows;
}

#undef WEBAPI2_STUB_ROW
#undef WEBAPI2_TEXT_ROW
#undef WEBAPI2_ROW

// Hooks the push event pump into the NP callbacks, then publishes both tables.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    NpManager::RegisterNpCallback("npwebapi2_push", [] { processPushEvents(); });
    constexpr std::string_view kModule = "libSceNpWebApi2";
    // The main table has the same text for both names. The restricted table below uses its own
    // library name and shares the module name.
    GuestExports::RegisterRows(sym, NpWebApi2Exports(), kModule, kModule);
    GuestExports::RegisterRows(sym, NpWebApi2AsyncRestrictedExports(), "libSceNpWebApi2AsyncRestricted", kModule);
}

} // namespace Libraries::Np::NpWebApi2
