// Test guest program for libSceNpWebApi: initialises the library over a libSceHttp context, makes
// a user context for the initial user and a GET request for the path given as its first game
// argument, sends it, and prints the send result, the status and the body. With "push" as its
// second argument it then makes a service filter and an extended filter on a handle, registers a
// callback for each and pumps sceNpCheckCallback (bounded) until both were called, printing what
// they received and whether they ran on the pumping thread.
#include "guest.h"

// Sends one web request and prints the answer, then optionally waits for push events. The setup
// calls pass ids along from HTTP context to library, user context and request, and check ends the
// run with status 1 on a negative code. In the push part, receive_push ties filters and callbacks
// together and then calls sceNpCheckCallback in a loop. The callbacks report back through the
// file's global counters and thread flag, which the loop and the final lines read.
GUEST_PROC_PARAM(0x05050031);

// The 16 characters may all be in use, with the terminator in a separate field, so data alone need
// not be a terminated string.
struct np_online_id {
    char data[16];
    char term;
    char dummy[3];
};

// Passed by address to the send call, so the order and sizes of the fields must match what the
// library expects.
struct response_info {
    int httpStatus;
    char* pErrorObject;
    u64 errorObjectSize;
    u64 responseDataSize;
};

int sceHttpInit(int libnetMemId, int libsslCtxId, u64 poolSize);
int sceNpWebApiInitialize(int libHttpCtxId, u64 poolSize);
int sceNpWebApiTerminate(int libCtxId);
int sceNpWebApiCreateContext(int libCtxId, struct np_online_id* onlineId);
int sceNpWebApiDeleteContext(int titleUserCtxId);
int sceNpWebApiCreateRequest(int titleUserCtxId, const char* pApiGroup, const char* pPath, int method,
                             const void* pContentParameter, long* pRequestId);
int sceNpWebApiSendRequest2(long requestId, const void* pData, u64 dataSize, struct response_info* pRespInfoOption);
int sceNpWebApiGetHttpStatusCode(long requestId, int* out_status_code);
int sceNpWebApiReadData(long requestId, void* pData, u64 size);
int sceNpWebApiDeleteRequest(long requestId);
int sceNpWebApiCreateHandle(int libCtxId);
int sceNpWebApiDeleteHandle(int libCtxId, int handleId);
int sceNpCheckCallback(void);
int sceKernelUsleep(u32 microseconds);
void* scePthreadSelf(void);

// Room for 64 characters and a terminator.
struct data_type {
    char val[65];
};
// Room for 32 characters and a terminator.
struct extd_key {
    char val[33];
};
// The keys are referenced and not embedded, so the array must stay valid at least for the call
// that takes this structure.
struct extd_filter_param {
    struct data_type dataType;
    struct extd_key* pExtdDataKey;
    u64 extdDataKeyNum;
};
// The key is stored inline, while the value is a pointer with an explicit length.
struct extd_data {
    struct extd_key extdDataKey;
    char* pData;
    u64 dataLen;
};
struct peer_address {
    struct np_online_id onlineId;
    int platform;
};
// The library calls through this type, so the parameter list must stay exactly as it expects,
// including the parameters the handler ignores.
typedef void (*service_callback)(int userCtxId, int callbackId, const char* pNpServiceName, u32 npServiceLabel,
                                 const struct peer_address* pTo, const struct peer_address* pFrom,
                                 const struct data_type* pDataType, const char* pData, u64 dataLen, void* pUserArg);
// Unlike the service form, this one passes the online ids separately and adds an array of key and
// value entries before the user argument.
typedef void (*extd_callback)(int userCtxId, int callbackId, const char* pNpServiceName, u32 npServiceLabel,
                              const void* pTo, const struct np_online_id* pToOnlineId, const void* pFrom,
                              const struct np_online_id* pFromOnlineId, const struct data_type* pDataType,
                              const char* pData, u64 dataLen, const struct extd_data* pExtdData, u64 extdDataNum,
                              void* pUserArg);
int sceNpWebApiCreateServicePushEventFilter(int libCtxId, int handleId, const char* pNpServiceName,
                                            u32 npServiceLabel, const struct data_type* pFilterParam,
                                            u64 filterParamNum);
int sceNpWebApiCreateExtdPushEventFilter(int libCtxId, int handleId, const char* pNpServiceName, u32 npServiceLabel,
                                         const struct extd_filter_param* pFilterParam, u64 filterParamNum);
int sceNpWebApiRegisterServicePushEventCallback(int titleUserCtxId, int filterId, service_callback cbFunc,
                                                void* pUserArg);
