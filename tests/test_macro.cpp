#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "macro.h"
#include "testutil.h"
#include "win32.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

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

TEST(EventKinds, TheKnownWordsHaveCodesAndEveryOtherTextIsKeptAside) {
    for (auto kind : {EventKind::Move, EventKind::Down, EventKind::Up, EventKind::Wheel,
                      EventKind::HWheel, EventKind::KDown, EventKind::KUp, EventKind::Focus})
        EXPECT_EQ(kindFromText(textFromKind(kind)), kind) << textFromKind(kind);
    EXPECT_EQ(textFromKind(EventKind::KDown), "kdown");
    EXPECT_EQ(textFromKind(EventKind::Focus), "focus");
    Macro m;
    Event e;
    const std::string_view others[] = {"Down", "moves", "", "kdown ", {"up\0", 3}, "Focus"};
    for (std::string_view text : others) {
        EXPECT_EQ(kindFromText(text), EventKind::Other) << text;
        setKind(m, e, text);
        EXPECT_EQ(e.Kind, EventKind::Other);
        EXPECT_EQ(kindText(m, e), text);
    }
    setKind(m, e, "hwheel");
    EXPECT_EQ(e, Event{.Kind = EventKind::HWheel});
    EXPECT_EQ(kindText(m, e), "hwheel");
    EXPECT_EQ(m.KindTexts,
              (std::vector<std::string>{"Down", "moves", "kdown ", {"up\0", 3}, "Focus"}));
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

// A macro whose "focus" events name the given targets, each before a click.
Macro focusMacro(const TargetList& targets) {
    EventList events;
    for (size_t i = 0; i < targets.size(); ++i) {
        Event focus = ev(int64_t(10 * i), "focus");
        focus.Aside = uint32_t(i + 1);
        Event down = ev(int64_t(10 * i), "down");
        down.Btn = 1;
        events.push_back(focus);
        events.push_back(down);
    }
    Macro m = macroOf(std::move(events));
    m.Targets = std::make_shared<TargetList>(targets);
    return m;
}

TEST(MacroFile, FocusNamesFollowTheKnownMembersAndComeBackByteForByte) {
    const TargetList targets = {
        {"notepad.exe", "Notepad"},
        {"a\"b\\c.exe", "<&>"},
        {"\n\r\t\x01\x1f.exe", "\xE2\x80\xA8\xE2\x80\xA9"},
        {"şöğüçı.EXE", "😀 Pencere"},
        {"uygulama.exe", ""},  // a class that is not stable
        {"", "ConsoleWindowClass"},
        {"notepad.exe", "#32770", "Farklı \"Kaydet\" \\ \x01\u2028"},  // a dialog's title
    };
    const std::string events =
        R"([{"t":0,"e":"focus","p":"notepad.exe","w":"Notepad"},{"t":0,"e":"down","b":1},)"
        R"({"t":10,"e":"focus","p":"a\"b\\c.exe","w":"\u003c\u0026\u003e"},{"t":10,"e":"down","b":1},)"
        R"({"t":20,"e":"focus","p":"\n\r\t\u0001\u001f.exe","w":"\u2028\u2029"},{"t":20,"e":"down","b":1},)"
        R"({"t":30,"e":"focus","p":"şöğüçı.EXE","w":"😀 Pencere"},{"t":30,"e":"down","b":1},)"
        R"({"t":40,"e":"focus","p":"uygulama.exe"},{"t":40,"e":"down","b":1},)"
        R"({"t":50,"e":"focus","w":"ConsoleWindowClass"},{"t":50,"e":"down","b":1},)"
        R"({"t":60,"e":"focus","p":"notepad.exe","w":"#32770","n":"Farklı \"Kaydet\" \\ \u0001\u2028"},)"
        R"({"t":60,"e":"down","b":1}])";
    std::string text;
    ASSERT_FALSE(encodeMacro(focusMacro(targets), text));
    EXPECT_NE(text.find(events), std::string::npos) << text;

    Macro m;
    std::string copy = text;
    ASSERT_EQ(decodeError(copy, &m), "");
    ASSERT_EQ(m.Events->size(), 2 * targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        const Event& focus = (*m.Events)[2 * i];
        EXPECT_EQ(focus.Kind, EventKind::Focus);
        EXPECT_EQ(focusExe(m, focus), targets[i].Exe) << i;
        EXPECT_EQ(focusTarget(m.Targets.get(), focus), targets[i]) << i;
        EXPECT_EQ(focusExe(m, (*m.Events)[2 * i + 1]), "") << "a click names nothing";
    }
    std::string again;
    ASSERT_FALSE(encodeMacro(m, again));
    EXPECT_EQ(again, text);
}

