#include <gtest/gtest.h>

#include <filesystem>

#include "macro.h"
#include "testutil.h"

namespace dubrik {
namespace {

using test::readAll;
using test::ScratchDir;
using test::writeAll;

const std::string exampleFile =
    R"({"version":1,"created":"2024-05-01T14:07:33.1234567+03:00","screen":[-1920,0,3840,1080],"events":[{"t":0,"e":"move","x":-500,"y":440},{"t":152,"e":"down","x":-500,"y":440,"b":1},{"t":231,"e":"up","x":-500,"y":440,"b":1},{"t":904,"e":"wheel","x":-500,"y":440,"d":-120},{"t":1530,"e":"kdown","vk":65,"sc":30},{"t":1611,"e":"kup","vk":65,"sc":30},{"t":2040,"e":"kdown","vk":39,"sc":77,"ext":true}]})";

// The kind texts of the events that ev() made since the last macroOf, which takes them over.
Macro kindTexts;

Macro macroOf(EventList events) {
    Macro m;
    m.Version = 1;
    m.Events = std::make_shared<EventList>(std::move(events));
    m.KindTexts = std::exchange(kindTexts.KindTexts, {});
    return m;
}

Event ev(int64_t t, std::string_view type) {
    Event e;
    e.T = t;
    setKind(kindTexts, e, type);
    return e;
}

// Decodes a text the way LoadMacro does, returning the error text or "".
std::string decodeError(std::string text, Macro* out = nullptr) {
    Macro m;
    auto err = decodeMacro(text, m);
    if (out) *out = m;
    return err ? err->Text : "";
}

TEST(FmtDur, RoundsToTenthsAndSwitchesToMinutes) {
    struct Case {
        int64_t ms;
        const char* text;
    } cases[] = {{0, "0.0 sn"},         {49, "0.0 sn"},          {50, "0.1 sn"},
                 {150, "0.2 sn"},       {1249, "1.2 sn"},        {1250, "1.3 sn"},
                 {59949, "59.9 sn"},    {59950, "1 dk 0 sn"},    {125940, "2 dk 5 sn"},
                 {125950, "2 dk 6 sn"}, {3600000, "60 dk 0 sn"}, {-50, "-0.1 sn"},
                 {-1249, "-1.2 sn"}};
    for (const auto& c : cases) EXPECT_EQ(fmtDur(c.ms * 1'000'000), c.text) << c.ms << " ms";
}

TEST(FmtDur, ExtremeSpansDoNotOverflow) {
    EXPECT_EQ(fmtDur(INT64_MAX), "153722867 dk 16 sn");
    EXPECT_EQ(fmtDur(INT64_MIN), "-9223372036.8 sn");
}

TEST(Summary, CountsKindsByExactWordAndTakesTheLastEventsTime) {
    Macro m = macroOf({ev(0, "move"), ev(120, "down"), ev(180, "up"), ev(500, "kdown"),
                       ev(560, "kup"), ev(1249, "wheel")});
    EXPECT_EQ(m.Summary(), "6 olay · 1 tıklama · 1 tuş · 1 hareket · süre 1.2 sn");

    Macro odd = macroOf({ev(5000, "Down"), ev(0, "tap"), ev(10, "down"), ev(0, "hwheel")});
    odd.Events = std::make_shared<EventList>(*odd.Events);
    EXPECT_EQ(odd.Summary(), "4 olay · 1 tıklama · 0 tuş · 0 hareket · süre 0.0 sn");
    EXPECT_EQ(odd.Duration(), 0);
}

TEST(EventKinds, TheSevenWordsHaveCodesAndEveryOtherTextIsKeptAside) {
    for (auto kind : {EventKind::Move, EventKind::Down, EventKind::Up, EventKind::Wheel,
                      EventKind::HWheel, EventKind::KDown, EventKind::KUp})
        EXPECT_EQ(kindFromText(textFromKind(kind)), kind) << textFromKind(kind);
    EXPECT_EQ(textFromKind(EventKind::KDown), "kdown");
    Macro m;
    Event e;
    const std::string_view others[] = {"Down", "moves", "", "kdown ", {"up\0", 3}};
    for (std::string_view text : others) {
        EXPECT_EQ(kindFromText(text), EventKind::Other) << text;
        setKind(m, e, text);
        EXPECT_EQ(e.Kind, EventKind::Other);
        EXPECT_EQ(kindText(m, e), text);
    }
    setKind(m, e, "hwheel");
    EXPECT_EQ(e, Event{.Kind = EventKind::HWheel});
    EXPECT_EQ(kindText(m, e), "hwheel");
    EXPECT_EQ(m.KindTexts, (std::vector<std::string>{"Down", "moves", "kdown ", {"up\0", 3}}));
}

TEST(Summary, NoEventsMeansNoMacro) {
    EXPECT_EQ(Macro{}.Summary(), "Kayıt yok");
    EXPECT_EQ(macroOf({}).Summary(), "Kayıt yok");
    EXPECT_EQ(macroOf({ev(0, "kdown")}).Summary(),
              "1 olay · 0 tıklama · 1 tuş · 0 hareket · süre 0.0 sn");
}

TEST(MacroFile, ExampleLoadsAndSavesBackByteForByte) {
    std::string text = exampleFile;
    Macro m;
    ASSERT_EQ(decodeError(text, &m), "");
    ASSERT_TRUE(m.Events);
    ASSERT_EQ(m.Events->size(), 7u);
    EXPECT_EQ(m.Screen, (std::array<int32_t, 4>{-1920, 0, 3840, 1080}));
    EXPECT_EQ((*m.Events)[3].Delta, -120);
    EXPECT_TRUE((*m.Events)[6].Ext);
    EXPECT_EQ(m.Created.OffsetSec, 3 * 3600);
    EXPECT_EQ(m.Created.Nano, 123456700);

    std::string again;
    ASSERT_FALSE(encodeMacro(m, again));
    EXPECT_EQ(again, exampleFile);
}

TEST(MacroFile, SaveAndLoadGiveAnEqualMacroInANonAsciiFolder) {
    ScratchDir dir;
    Event full = ev(7, "kdown");
    full.Vk = 65535;
    full.Scan = 1;
    full.Ext = true;
    Event mouse = ev(9, "down");
    mouse.X = -2147483647 - 1;
    mouse.Y = 2147483647;
    mouse.Btn = INT64_MIN;
    Event wheel = ev(-4, "hwheel");
    wheel.Delta = -240;
    Event atOrigin = ev(INT64_MAX, "up");
    atOrigin.Btn = 5;
    Macro m = macroOf({full, mouse, wheel, atOrigin, ev(3, "<tap> & \"x\"\\\n")});
    m.Screen = {-1920, -200, 3840, 1280};
    m.Created = DateTime{2024, 2, 29, 23, 59, 59, 1, -(9 * 3600 + 30 * 60)};

    const std::string path = dir.path("kayıt ş.dubrik");
    ASSERT_FALSE(SaveMacro(path, m));
    auto loaded = LoadMacro(path);
    ASSERT_FALSE(loaded.Err) << loaded.Err->Text;
    EXPECT_EQ(loaded.M->Version, 1);
    EXPECT_EQ(loaded.M->Created, m.Created);
    EXPECT_EQ(loaded.M->Screen, m.Screen);
    EXPECT_EQ(*loaded.M->Events, *m.Events);
    EXPECT_EQ(kindText(*loaded.M, loaded.M->Events->back()), "<tap> & \"x\"\\\n");
    EXPECT_FALSE(std::filesystem::exists(test::fsPathOf(path + ".tmp")));
    EXPECT_EQ(readAll(path).find("\"created\":\"2024-02-29T23:59:59.000000001-09:30\""), 13u);
}

TEST(MacroFile, ZeroFieldsAreLeftOutAndReadBackAsZero) {
    Event e = ev(0, "move");
    e.Y = 5;
    std::string text;
    ASSERT_FALSE(encodeMacro(macroOf({e, ev(1, "kup")}), text));
    EXPECT_NE(text.find(R"([{"t":0,"e":"move","y":5},{"t":1,"e":"kup"}])"), std::string::npos);
    EXPECT_NE(text.find(R"("created":"0001-01-01T00:00:00Z","screen":[0,0,0,0])"),
              std::string::npos);
}

TEST(MacroFile, KindTextsAreEscaped) {
    struct Case {
        std::string kind;
        std::string json;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<&>", R"("\u003c\u0026\u003e")"},
        {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"ş\xFFü\xC3", "\"ş\\ufffdü\\ufffd\""},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
        {"😀", "\"😀\""},
    };
    for (const auto& c : cases) {
        std::string text;
        ASSERT_FALSE(encodeMacro(macroOf({ev(0, c.kind)}), text));
        EXPECT_NE(text.find("\"e\":" + c.json + "}"), std::string::npos) << text;
    }
}

TEST(MacroFile, ReaderMatchesKeysIgnoringCaseAndSkipsOthers) {
    Macro m;
    ASSERT_EQ(decodeError(R"( {"VERSION":1,"extra":{"a":[1,{"b":null}],"events":5},"Screen":[1,2],
        "Events":[{"T":5,"E":"down","X":3,"Y":-4,"B":2,"note":[true]},null,{"Vk":13,"SC":28,"EXT":false}]} )",
                          &m),
              "");
    EXPECT_EQ(m.Version, 1);
    EXPECT_EQ(m.Screen, (std::array<int32_t, 4>{1, 2, 0, 0}));
    ASSERT_EQ(m.Events->size(), 3u);
    Event down = ev(5, "down");
    down.X = 3;
    down.Y = -4;
    down.Btn = 2;
    EXPECT_EQ((*m.Events)[0], down);
    EXPECT_EQ((*m.Events)[1], Event{});
    EXPECT_EQ((*m.Events)[2].Vk, 13);
    EXPECT_EQ((*m.Events)[2].Scan, 28);
}

