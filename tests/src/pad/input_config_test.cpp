// The input-mapping file: its parser (settings, bindings, warnings), the default text, the path,
// loading with its repair step, and the keyboard texts of the button prompts. SDL video is not
// running here, so key names take their US-layout scancodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "runtime_input_config.h"

namespace input_config_test {

// Scancodes number the letters from a = 4 in alphabetical order, so the bare 7 further down is d.
// The function keys run on the same way: f5 = 62 makes f7 64, f8 65 and f9 66.
constexpr int32_t kSpace = 44, kLshift = 225, kW = 26, kA = 4, kQ = 20, kC = 6, kF5 = 62;

// The text alone decides the result: a setting the text leaves out, or gives wrongly, comes back
// with the parser's own starting value, and an output it does not name has no bindings. Several
// cases below read such values, for example 60 for the release delay and 900 for the turn rate.
InputConfig Parse(const std::string& text) {
    InputConfig c;
    input_config_parse(&c, text.c_str());
    return c;
}

int Count(const InputConfig& c, InputOutput o) {
    return c.table.binding_count[o];
}

// Reads slot 0 without looking at the count, so it means something only when the output has a
// binding. The reference points into c, which has to outlive it.
const InputBinding& First(const InputConfig& c, InputOutput o) {
    return c.table.bindings[o][0];
}

// Binary mode keeps line ends as they are on disk, which the byte-for-byte comparisons need. A
// file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The stream is a temporary, so the text is flushed and the file closed
// before the function returns and a load opens it.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each call its own empty folder: the process number separates test programs running at
// once, and the counter separates calls within one program.
std::string FreshDir() {
    static int n = 0;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kq_input_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    // Process numbers are reused, so a folder of the same name may remain from an earlier run.
    // Without this, a test that needs a missing input.ini could find an old one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// The check for no extra parts tells a plain key from a combination: "lshift, w" also has kind
// IN_KEY and value 225, but one extra part, so it does not pass as lshift.
bool IsKey(const InputBinding& b, int32_t scancode) {
    return b.kind == IN_KEY && b.value == scancode && b.extra_count == 0;
}

// Runs a table of small texts through the parser. An ASSERT that fails inside a check returns from
// that lambda alone, so the remaining cases still run.
TEST(InputConfigParse, LinesFromTheFileFormat) {
    struct Case {
        const char* name;
        std::string text;
        unsigned warnings;
        std::function<void(const InputConfig&)> check;
    };
    // "cross = space" is 13 characters and the 243 blanks bring it to 256, so the comma is the
    // first character past the cut. One blank fewer would leave the comma inside the line and
    // change what is tested.
    const std::string long_line = "cross = space" + std::string(243, ' ') + ", w\ncircle = e\n";
    const Case cases[] = {
        {"case and blanks", "Cross = SPACE\n", 0, [](auto& c) { EXPECT_TRUE(IsKey(First(c, OUT_CROSS), kSpace)); }},
        {"no blanks", "cross=space", 0, [](auto& c) { EXPECT_TRUE(IsKey(First(c, OUT_CROSS), kSpace)); }},
        {"comment", "cross = space # jump\n# circle = e\n", 0,
         [](auto& c) {
             // A # ends the line wherever it stands, and neither a trailing comment nor a whole
             // commented line counts as a warning.
             EXPECT_TRUE(IsKey(First(c, OUT_CROSS), kSpace));
             EXPECT_EQ(Count(c, OUT_CIRCLE), 0);
         }},
        {"crlf and colon suffixes", "cross:0 = space:x\r\n", 0,
         [](auto& c) { EXPECT_TRUE(IsKey(First(c, OUT_CROSS), kSpace)); }},
        {"combination", "cross = lshift, w", 0,
         [](auto& c) {
             // The first name becomes the binding's own kind and value; the names after it go to
             // extra in the order written.
             const InputBinding& b = First(c, OUT_CROSS);
             EXPECT_EQ(b.kind, IN_KEY);
             EXPECT_EQ(b.value, kLshift);
             ASSERT_EQ(b.extra_count, 1);
             EXPECT_EQ(b.extra[0].kind, IN_KEY);
             EXPECT_EQ(b.extra[0].value, kW);
         }},
        {"four tokens", "cross = a, b, c, d", 1, [](auto& c) { EXPECT_EQ(Count(c, OUT_CROSS), 0); }},
        {"empty token", "cross = a,,b", 1, [](auto& c) { EXPECT_EQ(Count(c, OUT_CROSS), 0); }},
        {"analogue part in a combination", "cross = l2, a", 1, [](auto& c) { EXPECT_EQ(Count(c, OUT_CROSS), 0); }},
        {"repeated part", "cross = a, A", 1, [](auto& c) { EXPECT_EQ(Count(c, OUT_CROSS), 0); }},
        {"f9 and insert", "cross = f9\ncross = insert\ncross = lshift, f9", 3,
         [](auto& c) { EXPECT_EQ(Count(c, OUT_CROSS), 0); }},
        {"hotkey conflict", "cross = f5\nhotkey_reload_inputs = f5\ncross = f8", 1,
         [](auto& c) {
             // The refused line is the first one, although f5 becomes the hotkey only on the line
             // after it: hotkeys are settled before any binding is looked at. That refusal is the
             // single warning.
             EXPECT_EQ(c.reload_scancode, kF5);
             ASSERT_EQ(Count(c, OUT_CROSS), 1); // f8 is free again
             EXPECT_EQ(First(c, OUT_CROSS).value, 65);
         }},
        {"hotkey refused", "hotkey_reload_inputs = f9\nhotkey_toggle_mouse_to_joystick = a,b\n", 2,
         [](auto& c) {
             // f9 cannot be a hotkey and a hotkey takes one key, not a combination. Both lines are
             // dropped and the starting keys stay, f8 (65) and f7 (64).
             EXPECT_EQ(c.reload_scancode, 65);
             EXPECT_EQ(c.toggle_scancode, 64);
         }},
        {"fifth binding", "cross = a\ncross = b\ncross = c\ncross = d\ncross = e\ncross = a\n", 1,
         [](auto& c) {
             // Six lines give four bindings and one warning. The key e is one too many and is
             // counted; the second a repeats a binding already held and adds neither a binding nor
             // a warning.
             EXPECT_EQ(Count(c, OUT_CROSS), 4);
             EXPECT_TRUE(IsKey(c.table.bindings[OUT_CROSS][3], 7));
         }},
        {"dead zones",
         "analog_deadzone = leftjoystick, 0, 127\nanalog_deadzone = leftjoystick, 50, 20\n"
         "analog_deadzone = l2, 10, 100\nanalog_deadzone = rightjoystick, 5\n",
         3,
         [](auto& c) {
             // One line of the four is good, the one for l2. An inner value of 0 is below the
             // least allowed, 50 is above its outer 20, and the last line has no outer value,
             // which makes the three warnings.
             EXPECT_EQ(c.deadzone[DEADZONE_LEFT_STICK].inner, 1);
             EXPECT_EQ(c.deadzone[DEADZONE_LEFT_STICK].outer, 127);
             EXPECT_EQ(c.deadzone[DEADZONE_L2].inner, 10);
             EXPECT_EQ(c.deadzone[DEADZONE_L2].outer, 100);
         }},
        {"line cut at 256 characters", long_line, 0,
         [](auto& c) {
             // Losing the tail is not a warning. It turns the combination into plain space, and
             // the blanks left before the cut do not become part of the key name.
             ASSERT_EQ(Count(c, OUT_CROSS), 1);
             EXPECT_TRUE(IsKey(First(c, OUT_CROSS), kSpace)); // ", w" lay past the cut
             EXPECT_EQ(Count(c, OUT_CIRCLE), 1);             // the next line is its own
         }},
        {"mouse_to_joystick none", "mouse_to_joystick = none", 1, [](auto& c) { EXPECT_EQ(c.mouse.stick, 0); }},
        {"mouse settings",
         "mouse_to_joystick = LEFT\nmouse_movement_params = 0.25, 2e0, 1\nmouse_camera = direct\n"
         "mouse_camera_sensitivity = 3\nmouse_invert_x = on\nmouse_invert_y = On\nmouse_camera_sync = off\n"
         "mouse_sensitivity_y = 0.5\n",
         0,
         [](auto& c) {
             // Words are matched without regard to case (LEFT, On) and numbers may have an
             // exponent (2e0). The three movement parameters are, in order, the dead zone offset,
             // the speed and the speed offset.
             EXPECT_EQ(c.mouse.stick, 1);
             EXPECT_FLOAT_EQ(c.mouse.deadzone_offset, 0.25f);
             EXPECT_FLOAT_EQ(c.mouse.speed, 2.0f);
             EXPECT_FLOAT_EQ(c.mouse.speed_offset, 1.0f);
             EXPECT_EQ(c.mouse.camera_direct, 1);
             EXPECT_FLOAT_EQ(c.mouse.camera_sensitivity, 3.0f);
             EXPECT_EQ(c.mouse.invert_x, 1);
             EXPECT_EQ(c.mouse.invert_y, 1);
             EXPECT_EQ(c.mouse.camera_sync, 0);
             EXPECT_FLOAT_EQ(c.mouse.sensitivity_y, 0.5f);
         }},
        {"bad numbers leave the settings",
         "mouse_movement_params = 0.2, 30, 0.5\nmouse_sensitivity_y = nan\nmouse_camera_sensitivity = 1x\n"
         "stick_release_delay_ms = 201\nstick_turn_rate = -1\nstick_socd = first\nstick_circular = yes\n",
         7,
         [](auto& c) {
             // Every one of the seven lines is refused: 30 is above the top speed of 20, nan is no
             // usable number, 1x has text after the number, 201 and -1 lie just outside 0 to 200
             // and 0 to 5000, and "first" and "yes" are not accepted words.
             EXPECT_FLOAT_EQ(c.mouse.speed, 1.0f);
             EXPECT_FLOAT_EQ(c.mouse.sensitivity_y, 1.0f);
             EXPECT_EQ(c.stick_release_delay_ms, 60);
             EXPECT_EQ(c.stick_turn_rate, 900);
             EXPECT_EQ(c.stick_socd_last, 1);
         }},
        {"stick settings", "stick_socd = Neutral\nstick_release_delay_ms = 0\nstick_circular = on\nstick_turn_rate=5000",
         0,
         [](auto& c) {
             // The ends of the ranges are allowed, here a delay of 0 and a turn rate of 5000. The
             // last line counts although no newline follows it.
             EXPECT_EQ(c.stick_socd_last, 0);
             EXPECT_EQ(c.stick_release_delay_ms, 0);
             EXPECT_EQ(c.stick_circular, 1);
             EXPECT_EQ(c.stick_turn_rate, 5000);
         }},
        {"gamepad inputs", "cross = cross\nl2 = l2\naxis_left_x_minus = axis_left_x_minus\nr1 = r5\nl1=unmapped", 0,
         [](auto& c) {
             // The same name can be an output on the left and an input on the right. A whole axis
             // such as l2 has kind IN_AXIS; one direction of a stick is IN_AXIS_HALF with a sign.
             // "unmapped" is accepted without a warning and binds nothing.
             EXPECT_EQ(First(c, OUT_CROSS).kind, IN_CBUTTON);
             EXPECT_EQ(First(c, OUT_CROSS).value, 0);
             EXPECT_EQ(First(c, OUT_L2).kind, IN_AXIS);
             EXPECT_EQ(First(c, OUT_L2).value, 4);
             EXPECT_EQ(First(c, OUT_AXIS_LEFT_X_MINUS).kind, IN_AXIS_HALF);
             EXPECT_EQ(First(c, OUT_AXIS_LEFT_X_MINUS).half_sign, -1);
             EXPECT_EQ(First(c, OUT_R1).value, 18);
             EXPECT_EQ(Count(c, OUT_L1), 0);
         }},
        {"unknown names and malformed lines",
         "jump = a\ncross = banana\ncross\n= a\ncross =\n" + std::string(48, 'x') + " = a\n", 6,
         [](auto& c) { EXPECT_EQ(Count(c, OUT_CROSS), 0); }},
        {"old mouse comment migrates",
         "# Mouse (uncomment mouse_to_joystick to turn it on; buttons work only while captured)\n"
         "# mouse_to_joystick = right\n",
         0, [](auto& c) { EXPECT_EQ(c.mouse.stick, 2); }},
        {"the commented line alone stays a comment", "# mouse_to_joystick = right\n", 0,
         [](auto& c) { EXPECT_EQ(c.mouse.stick, 0); }},
    };
    for (const Case& k : cases) {
        // The checks sit in lambdas, so a failure's own position does not say which text was
        // parsed; the trace adds the case name.
        SCOPED_TRACE(k.name);
        const InputConfig c = Parse(k.text);
        EXPECT_EQ(c.warnings, k.warnings);
        k.check(c);
    }
}

// Each ignored line keeps its number and the reason, in file order (settings are checked in the
// first pass and bindings in the second).
TEST(InputConfigParse, EachIgnoredLineKeepsItsNumberAndReason) {
    const InputConfig c = Parse("cross = space\n"           // 1
                                "jump = a\n"                // 2
                                "stick_turn_rate = fast\n"  // 3
                                "cross = banana\n"          // 4
                                "# a comment\n"             // 5
                                "cross\n"                   // 6
                                "= a\n"                     // 7
                                "circle = f9\n"             // 8
                                "square = a, b, c, d\n"     // 9
                                "triangle = a, l2\n"        // 10
                                "l1 = a, a\n"               // 11
                                "r1 = ,a\n"                 // 12
                                + std::string(48, 'x') + " = a\n"); // 13
    // The last entry shows that an overlong name gets its own reason and is not reported as an
    // unknown output.
    const std::pair<uint32_t, InputIgnore> expected[] = {
        {2, IGNORE_UNKNOWN_OUTPUT},  {3, IGNORE_BAD_SETTING},    {4, IGNORE_UNKNOWN_INPUT},
        {6, IGNORE_NO_EQUALS},       {7, IGNORE_EMPTY_SIDE},     {8, IGNORE_RESERVED_KEY},
        {9, IGNORE_TOO_MANY_INPUTS}, {10, IGNORE_NOT_DIGITAL},   {11, IGNORE_REPEATED_INPUT},
        {12, IGNORE_EMPTY_INPUT},    {13, IGNORE_TOO_LONG},
    };
    // Has to stop the test on a mismatch, because the loop indexes c.ignored by the length of the
    // expected list and would otherwise read entries the parser did not fill.
    ASSERT_EQ(c.warnings, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(c.ignored[i].line, expected[i].first) << i;
        EXPECT_EQ(c.ignored[i].reason, expected[i].second) << i;
        EXPECT_STRNE(input_ignore_text(c.ignored[i].reason), "?") << i;
    }
    std::string fifth;
    for (int i = 0; i < 5; ++i) {
        fifth += "pad_up = " + std::string(1, static_cast<char>('a' + i)) + "\n";
    }
    const InputConfig full = Parse(fifth);
    ASSERT_EQ(full.warnings, 1u);
    EXPECT_EQ(full.ignored[0].line, 5u);
    EXPECT_EQ(full.ignored[0].reason, IGNORE_TOO_MANY_BINDINGS);
}

TEST(InputConfigParse, DefaultsComeFromTheDefaultText) {
    const std::string text = input_config_default_text();
    // Pins the exact length, so any edit to the default text has to change this number too. The 26
    // characters compared below are the whole last line with its newline.
    EXPECT_EQ(text.size(), 1472u);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(text.rfind("# Ostlen input (Pelorin syntax", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 26), "hotkey_reload_inputs = f8\n");

    InputConfig c;
    input_config_defaults(&c);
    EXPECT_EQ(c.warnings, 0u);
    // The default text turns the mouse stick on (2 is right). A text that does not mention it
    // gives 0, so the defaults are not the same as parsing an empty text.
    EXPECT_EQ(c.mouse.stick, 2);
    EXPECT_EQ(c.toggle_scancode, 64);
    EXPECT_EQ(c.reload_scancode, 65);
    // r3: q, c and the controller's r3; r1: 3, the left mouse button and the controller's r1.
    ASSERT_EQ(Count(c, OUT_R3), 3);
    // Bindings keep the order of their lines, and the default text has the keyboard lines before
    // the controller ones. That is why the controller's button comes last here.
    EXPECT_TRUE(IsKey(c.table.bindings[OUT_R3][0], kQ));
    EXPECT_TRUE(IsKey(c.table.bindings[OUT_R3][1], kC));
    EXPECT_EQ(c.table.bindings[OUT_R3][2].kind, IN_CBUTTON);
    ASSERT_EQ(Count(c, OUT_R1), 3);
    EXPECT_EQ(c.table.bindings[OUT_R1][1].kind, IN_MOUSE_BUTTON);
    EXPECT_EQ(c.table.bindings[OUT_R1][1].value, 1);
    EXPECT_EQ(First(c, OUT_TOUCHPAD_LEFT).value, 43); // tab
    EXPECT_EQ(c.table.bindings[OUT_TOUCHPAD_LEFT][1].kind, IN_CBUTTON);
    EXPECT_EQ(c.table.bindings[OUT_TOUCHPAD_LEFT][1].value, 4); // back
    EXPECT_TRUE(IsKey(First(c, OUT_AXIS_LEFT_X_MINUS), kA));
    EXPECT_EQ(First(c, OUT_AXIS_RIGHT_Y).kind, IN_AXIS);
    EXPECT_EQ(Count(c, OUT_LEFTJOYSTICK_HALFMODE), 0);
}

TEST(InputConfigNames, OutputsAndKeyboardTexts) {
    InputOutput o;
    ASSERT_TRUE(input_output_from_name("Axis_Right_Y_Plus", &o));
    EXPECT_EQ(o, OUT_AXIS_RIGHT_Y_PLUS);
    EXPECT_FALSE(input_output_from_name("jump", &o));
    EXPECT_STREQ(input_output_name(OUT_HOTKEY_RELOAD), "hotkey_reload_inputs");
    // A number that belongs to no output gives "?" and not a null pointer.
    EXPECT_STREQ(input_output_name(static_cast<InputOutput>(34)), "?");

    // The longest text below, "lshift+w+mousewheelup", needs 22 bytes with its end mark, so 32 is
    // enough and the failing calls fail for other reasons.
    char text[32];
    const InputConfig c = Parse("cross = lshift, w, mousewheelup\ncircle = lwin\nsquare = sidebuttonback\n"
                                "triangle = triangle\nl1 = a, cross\n");
    ASSERT_TRUE(input_binding_keyboard_text(&First(c, OUT_CROSS), text, sizeof(text)));
    EXPECT_STREQ(text, "lshift+w+mousewheelup");
    ASSERT_TRUE(input_binding_keyboard_text(&First(c, OUT_CIRCLE), text, sizeof(text)));
    EXPECT_STREQ(text, "lmeta"); // the first name of that key
    ASSERT_TRUE(input_binding_keyboard_text(&First(c, OUT_SQUARE), text, sizeof(text)));
    EXPECT_STREQ(text, "sidebuttonback");
    // A binding to a controller button has no keyboard text. One controller part is enough to
    // refuse a whole combination, as with "a, cross" on l1.
    EXPECT_FALSE(input_binding_keyboard_text(&First(c, OUT_TRIANGLE), text, sizeof(text)));
    EXPECT_FALSE(input_binding_keyboard_text(&First(c, OUT_L1), text, sizeof(text)));
    EXPECT_FALSE(input_binding_keyboard_text(&First(c, OUT_CROSS), text, 8)); // does not fit
}

TEST(InputConfigPath, FromTheVariablesOrBesideTheSettings) {
    // A null pointer stands for a variable that is not set, which the loop tells apart from one
    // set to an empty string.
    struct Case {
        const char* input;
        const char* settings;
        const char* want;
    };
    // A path in KQ_INPUT_CONFIG is taken as it is; when empty or unset, input.ini goes into the
    // folder of KQ_CONFIG. A backslash also ends a folder name, but the joining character is
    // always a slash, hence the mixed third result. With no folder to go by, the bare name is
    // used.
    const Case cases[] = {
        {"/tmp/my input.ini", "/etc/quenrow.ini", "/tmp/my input.ini"},
        {"", "/home/p/q/quenrow.ini", "/home/p/q/input.ini"},
        {nullptr, "C:\\games\\quenrow.ini", "C:\\games/input.ini"},
        {nullptr, "quenrow.ini", "input.ini"},
        {nullptr, nullptr, "input.ini"},
    };
    char path[1024];
    for (const Case& c : cases) {
        // Both variables are set or cleared for each case, so nothing carries over from the case
        // before or from the shell that started the tests.
        c.input ? setenv("KQ_INPUT_CONFIG", c.input, 1) : unsetenv("KQ_INPUT_CONFIG");
        c.settings ? setenv("KQ_CONFIG", c.settings, 1) : unsetenv("KQ_CONFIG");
        ASSERT_TRUE(input_config_path(path, sizeof(path)));
        EXPECT_STREQ(path, c.want);
    }
    // The result would be /a/long/folder/input.ini, 24 characters and an end mark, which does not
    // fit in 16 bytes. The last case left KQ_INPUT_CONFIG unset, so the folder of KQ_CONFIG is
    // what counts here.
    setenv("KQ_CONFIG", "/a/long/folder/quenrow.ini", 1);
    EXPECT_FALSE(input_config_path(path, 16));
    // The environment belongs to the whole process, so it is cleared for the tests that run after
    // this one.
    unsetenv("KQ_CONFIG");
    unsetenv("KQ_INPUT_CONFIG");
}

TEST(InputConfigLoad, AMissingFileGetsTheDefaultTextByteForByte) {
    const std::string path = FreshDir() + "/input.ini";
    InputConfig c;
    ASSERT_EQ(input_config_load(&c, path.c_str()), 1);
    EXPECT_EQ(ReadFile(path), input_config_default_text());
    EXPECT_EQ(c.warnings, 0u);
    EXPECT_EQ(c.mouse.stick, 2);
}

TEST(InputConfigLoad, AFileOfSettingsOnlyGetsBothBlocksOnce) {
    const std::string path = FreshDir() + "/input.ini";
    // The missing newline is deliberate: the repair has to end this line first, or its own text
    // would run on from "neutral".
    WriteFile(path, "stick_socd = neutral");
    InputConfig c;
    testing::internal::CaptureStderr();
    ASSERT_EQ(input_config_load(&c, path.c_str()), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Input config: " + path + " had no controller or keyboard bindings; added the defaults\n");
    EXPECT_EQ(c.stick_socd_last, 0);
    // The repair writes the controller block before the keyboard block, so here binding 0 is the
    // controller's and space is binding 1, the reverse of the default text.
    EXPECT_EQ(First(c, OUT_CROSS).kind, IN_CBUTTON);
    EXPECT_TRUE(IsKey(c.table.bindings[OUT_CROSS][1], kSpace));

    const std::string text = ReadFile(path);
    const std::string defaults = input_config_default_text();
    // Cuts the keyboard block out of the default text. The search gives the place of the newline
    // that ends the block's last line; adding 1 keeps that newline, and subtracting the start
    // turns the place into a length. The controller block is cut the same way, up to the hotkeys.
    const std::string keyboard = defaults.substr(defaults.find("# Keyboard"),
                                                 defaults.find("\n\n# Hold") + 1 - defaults.find("# Keyboard"));
    const std::string controller = defaults.substr(defaults.find("# Controller"),
                                                   defaults.find("\n\n# Hotkeys") + 1 - defaults.find("# Controller"));
    // Both blocks already end in a newline, so each "\n" added here is an empty line after a
    // block.
    EXPECT_EQ(text, "stick_socd = neutral\n\n# Added by dellmast: this file had no controller or keyboard lines\n" +
                        controller + "\n" + keyboard + "\n");

    // The second load finds both kinds of binding, so it must print nothing and leave the file as
    // it is. Otherwise the blocks would pile up with each start.
    testing::internal::CaptureStderr();
    ASSERT_EQ(input_config_load(&c, path.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(path), text);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << "the file is rewritten whole, through a copy";
}

// The lines a load ignores are printed, each with its number, why, and what it says.
TEST(InputConfigLoad, EachIgnoredLineIsPrintedWithItsNumber) {
    const std::string path = FreshDir() + "/input.ini";
    // The default text has both kinds of binding, so no repair is due, and it ends in a newline,
    // so the three bad lines start on a line of their own.
    WriteFile(path, std::string(input_config_default_text()) + "jump = a\ncross = banana\r\n\x1b[2Jcross\n");
    WriteFile(path + ".tmp", "a copy a killed run left");
    InputConfig c;
    testing::internal::CaptureStdout();
    ASSERT_EQ(input_config_load(&c, path.c_str()), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string defaults = input_config_default_text();
    // Counts the lines of the default text, so the expected numbers follow when that text changes:
    // the first bad line is lines + 1.
    const auto lines = std::count(defaults.begin(), defaults.end(), '\n');
    const std::string at = "Input config: " + path + " line ";
    // Compares the whole output, so the good lines must print nothing. The carriage return is left
    // out and the escape character comes out as "?", which keeps a line of the file from sending
    // control codes to the terminal.
    EXPECT_EQ(out, at + std::to_string(lines + 1) + " ignored (not a setting or a pad output): jump = a\n" + at +
                       std::to_string(lines + 2) + " ignored (an input name that is not known): cross = banana\n" + at +
                       std::to_string(lines + 3) + " ignored (no '='): ?[2Jcross\n");
    EXPECT_EQ(c.warnings, 3u);
    // The leftover copy must be gone although this load had nothing to repair.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(InputConfigLoad, AKeyboardOnlyFileGetsTheControllerBlock) {
    const std::string path = FreshDir() + "/input.ini";
    WriteFile(path, "cross = space\n");
    InputConfig c;
    testing::internal::CaptureStderr();
    ASSERT_EQ(input_config_load(&c, path.c_str()), 1);
    // The wording differs from the message for a file with neither kind, "no controller or
    // keyboard bindings", so this also checks that the keyboard line was recognised.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("had no controller bindings"), std::string::npos);
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("cross = space\n\n# Added by dellmast", 0), 0u);
    EXPECT_EQ(text.find("# Keyboard"), std::string::npos);
    // The player's own space and the controller's button. The default keyboard block would have
    // brought in keys the player did not choose.
    EXPECT_EQ(Count(c, OUT_CROSS), 2);
}

TEST(InputConfigLoad, AnUnopenableFileGivesTheDefaultsAndIsNotTouched) {
    const std::string dir = FreshDir();
    InputConfig c;
    testing::internal::CaptureStderr();
    // The folder "missing" does not exist and the load does not make it, so the file can be
    // neither opened nor created. The result is 0, but c is still filled with the full defaults,
    // so a caller can go on using it.
    EXPECT_EQ(input_config_load(&c, (dir + "/missing/input.ini").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot create or open"), std::string::npos);
    EXPECT_EQ(c.mouse.stick, 2);
    EXPECT_EQ(Count(c, OUT_R3), 3);

    // A folder where the file should be: read fails, nothing is created or replaced.
    std::filesystem::create_directory(dir + "/input.ini");
    testing::internal::CaptureStderr();
    EXPECT_EQ(input_config_load(&c, (dir + "/input.ini").c_str()), 0);
    // Ends the capture started above; the text is dropped because this case checks only the result
    // and the folder.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/input.ini"));
}

} // namespace input_config_test
