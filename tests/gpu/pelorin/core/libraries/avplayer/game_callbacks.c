/*
 * Plays the game's part towards a video player: memory, file and event callbacks that do the real
 * work and also count what they were asked. Each callback receives its state struct as the opaque
 * object pointer, so the matching init function must run before that pointer is given to a player.
 * Heap and event state sit behind a mutex because player threads call in while a test reads the
 * results. The file state has no lock and carries the switches with which a test makes reads
 * stall, fail or end early.
 */
#include "game_callbacks.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Clearing the struct forgets every earlier block and counter, so call this only while no player
   holds memory from the heap. */
void game_heap_init(struct GameHeap* heap, void* base, size_t size) {
    memset(heap, 0, sizeof(*heap));
    pthread_mutex_init(&heap->lock, NULL);
    heap->base = (uint8_t*)base;
    heap->size = size;
}

int game_heap_live(struct GameHeap* heap) {
    int live = 0;
    pthread_mutex_lock(&heap->lock);
    for (int i = 0; i < heap->count; ++i) {
        live += heap->allocations[i].live;
    }
    pthread_mutex_unlock(&heap->lock);
    return live;
}

/* Looks first for a freed block of exactly the same size and alignment, whichever kind it was, and
   only then carves new space. Returns NULL when the block or the table is full or the alignment is
   0; failed requests are not counted. */
static void* allocate(struct GameHeap* heap, uint32_t alignment, uint32_t size, int texture) {
    void* result = NULL;
    pthread_mutex_lock(&heap->lock);
    for (int i = 0; i < heap->count && result == NULL; ++i) {
        struct GameAllocation* a = &heap->allocations[i];
        if (!a->live && a->size == size && a->alignment == alignment) {
            a->live = 1;
            a->texture = texture;
            result = a->memory;
        }
    }
    if (result == NULL && heap->count < GAME_MAX_ALLOCATIONS && alignment != 0) {
        /* Rounds the offset up: 100 used bytes at alignment 64 give (100 + 63) / 64 * 64 = 128.
           Only the offset is aligned, so base itself must satisfy the largest alignment requested. */
        size_t at = (heap->used + alignment - 1) / alignment * alignment;
        if (at + size <= heap->size) {
            struct GameAllocation* a = &heap->allocations[heap->count++];
            a->memory = heap->base + at;
            a->size = size;
            a->alignment = alignment;
            a->texture = texture;
            a->live = 1;
            heap->used = at + size;
            result = a->memory;
        }
    }
    if (result != NULL) {
        heap->allocs += !texture;
        heap->texture_allocs += texture;
    }
    pthread_mutex_unlock(&heap->lock);
    return result;
}

/* A pointer without a live entry, such as a second free, counts as an error. A block of the other
   kind is released but is an error too. The free counters rise in every case, so equal totals
   alone do not prove correct frees. */
static void deallocate(struct GameHeap* heap, void* memory, int texture) {
    pthread_mutex_lock(&heap->lock);
    int found = 0;
    for (int i = 0; i < heap->count; ++i) {
        struct GameAllocation* a = &heap->allocations[i];
        if (a->memory == memory && a->live) {
            found = a->texture == texture;
            a->live = 0;
            break;
        }
    }
    if (!found) {
        heap->errors++;
    }
    heap->frees += !texture;
    heap->texture_frees += texture;
    pthread_mutex_unlock(&heap->lock);
}

void* game_allocate(void* object, uint32_t alignment, uint32_t size) {
    return allocate((struct GameHeap*)object, alignment, size, 0);
}
void game_deallocate(void* object, void* memory) {
    deallocate((struct GameHeap*)object, memory, 0);
}
void* game_allocate_texture(void* object, uint32_t alignment, uint32_t size) {
    return allocate((struct GameHeap*)object, alignment, size, 1);
}
void game_deallocate_texture(void* object, void* memory) {
    deallocate((struct GameHeap*)object, memory, 1);
}

void game_file_init(struct GameFile* file, const char* path) {
    memset(file, 0, sizeof(*file));
    file->path = path;
    file->fd = -1;
    /* Left at the zero from memset, this would make every read return 0. */
    file->zero_read_from = -1;
}

int32_t game_open(void* object, const char* filename) {
    struct GameFile* file = (struct GameFile*)object;
    file->opens++;
    file->fd = open(file->path != NULL ? file->path : filename, O_RDONLY);
    return file->fd;
}

int32_t game_close(void* object) {
    struct GameFile* file = (struct GameFile*)object;
    file->closes++;
    close(file->fd);
    file->fd = -1;
    return 0;
}

int32_t game_read_offset(void* object, uint8_t* buffer, uint64_t position, uint32_t length) {
    struct GameFile* file = (struct GameFile*)object;
    file->reads++;
    /* The hook runs before anything else is decided, so one that blocks stalls the player's read. */
    if (file->on_read != NULL) {
        file->on_read();
    }
    file->last_position = position;
    file->last_length = length;
    if (file->failing_reads > 0) {
        file->failing_reads--;
        return -5;
    }
    if (file->zero_read_from >= 0 && (int64_t)position >= file->zero_read_from) {
        return 0;
    }
    /* pread takes its own position and leaves the descriptor's offset alone; it returns a short
       count near the end of the file and -1 on failure. */
    return (int32_t)pread(file->fd, buffer, length, (off_t)position);
}

uint64_t game_size(void* object) {
    struct GameFile* file = (struct GameFile*)object;
    struct stat info;
    return fstat(file->fd, &info) == 0 ? (uint64_t)info.st_size : 0;
}

void game_events_init(struct GameEvents* events) {
    memset(events, 0, sizeof(*events));
    pthread_mutex_init(&events->lock, NULL);
}

void game_event(void* object, uint32_t event_id, int32_t source_id, void* event_data) {
    struct GameEvents* events = (struct GameEvents*)object;
    (void)source_id;
    /* Asked before the lock is taken, so the player is not entered with the event lock held. */
    if (events->is_active != NULL) {
        events->is_active(events->handle);
        events->reentered++;
    }
    pthread_mutex_lock(&events->lock);
    /* Events past the table's end are dropped. An event without data stores 0, which keeps ids and
       warnings matched by index. */
    if (events->count < GAME_MAX_EVENTS) {
        events->ids[events->count] = event_id;
        events->warnings[events->count] = event_data != NULL ? *(const uint32_t*)event_data : 0;
        events->count++;
    }
    pthread_mutex_unlock(&events->lock);
}

int game_events_count(struct GameEvents* events, uint32_t id) {
    int n = 0;
    pthread_mutex_lock(&events->lock);
    for (int i = 0; i < events->count; ++i) {
        n += events->ids[i] == id;
    }
    pthread_mutex_unlock(&events->lock);
    return n;
}
