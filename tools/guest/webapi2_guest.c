// Test guest program for libSceNpWebApi2: initialises the library over a libSceHttp2 context, makes
// a user context for user 1 and a GET request for the path given as its first game argument, sends
// it, and prints the send result, the status, the response header X-Run and the body.
#include "guest.h"

// Performs one web request from start to finish and prints each part of the answer. Each setup
// call yields the id the next one needs: HTTP context, library context, user context, request.
// Setup and cleanup results go through check, which ends the run with status 1 on the first
// negative code. Cleanup goes in the opposite order, request first and library last, on both the
// failed and the successful path.
GUEST_PROC_PARAM(0x05050031);

struct response_info {
    int http_status;
    int reserved;
    char* error_object;
    u64 error_object_size;
    u64 response_data_size;
};

int sceHttp2Init(int net_id, int ssl_id, u64 pool_size, int max_requests);
int sceNpWebApi2Initialize(int lib_http_ctx_id, u64 pool_size);
int sceNpWebApi2Terminate(int lib_ctx_id);
int sceNpWebApi2CreateUserContext(int lib_ctx_id, int user_id);
int sceNpWebApi2DeleteUserContext(int user_ctx_id);
int sceNpWebApi2CreateRequest(int user_ctx_id, const char* api_group, const char* path, const char* method,
                              const void* content_parameter, long* request_id);
int sceNpWebApi2SendRequest(long request_id, const void* data, u64 data_size, struct response_info* option);
int sceNpWebApi2GetHttpResponseHeaderValue(long request_id, const char* field_name, char* value, u64 value_size);
int sceNpWebApi2ReadData(long request_id, void* data, u64 size);
int sceNpWebApi2DeleteRequest(long request_id);

// Negative values are errors. Ids and byte counts are zero or more and pass through silently.
static void check(const char* what, int code) {
    if (code < 0) {
        print_line_value(what, " failed: ", (u32)code, 1);
        exit(1);
    }
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* path = args[0] > 1 ? (const char*)args[2] : "/";
    const int http = sceHttp2Init(0, 0, 0x10000, 4);
    check("http2", http);
    const int lib = sceNpWebApi2Initialize(http, 0x20000);
    check("library", lib);
    const int user = sceNpWebApi2CreateUserContext(lib, 1);
    check("context", user);
    long request = 0;
    check("request", sceNpWebApi2CreateRequest(user, "userProfile", path, "GET", 0, &request));
    struct response_info info;
    memset(&info, 0, sizeof(info));
    // Not passed to check, because a failed send is a result to report and not a reason to stop.
    const int sent = sceNpWebApi2SendRequest(request, 0, 0, &info);
    print_line_hex("send=", (u32)sent);
    // Without a response there is no status, header or body to read, so this path only cleans up
    // and still exits with 0.
    if (sent < 0) {
        check("delete request", sceNpWebApi2DeleteRequest(request));
        check("delete context", sceNpWebApi2DeleteUserContext(user));
        check("terminate", sceNpWebApi2Terminate(lib));
        print("webapi2 done\n");
        exit(0);
    }
    print_line_dec("status=", info.http_status);
    char header[64];
    memset(header, 0, sizeof(header));
    // One byte less than the buffer is offered, so the zeroed last byte still ends a value of 63
    // characters.
    check("header", sceNpWebApi2GetHttpResponseHeaderValue(request, "X-Run", header, sizeof(header) - 1));
    print("header=");
    print(header);
    print("\n");
    char body[256];
    int total = 0;
    for (;;) {
        // The space offered shrinks as data arrives, and one byte is held back for the terminator:
        // after 200 bytes, 55 of the 255 are left.
        const int got = sceNpWebApi2ReadData(request, body + total, sizeof(body) - 1 - (u64)total);
        check("read", got);
        total += got;
        // Zero bytes means the end of the body. A full buffer also stops the loop, so a longer
        // body is printed cut off at 255 bytes.
        if (got == 0 || total >= (int)sizeof(body) - 1) {
            break;
        }
    }
    body[total] = '\0';
    print("body=");
    print(body);
    print("\n");
    check("delete request", sceNpWebApi2DeleteRequest(request));
    check("delete context", sceNpWebApi2DeleteUserContext(user));
    check("terminate", sceNpWebApi2Terminate(lib));
    print("webapi2 done\n");
    exit(0);
}
