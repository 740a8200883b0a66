#include <gtest/gtest.h>

#include <filesystem>

#include "macro.h"
#include "testutil.h"

namespace dubrik {
namespace {

Settings decoded(std::string text) {
    Settings s;
    decodeSettings(text, s);
    return s;
}

Settings with(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

TEST(SettingsFile, MissingFileGivesTheDefaults) {
    test::ScratchDir dir;
    Settings s = LoadSettings(dir.path("dubrik_ayar.json"));
    EXPECT_EQ(s, Settings{});
    EXPECT_EQ(s.Repeat, 1);
    EXPECT_FALSE(s.Loop);
    EXPECT_EQ(s.SpeedIdx, 2);
    EXPECT_EQ(s.PauseSec, 0);
    EXPECT_TRUE(s.RecMoves);
    EXPECT_TRUE(s.Topmost);
    EXPECT_TRUE(s.WaitScreen);
}

TEST(SettingsFile, DamagedMembersLoseOnlyThemselves) {
    struct Case {
        std::string text;
        Settings expected;
    } cases[] = {
        {R"({"repeat":5})", with([](Settings& s) { s.Repeat = 5; })},
        // A file of an earlier version has no "waitscreen": the screen is waited for.
        {R"({"repeat":1,"loop":false,"speed":2,"pause":0,"moves":true,"topmost":false})",
         with([](Settings& s) { s.Topmost = false; })},
        {R"({"waitscreen":false})", with([](Settings& s) { s.WaitScreen = false; })},
        {R"({"waitscreen":0,"WAITSCREEN":null})", Settings{}},
        {R"({"Repeat":5,"TOPMOST":false})",
         with([](Settings& s) { s.Repeat = 5, s.Topmost = false; })},
        {R"({"repeat":"5","loop":true})", with([](Settings& s) { s.Loop = true; })},
        {R"({"repeat":2.5,"pause":7})", with([](Settings& s) { s.PauseSec = 7; })},
        {R"({"repeat":1e2})", Settings{}},
        {R"({"repeat":99999999999999999999})", Settings{}},
        {R"({"repeat":-9223372036854775808})", with([](Settings& s) { s.Repeat = INT64_MIN; })},
        {R"({"loop":1,"moves":"false","speed":true,"topmost":null})", Settings{}},
        {R"({"speed":[1,{"x":2}],"pause":{"a":[]},"loop":true})",
         with([](Settings& s) { s.Loop = true; })},
        {R"({"speed":7,"pause":-3,"other":{"repeat":9}})",
         with([](Settings& s) { s.SpeedIdx = 7, s.PauseSec = -3; })},
        {R"({"repeat":5,})", Settings{}},
        {R"({"repeat":5,"loop":tr)", Settings{}},
        {"\xEF\xBB\xBF{\"repeat\":5}", Settings{}},
        {R"({"repeat":5}{"loop":true})", Settings{}},
        {R"([{"repeat":5}])", Settings{}},
        {"5", Settings{}},
        {"", Settings{}},
        {R"( {"repeat":4,"repeat":6} )", with([](Settings& s) { s.Repeat = 6; })},
        // Skipped members may hold any valid JSON: only they are lost, not the file.
        {R"({"repeat":1e400,"pause":4})", with([](Settings& s) { s.PauseSec = 4; })},
        {R"({"repeat":-1E+400,"loop":true})", with([](Settings& s) { s.Loop = true; })},
        {R"({"speed":)" + std::string(400, '9') + R"(,"repeat":3})",
         with([](Settings& s) { s.Repeat = 3; })},
        {R"({"note":"\ud800","\udfff":[1e999],"speed":4})",
         with([](Settings& s) { s.SpeedIdx = 4; })},
        {R"({"moves":"\ud83d\ud83d","topmost":false})",
         with([](Settings& s) { s.Topmost = false; })},
        {R"({"repeat":1e,"pause":4})", Settings{}},
        {R"({"repeat":"\ud80","pause":4})", Settings{}},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
    EXPECT_EQ(decoded(std::string("{\"repeat\":5}\0", 13)), Settings{}) << "a NUL after the value";
}

TEST(SettingsFile, WritesTheIndentedFormatExactly) {
    Settings s;
    s.Repeat = 3;
    s.PauseSec = 1;
    EXPECT_EQ(encodeSettings(s),
              "{\n  \"repeat\": 3,\n  \"loop\": false,\n  \"speed\": 2,\n  \"pause\": 1,\n"
              "  \"moves\": true,\n  \"topmost\": true,\n  \"waitscreen\": true\n}");
}

TEST(SettingsFile, SavedValuesComeBackUnclamped) {
    test::ScratchDir dir;
    Settings s{-5, true, 7, -3, false, false};
    const std::string path = dir.path("dubrik_ayar.json");
    SaveSettings(path, s);
    EXPECT_EQ(LoadSettings(path), s);
    EXPECT_EQ(test::readAll(path).back(), '}');
    EXPECT_FALSE(std::filesystem::exists(test::fsPathOf(path + ".tmp")));
}

TEST(SettingsFile, AFailedWriteIsIgnoredAndChangesNothing) {
    test::ScratchDir dir;
    const std::string path = dir.path("dubrik_ayar.json");
    std::filesystem::create_directory(test::fsPathOf(path));  // a folder holds its name
    SaveSettings(path, Settings{9, true, 1, 2, false, false});
    EXPECT_TRUE(std::filesystem::is_directory(test::fsPathOf(path)));
    EXPECT_EQ(LoadSettings(path), Settings{});
}

}  // namespace
}  // namespace dubrik
