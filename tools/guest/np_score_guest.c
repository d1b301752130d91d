// Test guest program for libSceNpScore's request model: waits until user 1 is signed in, creates a
// title context and a request, aborts it, polls it, deletes it and fills the request table,
// printing each code.
#include "guest.h"

GUEST_PROC_PARAM(0x09000000);

int sceNpGetState(int user_id, int* state);
int sceNpScoreCreateNpTitleCtxA(unsigned int service_label, int user_id);
int sceNpScoreCreateRequest(int title_ctx_id);
int sceNpScoreAbortRequest(int req_id);
int sceNpScorePollAsync(int req_id, int* result);
int sceNpScoreDeleteRequest(int req_id);
int sceNpScoreDeleteNpTitleCtx(int title_ctx_id);

void guest_main(void* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    int state = 0;
    for (int i = 0; i < 1000000 && state != 2; ++i) {
        sceNpGetState(1, &state);
    }
    print_line_dec("signed in: ", state == 2);
    const int ctx = sceNpScoreCreateNpTitleCtxA(0, 1);
    print_line_hex("title ctx: ", (u32)ctx);
    if (ctx < 0) {
        exit(0);
    }
    const int req = sceNpScoreCreateRequest(ctx);
    print_line_hex("request: ", (u32)req);
    print_line_hex("abort: ", (u32)sceNpScoreAbortRequest(req));
    int result = 0;
    print_line_hex("poll: ", (u32)sceNpScorePollAsync(req, &result));
    print_line_hex("poll result: ", (u32)result);
    print_line_hex("delete: ", (u32)sceNpScoreDeleteRequest(req));
    int last = 0;
    for (int i = 0; i < 33; ++i) {
        last = sceNpScoreCreateRequest(ctx);
        if (i == 31) {
            print_line_hex("32nd request: ", (u32)last);
        }
    }
    print_line_hex("33rd request: ", (u32)last);
    print_line_hex("delete ctx: ", (u32)sceNpScoreDeleteNpTitleCtx(ctx));
    exit(0);
}
