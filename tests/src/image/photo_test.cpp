// The photo album as the game reaches it: the encoder's hand-off, the content-export calls, the
// content search over the newest photos, metadata and deletes, and the folder behind "/screenshot".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "runtime_file.h"
#include "runtime_image.h"
#include "runtime_photo.h"

namespace photo_test {

// The caller supplies the whole function signature as F, so a wrong parameter list would still
// compile; keep the aliases below in step with what the exports take.
template <typename F>
F* Content(const char* symbol) {
    return GuestExport<F>(runtime_photo_resolve, symbol);
}

// Consists of char arrays alone, so there is no padding: comment starts at byte 257 and
// contenttype at 514. Each text array has room for its characters plus a terminating zero.
struct ExportParam {
    char title[257];
    char comment[257];
    char contenttype[65];
};
// The size field gives the byte count of the value that follows, 8 for a content identifier. The
// explicit pad puts value at offset 8.
struct SearchValue {
    uint32_t size;
    uint32_t pad;
    uint64_t value;
};
// On a 64-bit build the pointer lies at offset 8 and the trailing pad brings the term to 24 bytes.
// The term borrows its value, which must outlive the search call.
struct SearchTerm {
    uint32_t column;
    uint32_t comparison;
    const SearchValue* value;
    uint32_t join;
    uint32_t pad;
};
struct SearchCondition {
    const SearchTerm* terms;
    int32_t num_terms;
    uint32_t join;
};
// Before the call, size holds the capacity of buffer in bytes, terminating zero included; the text
// comes back through buffer.
struct MetadataValue {
    uint32_t size;
    uint32_t type;
    char* buffer;
};

using ExportFromData = int32_t(int32_t, const ExportParam*, uint64_t, const void*, void*, char*, uint32_t);
using Count = int32_t(const SearchCondition*, int32_t, uint32_t*, uint32_t*);
using Search = int32_t(const SearchCondition*, int32_t, const void*, int32_t, uint32_t, uint32_t, uint32_t*, uint8_t*,
                       uint32_t*);
using OpenMetadata = int32_t(uint64_t, uint32_t*);
using MetadataFn = int32_t(uint32_t, const char*, MetadataValue*);
using DeleteById = int32_t(uint64_t);

// The top bit is set, so the code is negative as an int32_t; the cast from unsigned keeps the hex
// spelling comparable with the calls' signed results.
constexpr int32_t kNoPhoto = static_cast<int32_t>(0x809D3002u);
constexpr int32_t kSearchError = static_cast<int32_t>(0x80000000u);
// Bytes from one result row to the next. The tests read the identifier at offset 0, a type at 12,
// the path at 24, the title at 1060 and the path again at 1323.
constexpr size_t kRow = 2400;

// Stands still during a test, so every save falls in the same second and the file names can differ
// in nothing but their numeric suffix.
time_t fixed_now = 0;
time_t FixedClock() {
    return fixed_now;
}

class Photos : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        // A roll set in the environment, or left by an earlier test in the same process, would
        // change how many photos are visible.
        unsetenv("KQ_PHOTO_ROLL");
        // Photo names carry the date and time as text. Pinning the zone makes the fixed clock
        // yield 20231114_221320 on any machine.
        setenv("TZ", "UTC", 1);
        tzset();
        fixed_now = 1'700'000'000; // 2023-11-14 22:13:20 UTC
        runtime_file_configure(Path("game").c_str(), nullptr, Path("user").c_str());
        runtime_photo_reset_for_test(FixedClock);
        runtime_image_reset_for_test();
        album = Path("user/Capture Gallery/Halvaris 2");
    }
    void TearDown() override {
        runtime_photo_reset_for_test(nullptr);
        TempFolder::TearDown();
    }

    // Sets the album up, keeping its line.
    uint32_t Visible() {
        // Both start at 99 so that a call which returns 0 without writing its outputs is noticed.
        uint32_t num = 99, counter = 99;
        // GoogleTest permits one stdout capture at a time, so this helper, Export and Save must
        // not be called while a test holds a capture of its own. The text is appended to printed,
        // which lets a test check the lines of several calls in order.
        testing::internal::CaptureStdout();
        EXPECT_EQ(Content<Count>("sceContentSearchGetNumOfContent")(nullptr, 0, &num, &counter), 0);
        printed += testing::internal::GetCapturedStdout();
        EXPECT_EQ(counter, 0u);
        return num;
    }
    int32_t Export(const char* comment = "", std::string* id = nullptr) {
        ExportParam param{};
        // snprintf cuts at the array size, so a longer comment reaches the export as its first 256
        // characters plus the terminating zero.
        std::snprintf(param.comment, sizeof(param.comment), "%s", comment);
        char out[64] = {};
        testing::internal::CaptureStdout();
        const int32_t code = Content<ExportFromData>("sceContentExportFromData")(0, &param, 0, nullptr, nullptr, out, sizeof(out));
        printed += testing::internal::GetCapturedStdout();
        if (id != nullptr) {
            *id = out;
        }
        return code;
    }
    void Save(const std::string& bytes) {
        testing::internal::CaptureStdout();
        runtime_photo_save(bytes.data(), bytes.size());
        printed += testing::internal::GetCapturedStdout();
    }
    // The rows of a search: their titles, after checking each row's fixed fields.
    std::vector<std::string> Titles(uint32_t offset, uint32_t limit, int32_t* code = nullptr,
                                    const SearchCondition* condition = nullptr, int32_t n = 0) {
        // At least one row is allocated even for a limit of 0, so rows.data() is not null and an
        // error in that case comes from the limit. The 0xEE fill keeps unwritten fields from
        // passing as zeros.
        std::vector<uint8_t> rows(kRow * std::max<uint32_t>(limit, 1), 0xEE);
        uint32_t hits = 0, counter = 99;
        const int32_t result = Content<Search>("sceContentSearchSearchContent")(condition, n, nullptr, 0, offset, limit, &hits,
                                                                                rows.data(), &counter);
        if (code != nullptr) {
            *code = result;
        }
        std::vector<std::string> titles;
        // On an error code the rows are not looked at and the list stays empty, so a test that
        // expects a failure has to check code.
        for (uint32_t i = 0; result == 0 && i < hits; ++i) {
            const uint8_t* row = &rows[i * kRow];
            const std::string title(reinterpret_cast<const char*>(row + 1060));
            const std::string path = "/screenshot/" + title + ".jpg";
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(row + 24)), path);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(row + 1323)), path);
            uint32_t type = 0;
            std::memcpy(&type, row + 12, 4);
            EXPECT_EQ(type, 1u);
            titles.push_back(title);
        }
        return titles;
    }
    // The first eight bytes of a row are the content identifier that the metadata, delete and
    // filtered search calls accept. memcpy reads them out of the byte buffer without an aliasing
    // problem.
    static uint64_t HandleOf(const uint8_t* row) {
        uint64_t handle = 0;
        std::memcpy(&handle, row, 8);
        return handle;
    }

    std::string album;
    std::string printed;
};

