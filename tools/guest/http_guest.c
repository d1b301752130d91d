// Test guest program for the HTTP library: fetches the URL given as its first game argument with
// libSceHttp (context, template, connection, request, send), prints the status code and the
// content length, reads the whole body and prints how many bytes came and its first line. Before
// that it hands the library pointers that lead nowhere and prints the codes that come back.
#include "guest.h"

GUEST_PROC_PARAM(0x05050031);

int sceHttpInit(int libnetMemId, int libsslCtxId, u64 poolSize);
int sceHttpTerm(int libhttpCtxId);
int sceHttpCreateTemplate(int libhttpCtxId, const char* userAgent, int httpVer, int isAutoProxyConf);
int sceHttpDeleteTemplate(int tmplId);
int sceHttpCreateConnectionWithURL(int tmplId, const char* url, int enableKeepalive);
int sceHttpDeleteConnection(int connId);
int sceHttpCreateRequestWithURL(int connId, int method, const char* url, u64 contentLength);
int sceHttpDeleteRequest(int reqId);
int sceHttpSendRequest(int reqId, const void* postData, u64 size);
int sceHttpGetStatusCode(int reqId, int* statusCode);
int sceHttpGetResponseContentLength(int reqId, int* result, u64* contentLength);
int sceHttpReadData(int reqId, void* data, u64 size);
int sceHttpUriBuild(char* out, u64* require, u64 prepare, const void* srcElement, u32 option);
int sceHttpsLoadCert(int libhttpCtxId, int caCertNum, const void** caList, const void* cert, const void* privKey);

// An address no memory stands behind.
#define BAD_POINTER ((void*)0x10)

// Calls given unusable pointers: each must come back with the library's code, not end the process.
static void bad_pointers(int ctx) {
    u64 required = 0;
    char built[64];
    print_line_hex("bad element=", (u32)sceHttpUriBuild(built, &required, sizeof(built), BAD_POINTER, 0xFF));
    print_line_hex("bad cert list=", (u32)sceHttpsLoadCert(ctx, 1, (const void**)BAD_POINTER, 0, 0));
    const void* list[1] = {BAD_POINTER};
    print_line_hex("bad cert entry=", (u32)sceHttpsLoadCert(ctx, 1, list, 0, 0));
    print_line_hex("bad agent=", (u32)sceHttpCreateTemplate(ctx, (const char*)BAD_POINTER, 2, 0));
}

static void check(const char* what, int code) {
    if (code < 0) {
        print_line_value(what, " failed: ", (u32)code, 1);
        exit(1);
    }
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const char* url = args[0] > 1 ? (const char*)args[2] : "";
    const int ctx = sceHttpInit(0, 0, 0x10000);
    check("init", ctx);
    bad_pointers(ctx);
    const int tmpl = sceHttpCreateTemplate(ctx, "http_guest/1.0", 2, 0);
    check("template", tmpl);
    const int conn = sceHttpCreateConnectionWithURL(tmpl, url, 1);
    check("connection", conn);
    const int req = sceHttpCreateRequestWithURL(conn, 0, url, 0);
    check("request", req);
    // A body the library cannot read leaves the request as it was, to be sent again.
    print_line_hex("bad body=", (u32)sceHttpSendRequest(req, BAD_POINTER, 64));
    check("send", sceHttpSendRequest(req, 0, 0));
    int status = 0;
    check("status", sceHttpGetStatusCode(req, &status));
    print_line_dec("status=", status);
    int has_length = -1;
    u64 length = 0;
    check("length", sceHttpGetResponseContentLength(req, &has_length, &length));
    print_line_dec("length=", has_length == 0 ? (long)length : -1);
    char first_line[64];
    int first_length = 0;
    int line_done = 0;
    long total = 0;
    char chunk[512];
    for (;;) {
        const int got = sceHttpReadData(req, chunk, sizeof(chunk));
        check("read", got);
        if (got == 0) {
            break;
        }
        for (int i = 0; i < got && !line_done; ++i) {
            if (chunk[i] == '\n' || first_length == (int)sizeof(first_line) - 1) {
                line_done = 1;
            } else {
                first_line[first_length++] = chunk[i];
            }
        }
        total += got;
    }
    first_line[first_length] = '\0';
    print_line_dec("read=", total);
    print("first line: ");
    print(first_line);
    print("\n");
    check("delete request", sceHttpDeleteRequest(req));
    check("delete connection", sceHttpDeleteConnection(conn));
    check("delete template", sceHttpDeleteTemplate(tmpl));
    check("term", sceHttpTerm(ctx));
    exit(0);
}