TEST(MacroFile, NullsLeaveFieldsZero) {
    Macro m;
    ASSERT_EQ(
        decodeError(R"({"version":1,"created":null,"screen":[5,null,7,8,9,10],"events":null})", &m),
        "");
    EXPECT_FALSE(m.Events);
    EXPECT_EQ(m.Created, DateTime{});
    EXPECT_EQ(m.Screen, (std::array<int32_t, 4>{5, 0, 7, 8}));
    EXPECT_EQ(m.Summary(), "Kayıt yok");

    std::string saved;
    ASSERT_FALSE(encodeMacro(m, saved));
    EXPECT_EQ(saved,
              R"({"version":1,"created":"0001-01-01T00:00:00Z","screen":[5,0,7,8],"events":null})");
}

TEST(MacroFile, CreationTimeKeepsItsInstantAndOffset) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2024-05-01T14:07:33+00:00", "2024-05-01T14:07:33Z"},
        {"2024-05-01t14:07:33.500z", "2024-05-01T14:07:33.5Z"},
        {"1999-12-31T23:59:59.123456789-23:59", "1999-12-31T23:59:59.123456789-23:59"},
        {"0000-01-01T00:00:00+05:45", "0000-01-01T00:00:00+05:45"},
    };
    for (const auto& c : cases) {
        Macro m;
        ASSERT_EQ(decodeError(std::string(R"({"version":1,"created":")") + c.in + "\"}", &m), "")
            << c.in;
        std::string text;
        ASSERT_FALSE(encodeMacro(m, text));
        EXPECT_NE(text.find(std::string("\"created\":\"") + c.out + "\""), std::string::npos)
            << text;
    }
}

