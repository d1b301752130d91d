// Frame capture: trigger file, states, the display-buffer registry and the capture text.
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace vk_frame_capture_test {

namespace fs = std::filesystem;
using Vulkan::FrameCapture;

VideoCore::ImageInfo Image(VAddr address, vk::Format format, u32 width, u32 height) {
    VideoCore::ImageInfo info{};
    info.guest_address = address;
    info.pixel_format = format;
    info.size = {width, height, 1};
    return info;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each test gets its own temporary folder and a fresh FrameCapture. The capture state is static
// and outlives a test, so both the constructor and the destructor reset it. A test then arms the
// capture, opens a pass into a display buffer, records work and opens another display pass to get
// the file written.
class FrameCaptureTest : public testing::Test {
protected:
    FrameCaptureTest() {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kq_capture_XXXXXX";
        dir = mkdtemp(pattern);
        trigger = dir / "trigger";
        setenv("KQ_CAPTURE_TRIGGER", trigger.c_str(), 1);
        setenv("KQ_CAPTURE_DIR", dir.c_str(), 1);
        // A span inherited from the shell would change how many passes the tests capture.
        unsetenv("KQ_CAPTURE_SPAN");
        FrameCapture::ResetForTests();
        FrameCapture::AddDisplayBuffer(kDisplay0);
        FrameCapture::AddDisplayBuffer(kDisplay1);
    }
    ~FrameCaptureTest() override {
        // Some tests end while still capturing, as the display buffer test at the end does, so
        // without this reset the open capture would reach the next test.
        FrameCapture::ResetForTests();
        unsetenv("KQ_CAPTURE_TRIGGER");
        unsetenv("KQ_CAPTURE_DIR");
        unsetenv("KQ_CAPTURE_SPAN");
        // remove_all deletes symbolic links themselves and does not follow them, so the links that
        // tests plant here are cleaned up too.
        fs::remove_all(dir);
    }

    // Runs `step` and returns what it printed.
    template <typename Step>
    static std::string Output(Step&& step) {
        // GoogleTest allows one stdout capture at a time. Arm uses Output itself, so it must not
        // be called from inside another Output step.
        testing::internal::CaptureStdout();
        step();
        return testing::internal::GetCapturedStdout();
    }

    // Creates the trigger and consumes it with one flip. The temporary stream is closed at the end
    // of its statement, so the file is complete before OnFlip looks for it. The flipped address,
    // kDisplay0, is the one the capture text later names as the presented buffer.
    void Arm() {
        std::ofstream{trigger} << "x";
        EXPECT_EQ(Output([] { FrameCapture::OnFlip(kDisplay0); }), "Frame capture: armed\n");
        EXPECT_FALSE(fs::exists(trigger));
        EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Armed);
    }

    void Pass(const VideoCore::ImageInfo& color, const VideoCore::ImageInfo* depth = nullptr) {
        const VideoCore::ImageInfo* colors[] = {&color};
        FrameCapture::BeginPass(colors, 1, depth);
    }

    // The capture files in the folder (temporaries included).
    std::vector<fs::path> Files() const {
        // Lists whatever is in the folder, in no fixed order. A test that expects exactly one file
        // therefore relies on the trigger having been removed by the flip.
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator{dir}) {
            files.push_back(entry.path());
        }
        return files;
    }

    // Flips use kDisplay0 while the display image sits at kDisplay1, so the tests show that a pass
    // into a registered buffer counts even when it is not the one last presented.
    static constexpr VAddr kDisplay0 = 0x10000000;
    static constexpr VAddr kDisplay1 = 0x10800000;
    const VideoCore::ImageInfo display = Image(kDisplay1, vk::Format::eB8G8R8A8Unorm, 1920, 1080);
    const VideoCore::ImageInfo scene = Image(0x20000000, vk::Format::eR16G16B16A16Sfloat, 1280, 720);
    const VideoCore::ImageInfo depth = Image(0x21000000, vk::Format::eD32Sfloat, 1280, 720);
    const VideoCore::ImageInfo texture = Image(0x30000000, vk::Format::eBc1RgbaUnormBlock, 256, 128);
    const VideoCore::ImageInfo storage = Image(0x31000000, vk::Format::eR32Uint, 64, 64);
    fs::path dir;
    fs::path trigger;
};