TEST_F(Photos, TheAlbumIsMountedAsScreenshotUnderTheUserFolder) {
    // The count call comes first because it sets the album up. The translation below needs no
    // existing file: a.jpg is not created.
    EXPECT_EQ(Visible(), 0u);
    EXPECT_EQ(printed, "Photo album: 0 photos in " + album + " (the game shows the newest 0)\n");
    char host[1024];
    ASSERT_EQ(runtime_file_translate("/screenshot/a.jpg", host, sizeof(host)), 0);
    EXPECT_EQ(std::string(host), album + "/a.jpg");
}

TEST_F(Photos, TwoSavesInOneSecondGetSuffixes001And002) {
    Save(std::string(40000, 'a'));
    Save(std::string(40000, 'b'));
    EXPECT_EQ(ReadFile(album + "/20231114_221320_001.jpg"), std::string(40000, 'a'));
    EXPECT_EQ(ReadFile(album + "/20231114_221320_002.jpg"), std::string(40000, 'b'));
    EXPECT_NE(printed.find("Photo album: saved " + album + "/20231114_221320_002.jpg (40000 bytes)\n"), std::string::npos);
    // The second save replaced the first as the pending photo; a file already on disk is skipped too.
    std::string id;
    EXPECT_EQ(Export("", &id), 0);
    EXPECT_EQ(id, "20231114_221320_002");
    // Placed on disk without going through the album, at exactly the suffix the next save would
    // take, so that save has to move on to 004.
    WriteFile(album + "/20231114_221320_003.jpg", "old");
    Save("c");
    EXPECT_EQ(ReadFile(album + "/20231114_221320_003.jpg"), "old");
    EXPECT_EQ(ReadFile(album + "/20231114_221320_004.jpg"), "c");
}

