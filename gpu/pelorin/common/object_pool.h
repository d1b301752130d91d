// Chunked pool of objects released wholesale (IR blocks and instructions). Objects never move.
#pragma once

#include <cstddef>
#include <memory>
#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace Common {

template <typename T>
class ObjectPool {
public:
    explicit ObjectPool(std::size_t chunk_size = 8192) : new_chunk_size{chunk_size} {
        node = &chunks.emplace_back(new_chunk_size);
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    ~ObjectPool() {
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            it->Destroy();
        }
    }

    /// Builds a new object in the current chunk; a full chunk is followed by a new one.
    template <typename... Args>
    T* Create(Args&&... args) {
        return std::construct_at(Memory(), std::forward<Args>(args)...);
    }

    /// Raw storage for one object; the caller constructs it. It is destroyed with the pool.
    T* Memory() {
        Chunk* const chunk = FreeChunk();
        return reinterpret_cast<T*>(&chunk->storage[chunk->used_objects++]);
    }

    /// Destroys every object. When more than one chunk was in use, they are replaced by one chunk
    /// large enough for all of them, so the next use allocates without growing.
    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        std::size_t used = 0;
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            used += it->used_objects;
            it->Destroy();
        }
        if (chunks.size() > 1) {
            chunks.clear();
            new_chunk_size = std::max(new_chunk_size, used);
            chunks.emplace_back(new_chunk_size);
        }
        node = &chunks.back();
    }

    std::size_t NumChunks() const { return chunks.size(); }

private:
    struct NonTrivialDummy {
        NonTrivialDummy() noexcept {}
    };
    union Storage {
        Storage() noexcept {}
        ~Storage() noexcept {}
        NonTrivialDummy dummy{};
        T object;
    };

    struct Chunk {
        explicit Chunk(std::size_t size) : storage{std::make_unique<Storage[]>(size)}, num_objects{size} {}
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
        node = &chunks.emplace_back(new_chunk_size);
        return node;
    }

    std::vector<Chunk> chunks;
    Chunk* node{};
    std::size_t new_chunk_size{};
};

} // namespace Common