TEST_F(FrameCaptureTest, AScriptedFrameIsWrittenAsTheGoldenText) {
    FrameCapture::OnFlip(kDisplay1); // no trigger yet
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Idle);
    Arm();
    EXPECT_EQ(FrameCapture::last_presented.load(), kDisplay0);

    FrameCapture::Sampled(texture, false); // before the display pass: discarded
    Pass(scene, &depth);                   // not a display pass: still armed
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Armed);

    Pass(display); // starts the capture as entry 0
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Capturing);
    // The last value does not reach the expected text: the first Buffer call passes 10 bytes,
    // which is 10 / 4 = 2 whole floats, and the later one passes 3 bytes, which is none.
    const std::array<float, 3> constants{1.0f, -2.5f, 1e-7f};
    FrameCapture::Sampled(texture, false);
    FrameCapture::Sampled(texture, false); // a duplicate is listed once
    FrameCapture::Buffer(0xAAAA, 2, 0x40000000, constants.data(), 10); // two whole floats
    FrameCapture::Draw(0x1111, 0x2222, 36, 0);
    // The entry's index total multiplies indices by instances, and an instance count of 0 counts
    // as 1: 36 * 1 + 6 * 4 = 60.
    FrameCapture::Draw(0x1111, 0x2222, 6, 4);
    Pass(display); // same colours while the pass is open: continues entry 0
    // Notes are printed ahead of buffers whatever the call order: this one comes after the Buffer
    // call but stands above it in entry 0.
    FrameCapture::Note("blend on");

    Pass(scene, &depth); // entry 1
    FrameCapture::Draw(0x3333, 0, 3, 1);
    Pass(scene, &depth); // continues
    Pass(scene, nullptr); // another depth: entry 2
    std::array<float, 20> user_data{};
    for (std::size_t i = 0; i < user_data.size(); ++i) {
        user_data[i] = static_cast<float>(i) * 0.5f;
    }
    // The 80 bytes give 20 floats, printed eight to a row, so rows start at 0, 8 and 16 and the
    // last holds four values. A guest address of 0 does not suppress the contents.
    FrameCapture::Buffer(0x3333, 0, 0, user_data.data(), sizeof(user_data));
    FrameCapture::Draw(0x3333, 0x4444, 3, 1);

    // Recorded after the last draw of entry 2 yet expected under entry 3: a binding belongs to the
    // draw or dispatch that follows it. The true flag lists the image under "writes" instead of
    // "samples".
    FrameCapture::Sampled(storage, true);
    FrameCapture::Dispatch(0x5555, 8, 4, 1); // entry 3
    FrameCapture::Buffer(0x5555, 1, 0x50000000, constants.data(), 3); // no whole float
    // Consecutive dispatches of one shader share an entry, and the group note keeps the sizes of
    // the first, 8x4x1. Another shader starts a new entry.
    FrameCapture::Dispatch(0x5555, 2, 2, 2);
    FrameCapture::Dispatch(0x5555, 1, 1, 1);
    FrameCapture::Dispatch(0x6666, 1, 1, 1); // entry 4

    // The display pass after a dispatch is a new display pass: it ends the capture.
    const std::string printed = Output([&] { Pass(display); });
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Idle);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the name varies with the time, which is why the expected message is built from
    // the name found on disk.
    EXPECT_EQ(name.rfind("frame_", 0), 0u);
    EXPECT_EQ(printed, "Frame capture: 5 passes written to " + (dir / name).string() + "\n");
    EXPECT_EQ(ReadFile(files[0]),
              "presented buffer 0x10000000\n"
              "\n#0 PASS draws 2 (indices 60), vs/ps 0000000000001111 0000000000002222\n"
              "  color0 0x10800000 B8G8R8A8Unorm 1920x1080\n"
              "  depth  -\n"
              "  samples 0x30000000 Bc1RgbaUnormBlock 256x128\n"
              "  note: blend on\n"
              "  buffer stage 000000000000aaaa slot 2 at 0x40000000 size 10:\n"
              "    [  0]            1         -2.5\n"
              "\n#1 PASS draws 1 (indices 3), vs/ps 0000000000003333 0000000000000000\n"
              "  color0 0x20000000 R16G16B16A16Sfloat 1280x720\n"
              "  depth  0x21000000 D32Sfloat 1280x720\n"
              "\n#2 PASS draws 1 (indices 3), vs/ps 0000000000003333 0000000000004444\n"
              "  color0 0x20000000 R16G16B16A16Sfloat 1280x720\n"
              "  depth  -\n"
              "  buffer stage 0000000000003333 slot 0 at 0x0 size 80:\n"
              "    [  0]            0          0.5            1          1.5            2          2.5            3"
              "          3.5\n"
              "    [  8]            4          4.5            5          5.5            6          6.5            7"
              "          7.5\n"
              "    [ 16]            8          8.5            9          9.5\n"
              "\n#3 COMPUTE dispatches 3, cs 0000000000005555\n"
              "  writes  0x31000000 R32Uint 64x64\n"
              "  note: groups 8x4x1\n"
              "  buffer stage 0000000000005555 slot 1 at 0x50000000 size 3:\n"
              "\n#4 COMPUTE dispatches 1, cs 0000000000006666\n"
              "  note: groups 1x1x1\n");
}

