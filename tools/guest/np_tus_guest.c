// Test guest program for libSceNpTus: waits until user 1 is signed in, creates a title context and
// a request, polls and waits on it before any operation, aborts it, deletes it and polls the
// deleted id; then sets three variable slots, reads them back and adds to one of them, printing
// each code, the values read and the sum.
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
int sceNpTusSetMultiSlotVariable(int req_id, const void* np_id, const int* slot_ids, const long* variables,
                                 int array_len, void* option);
int sceNpTusGetMultiSlotVariable(int req_id, const void* np_id, const int* slot_ids, void* variables,
                                 unsigned long variables_size, int array_len, void* option);
int sceNpTusAddAndGetVariable(int req_id, const void* np_id, int slot_id, long in_variable, const void* author,
                              const void* date, void* out_variable, unsigned long out_size, void* option);

// OrbisNpTusVariable: 120 bytes, `variable` at byte 0x58.
enum { kVariableWords = 15, kVariableAt = 0x58 / 8 };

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

    // The caller's own slots (a null NpId names them).
    const int var_ctx = sceNpTusCreateNpTitleCtxA(0, 1);
    const int var_req = sceNpTusCreateRequest(var_ctx);
    const int slots[3] = {1, 2, 3};
    const long values[3] = {100, -7, 4000};
    print_line_hex("set: ", (u32)sceNpTusSetMultiSlotVariable(var_req, 0, slots, values, 3, 0));
    long rows[3][kVariableWords];
    print_line_hex("get: ", (u32)sceNpTusGetMultiSlotVariable(var_req, 0, slots, rows, sizeof(rows), 3, 0));
    for (int i = 0; i < 3; ++i) {
        print_line_dec("value: ", rows[i][kVariableAt]);
    }
    long sum[kVariableWords];
    print_line_hex("add: ", (u32)sceNpTusAddAndGetVariable(var_req, 0, 3, 25, 0, 0, sum, sizeof(sum), 0));
    print_line_dec("sum: ", sum[kVariableAt]);
    print_line_hex("delete variable ctx: ", (u32)sceNpTusDeleteNpTitleCtx(var_ctx));
    exit(0);
}