TEST(MacroFile, UnreadableFilesAreReportedAndNothingIsTaken) {
    const std::string texts[] = {
        "",
        "   ",
        "\xEF\xBB\xBF{\"version\":1}",
        R"({"version":1,"events":[{"t":0,"e":"move")",
        R"({"version":1,})",
        R"({"version":1} {})",
        R"({"version":1}x)",
        R"({"version":1.0})",
        R"({"version":"1"})",
        R"({"version":1,"events":[{"t":1e3}]})",
        R"({"version":1,"events":[{"t":9223372036854775808}]})",
        R"({"version":1,"events":[{"t":-9223372036854775809}]})",
        R"({"version":1,"events":[{"x":2147483648}]})",
        R"({"version":1,"events":[{"d":-2147483649}]})",
        R"({"version":1,"events":[{"vk":65536}]})",
        R"({"version":1,"events":[{"sc":-1}]})",
        R"({"version":1,"events":[{"e":5}]})",
        R"({"version":1,"events":[{"ext":1}]})",
        R"({"version":1,"events":[{"t":true}]})",
        R"({"version":1,"events":[5]})",
        R"({"version":1,"events":{}})",
        R"({"version":1,"screen":["1"]})",
        R"({"version":1,"screen":{}})",
        R"({"version":1,"created":"yesterday"})",
        R"({"version":1,"created":"2024-02-30T00:00:00Z"})",
        R"({"version":1,"created":"2024-05-01T24:00:00Z"})",
        R"({"version":1,"created":"2024-05-01T10:00:00"})",
        R"({"version":1,"created":"2024-05-01T10:00:00.Z"})",
        R"({"version":1,"created":"2024-05-01T10:00:00+24:00"})",
        R"({"version":1,"created":5})",
        "[1]",
        "1",
        "\"x\"",
        std::string("{\"version\":1}\0", 14),
        R"({"version":01})",
        R"({"version":NaN})",
        R"({"version":1 /* note */})",
        R"({"version":1,"events":[{"e":"a)"
        "\x01"
        R"("}]})",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
    };
    ScratchDir dir;
    const std::string path = dir.path("bozuk.dubrik");
    for (const std::string& t : texts) {
        writeAll(path, t);
        auto loaded = LoadMacro(path);
        ASSERT_TRUE(loaded.Err) << t;
        EXPECT_FALSE(loaded.M) << t;
        EXPECT_EQ(loaded.Err->Text.rfind("dosya okunamadı: ", 0), 0u) << loaded.Err->Text;
        EXPECT_GT(loaded.Err->Text.size(), std::string("dosya okunamadı: ").size()) << t;
    }
}