TEST_F(FrameCaptureTest, PerEntryLimitsDropTheRest) {
    Arm();
    Pass(display);
    const std::array<float, 1> value{3.0f};
    for (u64 draw = 0; draw < 5; ++draw) {
        // The stage value differs on every draw, so the fifth buffer is dropped by the limit of
        // four and not as a duplicate.
        FrameCapture::Buffer(0x100 + draw, 0, 0x1000, value.data(), 4);
        FrameCapture::Draw(0x100 + draw * 2, 0x101 + draw * 2, 1, 1); // 10 distinct shaders
    }
    // The dispatch closes the open display pass. Without it the next Pass(display) would continue
    // entry 0 and the capture would not end.
    Output([&] { FrameCapture::Dispatch(1, 1, 1, 1); });
    Output([&] { Pass(display); });
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadFile(files[0]);
    // The newline right after the eighth shader proves that the list stops there, although ten
    // were drawn.
    EXPECT_NE(text.find("vs/ps 0000000000000100 0000000000000101 0000000000000102 0000000000000103 "
                        "0000000000000104 0000000000000105 0000000000000106 0000000000000107\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("stage 0000000000000103"), std::string::npos); // the fourth draw's buffer
    // The "stage " prefix matters, because 0x104 also appears in the shader list.
    EXPECT_EQ(text.find("stage 0000000000000104"), std::string::npos); // the fifth's is dropped
}

// The span is checked when a new display pass opens. At the second one two entries exist, fewer
// than 3, so it is captured as #2. The dispatch after it still becomes #3, and the third display
// pass finds four entries and ends the capture.
TEST_F(FrameCaptureTest, ASpanKeepsCapturingThroughDisplayPassesUntilItIsFull) {
    setenv("KQ_CAPTURE_SPAN", "3", 1);
    Arm();
    Pass(display);                      // #0
    FrameCapture::Dispatch(1, 1, 1, 1); // #1
    Pass(display);                      // #2: a display pass, captured
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Capturing);
    FrameCapture::Dispatch(1, 1, 1, 1); // #3
    const std::string printed = Output([&] { Pass(display); });
    EXPECT_NE(printed.find("Frame capture: 4 passes written to "), std::string::npos) << printed;
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Idle);
}

// A span of -5 behaves like an unset one: the next new display pass ends the capture, here with
// two entries.
TEST_F(FrameCaptureTest, ANegativeSpanEndsTheCaptureAtTheNextDisplayPass) {
    setenv("KQ_CAPTURE_SPAN", "-5", 1);
    Arm();
    Pass(display);
    FrameCapture::Dispatch(1, 1, 1, 1);
    const std::string printed = Output([&] { Pass(display); });
    EXPECT_NE(printed.find("Frame capture: 2 passes written to "), std::string::npos) << printed;
}

TEST_F(FrameCaptureTest, OnlyARegularTriggerFileArmsAndIsRemoved) {
    unsetenv("KQ_CAPTURE_TRIGGER");
    FrameCapture::ResetForTests();
    std::ofstream{trigger} << "x";
    EXPECT_EQ(Output([] { FrameCapture::OnFlip(kDisplay0); }), ""); // no variable: never armed
    EXPECT_TRUE(fs::exists(trigger));
    fs::remove(trigger);

    setenv("KQ_CAPTURE_TRIGGER", trigger.c_str(), 1);
    // Both changes to the trigger variable are followed by a reset, unlike the span and folder
    // variables, which other tests change without one.
    FrameCapture::ResetForTests();
    EXPECT_EQ(Output([] { FrameCapture::OnFlip(kDisplay0); }), ""); // nothing there
    // A folder is never removed and arms nothing; it is reported once.
    fs::create_directory(trigger);
    fs::path inside = trigger / "keep";
    // A file inside makes the folder non-empty, so its survival also rules out a recursive
    // removal.
    std::ofstream{inside} << "data";
    EXPECT_EQ(Output([] { FrameCapture::OnFlip(kDisplay0); }),
              "Frame capture: " + trigger.string() + " is not a regular file; ignored\n");
    EXPECT_EQ(Output([] { FrameCapture::OnFlip(kDisplay0); }), "");
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Idle);
    fs::remove_all(trigger);

    // A symbolic link is neither followed nor removed.
    const fs::path target = dir / "precious";
    // The target is a regular file, so a check that followed the link would accept it and arm the
    // capture.
    std::ofstream{target} << "data";
    fs::create_symlink(target, trigger);
    EXPECT_EQ(Output([] { FrameCapture::OnFlip(kDisplay0); }), "");
    EXPECT_TRUE(fs::is_symlink(trigger));
    EXPECT_EQ(ReadFile(target), "data");
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Idle);
}

