/*
 * Runs the settings load and save code against real files in a temporary folder and checks the
 * resulting values, the exact console text and the bytes left on disk. The tests share one
 * process-wide record reached through Get(), so the fixture rebuilds it and points KQ_CONFIG at a
 * new path before a test body runs. A typical test writes a file, calls Load(), looks at or
 * changes the record, calls Save() and reads the file back. Environment overrides are read during
 * Load(), so they have to be set before it. Later tests cover saves that fail or are killed, the
 * fallback from unsupported upscalers, and which changes need a restart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shim/dellmast_settings.h"

namespace fs = std::filesystem;
using namespace KqSettings;

namespace settings_test {

// Cleared before and after a test, so that a variable set in the developer's shell or left by an
// earlier test cannot change what Load() yields. KQ_CONFIG is not listed because the fixture sets
// and unsets it itself.
constexpr const char* kOverrideVariables[] = {
    "KQ_UPSCALER",       "KQ_FSR_SHARPNESS",        "KQ_REACTIVE",
    "KQ_REACTIVE_SCALE", "KQ_REACTIVE_THRESHOLD",   "KQ_REACTIVE_MAX",
    "KQ_UPSCALE_PRESET", "KQ_OBJECT_MOTION",        "KQ_FRAME_GEN",
    "KQ_FRAME_GEN_MULTIPLIER", "KQ_FRAME_GEN_FIT_DISPLAY", "KQ_JITTER",
    "KQ_RENDER_RES",
};

// Binary mode keeps "\r" and a missing final newline visible, which the byte comparisons below
// rely on. A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed by the end
// of the statement and a Load() right after it sees the whole text.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives a test its own folder, settings path and freshly built record. The settings file itself is
// not created, so a test that writes nothing starts with a missing file.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kq_settings_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir / "quenrow.ini";
        setenv("KQ_CONFIG", path.c_str(), 1);
        for (const char* name : kOverrideVariables) {
            unsetenv(name);
        }
        // A fresh record with the initial values, as at process start.
        std::destroy_at(&Get());
        // Rebuilding in the same storage keeps the address that Get() hands out while dropping
        // what an earlier test left in the record. Assigning single fields would miss those that
        // Load() fills in, such as startup_fov.
        std::construct_at(&Get());
    }
    void TearDown() override {
        unsetenv("KQ_CONFIG");
        for (const char* name : kOverrideVariables) {
            unsetenv(name);
        }
        // Also clears what a test leaves beside the settings file, such as ".bad" copies or the
        // temporary copies of killed saves.
        fs::remove_all(dir);
    }

    // Lists what lies in the folder besides the settings path, whatever kind of entry that path
    // is. Directory order is unspecified, so a comparison with more than one expected entry would
    // need sorting first.
    std::vector<fs::path> Leftovers() const {
        std::vector<fs::path> extra;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path() != path) {
                extra.push_back(entry.path());
            }
        }
        return extra;
    }

    fs::path dir;
    fs::path path;
};

TEST_F(Settings, FileLinesAndOverridesApplyWithClampingAndExactMatching) {
    // One row of the table: the file text, an optional environment override, an optional change to
    // the record before Load(), and the condition that must hold afterwards. A null env_name means
    // no override, and a null baseline leaves the initial values.
    struct Case {
        const char* file;
        const char* env_name;
        const char* env_value;
        std::function<void(Values&)> baseline;
        std::function<bool(const Values&)> check;
    };
    // The initial upscaler is already UpscalerFsr3, so a row expecting fsr3 would pass even if its
    // line were ignored. Starting from off makes the parsed value show.
    const auto upscaler_off = [](Values& v) { v.upscaler = UpscalerOff; };
    // Rows with both a file line and a variable show that the variable wins and is held to the
    // same range: sharpness=1.5 in the file with KQ_FSR_SHARPNESS=9 gives 2.0. Out-of-range
    // numbers go to the nearest limit, so fov=10 becomes 30 and fov=200 becomes 90, while text
    // that is not a number leaves the field alone.
    const Case cases[] = {
        {"upscaler=fsr411\n", nullptr, nullptr, nullptr, [](auto& v) { return v.upscaler == UpscalerFsr4; }},
        {"", "KQ_UPSCALER", "fsr411", nullptr, [](auto& v) { return v.upscaler == UpscalerFsr411; }},
        {"upscaler=taa\n", "KQ_UPSCALER", "FSR3", nullptr, [](auto& v) { return v.upscaler == UpscalerOff; }},
        {"upscaler = fsr3\n", nullptr, nullptr, upscaler_off, [](auto& v) { return v.upscaler == UpscalerFsr3; }},
        {"\t upscaler\t=\tfsr3 \r\n", nullptr, nullptr, upscaler_off, [](auto& v) { return v.upscaler == UpscalerFsr3; }},
        {"upscaler=fsr3 \t\r\n", nullptr, nullptr, upscaler_off, [](auto& v) { return v.upscaler == UpscalerFsr3; }},
        {"upscaler=bogus\n", nullptr, nullptr, upscaler_off, [](auto& v) { return v.upscaler == UpscalerOff; }},
        {"#upscaler=taa\n", nullptr, nullptr, upscaler_off, [](auto& v) { return v.upscaler == UpscalerOff; }},
        {"jitter=1\n", nullptr, nullptr, nullptr, [](auto& v) { return !v.jitter; }},
        {"jitter=0\n", "KQ_JITTER", "1", nullptr, [](auto& v) { return v.jitter.load(); }},
        {"fov=10\n", nullptr, nullptr, nullptr, [](auto& v) { return v.fov == 30; }},
        {"fov=200\n", nullptr, nullptr, nullptr, [](auto& v) { return v.fov == 90; }},
        {"fov=99999999999999999999\n", nullptr, nullptr, nullptr, [](auto& v) { return v.fov == 90; }},
        {"model_lod=-5\n", nullptr, nullptr, nullptr, [](auto& v) { return v.model_lod == -2; }},
        {"frame_gen_multiplier=1\n", nullptr, nullptr, nullptr, [](auto& v) { return v.frame_gen_multiplier == 2; }},
        {"output_res=2560x1440\n", nullptr, nullptr, nullptr, [](auto& v) { return v.output_res == 2; }},
        {"output_res=2560X1440\n", nullptr, nullptr, nullptr, [](auto& v) { return v.output_res == 1; }},
        {"sharpness=-1\n", nullptr, nullptr, nullptr, [](auto& v) { return v.sharpness == 0.0f; }},
        // A value that is not a number leaves the field as it was.
        {"sharpness=abc\n", nullptr, nullptr, nullptr, [](auto& v) { return v.sharpness == 0.3f; }},
        {"sharpness=nan\n", nullptr, nullptr, nullptr, [](auto& v) { return v.sharpness == 0.3f; }},
        {"sharpness=1.5x\n", nullptr, nullptr, nullptr, [](auto& v) { return v.sharpness == 0.3f; }},
        {"fov=abc\n", nullptr, nullptr, nullptr, [](auto& v) { return v.fov == 43; }},
        // Booleans in words, in any case; anything else leaves the field.
        {"show_fps=no\nfsr1=off\nreactive=Yes\nsharpen=FALSE\nmute_unfocused=on\n", nullptr, nullptr, nullptr,
         [](auto& v) { return !v.show_fps && !v.fsr1 && v.reactive && !v.sharpen && v.mute_unfocused; }},
        {"show_fps=maybe\nsharpen=2\n", nullptr, nullptr, nullptr, [](auto& v) { return v.show_fps && v.sharpen; }},
        {"sharpness=1.5\n", "KQ_FSR_SHARPNESS", "9", nullptr, [](auto& v) { return v.sharpness == 2.0f; }},
        {"reactive_scale=20\n", nullptr, nullptr, nullptr, [](auto& v) { return v.reactive_scale == 16.0f; }},
        {"button_prompts=xbox\n", nullptr, nullptr, nullptr, [](auto& v) { return v.button_prompts == PromptsXbox; }},
        {"button_prompts=Xbox\n", nullptr, nullptr, [](Values& v) { v.button_prompts = PromptsSwitch; },
         [](auto& v) { return v.button_prompts == PromptsAuto; }},
        {"xbox_buttons=one\nplaystation_buttons=1\n", nullptr, nullptr, nullptr,
         [](auto& v) { return v.xbox_buttons == 1 && v.playstation_buttons == 1; }},
        {"live_resolution=auto\n", nullptr, nullptr, nullptr, [](auto& v) { return v.live_resolution == -1; }},
        {"live_resolution=7\n", nullptr, nullptr, nullptr, [](auto& v) { return v.live_resolution == 1; }},
        {"frame_gen=dlss\nframe_gen=DLSS\n", nullptr, nullptr, nullptr, [](auto& v) { return v.frame_gen == FrameGenDlss; }},
        {"", "KQ_UPSCALE_PRESET", "9", nullptr, [](auto& v) { return v.preset == 4; }},
        {"effect_ssr=1\neffect_dof=0\n", nullptr, nullptr, nullptr,
         [](auto& v) { return v.effects[6] && !v.effects[1] && v.effects[0]; }},
        // A line too long for a fixed line buffer is still one line, and its tail is not a key.
        {("# " + std::string(300, 'x') + "fov=90\n").c_str(), nullptr, nullptr, nullptr,
         [](auto& v) { return v.fov == 43; }},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // SetUp runs once for the whole table, so the record is rebuilt here to keep one row's
        // values out of the next.
        std::destroy_at(&Get());
        std::construct_at(&Get());
        if (c.baseline) {
            // Has to come after the rebuild, which would wipe it, and before Load(), which must be
            // able to overwrite it.
            c.baseline(Get());
        }
        WriteFile(path, c.file);
        if (c.env_name) {
            setenv(c.env_name, c.env_value, 1);
        }
        Load();
        // Unset before the check, so the variable is gone by the next row whatever the outcome.
        if (c.env_name) {
            unsetenv(c.env_name);
        }
        EXPECT_TRUE(c.check(Get())) << "case " << i << ": " << c.file;
    }
}

// A missing file is a normal first start: Load() prints nothing, not even the "Settings: <path>"
// line, and the effects take the defaults from their table.
TEST_F(Settings, MissingFileLeavesInitialValuesWithDefaultEffects) {
    testing::internal::CaptureStdout();
    Load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const Values& v = Get();
    EXPECT_EQ(v.upscaler, UpscalerFsr3);
    EXPECT_EQ(v.fov, 43);
    for (int e = 0; e < EffectCount; ++e) {
        EXPECT_EQ(v.effects[e].load(), Effects[e].default_on) << Effects[e].key;
    }
    EXPECT_EQ(v.startup_effects[0], true);
}

// rfind with position 0 can match only at the start of the line, so a key inside a value or a
// comment is not counted. Callers include the '=' in the prefix, which keeps "reactive=" from also
// counting "reactive_scale=".
std::size_t CountLinesStartingWith(const std::string& text, const std::string& prefix) {
    std::size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

TEST_F(Settings, SaveKeepsForeignKeysDropsCommentsAndReloads) {
    // The last line has no newline on purpose: the save must still write "other=1" as a complete
    // line.
    WriteFile(path, "# my own comment\nfov=60\nmy_tool_key=keep me\nupscaler=taa\n"
                    "no equals sign\nother=1");
    Load();
    ASSERT_EQ(Get().fov, 60);
    Get().fov = 75;
    // Saved with two decimals, so 1.234 is written as 1.23 and reads back as 1.23.
    Get().sharpness = 1.234f;
    Get().effects[7] = true;
    ASSERT_TRUE(Save());

    const std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("# Quenrow settings (in-game menu: Insert / L3+R3)\n", 0), 0u);
    EXPECT_EQ(text.find("# my own comment"), std::string::npos);
    EXPECT_EQ(text.find("no equals sign"), std::string::npos);
    // Foreign lines go after the last managed key, in the order they had in the old file.
    // Comparing the end of the text checks position, order and the added final newline together.
    const std::string tail = "live_resolution=0\nmy_tool_key=keep me\nother=1\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    for (const char* key : {"upscaler=", "preset=", "sharpen=", "sharpness=", "reactive=",
                            "object_motion=", "reactive_scale=", "reactive_threshold=",
                            "reactive_max=", "debug_view=", "show_fps=", "motion_blur=",
                            "fsr4_auto_exposure=", "fsr4_invert_jitter=", "frame_gen=",
                            "frame_gen_multiplier=", "frame_gen_fit_display=", "model_lod=",
                            "output_res=", "fsr1=", "mute_unfocused=", "button_prompts=",
                            "xbox_buttons=", "playstation_buttons=", "hud_position=", "fov=",
                            "live_resolution="}) {
        // Exactly one line per managed key: zero would lose a setting, and two would mean that the
        // old line was also carried over as a foreign one.
        EXPECT_EQ(CountLinesStartingWith(text, key), 1u) << key;
    }
    for (const auto& effect : Effects) {
        EXPECT_EQ(CountLinesStartingWith(text, std::string(effect.key) + "="), 1u) << effect.key;
    }
    // The leading newline ties the match to the start of a line, and the trailing one makes sure
    // that nothing follows the value.
    EXPECT_NE(text.find("\nupscaler=taa\n"), std::string::npos);
    EXPECT_NE(text.find("\nsharpness=1.23\n"), std::string::npos);
    EXPECT_NE(text.find("\noutput_res=1920x1080\n"), std::string::npos);
    EXPECT_NE(text.find("\nxbox_buttons=360\nplaystation_buttons=ps4\n"), std::string::npos);
    // The line without '=' is not kept: the file as it was is kept beside it.
    EXPECT_EQ(Leftovers(), std::vector<fs::path>{dir / "quenrow.ini.bad"});
    // The copy must equal the old file byte for byte, including its missing final newline.
    EXPECT_EQ(ReadFile(dir / "quenrow.ini.bad"), "# my own comment\nfov=60\nmy_tool_key=keep me\nupscaler=taa\n"
                                                "no equals sign\nother=1");

    // Saving twice is stable, and loading the saved file gives the saved choices back.
    ASSERT_TRUE(Save());
    EXPECT_EQ(ReadFile(path), text);
    // Without this rebuild the checks below would pass on values still in memory, even if Load()
    // read nothing.
    std::destroy_at(&Get());
    std::construct_at(&Get());
    Load();
    EXPECT_EQ(Get().fov, 75);
    EXPECT_EQ(Get().upscaler, UpscalerTaa);
    EXPECT_FLOAT_EQ(Get().sharpness, 1.23f);
    EXPECT_TRUE(Get().effects[7]);
    // Load() also records the value the session started with, apart from the live field.
    EXPECT_EQ(Get().startup_fov, 75);
}

// A file as a player writes it: blanks around '=', booleans in words, a key this version does not
// know, values it cannot take and a line that is not key=value. Each problem is named once with
// the value used; the save keeps the unknown key and keeps the old file as ".bad".
TEST_F(Settings, HandWrittenFilesAreReadAndEveryProblemIsNamedOnce) {
    const std::string text = "  show_fps = no  \n"
                             "sharpen=yes\n"
                             "\t# a comment\n"
                             "effect_ssr = on\n"
                             "shwo_fps=1\n"
                             "preset=banana\n"
                             "fov = 200\n"
                             "just some text\n";
    WriteFile(path, text);
    setenv("KQ_FSR_SHARPNESS", "abc", 1);
    testing::internal::CaptureStdout();
    Load();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string at = "Settings: " + path.string() + " line ";
    // The path comes first, then the file's problems in line order, then those of the environment.
    // Blanks around '=' are dropped in the messages, so "fov = 200" is quoted as fov=200. The
    // number at the end is the value in effect: 90 for a clamped fov, but the untouched 0 for a
    // preset that cannot be parsed.
    EXPECT_EQ(out, "Settings: " + path.string() + "\n" +                                                      //
                       at + "5: shwo_fps=1 has a key this version does not know; the line is kept as it is\n" + //
                       at + "6: preset=banana is not a whole number from 0 to 4; 0 is used\n" +                //
                       at + "7: fov=200 is outside 30 to 90; 90 is used\n" +                                  //
                       at + "8: \"just some text\" is not key=value; it is ignored\n"                          //
                       "Settings: KQ_FSR_SHARPNESS: sharpness=abc is not a number from 0 to 2; 0.30 is used\n");
    const Values& v = Get();
    EXPECT_FALSE(v.show_fps);
    EXPECT_TRUE(v.sharpen);
    EXPECT_TRUE(v.effects[6]);
    EXPECT_EQ(v.preset, 0);
    EXPECT_EQ(v.fov, 90);
    EXPECT_FLOAT_EQ(v.sharpness, 0.3f);
    unsetenv("KQ_FSR_SHARPNESS");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(Save());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Settings: " + path.string() +
                                                          " had lines this save does not keep; the old file is kept "
                                                          "as " +
                                                          path.string() + ".bad\n");
    EXPECT_EQ(ReadFile(path.string() + ".bad"), text);
    const std::string saved = ReadFile(path);
    EXPECT_NE(saved.find("\nshow_fps=0\n"), std::string::npos);
    EXPECT_NE(saved.find("\nfov=90\n"), std::string::npos);
    EXPECT_EQ(CountLinesStartingWith(saved, "show_fps="), 1u) << "a trimmed managed key is not foreign";
    EXPECT_NE(saved.find("\nshwo_fps=1\n"), std::string::npos);

    // The saved file reads back with only the unknown key named, and its next save keeps no copy.
    std::destroy_at(&Get());
    std::construct_at(&Get());
    // The search finds the newline before the key, so adding 1 gives the first character of its
    // line.
    const std::size_t start = saved.find("\nshwo_fps=1\n") + 1;
    const auto line = std::count(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(start), '\n') + 1;
    testing::internal::CaptureStdout();
    Load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: " + path.string() + "\n" + at + std::to_string(line) +
                  ": shwo_fps=1 has a key this version does not know; the line is kept as it is\n");
    // Removed so that the folder check at the end shows whether the next save makes a new copy,
    // and not the one from the first save.
    fs::remove(path.string() + ".bad");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Save());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(Leftovers().empty());
}

// A copy left by a save that was killed goes at the next start; another running process's stays.
TEST_F(Settings, CopiesOfKilledSavesAreRemovedAtTheNextLoad) {
    WriteFile(path, "fov=50\n");
    pid_t gone = 0;
    // Looks for a process id that is not in use, from 4000000 down in steps of 7919, so 3992081 is
    // tried second. Signal 0 sends nothing and only tests whether the process exists. ESRCH is
    // required because other errors, such as a lack of permission, mean that the process is there.
    for (pid_t pid = 4000000; pid > 300; pid -= 7919) {
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            gone = pid;
            break;
        }
    }
    ASSERT_NE(gone, 0);
    const fs::path dead = path.string() + "." + std::to_string(gone) + ".kqtmp";
    // The test's own id belongs to a running process, so this copy stands for a save still in
    // progress and must stay.
    const fs::path alive = path.string() + "." + std::to_string(getpid()) + ".kqtmp";
    // The cut-off text is what an interrupted write could leave. The final fov of 50 shows that
    // the values come from the settings file and not from a copy.
    WriteFile(dead, "fov=");
    WriteFile(alive, "fov=");
    testing::internal::CaptureStdout();
    Load();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Settings: removed " + dead.string() + " (a save interrupted earlier; the settings file is "
                                                                "whole)\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_EQ(Get().fov, 50);
}

TEST_F(Settings, SaveThroughASymlinkUpdatesTheTargetAndKeepsItsMode) {
    const fs::path target = dir / "real.ini";
    WriteFile(target, "fov=50\n");
    // Mode 0640 is set explicitly, so the umask plays no part and a save that created the target
    // with default permissions would probably show up.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(target, path);
    Load();
    Get().fov = 88;
    ASSERT_TRUE(Save());
    // Renaming the new file over the link itself would turn the link into a regular file and leave
    // real.ini with the old values.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_NE(ReadFile(target).find("\nfov=88\n"), std::string::npos);
    // The mask limits the comparison to the read, write and execute bits of owner, group and
    // others.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Settings, FailedSaveReportsAndLeavesNothingBehind) {
    // The settings path names a folder: the replacement cannot be renamed over it.
    fs::create_directory(path);
    testing::internal::CaptureStdout();
    std::string problem;
    EXPECT_FALSE(Save(&problem));
    // The reason reaches the user on the console and the caller through the optional string, and
    // both must carry the same system error text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: cannot write " + path.string() + " (" + std::strerror(EISDIR) + ")\n");
    EXPECT_EQ(problem, std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(path));
    // The folder at the settings path is not counted here, so an entry in this list would be a
    // temporary copy that the failed save did not clean up.
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Settings, AKilledSaveNeverLeavesATruncatedFile) {
    // Large foreign content makes each save take long enough for kills to land mid-write.
    std::string original = "fov=61\n";
    for (int i = 0; i < 40000; ++i) {
        original += "foreign_key_" + std::to_string(i) + "=some value to keep\n";
    }
    original += "last_key=end\n";
    WriteFile(path, original);
    Load();
    // The first save brings the file into its final form. Later saves of the same values write the
    // same bytes, so a whole file equals this text whether a reader gets the old or the new one.
    ASSERT_TRUE(Save());
    const std::string saved = ReadFile(path);

    // Readers while a writer saves, and the file after the writer is killed at a random point,
    // only ever see the whole file.
    for (int round = 0; round < 6; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child has its own copy of the loaded record from fork and saves until it is
            // killed. It must not leave this loop, or it would go on to run the remaining tests as
            // a second process.
            for (;;) {
                Save();
            }
        }
        bool whole = true;
        // The number of reads grows by 7 each round, from 40 to 75, which moves the kill to
        // different points of a save. A mismatch ends the loop instead of failing at once, because
        // an assertion here would return from the test with the child still running.
        for (int read = 0; read < 40 + round * 7 && whole; ++read) {
            whole = ReadFile(path) == saved;
        }
        // SIGKILL cannot be caught, so the child gets no chance to finish the write or remove its
        // temporary copy.
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure that the child is gone before the last read, so the file can no
        // longer change under the comparison.
        waitpid(child, &status, 0);
        ASSERT_TRUE(whole) << "a reader saw a partial file in round " << round;
        ASSERT_EQ(ReadFile(path), saved) << "round " << round;
    }
}

TEST_F(Settings, TableLookupsClampTheirIndex) {
    // An index below the table gives the first entry and one beyond it gives the last, so a bad
    // value still yields a usable name or scale.
    EXPECT_STREQ(UpscalerName(-1), "off");
    EXPECT_STREQ(UpscalerName(99), "dlss");
    EXPECT_STREQ(FrameGenName(1), "fsr3");
    EXPECT_STREQ(PresetName(4), "Ultra Performance");
    EXPECT_FLOAT_EQ(PresetScale(2), 1.7f);
    EXPECT_FLOAT_EQ(PresetScale(-3), 1.0f);
}

TEST_F(Settings, UnsupportedUpscalersFallBackToFsr3) {
    Values& v = Get();
    v.upscaler = UpscalerFsr411;
    testing::internal::CaptureStdout();
    // The first argument is about fsr4 and the second about fsr411. Only the second is false here,
    // yet that is enough to move the chosen fsr411 to fsr3 and to set a problem text.
    ConfigureUpscalerSupport(true, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the first frame\n");
    EXPECT_EQ(v.upscaler, UpscalerFsr3);
    EXPECT_TRUE(v.fsr4_supported);
    EXPECT_FALSE(v.fsr411_supported);
    EXPECT_NE(v.fsr4_problem.load(), nullptr);

    v.upscaler = UpscalerDlss;
    testing::internal::CaptureStdout();
    // With no reason given, the console names the missing libraries and dlss_problem stays null,
    // so readers of that field must handle null.
    ConfigureDlssSupport(false, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: DLSS unavailable (ostlen_dlss.so or nvngx_dlss.so missing); falling back "
              "to FSR 3.1\n");
    EXPECT_EQ(v.upscaler, UpscalerFsr3);
    EXPECT_EQ(v.dlss_problem.load(), nullptr);

    ConfigureDlssSupport(false, "driver too old");
    ASSERT_NE(v.dlss_problem.load(), nullptr);
    EXPECT_STREQ(v.dlss_problem.load(), "driver too old");
    // A reason passed along with support is ignored, and the "driver too old" text from the call
    // before is cleared.
    ConfigureDlssSupport(true, "ignored");
    EXPECT_TRUE(v.dlss_supported);
    EXPECT_EQ(v.dlss_problem.load(), nullptr);
}

TEST_F(Settings, RestartIsNeededForWideSwitchesAndFixedRenderChanges) {
    // Load() takes these values as the session's starting point, and the restart checks below
    // compare the live fields with them.
    WriteFile(path, "output_res=1920x1080\nupscaler=fsr3\npreset=1\n");
    Load();
    Values& v = Get();
    EXPECT_FALSE(ResolutionNeedsRestart());
    v.output_res = 4; // 2560x1080 is wide
    EXPECT_TRUE(ResolutionNeedsRestart());
    // Going from entry 1 to entry 2 stays among the sizes that are not wide, so it needs no
    // restart, unlike the wide entry 4.
    v.output_res = 2;
    v.preset = 3;
    EXPECT_FALSE(ResolutionNeedsRestart()); // free render size: applied live
    EXPECT_EQ(RenderPreset(), 3);
    // Set after Load() and still effective in the next checks, so the variable is looked up when
    // the functions are called. With a fixed render size the changed output_res and preset now
    // need a restart, and RenderPreset() gives the loaded preset 1 instead of the chosen 3.
    setenv("KQ_RENDER_RES", "1280x720", 1);
    EXPECT_TRUE(FixedRenderSession());
    EXPECT_TRUE(ResolutionNeedsRestart());
    EXPECT_EQ(RenderPreset(), 1);
    // Putting both fields back to their loaded values withdraws the need for a restart, since the
    // check compares values and does not remember that something was changed.
    v.output_res = 1;
    v.preset = 1;
    EXPECT_FALSE(ResolutionNeedsRestart());
    // In a fixed session a change of upscaler needs a restart as well, even with output_res and
    // preset back at their loaded values.
    v.upscaler = UpscalerTaa;
    EXPECT_TRUE(ResolutionNeedsRestart());
    unsetenv("KQ_RENDER_RES");
    // With TAA chosen and no fixed size, the result is NativeAA although v.preset still holds 1.
    EXPECT_EQ(RenderPreset(), NativeAA);
}

} // namespace settings_test