TEST_F(Photos, AnExportNeedsASavedPhotoAndTakesItOnce) {
    // This first export also triggers the album's set-up, which is why the count line is printed
    // ahead of the refusal.
    EXPECT_EQ(Export(), kNoPhoto);
    EXPECT_EQ(printed, "Photo album: 0 photos in " + album + " (the game shows the newest 0)\nPhoto album: no photo to export\n");
    Save("jpeg");
    std::string id;
    EXPECT_EQ(Export("", &id), 0);
    EXPECT_EQ(id, "20231114_221320_001");
    EXPECT_EQ(Export(), kNoPhoto);
    EXPECT_EQ(Visible(), 1u);
    // A drop forgets a saved photo (the file stays for the next start).
    Save("jpeg");
    runtime_photo_drop();
    EXPECT_EQ(Export(), kNoPhoto);
    // Two files are on disk now, but the count stays at 1: a photo joins the running album when it
    // is exported, not when it is saved.
    EXPECT_EQ(Visible(), 1u);
}

TEST_F(Photos, WithSixtyPhotosAndARollOfFiftyTheNewestFiftyShowOldestFirst) {
    for (int i = 1; i <= 60; ++i) {
        char name[64];
        // The seconds run from 00 to 59, so name order is age order. A window of 50 drops 00 to 09
        // and begins at 10.
        std::snprintf(name, sizeof(name), "/20240101_0000%02d_001.jpg", i - 1);
        WriteFile(album + name, "x");
    }
    setenv("KQ_PHOTO_ROLL", "50", 1);
    EXPECT_EQ(Visible(), 50u);
    EXPECT_NE(printed.find("Photo album: 60 photos in " + album + " (the game shows the newest 50)"), std::string::npos);
    int32_t code = -1;
    const auto titles = Titles(0, 100, &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(titles.size(), 50u);
    EXPECT_EQ(titles.front(), "20240101_000010_001");
    EXPECT_EQ(titles.back(), "20240101_000059_001");
    EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end()));

    // Offsets count from the oldest visible photo, not from the oldest on disk: the window starts
    // at second 10, so offset 45 is second 55.
    EXPECT_EQ(Titles(45, 3), (std::vector<std::string>{"20240101_000055_001", "20240101_000056_001", "20240101_000057_001"}));
    // An offset equal to the number of visible photos is an error, not an empty result, and so is
    // a limit of 0 or a null row buffer.
    Titles(50, 10, &code);
    EXPECT_EQ(code, kSearchError);
    Titles(0, 0, &code);
    EXPECT_EQ(code, kSearchError);
    uint32_t hits = 0;
    EXPECT_EQ(Content<Search>("sceContentSearchSearchContent")(nullptr, 0, nullptr, 0, 0, 1, &hits, nullptr, nullptr), kSearchError);
}

TEST_F(Photos, RollValuesAreClampedBetweenFiftyAndTheDefault) {
    for (int i = 0; i < 60; ++i) {
        WriteFile(album + "/p" + std::to_string(100 + i) + ".jpg", "x");
    }
    struct Case {
        const char* roll;
        uint32_t visible;
    };
    // With 60 files, 10 is raised to 50 and 55 is taken as it is. For 5000 and the empty string
    // all 60 show, which tells us that the default is at least 60 but not its exact value.
    for (const Case& c : {Case{"10", 50}, Case{"55", 55}, Case{"5000", 60}, Case{"", 60}}) {
        SCOPED_TRACE(c.roll);
        // The reset makes the next count set the album up afresh under the new roll; it has to
        // come before Visible in each round.
        runtime_photo_reset_for_test(FixedClock);
        setenv("KQ_PHOTO_ROLL", c.roll, 1);
        EXPECT_EQ(Visible(), c.visible);
    }
}