TEST(MacroFile, DeeplyNestedUnknownMembersAreRefusedWithoutCrashing) {
    std::string text =
        R"({"version":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_NE(decodeError(text), "");
}

TEST(MacroFile, OnlyVersionOneIsAccepted) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"version":2,"events":[]})", "desteklenmeyen kayıt sürümü: 2"},
        {R"({"version":-1})", "desteklenmeyen kayıt sürümü: -1"},
        {R"({"events":[{"t":0,"e":"move"}]})", "desteklenmeyen kayıt sürümü: 0"},
        {"null", "desteklenmeyen kayıt sürümü: 0"},
        {" null\n", "desteklenmeyen kayıt sürümü: 0"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        writeAll(dir.path("v.dubrik"), c.text);
        auto loaded = LoadMacro(dir.path("v.dubrik"));
        ASSERT_TRUE(loaded.Err);
        EXPECT_EQ(loaded.Err->Text, c.error);
        EXPECT_FALSE(loaded.M);
    }
}

TEST(MacroFile, LoadedMacrosKeepWhatTheyHold) {
    Macro m;
    ASSERT_EQ(
        decodeError(R"({"version":1,"events":[{"t":50,"e":"Down","b":9},{"t":-3,"e":"tap"}]})", &m),
        "");
    std::string text;
    ASSERT_FALSE(encodeMacro(m, text));
    EXPECT_NE(text.find(R"("events":[{"t":50,"e":"Down","b":9},{"t":-3,"e":"tap"}])"),
              std::string::npos);
}

