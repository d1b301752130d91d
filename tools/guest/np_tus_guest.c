// Test guest program for libSceNpTus's request model: waits until user 1 is signed in, creates a
// title context and a request, polls and waits on it before any operation, aborts it, deletes it
// and polls the deleted id, printing each code.
#include "guest.h"

GUEST_PROC_PARAM(0x09000000);

int sceNpGetState(int user_id, int* state);
int sceNpTusCreateNpTitleCtxA(unsigned int service_label, int user_id);
int sceNpTusCreateRequest(int title_ctx_id);
int sceNpTusPollAsync(int req_id, int* result);
int sceNpTusWaitAsync(int req_id, int* result);
int sceNpTusAbortRequest(int req_id);
int sceNpTusDeleteRequest(int req_id);
int sceNpTusDeleteNpTitleCtx(int title_ctx_id);

void guest_main(void* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    int state = 0;
    for (int i = 0; i < 1000000 && state != 2; ++i) {
        sceNpGetState(1, &state);
    }
    print_line_dec("signed in: ", state == 2);
    const int ctx = sceNpTusCreateNpTitleCtxA(0, 1);
    print_line_hex("title ctx: ", (u32)ctx);
    if (ctx < 0) {
        exit(0);
    }
    const int req = sceNpTusCreateRequest(ctx);
    print_line_hex("request: ", (u32)req);
    int result = 0x1234;
    print_line_hex("poll: ", (u32)sceNpTusPollAsync(req, &result));
    print_line_hex("wait: ", (u32)sceNpTusWaitAsync(req, &result));
    print_line_hex("result untouched: ", (u32)result);
    print_line_hex("abort: ", (u32)sceNpTusAbortRequest(req));
    print_line_hex("delete: ", (u32)sceNpTusDeleteRequest(req));
    print_line_hex("poll deleted: ", (u32)sceNpTusPollAsync(req, &result));
    print_line_hex("delete ctx: ", (u32)sceNpTusDeleteNpTitleCtx(ctx));
    exit(0);
}
