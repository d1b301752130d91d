// The caller's cost of Save against a memcpy of the same blob, and the IO thread's throughput
// against a plain sequential write of the same bytes (ratios).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_main.h"
#include "video_core/cache_storage/storage.h"

namespace storage_bench {

KQ_BENCH_MAIN(cache_storage_bench) {
    namespace fs = std::filesystem;
    using clock = std::chrono::steady_clock;
    // The process id keeps two runs at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("kq_storage_bench_" + std::to_string(getpid()));
    fs::create_directories(folder);
    constexpr int kBlobs = 2000;
    constexpr std::size_t kSize = 16 * 1024;
    const std::vector<u8> blob(kSize, 0x5A);
    std::vector<u8> sink(kSize);

    Storage::DataBase db;
    db.OpenAt(folder);
    const auto t0 = clock::now();
    for (int i = 0; i < kBlobs; ++i) {
        // i % 64 cycles through 64 names, so 2000 saves write each name about 31 times. The blob
        // is copied here on the calling thread, which puts an allocation and a copy inside the
        // timed cost; the baseline below allocates per round for the same reason.
        db.Save(Storage::BlobType::ShaderBinary, "0x" + std::to_string(1000000000000000 + i % 64), std::vector<u8>(blob));
    }
    const auto t1 = clock::now();
    db.Close(); // drains what the IO thread counted
    const auto t2 = clock::now();
    for (int i = 0; i < kBlobs; ++i) {
        std::vector<u8> copy(kSize);
        std::memcpy(copy.data(), blob.data(), kSize);
        sink[i % kSize] = copy[i % kSize];
    }
    const auto t3 = clock::now();
    for (int i = 0; i < kBlobs; ++i) {
        // The stream is destroyed on every round, so the baseline pays for open, truncate, write
        // and close per blob, over the same cycle of 64 names.
        std::ofstream out{folder / ("plain_" + std::to_string(i % 64)), std::ios::binary};
        out.write(reinterpret_cast<const char*>(blob.data()), kSize);
    }
    const auto t4 = clock::now();
    const auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
    std::printf("Save (caller): %.2f us/blob; allocate+memcpy: %.2f us/blob; ratio %.2f\n", us(t1 - t0) / kBlobs,
                us(t3 - t2) / kBlobs, us(t1 - t0) / us(t3 - t2));
    // This span starts at t0, not t1, because the IO thread can already write while the caller is
    // still saving.
    std::printf("IO thread (save to drained): %.2f us/blob; plain sequential write: %.2f us/blob; ratio %.2f\n",
                us(t2 - t0) / kBlobs, us(t4 - t3) / kBlobs, us(t2 - t0) / us(t4 - t3));
    fs::remove_all(folder);
    return 0;
}

} // namespace storage_bench