TEST(MacroFile, AFocusEventsPlaceComesBackByteForByteAndIsItsOwn) {
    const std::string file =
        R"({"version":1,"created":"2024-05-01T14:07:33Z","screen":[0,0,1920,1080],"events":[)"
        R"({"t":0,"e":"focus","x":-8,"y":12,"p":"notepad.exe","w":"Notepad","cx":1936,"cy":1056,"dpi":144},)"
        R"({"t":0,"e":"down","x":5,"y":6,"b":1},)"
        R"({"t":9,"e":"focus","x":300,"y":40,"p":"notepad.exe","w":"Notepad","cx":800,"cy":600,"same":true},)"
        R"({"t":9,"e":"down","x":5,"y":6,"b":1},)"
        R"({"t":20,"e":"focus","x":10,"y":20,"p":"notepad.exe","w":"Notepad","cx":800,"cy":600,"mdpi":120},)"
        R"({"t":20,"e":"down","x":15,"y":26,"b":1},)"
        R"({"t":30,"e":"focus","p":"kur.exe","w":"#32770","n":"Adım 2","after":true},)"
        R"({"t":30,"e":"kdown","vk":65,"sc":30}]})";
    Macro m;
    std::string copy = file;
    ASSERT_EQ(decodeError(copy, &m), "");
    EXPECT_EQ((*m.Events)[4].Vk, 120) << "the monitor's DPI";
    EXPECT_EQ((*m.Events)[4].Scan, 0);
    EXPECT_EQ((*m.Events)[0].Vk, 0) << "an older file: the window's DPI alone";
    EXPECT_TRUE((*m.Events)[6].After);
    EXPECT_FALSE((*m.Events)[4].After);
    const Event& first = (*m.Events)[0];
    EXPECT_EQ(first.X, -8);
    EXPECT_EQ(first.Delta, 1936);
    EXPECT_EQ(first.Btn, 1056);
    EXPECT_EQ(first.Scan, 144);
    EXPECT_FALSE(first.Ext);
    EXPECT_TRUE((*m.Events)[2].Ext);
    EXPECT_EQ((*m.Events)[2].Scan, 0) << "a DPI not known";
    std::string again;
    ASSERT_FALSE(encodeMacro(m, again));
    EXPECT_EQ(again, file);

    // The members of other kinds mean nothing on a "focus" event, and its own nothing elsewhere.
    Macro odd;
    std::string text =
        R"({"version":1,"events":[{"e":"focus","b":3,"d":4,"sc":5,"vk":6,"ext":true,"p":"a.exe"},)"
        R"({"e":"down","b":1,"cx":7,"cy":8,"dpi":9,"mdpi":10,"same":true,"after":true}]})";
    ASSERT_EQ(decodeError(text, &odd), "");
    EXPECT_EQ((*odd.Events)[0].Btn, 0);
    EXPECT_EQ((*odd.Events)[0].Delta, 0);
    EXPECT_EQ((*odd.Events)[0].Scan, 0);
    EXPECT_EQ((*odd.Events)[0].Vk, 0);
    EXPECT_FALSE((*odd.Events)[0].Ext);
    EXPECT_EQ((*odd.Events)[1].Btn, 1);
    EXPECT_EQ((*odd.Events)[1].Delta, 0);
    EXPECT_EQ((*odd.Events)[1].Vk, 0);
    EXPECT_FALSE((*odd.Events)[1].Ext);
    EXPECT_FALSE((*odd.Events)[1].After);
    for (const char* bad : {R"({"version":1,"events":[{"e":"focus","cx":-1}]})",
                            R"({"version":1,"events":[{"e":"focus","cy":2147483648}]})",
                            R"({"version":1,"events":[{"e":"focus","dpi":65536}]})",
                            R"({"version":1,"events":[{"e":"focus","mdpi":-1}]})",
                            R"({"version":1,"events":[{"e":"focus","after":1}]})"}) {
        Macro none;
        std::string b = bad;
        EXPECT_NE(decodeError(b, &none), "") << bad;
    }
}

