// Declarations and helpers for test guest programs. Guest programs are freestanding,
// position-independent code: what they ask of the console are imports named by symbol (the boot
// writer turns them into NIDs), everything else is here.
#pragma once

typedef unsigned long u64;
typedef unsigned int u32;

#define GUEST_EXPORT __attribute__((visibility("default")))

// Console services.
long write(int fd, const void* buffer, unsigned long size);
void exit(int status) __attribute__((noreturn));
void* memset(void* destination, int value, unsigned long size);
unsigned long strlen(const char* text);

// The game's entry: the argument block {argc, argv[0..17]} and the finaliser callback.
typedef void (*guest_finalizer)(void);

// The process parameter block that linked boot files point at (64 bytes, SDK version at 16).
struct guest_proc_param {
    u64 size;
    u32 magic;
    u32 entries;
    u32 sdk_version;
    u32 reserved[11];
};
#define GUEST_PROC_PARAM(sdk)                                                                      \
    GUEST_EXPORT const struct guest_proc_param sceProcParam = {sizeof(struct guest_proc_param),    \
                                                               0x4942524F, 1, (sdk), {0}}

static inline unsigned long text_length(const char* s) {
    unsigned long n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

// Copies `size` bytes, one at a time (no library copy is imported).
static inline void copy_bytes(void* to, const void* from, unsigned long size) {
    for (unsigned long i = 0; i < size; ++i) {
        ((unsigned char*)to)[i] = ((const unsigned char*)from)[i];
    }
}

static inline int text_equal(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static inline void print(const char* s) {
    write(1, s, text_length(s));
}

// Number text into `out`; returns its length (at most 20).
static inline int format_hex(char* out, u64 v) {
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < 16; ++i) {
        out[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
    }
    return 18;
}

static inline int format_dec(char* out, long v) {
    char digits[24];
    int count = 0;
    const int negative = v < 0;
    u64 u = negative ? (u64)(-v) : (u64)v;
    do {
        digits[count++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    int length = 0;
    if (negative) {
        out[length++] = '-';
    }
    while (count > 0) {
        out[length++] = digits[--count];
    }
    return length;
}

static inline void print_hex(u64 v) {
    char buffer[24];
    write(1, buffer, (unsigned long)format_hex(buffer, v));
}

static inline void print_dec(long v) {
    char buffer[24];
    write(1, buffer, (unsigned long)format_dec(buffer, v));
}

// "<label><separator><value>\n" in one write, so lines of different threads never mix.
static inline void print_line_value(const char* label, const char* separator, u64 value, int hex) {
    char buffer[256];
    int length = 0;
    for (const char* p = label; *p != '\0' && length < 200; ++p) {
        buffer[length++] = *p;
    }
    for (const char* p = separator; *p != '\0' && length < 208; ++p) {
        buffer[length++] = *p;
    }
    length += hex ? format_hex(buffer + length, value) : format_dec(buffer + length, (long)value);
    buffer[length++] = '\n';
    write(1, buffer, (unsigned long)length);
}

static inline void print_line_dec(const char* label, long value) {
    print_line_value(label, "", (u64)value, 0);
}

static inline void print_line_hex(const char* label, u64 value) {
    print_line_value(label, "", value, 1);
}

// Host system calls, for what the console services here do not offer (test guests only).
static inline long raw_syscall3(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}

// The console's socket address (with the P2P virtual port) and epoll record.
struct net_sockaddr_in {
    unsigned char sin_len;
    unsigned char sin_family;
    unsigned short sin_port;
    u32 sin_addr;
    unsigned short sin_vport;
    char sin_zero[6];
};

struct net_epoll_event {
    u32 events;
    u32 pad;
    u64 ident;
    u64 data;
};

// The console's scatter-gather piece and message header.
struct net_iovec {
    void* base;
    u64 length;
};

struct net_msghdr {
    void* name;
    u32 namelen;
    struct net_iovec* iov;
    int iovlen;
    void* control;
    u32 controllen;
    int flags;
};
