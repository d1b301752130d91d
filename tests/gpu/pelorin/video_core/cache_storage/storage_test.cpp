/*
 * Drives the blob store through real files in a temporary folder and checks what ends up on disk.
 * Save only queues a blob for the IO thread, so the tests either poll for the expected file
 * content or call Close, which drains the queue, before they look. Two tests fork a child that is
 * killed or denied disk space, and the parent then inspects the folder they share. The cases rest
 * on one scheme: a blob is written to its final name plus ".tmp" and shows under the final name
 * only when complete.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "eventually.h"
#include "sanitizer.h"
#include "video_core/cache_storage/storage.h"

namespace storage_test {

namespace fs = std::filesystem;
using Storage::BlobType;
using Storage::DataBase;

// Gives each test an empty folder of its own and deletes it afterwards. A DataBase declared in a
// test body is destroyed before the fixture, so the folder outlives the store that uses it.
class StorageTest : public testing::Test {
protected:
    StorageTest() {
        // Process id plus test name keeps tests apart even when several test processes run in
        // parallel.
        folder = fs::temp_directory_path() / ("kq_storage_" + std::to_string(getpid()) + "_" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended abnormally may have left a folder under a reused process id.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    ~StorageTest() override {
        fs::remove_all(folder);
    }

    static std::string Read(const fs::path& path) {
        std::ifstream in{path, std::ios::binary};
        // A file that cannot be opened reads as an empty string, so a missing file fails a
        // comparison with non-empty text.
        return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    }
    static void WriteFile(const fs::path& path, const std::string& text) {
        // The temporary stream is destroyed at the end of the statement, so the text is flushed
        // and the file closed before the function returns.
        std::ofstream{path, std::ios::binary} << text;
    }
    static std::vector<u8> Bytes(const std::string& text) {
        return {text.begin(), text.end()};
    }
    // Waits (bounded) until `path` holds `text`.
    static bool WaitFor(const fs::path& path, const std::string& text) {
        return Eventually([&] { return Read(path) == text; });
    }

    fs::path folder;
};

TEST_F(StorageTest, SavesLandUnderTheirKindsExtensionAndTheLastSaveWins) {
    DataBase db;
    // A store that is not open refuses Save and leaves Load's output vector alone. This differs
    // from an open store, where loading a missing blob empties the vector, as checked further
    // down.
    EXPECT_FALSE(db.Save(BlobType::ShaderMeta, "early", Bytes("x")));
    EXPECT_FALSE(db.Exists(BlobType::ShaderMeta, "early"));
    std::vector<u8> untouched{9};
    db.Load(BlobType::ShaderMeta, "early", untouched);
    EXPECT_EQ(untouched, std::vector<u8>{9});

    db.OpenAt(folder);
    ASSERT_TRUE(db.IsOpened());
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing was written before the store opened";
    ASSERT_TRUE(db.Save(BlobType::ShaderBinary, "0x00000000000000ab", std::vector<u32>{1, 2}));
    for (int version = 0; version < 50; ++version) {
        // Fifty saves race the IO thread under one name. Versions in between may or may not reach
        // the disk; only the last one is required.
        db.Save(BlobType::PipelineKey, "g_0x0000000000000001", Bytes("version " + std::to_string(version)));
    }
    EXPECT_TRUE(WaitFor(folder / "g_0x0000000000000001.key", "version 49"));
    // The explicit length of 8 is needed because the literal contains zero bytes and would
    // otherwise end after the first one. The words 1 and 2 are expected in little-endian order.
    EXPECT_TRUE(WaitFor(folder / "0x00000000000000ab.spv", std::string("\1\0\0\0\2\0\0\0", 8)));
    EXPECT_TRUE(db.Exists(BlobType::ShaderBinary, "0x00000000000000ab"));
    // The kind selects the extension, so the same name under another kind is a different file.
    EXPECT_FALSE(db.Exists(BlobType::ShaderMeta, "0x00000000000000ab"));

    WriteFile(folder / "ten.bin", "0123456789");
    std::vector<u32> words;
    // Ten bytes hold two whole u32 values; the two bytes left over are dropped.
    db.Load(BlobType::ShaderProfile, "ten", words);
    EXPECT_EQ(words.size(), 2u);
    std::vector<u8> missing{1, 2, 3};
    db.Load(BlobType::ShaderMeta, "missing", missing);
    EXPECT_TRUE(missing.empty());
    db.Close();
    EXPECT_FALSE(db.IsOpened());
    EXPECT_FALSE(db.Save(BlobType::ShaderMeta, "late", Bytes("x")));
}

TEST_F(StorageTest, WalksOnlyTheKindAndClearRemovesOnlyTheCachesOwnFiles) {
    DataBase db;
    db.OpenAt(folder);
    WriteFile(folder / "g_0x0000000000000001.key", "k1");
    WriteFile(folder / "c_0x0000000000000002.key", "k2");
    WriteFile(folder / "g_0x0000000000000003.key.tmp", "torn");
    WriteFile(folder / "profile.bin", "p");
    WriteFile(folder / "notes.txt", "mine");
    fs::create_directory(folder / "sub");
    // This path is a sibling of the test folder, so the fixture does not delete it and the test
    // has to.
    const fs::path outside = folder.string() + "_outside";
    WriteFile(outside, "keep");
    // The link carries a valid cache name, yet Clear must neither remove it nor follow it to the
    // file outside.
    fs::create_symlink(outside, folder / "0x0000000000000004.meta");

    std::vector<std::string> keys;
    db.ForEachBlob(BlobType::PipelineKey, [&](std::vector<u8>&& bytes) { keys.emplace_back(bytes.begin(), bytes.end()); });
    EXPECT_THAT(keys, testing::UnorderedElementsAre("k1", "k2"));

    testing::internal::CaptureStderr();
    db.Clear();
    const std::string log = testing::internal::GetCapturedStderr();
    // The four files are the two .key files, the .key.tmp copy and profile.bin.
    EXPECT_THAT(log, testing::HasSubstr("Pipeline cache cleared (4 files)"));
    EXPECT_FALSE(fs::exists(folder / "g_0x0000000000000003.key.tmp"));
    EXPECT_FALSE(fs::exists(folder / "profile.bin"));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(folder / "sub"));
    EXPECT_TRUE(fs::is_symlink(folder / "0x0000000000000004.meta"));
    EXPECT_EQ(Read(outside), "keep");
    fs::remove(outside);
}

TEST_F(StorageTest, AStopWhileDrainingFinishesEveryCountedWrite) {
    DataBase db;
    db.OpenAt(folder);
    // The first write's temporary file is a FIFO with a reader that does not read yet: the IO thread
    // blocks in its write once the pipe is full.
    const fs::path fifo = folder / "0x0000000000000001.meta.tmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open at once; a blocking open would wait here for a writer that
    // does not exist yet.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // One MiB is more than a pipe holds by default, so this write cannot finish until the test
    // reads.
    db.Save(BlobType::ShaderMeta, "0x0000000000000001", std::vector<u8>(1 << 20, 'b'));
    int queued = 0;
    // FIONREAD gives the unread bytes in the pipe. Once they equal its capacity, the IO thread is
    // stuck in the middle of the first blob, and the next two saves must queue behind it.
    Eventually([&] {
        ioctl(fd, FIONREAD, &queued);
        return queued >= fcntl(fd, F_GETPIPE_SZ);
    });
    ASSERT_EQ(queued, fcntl(fd, F_GETPIPE_SZ)) << "the IO thread did not start the blocked write";
    db.Save(BlobType::ShaderMeta, "0x0000000000000002", Bytes("second"));
    db.Save(BlobType::ShaderMeta, "0x0000000000000003", Bytes("third"));
    // Close has to run on another thread: it waits for the blocked write, which only the reads
    // below can release.
    std::thread closer{[&] { db.Close(); }};
    // Gives Close time to begin while the write is still blocked, which is the situation under
    // test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Clearing O_NONBLOCK makes read wait for data. Otherwise a briefly empty pipe would return an
    // error and end the loop too early.
    fcntl(fd, F_SETFL, 0);
    std::vector<char> buffer(1 << 16);
    std::size_t drained = 0;
    while (drained < (1u << 20)) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    // The read end stays open until the whole blob has arrived, since closing it earlier would
    // break the pipe under the writer.
    close(fd);
    closer.join();
    EXPECT_EQ(drained, 1u << 20);
    EXPECT_EQ(Read(folder / "0x0000000000000002.meta"), "second");
    EXPECT_EQ(Read(folder / "0x0000000000000003.meta"), "third");
}

// A child floods saves and is killed mid-way: every final file is one complete saved version.
TEST_F(StorageTest, AKilledWriterLeavesOnlyCompleteVersions) {
    KQ_SKIP_UNDER_TSAN("forks a writer");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop, so it runs none of the parent's checks and does not delete
    // the shared folder.
    if (child == 0) {
        DataBase db;
        db.OpenAt(folder);
        for (u32 version = 0;; ++version) {
            for (u32 name = 0; name < 4; ++name) {
                // Self-describing content: header "name:version:length;" then length bytes of one value.
                const u32 length = 1000 + (version * 7919 + name * 104729) % 200000;
                // Name 1 at version 0 gets length 1000 + 104729 = 105729, so its text is
                // "1:0:105729;" followed by 105729 times 'b'. Length and letter both change with
                // the version, which exposes a truncated or mixed file.
                std::string text = std::to_string(name) + ":" + std::to_string(version) + ":" +
                                   std::to_string(length) + ";";
                text.append(length, static_cast<char>('a' + (version + name) % 26));
                db.Save(BlobType::ShaderBinary, "0x000000000000000" + std::to_string(name),
                        std::vector<u8>(text.begin(), text.end()));
            }
            if (version % 16 == 15) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // Killed once every name has a saved version, amid the saves that follow.
    EXPECT_TRUE(Eventually([&] { return fs::exists(folder / "0x0000000000000003.spv"); }));
    // SIGKILL runs no destructors, so nothing drains or tidies up. The waitpid that follows
    // ensures the writer is gone before its files are read.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    int complete = 0;
    for (u32 name = 0; name < 4; ++name) {
        const fs::path path = folder / ("0x000000000000000" + std::to_string(name) + ".spv");
        if (!fs::exists(path)) {
            continue;
        }
        const std::string text = Read(path);
        unsigned n = 0, version = 0, length = 0;
        int header = 0;
        // %n stores how many characters were consumed and does not count towards the result, hence
        // 3. For "1:0:105729;" header is 11, and the file must be 11 + 105729 = 105740 bytes long.
        ASSERT_EQ(std::sscanf(text.c_str(), "%u:%u:%u;%n", &n, &version, &length, &header), 3) << path;
        EXPECT_EQ(n, name);
        ASSERT_EQ(text.size(), header + length) << path << " is torn";
        EXPECT_EQ(text.find_first_not_of(static_cast<char>('a' + (version + name) % 26), header), std::string::npos);
        ++complete;
    }
    // Missing files are skipped above, so this keeps the test from passing without having checked
    // one.
    EXPECT_GT(complete, 0);

    // The copy the killed writer was filling goes when the folder is next opened; other files stay.
    WriteFile(folder / "0x0000000000000009.spv.tmp", "torn");
    WriteFile(folder / "notes.tmp", "mine");
    DataBase db;
    db.OpenAt(folder);
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(!name.ends_with(".tmp") || name == "notes.tmp") << name;
    }
    EXPECT_TRUE(fs::exists(folder / "notes.tmp"));
}

// A write the file system refuses (a size limit) leaves the destination as it was; the process goes on.
TEST_F(StorageTest, AFailedWriteKeepsTheOldFile) {
    KQ_SKIP_UNDER_TSAN("forks");
    WriteFile(folder / "0x0000000000000001.meta", "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ would end the process; when it is ignored, the oversized write fails
        // with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is 1024 bytes per file, so the two blobs of 4096 bytes fail and the one of 10
        // bytes fits. It applies to the child only.
        const rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        DataBase db;
        db.OpenAt(folder);
        db.Save(BlobType::ShaderMeta, "0x0000000000000001", std::vector<u8>(4096, 'n'));
        db.Save(BlobType::ShaderMeta, "0x0000000000000002", std::vector<u8>(4096, 'n'));
        db.Save(BlobType::ShaderMeta, "0x0000000000000003", std::vector<u8>(10, 's'));
        // Waits at most 500 times 10 ms, or 5 seconds, for the small blob, which shows that the IO
        // thread carries on after failures.
        for (int i = 0; i < 500 && !fs::exists(folder / "0x0000000000000003.meta"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        db.Close();
        // _exit skips destructors and exit handlers, so the child does not delete the folder that
        // the parent still inspects. The exit status carries the failure count check back to it.
        _exit(db.FailedWrites() == 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read(folder / "0x0000000000000001.meta"), "old");
    EXPECT_FALSE(fs::exists(folder / "0x0000000000000002.meta"));
    EXPECT_EQ(Read(folder / "0x0000000000000003.meta"), "ssssssssss");
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << "a refused write leaves no copy: " << entry.path();
    }
}

TEST_F(StorageTest, AFolderThatCannotBeMadeLeavesTheStoreClosed) {
    WriteFile(folder / "file", "x");
    DataBase db;
    // The parent of the requested folder is a regular file, so creating the directory must fail.
    db.OpenAt(folder / "file" / "cache");
    EXPECT_FALSE(db.IsOpened());
    EXPECT_FALSE(db.Save(BlobType::ShaderMeta, "n", Bytes("x")));
}

TEST_F(StorageTest, OnlyPlainSerialsNameTheCacheFolder) {
    // The bad name with the trailing X has 17 characters; the same name without it has 16 and is
    // accepted below, which pins the length limit.
    for (const char* bad : {"", "..", "a/b", "/", "CUSA000000000000X", "a b"}) {
        EXPECT_FALSE(Storage::IsValidCacheFolderName(bad)) << bad;
    }
    for (const char* good : {"CUSA12345", "a", "A_b-9", "CUSA000000000000"}) {
        EXPECT_TRUE(Storage::IsValidCacheFolderName(good)) << good;
    }
    // Open takes the folder name from this process-wide object's serial, whereas OpenAt is given a
    // path.
    auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    info->initialized = true;
    for (const char* bad : {"", "..", "a/b", "CUSA000000000000X"}) {
        info->game_serial = bad;
        DataBase db;
        // Keeps what Open prints to stderr out of the test output; the text itself is not checked.
        testing::internal::CaptureStderr();
        db.Open();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(db.IsOpened()) << bad;
    }
    info->game_serial = "CUSA12345";
    DataBase db;
    db.Open();
    ASSERT_TRUE(db.IsOpened());
    EXPECT_EQ(db.CachePath().filename(), "CUSA12345");
}

TEST_F(StorageTest, ManyThreadsSaveWhileTheIoThreadWrites) {
    DataBase db;
    db.OpenAt(folder);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread has its own name, from ...10 to ...17, so the last save per name is
                // known to be number 49 even though the threads interleave.
                db.Save(BlobType::ShaderMeta, "0x00000000000000" + std::to_string(10 + t),
                        Bytes("t" + std::to_string(t) + "_" + std::to_string(i)));
                db.Exists(BlobType::ShaderMeta, "0x00000000000000" + std::to_string(10 + t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_TRUE(WaitFor(folder / ("0x00000000000000" + std::to_string(10 + t) + ".meta"),
                            "t" + std::to_string(t) + "_49"));
    }
    // Closing only after the waits shows that the IO thread writes the files on its own, without
    // the drain in Close.
    db.Close();
}

} // namespace storage_test
