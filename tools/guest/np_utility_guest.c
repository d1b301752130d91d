// Test guest program for libSceNpUtility, libSceNpAuth and libSceNpParty: looks up the online ids
// named in its arguments' place (a known and an unknown one), asks for an authorization code and
// reads its party state, printing each answer.
#include "guest.h"

// Makes three checks in a row and prints an outcome for each, running through to exit whatever the
// calls return. Both lookups share one title context but open a request of their own, while the
// authorization code uses a request made without a context. The result buffers and variables are
// cleared first, so what is printed after a call that wrote nothing is still defined.
GUEST_PROC_PARAM(0x09000000);

struct np_online_id {
    char data[16];
    char term;
    char dummy[3];
};

struct np_id {
    struct np_online_id handle;
    unsigned char opt[8];
    unsigned char reserved[8];
};

struct auth_code_param {
    u64 size;
    int user_id;
    unsigned char padding[4];
    const void* client_id;
    const char* scope;
};

struct auth_code {
    char code[129];
    unsigned char padding[7];
};

int sceNpLookupCreateTitleCtxA(int user_id);
int sceNpLookupCreateRequest(int title_ctx_id);
int sceNpLookupNpId(int req_id, const struct np_online_id* online_id, struct np_id* np_id, void* option);
int sceNpAuthCreateRequest(void);
int sceNpAuthGetAuthorizationCodeA(int req_id, const struct auth_code_param* param, struct auth_code* code,
                                   int* issuer_id);
int sceNpPartyGetState(unsigned short* state);

// Copies at most 16 characters and drops the rest; the memset leaves term zero, so an id of full
// length still ends in a NUL.
static void set_online_id(struct np_online_id* id, const char* text) {
    memset(id, 0, sizeof(*id));
    for (int i = 0; i < 16 && text[i] != '\0'; ++i) {
        id->data[i] = text[i];
    }
}

static void lookup(int ctx, const char* name) {
    struct np_online_id id;
    set_online_id(&id, name);
    struct np_id found;
    memset(&found, 0, sizeof(found));
    const int req = sceNpLookupCreateRequest(ctx);
    const int result = sceNpLookupNpId(req, &id, &found, 0);
    // The 7-character prefix and the NUL leave room for a name of 56 characters.
    char line[64];
    int length = 0;
    for (const char* p = "lookup "; *p != '\0'; ++p) {
        line[length++] = *p;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        line[length++] = *p;
    }
    line[length++] = '\0';
    print_line_hex(line, (u32)result);
    if (result == 0) {
        // An id that fills all 16 bytes of data has no NUL there, so term, the byte right after,
        // must be zero for print to stop.
        found.handle.term = 0;
        print("npid: ");
        print(found.handle.data);
        print("\n");
    }
}

void guest_main(void* args, guest_finalizer finalizer) {
    (void)args;
    (void)finalizer;
    const int ctx = sceNpLookupCreateTitleCtxA(1);
    lookup(ctx, "bob_runner");
    lookup(ctx, "ghost_player");
    static const char client_id[] = "client";
    struct auth_code_param param = {sizeof(param), 1, {0}, client_id, "openid"};
    struct auth_code code;
    // The strlen below relies on this: if nothing is written to code, it gives 0.
    memset(&code, 0, sizeof(code));
    int issuer = 0;
    const int req = sceNpAuthCreateRequest();
    print_line_hex("auth code: ", (u32)sceNpAuthGetAuthorizationCodeA(req, &param, &code, &issuer));
    print_line_dec("code length: ", (long)strlen(code.code));
    print_line_dec("issuer: ", issuer);
    unsigned short state = 0;
    sceNpPartyGetState(&state);
    print(state == 2 ? "party: NotInParty\n" : "party: other\n");
    exit(0);
}
