// Test guest program for libSceNpTus: waits until user 1 is signed in, creates a title context and
// a request, polls and waits on it before any operation, aborts it, deletes it and polls the
// deleted id; then sets three variable slots, reads them back and adds to one of them; then writes
// 100 bytes to a data slot in three chunks, reads them back in 64-byte pieces and reads title small
// storage slot 2, printing each code, the values, the sum, the byte counts and a checksum of each.
// With the words "set VALUE" it only sets the caller's slot 5 to VALUE; with "query NAME NAME NAME"
// it reads slot 5 of the three named users, then a page of the caller's friends and the caller
// sorted by value (from rank 2, two rows), printing the rows, the window and the hit count.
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
int sceNpTusSetData(int req_id, const void* np_id, int slot_id, unsigned long total_size, unsigned long send_size,
                    const void* data, const void* info, unsigned long info_size, const void* author, const void* date,
                    void* option);
int sceNpTusGetData(int req_id, const void* np_id, int slot_id, void* status, unsigned long status_size, void* data,
                    unsigned long recv_size, void* option);
int sceNpTssGetData(int req_id, int slot_id, void* status, unsigned long status_size, void* data,
                    unsigned long recv_size, void* option);
int sceNpTusGetMultiUserVariable(int req_id, const void* np_ids, int slot_id, void* variables,
                                 unsigned long variables_size, int array_len, void* option);
int sceNpTusGetFriendsVariableA(int req_id, int slot_id, int include_self, int sort_type, void* variables,
                                unsigned long variables_size, int array_len, const void* option);

static unsigned int checksum(unsigned int sum, const unsigned char* bytes, int n) {
    for (int i = 0; i < n; ++i) {
        sum = sum * 31 + bytes[i];
    }
    return sum;
}

// OrbisNpTusVariable and OrbisNpTusVariableA: 120 bytes, the owner's online id at byte 0, `hasData`
// at 0x24, `variable` at 0x58, the owner's account id at 0x68.
enum { kVariableWords = 15, kVariableAt = 0x58 / 8, kAccountAt = 0x68 / 8 };

// OrbisNpId: 36 bytes, the online id's text at byte 0.
struct np_id {
    char data[16];
    char term;
    char rest[19];
};

static long parse_dec(const char* text) {
    long sign = 1;
    long value = 0;
    if (*text == '-') {
        sign = -1;
        ++text;
    }
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
    }
    return sign * value;
}

static void print_row(const char* label, const long* row) {
    print(label);
    print((const char*)row); // the online id, NUL-terminated within its record
    print(" set=");
    print_dec(*(const int*)((const char*)row + 0x24));
    print(" value=");
    print_dec(row[kVariableAt]);
    print("\n");
}

static int signed_in_request(void) {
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
    return sceNpTusCreateRequest(ctx);
}

static void set_mode(const char* value_text) {
    const int req = signed_in_request();
    const int slot = 5;
    const long value = parse_dec(value_text);
    print_line_hex("set slot 5: ", (u32)sceNpTusSetMultiSlotVariable(req, 0, &slot, &value, 1, 0));
    exit(0);
}

static void query_mode(const char* const* names) {
    const int req = signed_in_request();
    struct np_id users[3];
    memset(users, 0, sizeof(users));
    for (int u = 0; u < 3; ++u) {
        for (int i = 0; i < 16 && names[u][i] != '\0'; ++i) {
            users[u].data[i] = names[u][i];
        }
    }
    long rows[3][kVariableWords];
    const int listed = sceNpTusGetMultiUserVariable(req, users, 5, rows, sizeof(rows), 3, 0);
    print_line_hex("multi-user: ", (u32)listed);
    for (int i = 0; i < listed && i < 3; ++i) {
        print_row("user: ", rows[i]);
    }
    // Friends and the caller, largest value first, from rank 2: two rows.
    unsigned int rank = 2;
    unsigned int hits = 0;
    const struct {
        unsigned long size;
        unsigned int* start_rank;
        unsigned int* hits;
    } option = {24, &rank, &hits};
    long page[2][kVariableWords];
    const int got = sceNpTusGetFriendsVariableA(req, 5, 1, 3, page, sizeof(page), 2, &option);
    print_line_hex("friends: ", (u32)got);
    print_line_dec("window from rank: ", rank);
    print_line_dec("window rows: ", got);
    for (int i = 0; i < got && i < 2; ++i) {
        print_row("friend: ", page[i]);
    }
    print_line_dec("hits: ", hits);
    exit(0);
}

void guest_main(u64* args, guest_finalizer finalizer) {
    (void)finalizer;
    const long argc = (long)args[0];
    const char* const* argv = (const char* const*)(args + 1);
    if (argc == 3 && text_equal(argv[1], "set")) {
        set_mode(argv[2]);
    }
    if (argc == 5 && text_equal(argv[1], "query")) {
        query_mode(argv + 2);
    }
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

    // Data in chunks, read back in pieces; then a title small storage slot.
    const int data_ctx = sceNpTusCreateNpTitleCtxA(0, 1);
    const int data_req = sceNpTusCreateRequest(data_ctx);
    unsigned char bytes[100];
    for (int i = 0; i < 100; ++i) {
        bytes[i] = (unsigned char)(i * 3 + 1);
    }
    print_line_hex("chunk: ", (u32)sceNpTusSetData(data_req, 0, 4, 100, 40, bytes, 0, 0, 0, 0, 0));
    print_line_hex("chunk: ", (u32)sceNpTusSetData(data_req, 0, 4, 100, 40, bytes + 40, 0, 0, 0, 0, 0));
    print_line_hex("chunk: ", (u32)sceNpTusSetData(data_req, 0, 4, 100, 20, bytes + 80, 0, 0, 0, 0, 0));
    long status[62]; // OrbisNpTusDataStatus, 496 bytes
    unsigned char piece[64];
    unsigned int data_sum = 0;
    for (int i = 0; i < 3; ++i) {
        const int n = sceNpTusGetData(data_req, 0, 4, status, sizeof(status), piece, sizeof(piece), 0);
        print_line_dec("piece: ", n);
        data_sum = checksum(data_sum, piece, n > 0 ? n : 0);
    }
    print_line_dec("data checksum: ", data_sum);
    long tss_status[3]; // OrbisNpTssDataStatus: modified, status, content length
    unsigned char tss[256];
    const int got = sceNpTssGetData(data_req, 2, tss_status, sizeof(tss_status), tss, sizeof(tss), 0);
    print_line_hex("tss: ", (u32)got);
    print_line_dec("tss length: ", tss_status[2]);
    print_line_dec("tss checksum: ", checksum(0, tss, (int)tss_status[2]));
    print_line_hex("delete data ctx: ", (u32)sceNpTusDeleteNpTitleCtx(data_ctx));
    exit(0);
}