// A button press may hold the look of its spot: a patch as text, the point in it and the
// monitor's DPI. It comes back byte for byte; a damaged one fails the whole file.
TEST(MacroFile, APressesLookComesBackByteForByteAndADamagedOneFailsTheFile) {
    Patch p;
    p.Width = p.Height = 20;
    p.AtX = 10;
    p.AtY = 9;
    for (int i = 0; i < 400; ++i) {
        p.Luma.push_back(uint8_t(i % 20 < 10 ? 40 : 220));
        p.Mask.push_back(i < 380 ? 1 : 0);
    }
    const std::string img = encodePatch(p);
    ASSERT_FALSE(img.empty());
    const std::string head =
        R"({"version":1,"created":"2024-05-01T14:07:33Z","screen":[0,0,1920,1080],"events":[)";
    const std::string file = head + R"({"t":0,"e":"down","x":5,"y":6,"b":1,"img":")" + img +
                             R"(","ix":10,"iy":9,"idpi":144},{"t":9,"e":"up","x":5,"y":6,"b":1},)"
                             R"({"t":20,"e":"down","x":5,"y":6,"b":1}]})";
    Macro m;
    std::string copy = file;
    ASSERT_EQ(decodeError(copy, &m), "");
    ASSERT_TRUE(m.Looks);
    ASSERT_EQ(m.Looks->size(), 1u);
    const Look* look = pressLook(m.Looks.get(), (*m.Events)[0]);
    ASSERT_NE(look, nullptr);
    EXPECT_EQ(look->Picture, p);
    EXPECT_EQ(look->Dpi, 144u);
    EXPECT_EQ(pressLook(m.Looks.get(), (*m.Events)[2]), nullptr) << "a press without a look";
    std::string again;
    ASSERT_FALSE(encodeMacro(m, again));
    EXPECT_EQ(again, file);

    // On another kind the members are skipped; a damaged one on a press fails the file.
    Macro other;
    std::string text = head + R"({"e":"kdown","vk":65,"img":"???","ix":1}]})";
    EXPECT_EQ(decodeError(text, &other), "");
    EXPECT_FALSE(other.Looks);
    const std::string damaged[] = {
        img.substr(0, img.size() / 2),  // cut short
        "!" + img.substr(1),            // not base64
        img,                            // the point outside the patch (below)
    };
    for (size_t i = 0; i < std::size(damaged); ++i) {
        Macro none;
        std::string bad = head + R"({"e":"down","b":1,"img":")" + damaged[i] + R"(","ix":)" +
                          (i == 2 ? "20" : "10") + R"(,"iy":9}]})";
        const std::string err = decodeError(bad, &none);
        EXPECT_EQ(err.rfind("events: img: ", 0), 0u) << i << ": " << err;
    }
}