TEST_F(FrameCaptureTest, TheCaptureReplacesALinkAtItsNameWithoutWritingThroughIt) {
    const fs::path victim = dir / "victim";
    std::ofstream{victim} << "untouched";
    const long now = static_cast<long>(std::time(nullptr));
    // The file name carries the time in seconds, and the second of writing is not known yet, so
    // links are planted at 31 candidate names, from now to now + 30.
    for (long t = now; t <= now + 30; ++t) {
        fs::create_symlink(victim, dir / ("frame_" + std::to_string(t) + ".txt"));
    }
    Arm();
    Pass(display);
    Output([&] { FrameCapture::Dispatch(1, 1, 1, 1); });
    const std::string printed = Output([&] { Pass(display); });
    // This must stop the test on failure, since substr below throws when the folder is not found
    // in the message.
    ASSERT_NE(printed.find("passes written to "), std::string::npos) << printed;
    // Takes the text from the folder to the end, less the final newline, which is the path of the
    // written file.
    const fs::path written = printed.substr(printed.find(dir.string()), printed.size() - printed.find(dir.string()) - 1);
    // ReadFile would follow a link, so the entry itself has to be checked first.
    EXPECT_FALSE(fs::is_symlink(written));
    EXPECT_EQ(ReadFile(written).rfind("presented buffer 0x10000000\n", 0), 0u);
    EXPECT_EQ(ReadFile(victim), "untouched");
    for (const auto& file : Files()) {
        EXPECT_EQ(file.filename().string().find(".tmp"), std::string::npos) << file; // no temporary left
    }
}

TEST_F(FrameCaptureTest, AnUnwritableFolderEndsTheCaptureWithAMessage) {
    // This folder is not created, so opening the output file fails.
    setenv("KQ_CAPTURE_DIR", (dir / "missing").c_str(), 1);
    Arm();
    Pass(display);
    FrameCapture::Dispatch(1, 1, 1, 1);
    const std::string printed = Output([&] { Pass(display); });
    EXPECT_EQ(printed.rfind("Frame capture: cannot write " + (dir / "missing").string() + "/frame_", 0), 0u) << printed;
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Idle);
}

TEST_F(FrameCaptureTest, WithoutAFolderTheCaptureGoesToTheCurrentDirectory) {
    unsetenv("KQ_CAPTURE_DIR");
    const fs::path saved = fs::current_path();
    // The working directory belongs to the whole process, so it is restored before the fixture
    // deletes this folder. The trigger path is absolute, so arming still works after the change.
    fs::current_path(dir);
    Arm();
    Pass(display);
    FrameCapture::Dispatch(1, 1, 1, 1);
    const std::string printed = Output([&] { Pass(display); });
    fs::current_path(saved);
    EXPECT_EQ(printed.rfind("Frame capture: 2 passes written to ./frame_", 0), 0u) << printed;
    EXPECT_EQ(Files().size(), 1u);
}

TEST_F(FrameCaptureTest, TheSeventeenthDisplayBufferIsStillRecognised) {
    for (VAddr i = 0; i < 20; ++i) {
        FrameCapture::AddDisplayBuffer(0x70000000 + i * 0x1000);
        FrameCapture::AddDisplayBuffer(0x70000000 + i * 0x1000); // registered once
    }
    // Two from the fixture and 14 of these fit the lock-free list; the rest are searched.
    EXPECT_TRUE(FrameCapture::IsDisplayBuffer(kDisplay0));
    // With the fixture's two buffers ahead of it, index 14 is the 17th address registered, the
    // first beyond the 16 in the lock-free list.
    EXPECT_TRUE(FrameCapture::IsDisplayBuffer(0x70000000 + 14 * 0x1000));
    EXPECT_TRUE(FrameCapture::IsDisplayBuffer(0x70000000 + 19 * 0x1000));
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(0x70000000 + 20 * 0x1000));
    // A pass into the seventeenth starts an armed capture.
    Arm();
    // The size and format differ from the fixture's display image, so the address alone makes this
    // a display pass.
    Pass(Image(0x70000000 + 14 * 0x1000, vk::Format::eR8G8B8A8Unorm, 8, 8));
    EXPECT_EQ(FrameCapture::state.load(), FrameCapture::Capturing);
}

} // namespace vk_frame_capture_test
