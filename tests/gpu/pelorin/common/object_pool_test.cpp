/*
 * Checks a pool that constructs objects in chunks, keeps their addresses fixed and destroys them
 * in reverse order of creation. A tracked type logs its destructions in static members, which the
 * fixture resets before each test. The tests follow the pool through growth, release and reuse,
 * then cover slots constructed by the caller, a throwing constructor and a chunk size of zero.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "common/object_pool.h"

namespace object_pool_test {

// Records construction and destruction order so the tests can see what the pool destroyed.
struct Tracked {
    static inline std::vector<int> destroyed;
    static inline int alive = 0;
    explicit Tracked(int id_, bool fail = false) : id{id_} {
        // Throws before alive is raised; the destructor does not run for an object whose
        // constructor threw, so the count stays balanced.
        if (fail) {
            throw std::runtime_error("constructor failed");
        }
        ++alive;
    }
    ~Tracked() {
        destroyed.push_back(id);
        --alive;
    }
    int id;
};

// The log and the count are static and outlive a test, so each test has to start by clearing them.
class ObjectPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        Tracked::destroyed.clear();
        Tracked::alive = 0;
    }
};

TEST_F(ObjectPoolTest, ObjectsKeepTheirAddressWhileChunksAreAdded) {
    Common::ObjectPool<Tracked> pool{4};
    std::vector<Tracked*> objects;
    for (int i = 0; i < 10; ++i) {
        objects.push_back(pool.Create(i));
    }
    // Ten objects in chunks of four fill 4 + 4 + 2, so three chunks with room for twelve.
    EXPECT_EQ(pool.NumChunks(), 3u);
    EXPECT_EQ(pool.Capacity(), 12u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(objects[i]->id, i);
    }
    EXPECT_EQ(std::set<Tracked*>(objects.begin(), objects.end()).size(), objects.size());
}

TEST_F(ObjectPoolTest, ReleaseDestroysEverythingAndMergesChunksForTheNextUse) {
    Common::ObjectPool<Tracked> pool{4};
    for (int i = 0; i < 10; ++i) {
        pool.Create(i);
    }
    pool.ReleaseContents();
    EXPECT_EQ(Tracked::alive, 0);
    // Last chunk first, each chunk from its last object back.
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(pool.NumChunks(), 1u);
    // The merged chunk is sized by the ten objects that were held, not by the earlier capacity of
    // twelve.
    EXPECT_EQ(pool.Capacity(), 10u);

    // The same load fits the merged chunk: no growth, the storage is reused.
    Tracked* first = pool.Create(100);
    for (int i = 1; i < 10; ++i) {
        // Consecutive addresses show that the ten objects now lie in one block.
        EXPECT_EQ(pool.Create(100 + i), first + i);
    }
    EXPECT_EQ(pool.NumChunks(), 1u);

    // Growing past it appends a chunk of the pool's own size, not of the merged size.
    pool.Create(110);
    EXPECT_EQ(pool.NumChunks(), 2u);
    // 10 merged slots plus a new chunk of 4.
    EXPECT_EQ(pool.Capacity(), 14u);
}

TEST_F(ObjectPoolTest, ReleaseOfASingleChunkKeepsItAndReusesItsStorage) {
    Common::ObjectPool<Tracked> pool{8};
    Tracked* a = pool.Create(1);
    pool.Create(2);
    pool.ReleaseContents();
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{2, 1}));
    EXPECT_EQ(pool.NumChunks(), 1u);
    EXPECT_EQ(pool.Capacity(), 8u);
    // The same address as the first object before the release: filling starts again at the front
    // of the kept chunk.
    EXPECT_EQ(pool.Create(3), a);
}

TEST_F(ObjectPoolTest, DestructionGoesFromTheLastChunkBack) {
    {
        Common::ObjectPool<Tracked> pool{2};
        for (int i = 0; i < 5; ++i) {
            pool.Create(i);
        }
    }
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(ObjectPoolTest, MemoryIsConstructedByTheCallerAndDestroyedByThePool) {
    {
        Common::ObjectPool<Tracked> pool{2};
        // Memory hands out a raw slot and already counts it as used, so the caller must construct
        // an object there before the pool destroys its contents.
        Tracked* raw = pool.Memory();
        std::construct_at(raw, 7);
        EXPECT_EQ(pool.Create(8), raw + 1);
    }
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{8, 7}));
}

TEST_F(ObjectPoolTest, ThrowingConstructorTakesNoSlot) {
    {
        Common::ObjectPool<Tracked> pool{4};
        Tracked* a = pool.Create(1);
        EXPECT_THROW(pool.Create(2, true), std::runtime_error);
        // The slot of the failed object is handed out again, directly after a.
        EXPECT_EQ(pool.Create(3), a + 1);
    }
    // The failed object is never destroyed.
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{3, 1}));
}

TEST_F(ObjectPoolTest, ZeroChunkSizeStillAllocates) {
    Common::ObjectPool<Tracked> pool{0};
    Tracked* a = pool.Create(1);
    Tracked* b = pool.Create(2);
    EXPECT_NE(a, b);
    // Two objects need two chunks, so a size of zero acts as one object per chunk.
    EXPECT_EQ(pool.NumChunks(), 2u);
}

} // namespace object_pool_test