// With its look, a press keeps the control under its point and a coarse picture of its window;
// they come back byte for byte, and a damaged or impossible one fails the whole file.
TEST(MacroFile, APressesControlAndWindowComeBackAndADamagedOneFailsTheFile) {
    Patch p;
    p.Width = p.Height = 16;
    p.AtX = p.AtY = 8;
    p.Luma.assign(256, 90);
    p.Mask.assign(256, 1);
    Scene scene{6, 4, 300, 200, 150, 90, {}};
    for (int i = 0; i < 24; ++i) scene.Luma.push_back(uint8_t(i * 10));
    const std::string img = encodePatch(p), scn = encodeScene(scene);
    ASSERT_FALSE(scn.empty());
    const std::string head =
        R"({"version":1,"created":"2024-05-01T14:07:33Z","screen":[0,0,1920,1080],"events":[)";
    const std::string look =
        head + R"({"t":0,"e":"down","x":5,"y":6,"b":1,"img":")" + img +
        R"(","ix":8,"iy":8,"idpi":96,"ic":"Button","iid":-3,"it":"Kaydet \\ \"A\u0026B\"","scn":")" +
        scn;
    const std::string file = look + R"(","scw":300,"sch":200,"scx":150,"scy":90}]})";
    Macro m;
    std::string copy = file;
    ASSERT_EQ(decodeError(copy, &m), "");
    const Look* got = pressLook(m.Looks.get(), (*m.Events)[0]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ControlClass, "Button");
    EXPECT_EQ(got->ControlId, -3);
    EXPECT_EQ(got->ControlText, "Kaydet \\ \"A&B\"");
    EXPECT_EQ(got->Window, scene);
    std::string again;
    ASSERT_FALSE(encodeMacro(m, again));
    EXPECT_EQ(again, file);

    const std::pair<std::string, std::string> damaged[] = {
        {look.substr(0, look.size() - 4) + R"(","scw":300,"sch":200,"scx":150,"scy":90}]})",
         "events: scn: "},
        {look + R"(","scw":300,"sch":200,"scx":300,"scy":90}]})", "events: scn: "},
        {look + R"(","scw":5,"sch":200,"scx":1,"scy":90}]})", "events: scn: "},
        {look + R"(","scw":-1,"sch":200,"scx":1,"scy":90}]})", "events: scw: "},
        {head + R"({"e":"down","b":1,"img":")" + img + R"(","ix":8,"iy":8,"ic":")" +
             std::string(maxControlClassBytes + 1, 'B') + R"("}]})",
         "events: ic: "},
        {head + R"({"e":"down","b":1,"img":")" + img + R"(","ix":8,"iy":8,"iid":4294967296}]})",
         "events: iid: "},
        {head + R"({"e":"down","b":1,"img":")" + img + R"(","ix":8,"iy":8,"ic":"Button","it":")" +
             std::string(maxControlTextBytes + 1, 'K') + R"("}]})",
         "events: it: "},
        {head + R"({"e":"down","b":1,"img":")" + img + R"(","ix":8,"iy":8,"ic":"Button","it":7}]})",
         "events: it: "},
    };
    for (const auto& [text, error] : damaged) {
        Macro none;
        std::string bad = text;
        const std::string err = decodeError(bad, &none);
        EXPECT_EQ(err.rfind(error, 0), 0u) << err;
    }
}

TEST(MacroFile, FocusNamesAreReadInAnyOrderAndOnlyForFocusEvents) {
    Macro m;
    ASSERT_EQ(decodeError(R"({"version":1,"events":[{"w":"Notepad","P":"notepad.exe","e":"focus"},
        {"e":"down","b":1,"p":"x.exe","w":"X"},{"e":"tap","p":"y.exe"},{"e":"focus","p":null},
        {"e":"focus","p":"","w":""},{"e":"focus","W":"Edit"}]})",
                          &m),
              "");
    ASSERT_EQ(m.Events->size(), 6u);
    ASSERT_TRUE(m.Targets);
    EXPECT_EQ(*m.Targets, (TargetList{{"notepad.exe", "Notepad"}, {"", "Edit"}}));
    const EventList& e = *m.Events;
    EXPECT_EQ(e[0].Aside, 1u);
    EXPECT_EQ(e[5].Aside, 2u);
    std::string saved;
    ASSERT_FALSE(encodeMacro(m, saved));
    EXPECT_NE(saved.find(R"([{"t":0,"e":"focus","p":"notepad.exe","w":"Notepad"},)"
                         R"({"t":0,"e":"down","b":1},{"t":0,"e":"tap"},{"t":0,"e":"focus"},)"
                         R"({"t":0,"e":"focus"},{"t":0,"e":"focus","w":"Edit"}])"),
              std::string::npos)
        << saved;

    for (const char* bad : {R"({"version":1,"events":[{"e":"focus","p":5}]})",
                            R"({"version":1,"events":[{"e":"down","w":true}]})",
                            R"({"version":1,"events":[{"e":"focus","w":["Edit"]}]})"})
        EXPECT_NE(decodeError(bad), "") << bad;
    EXPECT_EQ(decodeError(R"({"version":1,"events":[{"e":"focus","p":5}]})"),
              "events: p: unexpected a number (offset 40)");
}

