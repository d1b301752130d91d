/* The game's side of a video player, written in C as a game's would be: an allocator over a block
 * of guest memory that keeps every live allocation, file callbacks over a host file, and an event
 * callback that records what it is told. */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GAME_MAX_ALLOCATIONS 256
#define GAME_MAX_EVENTS 1024

struct GameAllocation {
    uint8_t* memory;
    uint32_t size;
    uint32_t alignment;
    int texture;
    int live;
};

/* Bump allocation over [base, base + size); freed blocks are reused by equal requests. */
struct GameHeap {
    pthread_mutex_t lock;
    uint8_t* base;
    size_t size;
    size_t used;
    struct GameAllocation allocations[GAME_MAX_ALLOCATIONS];
    int count;
    int allocs;
    int frees;
    int texture_allocs;
    int texture_frees;
    int errors; /* a free of a pointer that is not live, or of the wrong kind */
};

void game_heap_init(struct GameHeap* heap, void* base, size_t size);
int game_heap_live(struct GameHeap* heap);
void* game_allocate(void* object, uint32_t alignment, uint32_t size);
void game_deallocate(void* object, void* memory);
void* game_allocate_texture(void* object, uint32_t alignment, uint32_t size);
void game_deallocate_texture(void* object, void* memory);

struct GameFile {
    const char* path; /* opened instead of the name the player passes, when set */
    int fd;
    int opens;
    int closes;
    int reads;
    uint64_t last_position;
    uint32_t last_length;
    int64_t zero_read_from;     /* reads at or past this position return 0; -1 never */
    int failing_reads;          /* this many reads return -5 first */
    void (*on_read)(void);      /* called by every read when set */
};

void game_file_init(struct GameFile* file, const char* path);
int32_t game_open(void* object, const char* filename);
int32_t game_close(void* object);
int32_t game_read_offset(void* object, uint8_t* buffer, uint64_t position, uint32_t length);
uint64_t game_size(void* object);

struct GameEvents {
    pthread_mutex_t lock;
    int count;
    uint32_t ids[GAME_MAX_EVENTS];
    uint32_t warnings[GAME_MAX_EVENTS];
    /* When set, each event also asks the player whether it is active, as a game may. */
    bool (*is_active)(void* handle);
    void* handle;
    int reentered;
};

void game_events_init(struct GameEvents* events);
void game_event(void* object, uint32_t event_id, int32_t source_id, void* event_data);
int game_events_count(struct GameEvents* events, uint32_t id);

#ifdef __cplusplus
}
#endif
