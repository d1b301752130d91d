// Test guest program for libSceNpWebApi: initialises the library over a libSceHttp context, makes
// a user context for the initial user and a GET request for the path given as its first game
// argument, sends it, and prints the send result, the status and the body.
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

struct np_online_id {
    char data[16];
    char term;
    char dummy[3];
};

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

static void check(const char* what, int code) {
    if (code < 0) {
        print_line_value(what, " failed: ", (u32)code, 1);
        exit(1);
    }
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
    check("request", sceNpWebApiCreateRequest(user, "userProfile", path, 0, 0, &request));
    struct response_info info;
    memset(&info, 0, sizeof(info));
    print_line_hex("send=", (u32)sceNpWebApiSendRequest2(request, 0, 0, &info));
    int status = 0;
    check("status", sceNpWebApiGetHttpStatusCode(request, &status));
    print_line_dec("status=", status);
    char body[256];
    int total = 0;
    for (;;) {
        const int got = sceNpWebApiReadData(request, body + total, sizeof(body) - 1 - (u64)total);
        check("read", got);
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
    check("delete context", sceNpWebApiDeleteContext(user));
    check("terminate", sceNpWebApiTerminate(lib));
    print("webapi done\n");
    exit(0);
}