TEST(Summary, FocusEventsAreInNoCount) {
    Macro m = focusMacro({{"notepad.exe", "Notepad"}, {"calc.exe", ""}});
    m.Events = std::make_shared<EventList>(*m.Events);
    EXPECT_EQ(m.Summary(), "2 olay · 2 tıklama · 0 tuş · 0 hareket · süre 0.0 sn");
    EXPECT_EQ(countableEvents(*m.Events), 2u);
    EXPECT_EQ(countableEvents(EventList{ev(0, "tap"), ev(1, "kdown"), ev(2, "focus")}), 2u);
    EXPECT_EQ(macroOf({ev(0, "focus")}).Summary(),
              "0 olay · 0 tıklama · 0 tuş · 0 hareket · süre 0.0 sn");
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

// Members the reader skips may hold any valid JSON; the fields it reads keep their rules.
TEST(MacroFile, SkippedMembersMayHoldAnyValidJson) {
    const std::string big(400, '9');
    struct Case {
        std::string text;
        std::string error;  // the start of the description; "" when the file loads
    } cases[] = {
        {R"({"version":1,"x":1e400})", ""},
        {R"({"version":1,"x":-1E+400,"y":1e-400,"z":1.5e999})", ""},
        {R"({"version":1,"x":)" + big + "}", ""},
        {R"({"version":1,"x":-)" + big + "." + big + "e" + big + "}", ""},
        {R"({"version":1,"x":"\ud800"})", ""},
        {R"({"version":1,"x":"\udc00\ud800\u0000\ud83d"})", ""},
        {R"({"version":1,"\ud800":[1e999,{"\udfff":"\ud83d\ud83d"}]})", ""},
        {R"({"version":1,"events":[{"t":1,"note":1e400,"\udc00":"\ud800"}]})", ""},
        {R"({"version":1,"screen":[1,2,3,4,1e400,0.5,)" + big + R"(,-9223372036854775809,null]})",
         ""},
        {R"({"version":1e400})", "version: number is not an integer"},
        {R"({"version":)" + big + "}", "version: number is not an integer"},
        {R"({"version":1,"events":[{"t":1e400}]})", "events: t: number is not an integer"},
        {R"({"version":1,"events":[{"t":-)" + big + "}]}", "events: t: number is not an integer"},
        {R"({"version":1,"events":[{"vk":)" + big + "}]}", "events: vk: number is not an integer"},
        {R"({"version":1,"events":[{"t":9223372036854775808}]})", "events: t: number out of range"},
        {R"({"version":1,"screen":[1,2,3,1e400]})", "screen: number is not an integer"},
        {R"({"version":1,"screen":[1,2,2147483648,4]})", "screen: number out of range"},
        {R"({"version":1,"screen":[1,2,3,4,"5"]})", "screen: an element is a string"},
        {R"({"version":1,"x":1e})", "Miss exponent"},
        {R"({"version":1,"x":1e400e})", "Missing a comma"},
        {R"({"version":1,"x":-})", "Invalid value"},
        {R"({"version":1,"x":.5})", "Invalid value"},
        {R"({"version":1,"x":"\ud80"})", "Incorrect hex digit"},
        {R"({"version":1,"x":"\x"})", "Invalid escape"},
    };
    for (const auto& c : cases) {
        Macro m;
        std::string err = decodeError(c.text, &m);
        if (c.error.empty()) {
            EXPECT_EQ(err, "") << c.text;
            EXPECT_EQ(m.Version, 1) << c.text;
        } else {
            EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.text << "\n" << err;
        }
    }
    Macro m;
    ASSERT_EQ(decodeError(cases[8].text, &m), "");
    EXPECT_EQ(m.Screen, (std::array<int32_t, 4>{1, 2, 3, 4}));
    ASSERT_EQ(decodeError(cases[7].text, &m), "");
    EXPECT_EQ(*m.Events, EventList{ev(1, "")});
}

// A file is looked at in pieces as it is read: what RapidJSON would refuse is found across the
// seams between them too.
TEST(MacroFile, SkippedMembersMayHoldAnyValidJsonAcrossTheReadsPieces) {
    ScratchDir dir;
    const std::string path = dir.path("parçalı.dubrik");
    const std::string member =
        R"({"version":1,"x":[1e400,)" + std::string(400, '7') + R"(,"\ud800"],"events":[{"t":1}]})";
    for (size_t shift = 0; shift < member.size(); shift += 7) {
        writeAll(path, std::string(256 * 1024 - shift, ' ') + member);
        auto loaded = LoadMacro(path);
        ASSERT_FALSE(loaded.Err) << shift << ": " << loaded.Err->Text;
        EXPECT_EQ(loaded.M->Events->size(), 1u);
    }
}

// Also in a field that Dubrik reads; whole pairs stay the characters they stand for.
TEST(MacroFile, EscapesOfHalfASurrogatePairReadAsReplacementCharacters) {
    Macro m;
    ASSERT_EQ(
        decodeError(
            R"({"version":1,"events":[{"e":"a\ud800b\udc00\ud83d\ude00\ud800\u0041\ud83d"}]})", &m),
        "");
    EXPECT_EQ(kindText(m, (*m.Events)[0]),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"
              "A\xEF\xBF\xBD");
}

// The pass that rewrites numbers before the parse must step over an escaped quote whole: taken
// for the string's end, it would put what follows outside the string, read "1e5" there as a
// number and write it back as "1e0".
TEST(MacroFile, NumbersAfterAnEscapedQuoteInAStringAreLeftAlone) {
    Macro m;
    ASSERT_EQ(decodeError(R"({"version":1,"events":[{"e":"a\"1e5"},{"e":"b\"2E3x"},)"
                          R"({"e":"c\\"},{"t":1,"e":"focus","p":"d\"9e9.exe","w":"w\"4e4"}]})",
                          &m),
              "");
    ASSERT_EQ(m.Events->size(), 4u);
    EXPECT_EQ(kindText(m, (*m.Events)[0]), "a\"1e5");
    EXPECT_EQ(kindText(m, (*m.Events)[1]), "b\"2E3x");
    EXPECT_EQ(kindText(m, (*m.Events)[2]), "c\\");
    EXPECT_EQ(focusExe(m, (*m.Events)[3]), "d\"9e9.exe");
    EXPECT_EQ(focusClass(m, (*m.Events)[3]), "w\"4e4");
    EXPECT_EQ((*m.Events)[3].T, 1);
}