TEST_F(Photos, OnlyPlainAsciiJpgNamesOfFiveToTwentySevenCharactersAreInTheAlbum) {
    // The length limits include the extension: a.jpg has 5 characters and 23 letters plus .jpg
    // make 27. The ignored names go just past each end, with 4 and 28, and also try other
    // extensions, upper case and non-ASCII letters.
    const std::string kept[] = {"a.jpg", std::string(23, 'k') + ".jpg", "20240101_000000_001.jpg"};
    const std::string ignored[] = {".jpg", std::string(24, 'l') + ".jpg", "b.jpeg", "c.JPG", "d.jpg.txt", "\xc3\xa9t\xc3\xa9.jpg"};
    for (const auto& name : kept) {
        WriteFile(album + "/" + name, "x");
    }
    for (const auto& name : ignored) {
        WriteFile(album + "/" + name, "x");
    }
    EXPECT_EQ(Visible(), 3u);
    auto titles = Titles(0, 10);
    // Plain byte order: digits sort before letters, so the dated name comes first although it was
    // written last.
    EXPECT_EQ(titles, (std::vector<std::string>{"20240101_000000_001", "a", std::string(23, 'k')}));
}

TEST_F(Photos, SearchByContentIdentifierFindsOnePhoto) {
    WriteFile(album + "/20240101_000000_001.jpg", "x");
    WriteFile(album + "/20240101_000000_002.jpg", "x");
    ASSERT_EQ(Visible(), 2u);
    std::vector<uint8_t> rows(kRow * 2);
    uint32_t hits = 0;
    ASSERT_EQ(Content<Search>("sceContentSearchSearchContent")(nullptr, 0, nullptr, 0, 0, 2, &hits, rows.data(), nullptr), 0);
    const uint64_t second = HandleOf(&rows[kRow]);
    // The low half of an identifier numbers the photos from 1 in row order; the high half is the
    // same for both.
    EXPECT_EQ(HandleOf(&rows[0]), 0x4856324400000001u);
    EXPECT_EQ(second, 0x4856324400000002u);

    const SearchValue value{8, 0, second};
    const SearchTerm term{1, 0, &value, 0, 0};
    const SearchCondition condition{&term, 1, 0};
    int32_t code = -1;
    EXPECT_EQ(Titles(0, 5, &code, &condition, 1), std::vector<std::string>{"20240101_000000_002"});
    // The offset applies to the filtered result. One photo matches, so offset 1 is already past
    // the end.
    Titles(1, 5, &code, &condition, 1);
    EXPECT_EQ(code, kSearchError);
    // An identifier not in the album searches the whole window instead.
    const SearchValue missing{8, 0, 77};
    const SearchTerm other{1, 0, &missing, 0, 0};
    const SearchCondition unknown{&other, 1, 0};
    EXPECT_EQ(Titles(0, 5, &code, &unknown, 1).size(), 2u);
}

