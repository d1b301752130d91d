// Chunked pool of objects released wholesale (IR blocks and instructions). Objects never move.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Common {

/// Objects are built in chunks of `chunk_size`; a pointer stays valid until the pool is released
/// or destroyed. Nothing is freed one by one. Not thread-safe: one pool belongs to one thread at a
/// time.
template <typename T>
class ObjectPool {
public:
    /// A chunk size of 0 is taken as 1.
    explicit ObjectPool(std::size_t chunk_size = 8192) : chunk_size{std::max<std::size_t>(chunk_size, 1)} {
        node = &chunks.emplace_back(this->chunk_size);
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    /// Destroys every object, chunk by chunk from the last back to the first.
    ~ObjectPool() {
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            it->Destroy();
        }
    }

    /// Builds a new object in the current chunk; a full chunk is followed by a new one of the
    /// pool's chunk size. A constructor that throws leaves the pool as it was.
    template <typename... Args>
    T* Create(Args&&... args) {
        Chunk* const chunk = FreeChunk();
        T* const object = std::construct_at(&chunk->storage[chunk->used_objects].object, std::forward<Args>(args)...);
        ++chunk->used_objects;
        return object;
    }

    /// Raw storage for one object. The caller must construct an object in it before the pool is
    /// released, because the pool destroys it as one of its own.
    T* Memory() {
        Chunk* const chunk = FreeChunk();
        return &chunk->storage[chunk->used_objects++].object;
    }

    /// Destroys every object. When more than one chunk was in use, they are replaced by one chunk
    /// large enough for all objects of this use, so the next use of the same size does not grow.
    void ReleaseContents() {
        std::size_t used = 0;
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            used += it->used_objects;
            it->Destroy();
        }
        if (chunks.size() > 1) {
            chunks.clear();
            chunks.emplace_back(std::max(chunk_size, used));
        }
        node = &chunks.back();
    }

    std::size_t NumChunks() const {
        return chunks.size();
    }

    /// Objects the chunks hold room for, used or not.
    std::size_t Capacity() const {
        std::size_t total = 0;
        for (const Chunk& chunk : chunks) {
            total += chunk.num_objects;
        }
        return total;
    }

private:
    union Storage {
        Storage() noexcept {}
        ~Storage() noexcept {}
        T object;
    };

    struct Chunk {
        explicit Chunk(std::size_t size) : storage{new Storage[size]}, num_objects{size} {}
        void Destroy() {
            for (std::size_t i = used_objects; i > 0; --i) {
                std::destroy_at(&storage[i - 1].object);
            }
            used_objects = 0;
        }
        std::unique_ptr<Storage[]> storage;
        std::size_t num_objects;
        std::size_t used_objects = 0;
    };

    Chunk* FreeChunk() {
        if (node->used_objects != node->num_objects) {
            return node;
        }
        node = &chunks.emplace_back(chunk_size);
        return node;
    }

    std::vector<Chunk> chunks;
    Chunk* node{};
    std::size_t chunk_size;
};

} // namespace Common