// Before, the list was sized for one event every 32 bytes of the file, whatever it held: 2.25
// times the file's size on top of its text.
TEST(MacroFile, RoomForEventsIsBoundedByWhatTheTextHolds) {
    ScratchDir dir;
    const std::string path = dir.path("boşluk.dubrik");
    {
        std::ofstream out(test::fsPathOf(path), std::ios::binary);
        out << R"({"version":1,"events":[{"t":0,"e":"move"},{"t":1,"e":"move"}]})";
        // White space after the value: 256 MB, or 32 MB in an unoptimised build with the
        // sanitizers, which reads it at some tens of MB a second.
#if defined(NDEBUG)
        const int megabytes = 256;
#else
        const int megabytes = 32;
#endif
        const std::string blanks(1 << 20, ' ');
        for (int i = 0; i < megabytes; ++i) out << blanks;
    }
    auto loaded = LoadMacro(path);
    ASSERT_FALSE(loaded.Err) << loaded.Err->Text;
    ASSERT_EQ(loaded.M->Events->size(), 2u);
    EXPECT_LE(loaded.M->Events->capacity(), 3u);
}

// Braces that are no events (in strings, in skipped members, at any depth) reserve no room;
// a file of recorded events gets its room at once, without a growth that copies the list.
// Before, each shape below of a few MB reserved room for millions of events.
TEST(MacroFile, RoomForEventsFollowsTheEventsNotTheBraces) {
    constexpr size_t n = 1 << 18;
    auto repeat = [](std::string_view part, size_t times) {
        std::string out;
        out.reserve(part.size() * times);
        for (size_t i = 0; i < times; ++i) out += part;
        return out;
    };
    const std::string objects = repeat("{},", n) + "{}";
    std::string recorded;
    for (size_t i = 0; i < n / 8; ++i)
        recorded += (i ? "," : "") + std::string(R"({"t":)") + std::to_string(i) +
                    (i % 2 ? R"(,"e":"kdown","vk":65,"sc":30})" : R"(,"e":"move","x":-5,"y":4})");
    struct Case {
        const char* name;
        std::string text;
        size_t events;
        size_t maxRoom;  // at most this many events' room
    } cases[] = {
        {"a skipped string of braces",
         R"({"version":1,"events":[{"t":1}],"x":")" + std::string(4 * n, '{') + "\"}", 1, 2},
        {"a skipped array of {}", R"({"version":1,"x":[)" + objects + R"(],"events":[{"t":1}]})", 1,
         2},
        {"an event's skipped array of {}",
         R"({"version":1,"events":[{"t":1,"q":[)" + objects + "]}]}", 1, 2},
        {"a kind text of braces",
         R"({"version":1,"events":[{"t":1,"e":")" + std::string(4 * n, '{') + "\"}]}", 1, 2},
        {"a kind text of escaped quotes and events",
         R"({"version":1,"events":[{"t":1,"e":"\"},)" + objects + R"("}]})", 1, 2},
        {"a skipped object of objects",
         R"({"version":1,"o":{"a":[)" + objects + R"(]},"events":[{"t":1}]})", 1, 2},
        {"events of {} under a key in capitals", R"({"version":1,"EVENTS":[)" + objects + "]}",
         n + 1, 2 * (n + 1)},
        // The count by place must know the key however it is written, or the list grows by
        // copying: its room is then the next power of two.
        {"events of {} under a key with escapes",
         R"({"version":1,"ev\u0065nts":[)" + objects + "]}", n + 1, n + 1},
        {"recorded events", R"({"version":1,"events":[)" + recorded + "]}", n / 8, n / 8 + 1},
    };
    ScratchDir dir;
    const std::string path = dir.path("oda.dubrik");
    for (const auto& c : cases) {
        writeAll(path, c.text);
        auto loaded = LoadMacro(path);
        ASSERT_FALSE(loaded.Err) << c.name << ": " << loaded.Err->Text;
        ASSERT_EQ(loaded.M->Events->size(), c.events) << c.name;
        EXPECT_LE(loaded.M->Events->capacity(), c.maxRoom) << c.name;
    }
}