TEST(MacroFile, MissingFileGivesTheOpenError) {
    ScratchDir dir;
    auto loaded = LoadMacro(dir.path("yok.dubrik"));
    ASSERT_TRUE(loaded.Err);
    EXPECT_EQ(loaded.Err->Text.rfind("open " + dir.path("yok.dubrik") + ": ", 0), 0u)
        << loaded.Err->Text;
}

TEST(MacroFile, SaveReplacesAnExistingFile) {
    ScratchDir dir;
    const std::string path = dir.path("x.dubrik");
    writeAll(path, "old");
    ASSERT_FALSE(SaveMacro(path, macroOf({ev(0, "move")})));
    EXPECT_EQ(readAll(path).rfind("{\"version\":1,", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(test::fsPathOf(path + ".tmp")));
}

TEST(MacroFile, FailedSaveLeavesTheTargetAsItWas) {
    ScratchDir dir;
    const Macro m = macroOf({ev(0, "move")});

    // The temporary file cannot be created: a folder holds its name.
    const std::string target = dir.path("x.dubrik");
    writeAll(target, "earlier bytes");
    std::filesystem::create_directory(test::fsPathOf(target + ".tmp"));
    auto err = SaveMacro(target, m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text.rfind("open " + target + ".tmp: ", 0), 0u) << err->Text;
    EXPECT_EQ(readAll(target), "earlier bytes");

    // The target is a folder: the rename fails and says which two paths it had.
    const std::string folder = dir.path("klasör.dubrik");
    std::filesystem::create_directory(test::fsPathOf(folder));
    err = SaveMacro(folder, m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text.rfind("rename " + folder + ".tmp " + folder + ": ", 0), 0u) << err->Text;
    EXPECT_TRUE(std::filesystem::is_directory(test::fsPathOf(folder)));

    // A folder that does not exist.
    err = SaveMacro(dir.path("yok") + "/x.dubrik", m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text.rfind("open ", 0), 0u);
}

TEST(MacroFile, UnwritableCreationTimeIsAnEncodingError) {
    ScratchDir dir;
    Macro m = macroOf({ev(0, "move")});
    m.Created.OffsetSec = 24 * 3600;
    const std::string path = dir.path("x.dubrik");
    writeAll(path, "kept");
    auto err = SaveMacro(path, m);
    ASSERT_TRUE(err);
    EXPECT_EQ(readAll(path), "kept");
    EXPECT_FALSE(std::filesystem::exists(test::fsPathOf(path + ".tmp")));
}

TEST(MacroFile, LastPathIsBesideTheExecutable) {
    const std::string saved = baseDir;
    baseDir.clear();
    EXPECT_EQ(lastPath(), "son_kayit.dubrik");
    EXPECT_EQ(settingsPath(), "dubrik_ayar.json");
    baseDir = "dir";
#if defined(_WIN32)
    EXPECT_EQ(lastPath(), "dir\\son_kayit.dubrik");
#else
    EXPECT_EQ(lastPath(), "dir/son_kayit.dubrik");
#endif
    baseDir = saved;
}

TEST(DateTime, NowLocalIsAWritableTimeWithAWholeMinuteOffset) {
    DateTime d = nowLocal();
    EXPECT_GE(d.Year, 2020);
    EXPECT_EQ(d.OffsetSec % 60, 0);
    std::string text;
    Macro m = macroOf({ev(0, "move")});
    m.Created = d;
    ASSERT_FALSE(encodeMacro(m, text));
    Macro back;
    ASSERT_EQ(decodeError(text, &back), "");
    EXPECT_EQ(back.Created, d);
}

}  // namespace
}  // namespace dubrik