// The comment read back is cut to 256 characters and to the caller's buffer, which is zeroed first.
TEST_F(Photos, MetadataCommentsAreCutToTheBufferAndTo256Characters) {
    Save("jpeg");
    const std::string comment(300, 'c');
    ASSERT_EQ(Export(comment.c_str()), 0);
    std::vector<uint8_t> rows(kRow);
    uint32_t hits = 0;
    ASSERT_EQ(Content<Search>("sceContentSearchSearchContent")(nullptr, 0, nullptr, 0, 0, 1, &hits, rows.data(), nullptr), 0);
    uint32_t handle = 0;
    ASSERT_EQ(Content<OpenMetadata>("sceContentSearchOpenMetadataByContentId")(HandleOf(rows.data()), &handle), 0);
    EXPECT_EQ(handle, 1u);
    auto get = Content<MetadataFn>("sceContentSearchGetMetadataValue");
    struct Case {
        uint32_t size;
        const char* key;
        size_t length;
    };
    // A buffer of 10 holds 9 characters and the zero, and one of 400 holds the full 256. The title
    // reads back as an empty string, not as an error.
    for (const Case& c : {Case{10, "comment", 9}, Case{400, "comment", 256}, Case{400, "title", 0}}) {
        SCOPED_TRACE(c.size);
        // The eight extra bytes lie beyond the size the call is told about, so the 'z' at index
        // c.size shows whether it wrote past the buffer.
        std::vector<char> buffer(c.size + 8, 'z');
        MetadataValue value{c.size, 0, buffer.data()};
        ASSERT_EQ(get(handle, c.key, &value), 0);
        EXPECT_EQ(std::string(buffer.data()), std::string(c.length, 'c'));
        // Checks the last byte the text can reach: index 9 for a size of 10, and index 256 for a
        // size of 400.
        EXPECT_EQ(buffer[std::min<size_t>(c.size, 257) - 1], '\0');
        EXPECT_EQ(buffer[c.size], 'z');
    }
    MetadataValue empty{0, 0, nullptr};
    EXPECT_EQ(get(handle, "comment", nullptr), kSearchError);
    EXPECT_EQ(get(handle, "comment", &empty), kSearchError);
    // A photo without its own comment reads the last one given.
    WriteFile(album + "/19990101_000000_001.jpg", "x");
    runtime_photo_reset_for_test(FixedClock);
    Save("jpeg");
    ASSERT_EQ(Export("latest"), 0);
    // The handle pointer may be null; the read below then uses handle 1, the value the earlier
    // open returned.
    ASSERT_EQ(Content<OpenMetadata>("sceContentSearchOpenMetadataByContentId")(0x4856324400000001u, nullptr), 0);
    char text[32] = {};
    MetadataValue value{sizeof(text), 0, text};
    ASSERT_EQ(get(1, "comment", &value), 0);
    EXPECT_EQ(std::string(text), "latest");
}