// A file too large to load is refused before anything is read or reserved: a sparse file just
// beyond the largest, which takes no room on the disk.
TEST(MacroFile, AFileBeyondTheLargestLoadableIsRefusedUnread) {
    ScratchDir dir;
    const std::string path = dir.path("büyük.dubrik");
    writeAll(path, R"({"version":1,"events":[)");
    std::filesystem::resize_file(test::fsPathOf(path), maxFileBytes + 1);
    auto loaded = LoadMacro(path);
    ASSERT_TRUE(loaded.Err);
    EXPECT_FALSE(loaded.M);
    EXPECT_EQ(loaded.Err->Text.rfind("read " + path + ": ", 0), 0u) << loaded.Err->Text;
    EXPECT_EQ(LoadSettings(path), Settings{});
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
    std::string whole;
    ASSERT_FALSE(encodeMacro(m, whole));
    EXPECT_EQ(readAll(folder + ".tmp"), whole) << "the complete temporary file stays";

    // A folder that does not exist.
    err = SaveMacro(dir.path("yok") + "/x.dubrik", m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text.rfind("open ", 0), 0u);
}

#if defined(_WIN32)
namespace failingWrite {
// Writes half of what it is given, then fails, as on a disk that fills up.
decltype(sys::WriteFile) real = nullptr;
BOOL DUBRIK_WINAPI writeHalf(HANDLE f, const void* data, DWORD n, DWORD* put, void* ov) {
    real(f, data, n / 2, put, ov);
    return 0;
}
std::vector<DWORD> moveFlags;
decltype(sys::MoveFileExW) realMove = nullptr;
BOOL DUBRIK_WINAPI move(const WCHAR* from, const WCHAR* to, DWORD flags) {
    moveFlags.push_back(flags);
    return realMove(from, to, flags);
}
}  // namespace failingWrite