int sceNpWebApiRegisterExtdPushEventCallback(int titleUserCtxId, int filterId, extd_callback cbFunc, void* pUserArg);
int sceNpWebApiUnregisterServicePushEventCallback(int titleUserCtxId, int callbackId);
int sceNpWebApiUnregisterExtdPushEventCallback(int titleUserCtxId, int callbackId);

// Zero and positive results are ids, counts or plain success, so only negative codes stop the
// program.
static void check(const char* what, int code) {
    if (code < 0) {
        print_line_value(what, " failed: ", (u32)code, 1);
        exit(1);
    }
}

// Must be set before the first pump, because the callbacks compare their own thread with it.
static void* g_pump_thread;
// Both counters are raised by the callbacks and watched by the pump loop, which needs each of them
// to be non-zero to finish early.
static int g_service_calls;
static int g_extd_calls;
// Starts at 1 and can only be cleared, so a single callback on another thread leaves it 0. It also
// stays 1 when no callback ran, so it means something only together with the call count.
static int g_on_pump_thread = 1;

// Writes by length, so the data needs no terminator and may contain zero bytes. With null data
// only the label and the line end appear.
static void print_bytes(const char* label, const char* data, u64 length) {
    print(label);
    if (data != 0) {
        write(1, data, length);
    }
    print("\n");
}

static void on_service(int userCtxId, int callbackId, const char* pNpServiceName, u32 npServiceLabel,
                       const struct peer_address* pTo, const struct peer_address* pFrom,
                       const struct data_type* pDataType, const char* pData, u64 dataLen, void* pUserArg) {
    (void)userCtxId, (void)callbackId, (void)npServiceLabel, (void)pTo, (void)pFrom, (void)pUserArg;
    // The comparison gives 0 or 1, and the AND keeps an earlier 0 from being overwritten by a
    // later match.
    g_on_pump_thread &= scePthreadSelf() == g_pump_thread;
    ++g_service_calls;
    print(pNpServiceName != 0 ? "push service=" : "push service=(null)");
    print(pNpServiceName != 0 ? pNpServiceName : "");
    print(" type=");
    print(pDataType->val);
    // The payload comes with its own length, and this call also ends the line begun above.
    print_bytes(" data=", pData, dataLen);
}

// Prints the entries and the receiver's online id, if given; the event's main payload is ignored.
static void on_extd(int userCtxId, int callbackId, const char* pNpServiceName, u32 npServiceLabel, const void* pTo,
                    const struct np_online_id* pToOnlineId, const void* pFrom,
                    const struct np_online_id* pFromOnlineId, const struct data_type* pDataType, const char* pData,
                    u64 dataLen, const struct extd_data* pExtdData, u64 extdDataNum, void* pUserArg) {
    (void)userCtxId, (void)callbackId, (void)npServiceLabel, (void)pTo, (void)pFrom, (void)pFromOnlineId;
    (void)pData, (void)dataLen, (void)pUserArg;
    g_on_pump_thread &= scePthreadSelf() == g_pump_thread;
    ++g_extd_calls;
    print("push extd service=");
    print(pNpServiceName != 0 ? pNpServiceName : "(null)");
    print(" type=");
    print(pDataType->val);
    print_line_dec(" entries=", (long)extdDataNum);
    // With a count of 0 the entry array is never touched, so it may then be null.
    for (u64 i = 0; i < extdDataNum; ++i) {
        print("push extd ");
        print(pExtdData[i].extdDataKey.val);
        print_bytes("=", pExtdData[i].pData, pExtdData[i].dataLen);
    }
    if (pToOnlineId != 0) {
        // One byte more than the id's 16 characters, so the zeroed last byte ends the text even
        // when the id fills its field.
        char to[17];
        memset(to, 0, sizeof(to));
        // Stops at the first zero or after 16 characters, whichever comes first, and so never runs
        // into the fields behind data.
        for (int i = 0; i < 16 && pToOnlineId->data[i] != '\0'; ++i) {
            to[i] = pToOnlineId->data[i];
        }
        print("push extd to=");
        print(to);
        print("\n");
    }
}

