// Test guest program for libSceNpScore: waits until user 1 is signed in, creates a title context
// and a request, aborts it, polls it, deletes it and fills the request table; then on a new context
// records a score with a comment and reads the board's first ten ranks, printing each code, the
// provisional rank and the rows read.
#include "guest.h"

GUEST_PROC_PARAM(0x09000000);

int sceNpGetState(int user_id, int* state);
int sceNpScoreCreateNpTitleCtxA(unsigned int service_label, int user_id);
int sceNpScoreCreateRequest(int title_ctx_id);
int sceNpScoreAbortRequest(int req_id);
int sceNpScorePollAsync(int req_id, int* result);
int sceNpScoreDeleteRequest(int req_id);
int sceNpScoreDeleteNpTitleCtx(int title_ctx_id);
int sceNpScoreRecordScore(int req_id, unsigned int board_id, long score, const void* comment, const void* game_info,
                          unsigned int* tmp_rank, const void* compare_date, void* option);
int sceNpScoreGetRankingByRange(int req_id, unsigned int board_id, unsigned int start_serial_rank, void* rank_array,
                                unsigned long rank_array_size, void* comment_array, unsigned long comment_array_size,
                                void* info_array, unsigned long info_array_size, unsigned long array_num,
                                void* last_sort_date, unsigned int* total_record, void* option);

// A row of a range ranking: the online id first, the rank at 0x60, the score at 0x70.
typedef struct {
    char online_id[0x60];
    unsigned int rank;
    unsigned char pad[12];
    long score;
    unsigned long record_date;
} RankRow;

static RankRow rows[10];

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

    const int board_ctx = sceNpScoreCreateNpTitleCtxA(0, 1);
    const int board_req = sceNpScoreCreateRequest(board_ctx);
    char comment[64];
    memset(comment, 0, sizeof(comment));
    comment[0] = 'g';
    comment[1] = 'g';
    unsigned int rank = 0;
    print_line_hex("record: ", (u32)sceNpScoreRecordScore(board_req, 1, 4321, comment, 0, &rank, 0, 0));
    print_line_dec("rank: ", rank);
    unsigned int total = 0;
    const int found = sceNpScoreGetRankingByRange(board_req, 1, 1, rows, sizeof(rows), 0, 0, 0, 0, 10, 0, &total, 0);
    print_line_hex("range: ", (u32)found);
    print_line_dec("total: ", total);
    for (int i = 0; i < found && i < 10; ++i) {
        print_line_value(rows[i].online_id, " ", (u64)rows[i].score, 0);
    }
    print_line_hex("delete board ctx: ", (u32)sceNpScoreDeleteNpTitleCtx(board_ctx));
    exit(0);
}