// Makes every write to a file fail after half of its bytes, until it goes out of scope.
struct FullDisk {
    FullDisk() {
        failingWrite::real = sys::WriteFile;
        sys::WriteFile = failingWrite::writeHalf;
    }
    ~FullDisk() { sys::WriteFile = failingWrite::real; }
};

TEST(MacroFile, RenamesAreWrittenThroughToTheDisk) {
    ScratchDir dir;
    failingWrite::realMove = sys::MoveFileExW;
    sys::MoveFileExW = failingWrite::move;
    failingWrite::moveFlags.clear();
    auto err = SaveMacro(dir.path("x.dubrik"), macroOf({ev(0, "move")}));
    SaveSettings(dir.path("dubrik_ayar.json"), Settings{});
    sys::MoveFileExW = failingWrite::realMove;
    ASSERT_FALSE(err) << err->Text;
    EXPECT_EQ(failingWrite::moveFlags,
              (std::vector<DWORD>{MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH,
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH}));
}
#else
// /dev/full takes no byte: writing to it fails as on a full disk.
struct FullDisk {};

// Every fsync of the program passes here (this test program is linked with --wrap=fsync): the
// paths flushed, in order.
std::vector<std::string> flushed;
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    flushed.emplace_back(buf, n > 0 ? size_t(n) : 0);
    return __real_fsync(fd);
}

TEST(MacroFile, RenamesAreWrittenThroughToTheDisk) {
    ScratchDir dir;
    const auto canonical = std::filesystem::canonical(dir.fsPath());
    auto utf8Of = [](const std::filesystem::path& p) {
        auto u8 = p.u8string();
        return std::string(u8.begin(), u8.end());
    };
    auto real = [&](const std::string& name) { return utf8Of(canonical / test::fsPathOf(name)); };
    const std::string folder = utf8Of(canonical);
    flushed.clear();
    ASSERT_FALSE(SaveMacro(dir.path("x.dubrik"), macroOf({ev(0, "move")})));
    SaveSettings(dir.path("dubrik_ayar.json"), Settings{});
    // The text while it has its temporary name, then the folder that holds the rename.
    EXPECT_EQ(flushed, (std::vector<std::string>{real("x.dubrik.tmp"), folder,
                                                 real("dubrik_ayar.json.tmp"), folder}));
}
#endif

// A write that fails takes its partial temporary file away and leaves the target as it was.
TEST(MacroFile, AFailedWriteLeavesNoPartialTemporaryFile) {
    ScratchDir dir;
    struct Case {
        std::string name;
        std::function<std::optional<Error>(const std::string&)> save;
    } cases[] = {
        {"x.dubrik", [](const std::string& p) { return SaveMacro(p, macroOf({ev(0, "move")})); }},
        {"dubrik_ayar.json",
         [](const std::string& p) {
             SaveSettings(p, Settings{5, true, 1, 2, false, false});
             return std::optional<Error>(Error{"ignored"});
         }},
    };
    for (const auto& c : cases) {
        const std::string target = dir.path(c.name), tmp = target + ".tmp";
        writeAll(target, "earlier bytes");
#if !defined(_WIN32)
        std::filesystem::create_symlink("/dev/full", test::fsPathOf(tmp));
#endif
        std::optional<Error> err;
        {
            [[maybe_unused]] FullDisk full;
            err = c.save(target);
        }
        ASSERT_TRUE(err) << c.name;
        if (err->Text != "ignored") {
            EXPECT_EQ(err->Text.rfind("write " + tmp + ": ", 0), 0u) << err->Text;
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(test::fsPathOf(tmp))))
            << c.name;
        EXPECT_EQ(readAll(target), "earlier bytes") << c.name;
    }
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