// Filters for the service "coop": a service filter of data type "note" and an extended one of
// "note" listing the keys a and c. Pumps until both callbacks ran, at most about five seconds.
static void receive_push(int lib, int user) {
    // Both filters are created on this handle, which is why it is deleted last.
    const int handle = sceNpWebApiCreateHandle(lib);
    check("handle", handle);
    struct data_type type;
    // Zeroing first supplies the terminator after the four letters copied below.
    memset(&type, 0, sizeof(type));
    for (int i = 0; i < 4; ++i) {
        type.val[i] = "note"[i];
    }
    // The final 1 is the number of filter parameters, here the single data type. The returned id
    // is what the callback registration refers to.
    const int service = sceNpWebApiCreateServicePushEventFilter(lib, handle, "coop", 0, &type, 1);
    check("service filter", service);
    struct extd_key keys[2];
    memset(keys, 0, sizeof(keys));
    // Each key is one letter, and the zeroed rest of the array terminates it.
    keys[0].val[0] = 'a';
    keys[1].val[0] = 'c';
    struct extd_filter_param param;
    memset(&param, 0, sizeof(param));
    for (int i = 0; i < 4; ++i) {
        param.dataType.val[i] = "note"[i];
    }
    param.pExtdDataKey = keys;
    // Has to equal the number of elements in keys, as the library cannot tell the length from the
    // pointer.
    param.extdDataKeyNum = 2;
    const int extd = sceNpWebApiCreateExtdPushEventFilter(lib, handle, "coop", 0, &param, 1);
    check("extd filter", extd);
    // Registration needs the filter's id, so the filter comes first. The id returned here is a
    // different one and is kept for unregistering.
    const int service_cb = sceNpWebApiRegisterServicePushEventCallback(user, service, on_service, 0);
    check("service callback", service_cb);
    const int extd_cb = sceNpWebApiRegisterExtdPushEventCallback(user, extd, on_extd, 0);
    check("extd callback", extd_cb);
    // Recorded on the thread that runs the loop below, ahead of the first call that can deliver an
    // event.
    g_pump_thread = scePthreadSelf();
    // 500 rounds of 10000 microseconds give the five seconds, plus the time spent in the calls. If
    // the service event comes in round 3 and the extended one in round 7, the loop ends after
    // round 7.
    for (int i = 0; i < 500 && (g_service_calls == 0 || g_extd_calls == 0); ++i) {
        sceNpCheckCallback();
        sceKernelUsleep(10000);
    }
    // Running out of rounds is not treated as an error; it shows here as a smaller sum. The sum
    // can also exceed 2 if one callback ran more than once.
    print_line_dec("push calls=", g_service_calls + g_extd_calls);
    print_line_dec("push on pumping thread=", g_on_pump_thread);
    // Callbacks are removed before the handle that owns their filters, the reverse of how they
    // were set up.
    check("unregister service", sceNpWebApiUnregisterServicePushEventCallback(user, service_cb));
    check("unregister extd", sceNpWebApiUnregisterExtdPushEventCallback(user, extd_cb));
    check("delete handle", sceNpWebApiDeleteHandle(lib, handle));
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* path = args[0] > 1 ? (const char*)args[2] : "/";
    const int http = sceHttpInit(0, 0, 0x10000);
    check("http", http);
    const int lib = sceNpWebApiInitialize(http, 0x20000);
    check("library", lib);
    struct np_online_id online;
    memset(&online, 0, sizeof(online));
    const int user = sceNpWebApiCreateContext(lib, &online);
    check("context", user);
    long request = 0;
    // The method is a number in this interface, with 0 for GET. The second 0 passes no content
    // parameter.
    check("request", sceNpWebApiCreateRequest(user, "userProfile", path, 0, 0, &request));
    struct response_info info;
    memset(&info, 0, sizeof(info));
    // Only printed, so the run goes on after a failed send and the checks below decide whether it
    // stops.
    print_line_hex("send=", (u32)sceNpWebApiSendRequest2(request, 0, 0, &info));
    int status = 0;
    check("status", sceNpWebApiGetHttpStatusCode(request, &status));
    print_line_dec("status=", status);
    char body[256];
    int total = 0;
    for (;;) {
        // Appends behind what has already been read and keeps one of the 256 bytes free for the
        // terminator.
        const int got = sceNpWebApiReadData(request, body + total, sizeof(body) - 1 - (u64)total);
        check("read", got);
        // Ends on an empty read or when this piece fills the buffer: 200 bytes and then 55 reach
        // 255. The last piece is still added before leaving, and any further data stays unread.
        if (got == 0 || total + got >= (int)sizeof(body) - 1) {
            total += got;
            break;
        }
        total += got;
    }
    body[total] = '\0';
    print("body=");
    print(body);
    print("\n");
    check("delete request", sceNpWebApiDeleteRequest(request));
    // The count must exceed 2 before args[3] may be read. The push part uses the user context and
    // library, so it has to run before both are taken down.
    if (args[0] > 2 && text_equal((const char*)args[3], "push")) {
        receive_push(lib, user);
    }
    check("delete context", sceNpWebApiDeleteContext(user));
    check("terminate", sceNpWebApiTerminate(lib));
    print("webapi done\n");
    exit(0);
}