TEST_F(Photos, DeleteRemovesTheFileAndTheEntry) {
    WriteFile(album + "/20240101_000000_001.jpg", "x");
    WriteFile(album + "/20240101_000000_002.jpg", "x");
    ASSERT_EQ(Visible(), 2u);
    auto del = Content<DeleteById>("sceContentDeleteById");
    testing::internal::CaptureStdout();
    EXPECT_EQ(del(0x4856324400000001u), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Photo album: deleted " + album + "/20240101_000000_001.jpg\n");
    EXPECT_FALSE(Exists(album + "/20240101_000000_001.jpg"));
    // Deleting an identifier that is already gone succeeds as well, and the other photo keeps its
    // place in the album.
    EXPECT_EQ(del(0x4856324400000001u), 0);
    EXPECT_EQ(Titles(0, 5), std::vector<std::string>{"20240101_000000_002"});
}

TEST_F(Photos, AnAlbumThatCannotBeCreatedStoresNothing) {
    // A regular file occupies the name of the album's parent folder, so the folder cannot be made.
    // It must exist before the first call that sets the album up.
    WriteFile(Path("user/Capture Gallery"), "a file where the folder belongs");
    EXPECT_EQ(Visible(), 0u);
    EXPECT_NE(printed.find("Photo album: cannot create " + album + "\n"), std::string::npos);
    Save("jpeg");
    EXPECT_EQ(Export(), kNoPhoto);
}

// Saves from several threads each get a name of their own.
TEST_F(Photos, ConcurrentSavesGetDistinctNames) {
    // Sets the album up on one thread before the others start, so the threads compete for names
    // and not for the set-up.
    ASSERT_EQ(Visible(), 0u);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i) {
                const std::string bytes(10 + t, 'p');
                runtime_photo_save(bytes.data(), bytes.size());
                char id[32];
                // The result is ignored because the pending photo is shared: another thread may
                // have replaced or taken it between this thread's save and export. The exports are
                // called directly since the Export helper would open a second capture.
                Content<ExportFromData>("sceContentExportFromData")(0, nullptr, 0, nullptr, nullptr, id, sizeof(id));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStdout();
    // Four threads with five saves each under a stopped clock must fill suffixes 001 to 020
    // without a gap; two saves sharing a name would leave one missing.
    for (int n = 1; n <= 20; ++n) {
        char name[64];
        std::snprintf(name, sizeof(name), "/20231114_221320_%03d.jpg", n);
        EXPECT_TRUE(Exists(album + name)) << name;
    }
}

// ---- The JPEG encoder's hand-off ----

struct EncParam {
    const void* image;
    void* jpeg;
    uint32_t image_size;
    uint32_t jpeg_size;
    uint32_t image_width;
    uint32_t image_height;
    uint32_t image_pitch;
    uint16_t pixel_format;
    uint16_t encode_mode;
    uint16_t color_space;
    uint8_t sampling_type;
    uint8_t compression_ratio;
    int32_t restart_interval;
};
using EncCreateFn = int32_t(const uint64_t*, void*, uint32_t, void**);
using EncEncode = int32_t(void*, const EncParam*, void*);

int32_t EncodePhoto(const std::vector<uint8_t>& rgba, uint32_t width, std::vector<uint8_t>& jpeg) {
    // Static because the encoder works in this memory and its handle is not destroyed here; the
    // next call creates a new encoder over the same bytes.
    static std::vector<uint8_t> memory(2048 + 32);
    const uint64_t create = 8;
    void* handle = nullptr;
    EXPECT_EQ(GuestExport<EncCreateFn>(runtime_image_resolve, "sceJpegEncCreate")(&create, memory.data(), 2048, &handle), 0);
    // The height follows from the buffer: 4194304 bytes / 4 / 1024 gives 1024 rows. The buffer
    // must hold whole rows, or the division drops the remainder.
    const uint32_t height = static_cast<uint32_t>(rgba.size() / 4 / width);
    EncParam p{rgba.data(), jpeg.data(), static_cast<uint32_t>(rgba.size()), static_cast<uint32_t>(jpeg.size()), width, height,
               width * 4, 0, 0, 1, 2, 0, 0};
    return GuestExport<EncEncode>(runtime_image_resolve, "sceJpegEncEncode")(handle, &p, nullptr);
}

// Without the GPU's copy the encoder encodes the game's own; a detailed photo is saved and exported,
// a near-empty one (below 30000 bytes) is dropped.
TEST_F(Photos, ThePhotoSizedEncodeIsSavedUnlessItLooksEmpty) {
    std::vector<uint8_t> noise(1024 * 1024 * 4);
    uint32_t seed = 1;
    for (auto& b : noise) {
        // A fixed seed gives the same image on every run. The top byte is used because the low
        // bits of such a generator repeat quickly, and noise that compresses badly is what keeps
        // the JPEG above 30000 bytes.
        seed = seed * 1664525 + 1013904223;
        b = static_cast<uint8_t>(seed >> 24);
    }
    std::vector<uint8_t> jpeg(4 << 20);
    testing::internal::CaptureStdout();
    const int32_t size = EncodePhoto(noise, 1024, jpeg);
    printed = testing::internal::GetCapturedStdout();
    ASSERT_GE(size, 30000);
    EXPECT_NE(printed.find("JpegEnc: photo target not read back; encoding the game's copy\n"), std::string::npos);
    EXPECT_NE(printed.find("Photo album: saved " + album + "/20231114_221320_001.jpg"), std::string::npos);
    EXPECT_EQ(ReadFile(album + "/20231114_221320_001.jpg"), std::string(jpeg.begin(), jpeg.begin() + size));
    // Takes the pending photo, so the refused export after the flat image shows that the flat one
    // was not handed over.
    EXPECT_EQ(Export(), 0);

    std::vector<uint8_t> flat(1024 * 1024 * 4, 128);
    testing::internal::CaptureStdout();
    const int32_t flat_size = EncodePhoto(flat, 1024, jpeg);
    printed = testing::internal::GetCapturedStdout();
    ASSERT_GT(flat_size, 0);
    ASSERT_LT(flat_size, 30000);
    EXPECT_NE(printed.find("JpegEnc: photo of " + std::to_string(flat_size) + " bytes looks empty; not saved\n"), std::string::npos);
    EXPECT_FALSE(Exists(album + "/20231114_221320_002.jpg"));
    EXPECT_EQ(Export(), kNoPhoto);

    // Other sizes are not photos.
    std::vector<uint8_t> small(64 * 64 * 4, 128);
    testing::internal::CaptureStdout();
    EXPECT_GT(EncodePhoto(small, 64, jpeg), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("photo"), std::string::npos);
}

} // namespace photo_test
