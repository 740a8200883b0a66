#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <thread>

#include "account.h"
#include "appfakes.h"
#include "fakes.h"
#include "main.h"
#include "play.h"
#include "record.h"
#include "testutil.h"

namespace dubrik {
namespace {

using test::fake;

TEST(AppTexts, DecimalTextsFollowTheEditRules) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {{"", 0},
                 {"0", 0},
                 {"-4", -4},
                 {"007", 7},
                 {"+12", 12},
                 {"99999999999999999999", INT64_MAX},
                 // Twenty digits and more, whose product wrapped before it was tested.
                 {"20000000000000000000", INT64_MAX},
                 {"18446744073709551616", INT64_MAX},
                 {"18446744073709551615", INT64_MAX},
                 {"-20000000000000000000", INT64_MIN},
                 {"9223372036854775808", INT64_MAX},
                 {"-9223372036854775809", INT64_MIN},
                 {"123456789012345678901234567890", INT64_MAX},
                 {"0000000000000000000000000000042", 42},
                 {"9223372036854775807", INT64_MAX},
                 {"-9223372036854775808", INT64_MIN},
                 {"-99999999999999999999", INT64_MIN},
                 {"1 ", 0},
                 {" 1", 0},
                 {"1a", 0},
                 {"+", 0},
                 {"-", 0},
                 {"--1", 0},
                 {"١", 0}};
    for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.value) << c.text;
}

TEST(AppTexts, StatusAndPanelTexts) {
    EXPECT_EQ(recordingText(42, 65'300'000'000),
              "● Kaydediliyor… 42 olay · 1 dk 5 sn (F10 ile bitir)");
    EXPECT_EQ(recordingText(0, 12'340'000'000), "● Kaydediliyor… 0 olay · 12.3 sn (F10 ile bitir)");
    EXPECT_EQ(progressText(2, true, 5, 26, 120), "▶ Oynatılıyor — tekrar 2/∞ · olay 26/120");
    EXPECT_EQ(progressText(1, false, 5, 0, 120), "▶ Oynatılıyor — tekrar 1/5 · olay 0/120");
    EXPECT_EQ(hotkeyWarning({"F9", "F10", "F11"}),
              "Uyarı: F9, F10, F11 kısayolu başka bir programda kullanılıyor; düğmeleri kullanın.");
    EXPECT_EQ(hotkeyWarning({"F10"}),
              "Uyarı: F10 kısayolu başka bir programda kullanılıyor; düğmeleri kullanın.");
    EXPECT_EQ(screenWarning(1920, 1080, 2560, 1440),
              "Dikkat: kayıt 1920x1080 ekranda yapılmış, şu an 2560x1440 — tıklamalar kayabilir.");
    EXPECT_EQ(proposedFileName(DateTime{2024, 3, 7, 9, 5, 0, 0, 0}),
              "kayit_2024-03-07_09-05.dubrik");
    EXPECT_EQ(lastRecordingName(DateTime{2024, 3, 7, 14, 7, 0, 0, 0}), "son kayıt (14:07)");
    EXPECT_EQ(baseName("C:\\Users\\a\\Masaüstü\\kayıt ş.dubrik"), "kayıt ş.dubrik");
    EXPECT_EQ(baseName("x.dubrik"), "x.dubrik");
}

TEST(AppTexts, InformationPanel) {
    Macro empty;
    empty.Version = 1;
    empty.Events = std::make_shared<EventList>();
    Macro one = empty;
    Event e;
    e.Kind = EventKind::Down;
    e.Btn = 1;
    one.Events = std::make_shared<EventList>(EventList{e});
    const std::string hint = "Esc (elle) ya da F10 oynatmayı durdurur.";
    EXPECT_EQ(infoText(std::nullopt, "", ""), "Kayıt yok\r\n" + hint);
    EXPECT_EQ(infoText(std::nullopt, "stale", "Uyarı"), "Kayıt yok\r\nUyarı");
    EXPECT_EQ(infoText(empty, "boş.dubrik", ""), "Kayıt: boş.dubrik\r\nKayıt yok\r\n" + hint);
    EXPECT_EQ(infoText(one, "", ""),
              "1 olay · 1 tıklama · 0 tuş · 0 hareket · süre 0.0 sn\r\n" + hint);
}

using test::Control;
using test::wins;
class App : public test::AppTest {};

TEST_F(App, BuildsTheTwentyOneControlsFromTheSettings) {
    cfg.Repeat = -3;
    cfg.WaitScreen = false;
    cfg.PauseSec = 12;
    cfg.SpeedIdx = 7;
    cfg.Loop = true;
    cfg.Topmost = false;
    dpi = 120;
    create();
    EXPECT_EQ(wins().Controls.size(), 21u);
    size_t hidden = 0;  // the labels of the pictures of a spot, until a stop shows them
    for (const auto& [h, control] : wins().Controls) hidden += control.Shown ? 0 : 1;
    EXPECT_EQ(hidden, 2u);
    EXPECT_EQ(c(idWaitScreen).Text, "Ekranı bekle");
    EXPECT_EQ(c(idWaitScreen).Checked, 0);
    // The row of check boxes: side by side, none over another, within the panel's width.
    const Control &moves = c(idMoves), &wait = c(idWaitScreen), &top = c(idTopmost);
    EXPECT_EQ(moves.Y, wait.Y);
    EXPECT_EQ(wait.Y, top.Y);
    EXPECT_LE(moves.X + moves.W, wait.X);
    EXPECT_LE(wait.X + wait.W, top.X);
    EXPECT_LE(top.X + top.W, 426 * 120 / 96);
    EXPECT_EQ(c(idRepeat).Text, "-3");
    EXPECT_EQ(c(idPause).Text, "12");
    EXPECT_EQ(cfg.SpeedIdx, 2);
    EXPECT_EQ(c(idSpeed).Sel, 2);
    EXPECT_EQ(c(idSpeed).Items, (std::vector<std::string>{"0.25x (yavaş)", "0.5x", "1x (gerçek)",
                                                          "2x", "4x", "10x"}));
    EXPECT_EQ(c(idLoop).Checked, 1);
    EXPECT_EQ(c(idMoves).Checked, 1);
    EXPECT_EQ(wins().TopmostOrder, HWND_NOTOPMOST);
    const Control& st = wins().Controls[hwndStatus];
    EXPECT_EQ((std::vector<int>{st.X, st.Y, st.W, st.H}), (std::vector<int>{17, 12, 512, 32}));
    EXPECT_EQ(c(idRepeat).Style, 0x12081u | WS_CHILD | WS_VISIBLE);
    EXPECT_EQ(c(idRepeat).ExStyle, WS_EX_CLIENTEDGE);
    EXPECT_EQ(c(idSpeed).Style, 0x210003u | WS_CHILD | WS_VISIBLE);
    EXPECT_EQ(status(), "Hazır");
    EXPECT_EQ(statusColor, colorIdle);
    EXPECT_EQ(info(), "Kayıt yok\r\nEsc (elle) ya da F10 oynatmayı durdurur.");
    EXPECT_EQ(enabledPattern(), "100111111100");
}

TEST_F(App, TakenHotkeysAreNamedInTheWarning) {
    wins().FailingHotkeys = {int(VK_F9), int(VK_F11)};
    create();
    EXPECT_EQ(info(),
              "Kayıt yok\r\nUyarı: F9, F11 kısayolu başka bir programda kullanılıyor; düğmeleri "
              "kullanın.");
}

TEST_F(App, ReadingTheControlsCorrectsOnlyWhatTheRulesSay) {
    create();
    struct Case {
        const char* repeat;
        const char* pause;
        LRESULT sel;
        int64_t wantRepeat;
        const char* wantText;
        int64_t wantPause;
        int64_t wantSpeed;
    } cases[] = {
        {"", "", -1, 1, "1", 0, 2},
        {"0", "-3", 5, 1, "1", -3, 5},
        {"-4", "7", 6, 1, "1", 7, 2},
        {"007", "x", 0, 7, "007", 0, 0},
        {"99999999999999999999", "0", 3, INT64_MAX, "99999999999999999999", 0, 3},
    };
    for (const auto& k : cases) {
        c(idRepeat).Text = k.repeat;
        c(idPause).Text = k.pause;
        c(idSpeed).Sel = k.sel;
        readSettings();
        EXPECT_EQ(cfg.Repeat, k.wantRepeat) << k.repeat;
        EXPECT_EQ(c(idRepeat).Text, k.wantText) << k.repeat;
        EXPECT_EQ(cfg.PauseSec, k.wantPause) << k.pause;
        EXPECT_EQ(cfg.SpeedIdx, k.wantSpeed) << k.sel;
        EXPECT_EQ(c(idSpeed).Sel, k.sel);
    }
}

TEST_F(App, RecordingStartsAndStopsIntoTheLastRecording) {
    create();
    doRecord();
    EXPECT_TRUE(recording);
    EXPECT_EQ(status(), "● Kaydediliyor… (F10 ile bitir)");
    EXPECT_EQ(statusColor, colorRec);
    EXPECT_EQ(enabledPattern(), "010000001000");
    const std::string panelBefore = info();

    KBDLLHOOKSTRUCT k{};
    k.VkCode = 'A';
    kbdProc(0, WM_KEYDOWN, reinterpret_cast<LPARAM>(&k));
    wndProc(hwndMain, WM_TIMER, timerRec, 0);
    EXPECT_EQ(status().rfind("● Kaydediliyor… 1 olay · 0.", 0), 0u) << status();
    EXPECT_EQ(info(), panelBefore);
    doRecord();  // F9 again: nothing
    doPlay();    // F11 while recording: nothing
    EXPECT_TRUE(recording);

    doStop();
    EXPECT_FALSE(recording);
    EXPECT_EQ(status(), "✓ Kayıt tamam — Oynat (F11) ile tekrarlayın");
    ASSERT_TRUE(curMacro);
    EXPECT_EQ(curMacro->Screen, (std::array<int32_t, 4>{0, 0, 1920, 1080}));
    EXPECT_EQ(curName.rfind("son kayıt (", 0), 0u);
    EXPECT_EQ(info().rfind("Kayıt: " + curName + "\r\n1 olay · 0 tıklama · 1 tuş", 0), 0u)
        << info();
    EXPECT_FALSE(LoadMacro(lastPath()).Err);
    EXPECT_EQ(enabledPattern(), "101111111111");
    wndProc(hwndMain, WM_TIMER, timerRec, 0);  // a late tick changes nothing
    EXPECT_EQ(status(), "✓ Kayıt tamam — Oynat (F11) ile tekrarlayın");
}

TEST_F(App, AnEmptyRecordingKeepsThePreviousMacro) {
    giveMacro(3);
    curName = "eski";
    create();
    doRecord();
    doStop();
    EXPECT_EQ(status(), "Kayıt boş — hiçbir işlem yakalanmadı");
    EXPECT_EQ(curName, "eski");
    EXPECT_EQ(curMacro->Events->size(), 3u);
}

TEST_F(App, ARefusedHookIsReportedAndNothingStarts) {
    fake().RefuseMouseHook = true;
    create();
    doRecord();
    EXPECT_FALSE(recording);
    EXPECT_EQ(wins().Boxes,
              (std::vector<std::string>{
                  "Dubrik: Kayıt başlatılamadı (Windows fare/klavye kancasına izin vermedi)."}));
    EXPECT_EQ(status(), "Hazır");
}

TEST_F(App, PlayWarnsAboutAnotherScreenSavesTheSettingsAndReportsTheEnd) {
    giveMacro(30, 1024, 768);
    curName = "x.dubrik";
    create();
    c(idRepeat).Text = "2";
    c(idSpeed).Sel = 5;
    doPlay();
    EXPECT_EQ(playing.load(), 1u);
    EXPECT_EQ(status(), "▶ Oynatılıyor…");
    EXPECT_EQ(statusColor, colorPlay);
    EXPECT_EQ(enabledPattern(), "010000001000");
    EXPECT_NE(
        info().find(
            "Dikkat: kayıt 1024x768 ekranda yapılmış, şu an 1920x1080 — tıklamalar kayabilir."),
        std::string::npos);
    EXPECT_EQ(LoadSettings(settingsPath()).Repeat, 2);
    EXPECT_EQ(LoadSettings(settingsPath()).SpeedIdx, 5);
    doRecord();  // F9 while playing: nothing
    EXPECT_FALSE(recording);

    wndProc(hwndMain, msgProgress, 2, 26);
    EXPECT_EQ(status(), "▶ Oynatılıyor — tekrar 2/2 · olay 26/30");
    doStop();
    EXPECT_EQ(stopReq.load(), 1u);
    EXPECT_EQ(status(), "▶ Oynatılıyor — tekrar 2/2 · olay 26/30");  // green until msgDone
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (playing.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    wndProc(hwndMain, msgDone, 1, 0);
    EXPECT_EQ(status(), "■ Oynatma durduruldu");
    EXPECT_EQ(mouseHook, nullptr);
    doPlay();  // a second playback, to its end
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (playing.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    wndProc(hwndMain, msgDone, 0, 0);
    EXPECT_EQ(status(), "✓ Oynatma bitti");
    EXPECT_NE(info().find("Dikkat: kayıt 1024x768"), std::string::npos);  // the warning stays
}

TEST_F(App, APlaybackHasOnlyTheKeyboardHookAndKeepsItForTheReleaseOfAStopKey) {
    giveMacro(3);
    create();
    auto waitEnd = [] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (playing.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    KBDLLHOOKSTRUCT esc{};
    esc.VkCode = VK_ESCAPE;

    // A playback that runs to its end: the keyboard hook comes and goes.
    doPlay();
    EXPECT_EQ(fake().Calls, (std::vector<std::string>{"hook 13"}));
    EXPECT_EQ(mouseHook, nullptr);
    waitEnd();
    wndProc(hwndMain, msgDone, 0, 0);
    EXPECT_EQ(fake().Calls, (std::vector<std::string>{"hook 13", "unhook 13"}));

    // One stopped by Esc: the hook stays until the release of Esc has been kept from the others.
    fake().Calls.clear();
    doPlay();
    EXPECT_EQ(kbdProc(0, WM_KEYDOWN, reinterpret_cast<LPARAM>(&esc)), 1);
    EXPECT_EQ(stopReq.load(), 1u);
    waitEnd();
    wndProc(hwndMain, msgDone, 1, 0);
    EXPECT_EQ(status(), "■ Oynatma durduruldu");
    EXPECT_EQ(fake().Calls, (std::vector<std::string>{"hook 13"}));
    esc.Flags = 0x80;
    EXPECT_EQ(kbdProc(0, WM_KEYUP, reinterpret_cast<LPARAM>(&esc)), 1);
    ASSERT_EQ(fake().Posted.back().Message, msgStopKeyUp);
    wndProc(hwndMain, msgStopKeyUp, 0, 0);
    EXPECT_EQ(fake().Calls, (std::vector<std::string>{"hook 13", "unhook 13"}));
    EXPECT_EQ(kbdHook, nullptr);
    EXPECT_EQ(fake().PassedOn, 0);
}

int blocksLeft = 0;
void* rationedBlock(size_t bytes) {
    if (blocksLeft == 0) return nullptr;
    --blocksLeft;
    return ::operator new(bytes);
}

TEST_F(App, ARecordingThatRunsOutOfMemoryStopsWithWhatItCapturedAndAWarning) {
    allocBlock = rationedBlock;
    blocksLeft = 1;
    create();
    doRecord();
    KBDLLHOOKSTRUCT k{};
    for (size_t i = 0; i < eventBlockSize + 10; ++i) {
        k.VkCode = DWORD('A' + i % 26);
        kbdProc(0, i % 2 ? WM_KEYUP : WM_KEYDOWN, reinterpret_cast<LPARAM>(&k));
    }
    EXPECT_TRUE(recording) << "the hook only stops appending";
    wndProc(hwndMain, WM_TIMER, timerRec, 0);
    EXPECT_FALSE(recording);
    EXPECT_EQ(status(), "✓ Kayıt tamam — Oynat (F11) ile tekrarlayın");
    ASSERT_TRUE(curMacro);
    EXPECT_EQ(curMacro->Events->size(), eventBlockSize);
    EXPECT_NE(info().find("\r\nDikkat: bellek yetmedi — kayıt durduruldu, yakalananlar saklandı."),
              std::string::npos)
        << info();
    auto saved = LoadMacro(lastPath());
    ASSERT_FALSE(saved.Err);
    EXPECT_EQ(saved.M->Events->size(), eventBlockSize);

    // The next recording has memory again and no warning of its own.
    blocksLeft = 1;
    warning.clear();
    doRecord();
    kbdProc(0, WM_KEYDOWN, reinterpret_cast<LPARAM>(&k));
    wndProc(hwndMain, WM_TIMER, timerRec, 0);
    EXPECT_TRUE(recording);
    doStop();
    EXPECT_EQ(info().find("bellek"), std::string::npos);
}

// Plays the macro in memory to its end in virtual time, as F11 does, and handles the end.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A macro of clicks at (100, 100) at these times, released 40 ms later, in Notepad, named by
// its first event; Notepad in front, not yet under the point.
HWND giveNotepadClicks(std::initializer_list<int64_t> at) {
    Event named = test::ev("focus", 0, 0, 0);
    named.Aside = 1;
    EventList events{named};
    for (int64_t t : at)
        events.insert(events.end(),
                      {test::ev("down", t, 100, 100, 1), test::ev("up", t + 40, 100, 100, 1)});
    curMacro->Targets = std::make_shared<TargetList>(TargetList{{"notepad.exe", "Notepad"}});
    curMacro->Events = std::make_shared<EventList>(std::move(events));
    const HWND notepad = test::addWindow(0x2000, 100, u"Notepad", u"C:\\Windows\\notepad.exe");
    fake().Foreground = notepad;
    fake().WindowUnderPoint = nullptr;
    return notepad;
}

void playToTheEnd() {
    {
        std::lock_guard lock(fake().Lock);
        fake().VirtualNs = 0;
        fake().InputAt.clear();
    }
    doPlay();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (playing.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wndProc(hwndMain, msgDone, 0, 0);
}

TEST_F(App, TheChosenSpeedReachesEveryDeadlineOfThePlayback) {
    test::useVirtualTime();
    giveMacro(0);
    curMacro->Events = std::make_shared<EventList>(EventList{
        test::ev("move", 0, 1, 1), test::ev("move", 200, 2, 2), test::ev("move", 600, 3, 3)});
    create();
    constexpr int64_t ms = 1'000'000;
    const std::vector<int64_t> want[] = {{0, 800 * ms, 2400 * ms}, {0, 400 * ms, 1200 * ms},
                                         {0, 200 * ms, 600 * ms},  {0, 100 * ms, 300 * ms},
                                         {0, 50 * ms, 150 * ms},   {0, 20 * ms, 60 * ms}};
    for (int sel = 0; sel < 6; ++sel) {
        c(idSpeed).Sel = sel;
        playToTheEnd();
        std::vector<int64_t> got;
        for (int64_t at : fake().InputAt) got.push_back(at - leadInNs);
        EXPECT_EQ(got, want[sel]) << c(idSpeed).Items[size_t(sel)];
    }
}

// After every playback the panel says its waits, the account is written beside the program,
// and the report window lists its steps and finds a step from its span on the strip.
TEST_F(App, APlaybackAddsItsWaitsToThePanelWritesItsAccountAndShowsItInTheReport) {
    test::useVirtualTime();
    giveMacro(0);
    const HWND notepad = giveNotepadClicks({0});
    create();
    constexpr int64_t ms = 1'000'000;
    test::schedule({{3000 * ms, [notepad] { fake().WindowUnderPoint = notepad; }}});
    playToTheEnd();
    EXPECT_EQ(status(), "✓ Oynatma bitti");
    const std::string panel = info();
    EXPECT_NE(panel.find("\r\nSon oynatma: 1 bekleme, toplam 2,6 sn\r\n"), std::string::npos)
        << panel;

    const std::string file = readAll(test::fsPathOf(accountPath()));
    ASSERT_EQ(file.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(file.find("\r\n0:00,4\tTık: notepad.exe\tpencere\t2,6 sn\t2,6 sn geç\r\n"),
              std::string::npos)
        << file;

    // The report: the pass's boundary and the wait under the five columns' headers, and a
    // click on the wait's span selects it.
    doReport();
    ASSERT_NE(hwndReport, nullptr);
    const test::Control& list = wins().Controls[hwndReportList];
    EXPECT_EQ(list.Class, "SysListView32");
    EXPECT_EQ(wins().CommonControlsLoaded, 1) << "its class loaded before it is made";
    EXPECT_TRUE((list.Style & LVS_REPORT) && (list.Style & LVS_SINGLESEL));
    EXPECT_EQ(list.Columns,
              (std::vector<std::string>{"Zaman", "Adım", "Beklenen", "Süre", "Sonuç"}));
    EXPECT_EQ(list.Items,
              (std::vector<std::string>{"0:00,4\tTekrar 1 başladı\t\t\t",
                                        "0:00,4\tTık: notepad.exe\tpencere\t2,6 sn\t2,6 sn geç"}));
    // The wait fills the strip from its start (8 px in) to the end of the playback.
    reportProc(hwndReport, WM_LBUTTONDOWN, 0, LPARAM(300 | (20 << 16)));
    EXPECT_EQ(wins().Controls[hwndReportList].Sel, 1);
    reportProc(hwndReport, WM_LBUTTONDOWN, 0, LPARAM(300 | (60 << 16)));
    EXPECT_EQ(wins().Controls[hwndReportList].Sel, 1) << "below the strip: nothing chosen";

    // A second playback without a wait: the panel says so, the open report fills anew.
    fake().WindowUnderPoint = notepad;
    playToTheEnd();
    EXPECT_NE(info().find("\r\nSon oynatma: 0 bekleme, toplam 0,0 sn\r\n"), std::string::npos);
    EXPECT_TRUE(wins().Controls[hwndReportList].Items.empty());
    reportProc(hwndReport, WM_DESTROY, 0, 0);
    EXPECT_EQ(hwndReport, nullptr);
}

// The account is the record of a run that nobody watched: it is replaced whole, never written
// in place, so that a write cut short leaves the last account as it was.
TEST_F(App, TheAccountFileIsReplacedWholeOrLeftAsItWas) {
    test::useVirtualTime();
    giveMacro(3);
    create();
    const std::string path = accountPath();
    test::writeAll(path, "eski hesap");
    // The temporary file cannot be made: a folder has its name.
    std::filesystem::create_directory(test::fsPathOf(path + ".tmp"));
    playToTheEnd();
    EXPECT_EQ(readAll(test::fsPathOf(path)), "eski hesap");
    std::filesystem::remove(test::fsPathOf(path + ".tmp"));
    playToTheEnd();
    const std::string file = readAll(test::fsPathOf(path));
    EXPECT_EQ(file.rfind("\xEF\xBB\xBF"
                         "Dubrik — son oynatma\r\n",
                         0),
              0u)
        << file;
}

// The report window from an account given to the store: the strip's spans in the colours of
// what they waited for, and for the step of a look its two pictures under their labels.
TEST_F(App, TheReportDrawsTheStripByKindAndThePicturesOfALookStep) {
    create();
    constexpr int64_t ms = 1'000'000;
    AccountDraft d;
    startDraft(d, 0);
    notePassStart(d, 1, 0);
    Step window;
    window.AtNs = 0;
    window.WaitedNs = 1000 * ms;
    window.For = WaitFor::Window;
    window.Result = Outcome::Late;
    noteStep(d, window);
    Patch recorded;
    recorded.Width = recorded.Height = 48;
    recorded.Luma.assign(48 * 48, 0x20);
    recorded.Mask.assign(48 * 48, 1);
    Patch seen = recorded;
    seen.Luma.assign(48 * 48, 0xE0);
    Step look;
    look.AtNs = 3000 * ms;
    look.WaitedNs = 1000 * ms;
    look.For = WaitFor::Look;
    look.Result = Outcome::Late;
    look.Pictures = std::make_shared<const SpotPictures>(SpotPictures{recorded, seen});
    noteStep(d, look);
    d.Totals.DurationNs = 4000 * ms;
    handOverAccount(d, true);

    wins().Client = {0, 0, 416, 381};  // a strip of 400 pixels
    doReport();
    ASSERT_NE(hwndReport, nullptr);
    EXPECT_EQ(wins().Controls[hwndReportList].Items.size(), 3u);
    auto paint = [] {
        reportProc(hwndReport, WM_PAINT, 0, 0);
        return wins().Pictures;
    };
    auto rgbAt = [](const test::Drawn& p, int32_t x, int32_t y) {
        const uint8_t* px = &p.Bgra[(size_t(y) * size_t(p.W) + size_t(x)) * 4];
        return uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0];
    };
    auto pictures = paint();
    ASSERT_EQ(pictures.size(), 1u) << "the strip alone: no step chosen";
    const test::Drawn& strip = pictures[0];
    EXPECT_EQ(strip.W, 400);
    const int32_t mid = strip.H / 2;
    EXPECT_EQ(rgbAt(strip, 50, mid), waitColor(WaitFor::Window)) << "the first quarter";
    EXPECT_EQ(rgbAt(strip, 200, mid), 0xC0C0C0u) << "the track between the waits";
    EXPECT_EQ(rgbAt(strip, 350, mid), waitColor(WaitFor::Look)) << "the last quarter";
    // Its scale: a mark at its foot and a label under it for every second of the four.
    std::vector<std::string> scale;
    for (const test::Written& w : wins().Texts)
        scale.push_back(std::to_string(w.X) + " " + std::to_string(w.Y) + " " + w.Text);
    EXPECT_EQ(scale, (std::vector<std::string>{"8 37 0:00", "107 37 0:01", "207 37 0:02",
                                               "307 37 0:03", "407 37 0:04"}));
    EXPECT_EQ(rgbAt(strip, 99, strip.H - 1), 0x606060u) << "the mark of 0:01";
    EXPECT_EQ(rgbAt(strip, 98, strip.H - 1), 0xF8F8F8u);

    // A click on the look's span chooses its row, and its pictures show under their labels.
    reportProc(hwndReport, WM_LBUTTONDOWN, 0, LPARAM((8 + 350) | (20 << 16)));
    EXPECT_EQ(wins().Controls[hwndReportList].Sel, 2);
    pictures = paint();
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(rgbAt(pictures[1], 10, 10), 0x202020u) << "Kayıtta";
    EXPECT_EQ(rgbAt(pictures[2], 10, 10), 0xE0E0E0u) << "Şimdi";
    EXPECT_TRUE(wins().Controls[sys::GetDlgItem(hwndReport, 1)].Shown);

    // Choosing the window's row in the list: no pictures, the labels hidden, and the span of
    // the window's wait drawn as chosen.
    auto listSays = [](int row, UINT newState, UINT oldState) {
        NMLISTVIEW change{};
        change.Hdr = {hwndReportList, 3, LVN_ITEMCHANGED};
        change.IItem = row;
        change.UChanged = LVIF_STATE;
        change.UNewState = newState;
        change.UOldState = oldState;
        reportProc(hwndReport, WM_NOTIFY, 3, reinterpret_cast<LPARAM>(&change));
    };
    listSays(2, 0, LVIS_SELECTED | LVIS_FOCUSED);
    listSays(1, LVIS_FOCUSED, 0);
    EXPECT_EQ(paint().size(), 3u) << "a row that lost the choice or got the focus alone: the "
                                     "look's pictures stay";
    listSays(1, LVIS_SELECTED | LVIS_FOCUSED, 0);
    pictures = paint();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(rgbAt(pictures[0], 50, 0), 0x000000u) << "the window's span, chosen";
    EXPECT_EQ(rgbAt(pictures[0], 350, 0), 0xF8F8F8u) << "the look's, no longer";
    EXPECT_FALSE(wins().Controls[sys::GetDlgItem(hwndReport, 1)].Shown);
    reportProc(hwndReport, WM_DESTROY, 0, 0);
    EXPECT_TRUE(wins().Fonts.empty()) << "the report's font goes with it";
}

// The report left open fills as the playback goes: on its timer it shows the wait that has
// happened while the playback is still waiting for its next press, and the row the user chose
// then stays chosen as the later wait comes in under it.
TEST_F(App, TheOpenReportFillsAsThePlaybackGoesAndKeepsTheChosenRow) {
    test::useVirtualTime();
    giveMacro(0);
    const HWND notepad = giveNotepadClicks({0, 5000});
    create();
    doReport();
    ASSERT_NE(hwndReport, nullptr);
    constexpr int64_t ms = 1'000'000;
    // The playback thread holds still at 4 s, between the presses, until the checks are done.
    static std::atomic<int> phase;
    phase = 0;
    test::schedule({{3000 * ms, [notepad] { fake().WindowUnderPoint = notepad; }},
                    {4000 * ms,
                     [] {
                         fake().WindowUnderPoint = nullptr;
                         phase = 1;
                         while (phase.load() != 2) std::this_thread::yield();
                     }},
                    {9000 * ms, [notepad] { fake().WindowUnderPoint = notepad; }}});
    {
        std::lock_guard lock(fake().Lock);
        fake().VirtualNs = 0;
    }
    doPlay();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (phase.load() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(phase.load(), 1) << "the playback reached 4 s";
    EXPECT_EQ(playing.load(), 1);
    const test::Control& list = wins().Controls[hwndReportList];
    reportProc(hwndReport, WM_TIMER, timerReport, 0);
    ASSERT_EQ(list.Items.size(), 2u);
    EXPECT_EQ(list.Items[1], "0:00,4\tTık: notepad.exe\tpencere\t2,6 sn\t2,6 sn geç");
    selectReportStep(1);
    phase = 2;
    while (playing.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wndProc(hwndMain, msgDone, 0, 0);
    reportProc(hwndReport, WM_TIMER, timerReport, 0);
    ASSERT_EQ(list.Items.size(), 3u);
    EXPECT_EQ(list.Items[1], "0:00,4\tTık: notepad.exe\tpencere\t2,6 sn\t2,6 sn geç")
        << "the rows before stay as they were";
    EXPECT_EQ(list.Items[2], "0:08,0\tTık: notepad.exe\tpencere\t1,0 sn\t1,0 sn geç");
    EXPECT_EQ(list.Sel, 1) << "the chosen row stays chosen";
    reportProc(hwndReport, WM_DESTROY, 0, 0);
}

// An endless playback gives up its oldest steps: the list lets the same rows go from its top,
// and the step chosen stays chosen, its pictures shown, until it goes too; when the whole list
// has gone by, the list starts again.
TEST_F(App, TheReportsListKeepsTheLatestStepsInStepWithTheStore) {
    create();
    doReport();
    ASSERT_NE(hwndReport, nullptr);
    AccountDraft d;
    startDraft(d, 0);
    notePassStart(d, 1, 0);
    int64_t n = 0;
    auto note = [&](int count) {
        for (int i = 0; i < count; ++i, ++n) {
            Step step;
            step.AtNs = n * 1'000'000'000;
            step.WaitedNs = 20'000'000;
            step.For = WaitFor::Look;
            step.Result = Outcome::Late;
            Patch mark;  // one pixel that tells the step's pictures apart
            mark.Width = mark.Height = 1;
            mark.Luma = {uint8_t(n % 251)};
            mark.Mask = {1};
            step.Pictures = std::make_shared<const SpotPictures>(SpotPictures{mark, mark});
            noteStep(d, step);
        }
    };
    Account fresh;  // what the list must show: the store as a copy of its own reads it
    auto rowsNow = [&fresh] {
        fresh = Account{};
        readAccount(fresh);
        std::vector<std::string> rows;
        for (const Step& step : fresh.Steps) rows.push_back(stepRow(fresh, step));
        return rows;
    };
    const test::Control& list = wins().Controls[hwndReportList];
    struct Round {
        int Steps;                     // noted before the refresh
        LRESULT Chosen;                // the row chosen after it
        std::optional<size_t> Choose;  // and the row the user chooses then
    };
    const Round rounds[] = {
        {599, -1, 500},            // the pass's boundary and 599 steps
        {600, 300, 100},           // 1,200 noted: the oldest 200 gone from the top
        {200, -1, 999},            // the chosen step was among the next 200 to go
        {200, 799, std::nullopt},  // the last row's step, 200 rows up
        {1000, -1, std::nullopt},  // the whole list gone by: it starts again
    };
    for (const Round& round : rounds) {
        note(round.Steps);
        reportProc(hwndReport, WM_TIMER, timerReport, 0);
        ASSERT_EQ(list.Items, rowsNow()) << "after " << n << " steps";
        EXPECT_EQ(list.Sel, round.Chosen) << "after " << n << " steps";
        EXPECT_EQ(wins().Controls[sys::GetDlgItem(hwndReport, 1)].Shown, round.Chosen >= 0)
            << "\"Kayıtta\" under pictures only, after " << n << " steps";
        reportProc(hwndReport, WM_PAINT, 0, 0);
        if (round.Chosen >= 0) {
            ASSERT_EQ(wins().Pictures.size(), 3u) << "the chosen step's pictures";
            const Step& step = fresh.Steps[size_t(round.Chosen)];
            EXPECT_EQ(wins().Pictures[1].Bgra[(10 * 64 + 10) * 4], step.Pictures->Recorded.Luma[0])
                << "the pictures are the chosen row's, after " << n << " steps";
        } else {
            EXPECT_EQ(wins().Pictures.size(), 1u) << "no step chosen, no pictures";
        }
        if (round.Choose) selectReportStep(*round.Choose);
    }
    reportProc(hwndReport, WM_DESTROY, 0, 0);
}

// On a screen of another DPI the report takes the size Windows proposes, and its font, columns,
// strip and pictures grow with it.
TEST_F(App, TheReportFollowsItsWindowsDpi) {
    create();
    doReport();
    ASSERT_NE(hwndReport, nullptr);
    const test::Control& list = wins().Controls[hwndReportList];
    ASSERT_EQ(list.ColumnWidths, (std::vector<int>{56, 250, 90, 70, 110}));
    EXPECT_EQ((std::array{list.X, list.Y, list.W, list.H}), (std::array{8, 60, 588, 237}))
        << "placed at once, under the strip's scale and above the pictures' row";
    ASSERT_EQ(wins().Fonts.count(list.Font), 1u);
    EXPECT_EQ(wins().Fonts[list.Font], -12) << "9 points at 96 DPI";

    wins().Client = {0, 0, 906, 571};
    RECT proposed{100, 50, 100 + 930, 50 + 630};
    reportProc(hwndReport, WM_DPICHANGED, WPARAM(144 | (144 << 16)),
               reinterpret_cast<LPARAM>(&proposed));
    const test::Control& window = wins().Controls[hwndReport];
    EXPECT_EQ((std::array{window.X, window.Y, window.W, window.H}),
              (std::array{100, 50, 930, 630}));
    EXPECT_EQ(list.ColumnWidths, (std::vector<int>{84, 375, 135, 105, 165}));
    ASSERT_EQ(wins().Fonts.count(list.Font), 1u);
    EXPECT_EQ(wins().Fonts[list.Font], -18) << "9 points at 144 DPI";
    EXPECT_EQ(wins().Fonts.size(), 1u) << "the font of 96 DPI let go";
    EXPECT_EQ(wins().Controls[sys::GetDlgItem(hwndReport, 1)].Font, list.Font);
    EXPECT_EQ((std::array{list.X, list.Y, list.W, list.H}), (std::array{12, 90, 882, 355}));
    reportProc(hwndReport, WM_PAINT, 0, 0);
    ASSERT_EQ(wins().Pictures.size(), 1u);
    EXPECT_EQ((std::array{wins().Pictures[0].X, wins().Pictures[0].Y, wins().Pictures[0].W,
                          wins().Pictures[0].H}),
              (std::array{12, 12, 882, 42}));
    reportProc(hwndReport, WM_DESTROY, 0, 0);
}

// "Pencere hep üstte" reaches the playback through Play: with it ticked nothing can come over
// our window, and a click whose point it covers stops at once; without it the click is waited
// on as for any window in the way.
TEST_F(App, TheTopmostBoxDecidesWhetherAClickUnderOurWindowStopsAtOnce) {
    test::useVirtualTime();
    giveMacro(0);
    Event named = test::ev("focus", 0, 0, 0);
    named.Aside = 1;
    curMacro->Targets = std::make_shared<TargetList>(TargetList{{"notepad.exe", "Notepad"}});
    curMacro->Events =
        std::make_shared<EventList>(EventList{named, test::ev("down", 0, 100, 100, 1)});
    create();
    constexpr int64_t ms = 1'000'000;
    for (LRESULT ticked : {1, 0}) {
        SCOPED_TRACE(ticked ? "ticked" : "not ticked");
        {
            std::lock_guard lock(fake().Lock);
            fake().Posted.clear();
            fake().WindowUnderPoint = reinterpret_cast<HWND>(0x1010);  // a control of ours
            fake().Foreground = fake().OwnWindow;
        }
        c(idTopmost).Checked = ticked;
        playToTheEnd();
        std::lock_guard lock(fake().Lock);
        const auto done = std::find_if(fake().Posted.begin(), fake().Posted.end(),
                                       [](const auto& m) { return m.Message == msgDone; });
        ASSERT_NE(done, fake().Posted.end());
        EXPECT_EQ(done->WParam, WPARAM(StopReason::OwnWindow));
        EXPECT_EQ(done->At, ticked ? leadInNs : leadInNs + 30'000 * ms);
        EXPECT_TRUE(fake().Mice.empty());
    }
}

TEST_F(App, TheScreenCheckWarnsOfAnotherSizeAndOfAMovedOrigin) {
    test::useVirtualTime();
    const std::string moved = "Dikkat: ekran düzeni kayıttakinden farklı — tıklamalar kayabilir.";
    struct Case {
        std::array<int32_t, 4> stored;
        int now[4];
        std::string want;
    } cases[] = {
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, ""},
        {{0, 0, 1920, 1080},
         {0, 0, 2560, 1080},
         "Dikkat: kayıt 1920x1080 ekranda yapılmış, şu an 2560x1080 — tıklamalar kayabilir."},
        {{0, 0, 1920, 1080},
         {0, 0, 1920, 1200},
         "Dikkat: kayıt 1920x1080 ekranda yapılmış, şu an 1920x1200 — tıklamalar kayabilir."},
        {{0, 0, 1920, 1080},
         {-1920, 0, 2560, 1440},
         "Dikkat: kayıt 1920x1080 ekranda yapılmış, şu an 2560x1440 — tıklamalar kayabilir."},
        {{0, 0, 3840, 1080}, {-1920, 0, 3840, 1080}, moved},  // a monitor dragged to the left
        {{-1920, 0, 3840, 1080}, {0, 0, 3840, 1080}, moved},
        {{0, 0, 3840, 2160}, {0, -1080, 3840, 2160}, moved},  // top alone
        {{-5, 7, 0, 0}, {0, 0, 1920, 1080}, ""},              // the screen was not known
    };
    create();
    for (const auto& k : cases) {
        giveMacro(1);
        curMacro->Screen = k.stored;
        std::copy(std::begin(k.now), std::end(k.now), fake().Metrics);
        warning.clear();
        playToTheEnd();
        EXPECT_EQ(warning, k.want)
            << k.now[0] << "," << k.now[1] << " " << k.now[2] << "x" << k.now[3];
        EXPECT_EQ(fake().InputAt.size(), 1u);  // the playback goes ahead in every case
    }
}

// A task that only says it runs; the test ends it by hand.
bool pretendPlayback(HWND, std::shared_ptr<const EventList>, playOpts) {
    stopReq.exchange(0);
    playing.exchange(1);
    return true;
}

TEST_F(App, TheEndOfAPlaybackLeavesARunningRecordingAlone) {
    giveMacro(1);
    create();
    beginPlayback = pretendPlayback;
    doPlay();
    playing.exchange(0);  // the task has ended; its report is on its way
    doRecord();
    wndProc(hwndMain, msgDone, 0, 0);
    EXPECT_TRUE(recording);
    EXPECT_NE(mouseHook, nullptr);
    EXPECT_EQ(status(), "● Kaydediliyor… (F10 ile bitir)");
    EXPECT_EQ(enabledPattern(), "010000001000");
    doStop();
}

TEST_F(App, PlayDoesNothingWithoutEvents) {
    create();
    doPlay();
    giveMacro(0);
    doPlay();
    EXPECT_EQ(playing.load(), 0u);
    EXPECT_EQ(status(), "Hazır");
    EXPECT_FALSE(std::filesystem::exists(test::fsPathOf(settingsPath())));
}

TEST_F(App, ClearForgetsTheMacroAndTheFileButNotTheWarning) {
    giveMacro(2);
    curName = "son kayıt";
    ASSERT_FALSE(SaveMacro(lastPath(), *curMacro));
    wins().FailingHotkeys = {int(VK_F10)};
    create();
    wndProc(hwndMain, WM_COMMAND, idClear, 0);
    EXPECT_FALSE(curMacro);
    EXPECT_EQ(status(), "Kayıt temizlendi");
    EXPECT_FALSE(std::filesystem::exists(test::fsPathOf(lastPath())));
    EXPECT_NE(info().find("Uyarı: F10"), std::string::npos);
    doClear();  // no file any more: still the same text
    EXPECT_EQ(status(), "Kayıt temizlendi");
}

TEST_F(App, WindowMessagesThatDoNothing) {
    create();
    const std::string before = status();
    wndProc(hwndMain, WM_COMMAND, (0x300u << 16) | idRecord, 0);  // EN_CHANGE-like code
    wndProc(hwndMain, WM_COMMAND, idLoop, 0);
    wndProc(hwndMain, WM_TIMER, 7, 0);
    wndProc(hwndMain, WM_HOTKEY, 4, 0);
    doStop();  // F10 in Idle
    EXPECT_FALSE(recording);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(wndProc(hwndMain, WM_CTLCOLORSTATIC, 0x10, reinterpret_cast<LPARAM>(hwndInfo)), 0x77);
    EXPECT_EQ(wndProc(hwndMain, WM_CTLCOLORSTATIC, 0x10, reinterpret_cast<LPARAM>(hwndStatus)),
              0xB0);
    c(idTopmost).Checked = 0;
    wndProc(hwndMain, WM_COMMAND, idTopmost, 0);
    EXPECT_EQ(wins().TopmostOrder, HWND_NOTOPMOST);
    wndProc(hwndMain, WM_HOTKEY, hkRecord, 0);
    EXPECT_TRUE(recording);
    doStop();
}

TEST_F(App, ClosingDiscardsARecordingAndWritesTheSettings) {
    create();
    c(idRepeat).Text = "4";
    doRecord();
    KBDLLHOOKSTRUCT k{};
    k.VkCode = 'A';
    kbdProc(0, WM_KEYDOWN, reinterpret_cast<LPARAM>(&k));
    static bool destroyed;
    destroyed = false;
    sys::DestroyWindow = [](HWND) -> BOOL {
        destroyed = true;
        return 1;
    };
    wndProc(hwndMain, WM_CLOSE, 0, 0);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(recording);
    EXPECT_FALSE(curMacro);
    EXPECT_EQ(stopReq.load(), 1u);
    EXPECT_FALSE(std::filesystem::exists(test::fsPathOf(lastPath())));
    EXPECT_EQ(LoadSettings(settingsPath()).Repeat, 4);
}

// The two check boxes that the close and the Play write: each reaches the settings on its
// own, whatever the other shows.
TEST_F(App, TheLoopAndMovesBoxesReachTheSettings) {
    create();
    const struct { LRESULT loop, moves; } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.loop) + std::to_string(k.moves));
        c(idLoop).Checked = k.loop;
        c(idMoves).Checked = k.moves;
        cfg.Loop = !k.loop;
        cfg.RecMoves = !k.moves;
        readSettings();
        EXPECT_EQ(cfg.Loop, k.loop != 0);
        EXPECT_EQ(cfg.RecMoves, k.moves != 0);
        sys::DestroyWindow = [](HWND) -> BOOL { return 1; };
        wndProc(hwndMain, WM_CLOSE, 0, 0);
        const Settings written = LoadSettings(settingsPath());
        EXPECT_EQ(written.Loop, k.loop != 0);
        EXPECT_EQ(written.RecMoves, k.moves != 0);
    }
}

// Asking the system for memory inside a hook could keep every input of the user waiting past
// the hook's timeout: the window's status tick makes the next block ready instead.
bool inHook = false;
int hookBlocks = 0, otherBlocks = 0;
void* watchedBlock(size_t bytes) {
    ++(inHook ? hookBlocks : otherBlocks);
    return ::operator new(bytes, std::nothrow);
}

TEST_F(App, TheNextEventBlockIsMadeReadyOnTheStatusTickNotInTheHook) {
    create();
    allocBlock = watchedBlock;
    hookBlocks = otherBlocks = 0;
    doRecord();
    ASSERT_TRUE(recording);
    KBDLLHOOKSTRUCT k{};
    k.VkCode = 'A';
    for (int block = 0; block < 3; ++block) {
        inHook = true;
        for (size_t i = 0; i < eventBlockSize; ++i)
            kbdProc(0, i % 2 ? WM_KEYUP : WM_KEYDOWN, reinterpret_cast<LPARAM>(&k));
        inHook = false;
        wndProc(hwndMain, WM_TIMER, timerRec, 0);
    }
    EXPECT_EQ(recEvents.Count, 3 * eventBlockSize);
    EXPECT_EQ(hookBlocks, 0);
    EXPECT_EQ(otherBlocks, 4);  // at the start, then one on each tick
    doStop();
}

// Windows refused the releases of a playback (a locked screen), and a recording began before
// the retry timer found no hook in the way: closing the window must not leave Shift and the
// left button down system-wide.
TEST_F(App, ClosingLetsGoOfWhatWindowsRefusedToRelease) {
    create();
    held refused;
    refused.keys.push_back(test::ev("kdown", 0, 0, 0, 0, 0x10));
    refused.buttons[1] = test::ev("down", 0, 5, 5, 1);
    handOverHeld(refused);
    doRecord();
    wndProc(hwndMain, WM_TIMER, timerRelease, 0);  // under our hooks: not yet
    EXPECT_TRUE(fake().Keys.empty() && fake().Mice.empty());
    sys::DestroyWindow = [](HWND) -> BOOL { return 1; };
    wndProc(hwndMain, WM_CLOSE, 0, 0);
    ASSERT_EQ(fake().Keys.size(), 1u);
    EXPECT_EQ(fake().Keys[0].Vk, 0x10);
    EXPECT_TRUE(fake().Keys[0].Flags & KEYEVENTF_KEYUP);
    ASSERT_EQ(fake().Mice.size(), 1u);
    EXPECT_TRUE(fake().Mice[0].Flags & MOUSEEVENTF_LEFTUP);
    EXPECT_TRUE(unreleased.empty());
}

}  // namespace
}  // namespace dubrik

namespace dubrik {
namespace {

OPENFILENAMEW lastDialog;
std::u16string lastFilter, lastInitial, lastTitle;
std::u16string dialogAnswer;  // empty: the user cancels
bool lastWasSave = false;

BOOL DUBRIK_WINAPI fakeFileDialog(OPENFILENAMEW* ofn) {
    lastDialog = *ofn;
    const WCHAR* f = ofn->LpstrFilter;
    size_t n = 0;
    while (f[n] || f[n + 1]) ++n;
    lastFilter.assign(f, n + 2);
    lastInitial = ofn->LpstrFile;
    lastTitle = ofn->LpstrTitle;
    if (dialogAnswer.empty()) return 0;
    std::copy(dialogAnswer.begin(), dialogAnswer.end(), ofn->LpstrFile);
    ofn->LpstrFile[dialogAnswer.size()] = 0;
    return 1;
}

class Wrappers : public App {
   protected:
    void SetUp() override {
        App::SetUp();
        sys::GetOpenFileNameW = [](OPENFILENAMEW* ofn) -> BOOL {
            lastWasSave = false;
            return fakeFileDialog(ofn);
        };
        sys::GetSaveFileNameW = [](OPENFILENAMEW* ofn) -> BOOL {
            lastWasSave = true;
            return fakeFileDialog(ofn);
        };
        lastDialog = {};
    }
};

TEST_F(Wrappers, FileDialogsAreFilledAsTheSystemExpects) {
    dialogAnswer = u"C:\\Masaüstü\\kayıt ş.dubrik";
    auto r = fileDialog(hwndMain, true, "Kaydı farklı kaydet", "kayit_2024-03-07_09-05.dubrik");
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Path, "C:\\Masaüstü\\kayıt ş.dubrik");
    EXPECT_TRUE(lastWasSave);
    EXPECT_EQ(lastDialog.LStructSize, 152u);
    EXPECT_EQ(lastDialog.Flags, 0x80Au);
    EXPECT_EQ(lastDialog.NMaxFile, 1024u);
    EXPECT_EQ(lastDialog.NFilterIndex, 0u);
    EXPECT_EQ(lastDialog.LpstrInitialDir, nullptr);
    EXPECT_EQ(std::u16string(lastDialog.LpstrDefExt), u"dubrik");
    EXPECT_EQ(lastInitial, u"kayit_2024-03-07_09-05.dubrik");
    EXPECT_EQ(lastTitle, u"Kaydı farklı kaydet");
    EXPECT_EQ(lastFilter,
              filterStr({"Dubrik kaydı (*.dubrik)", "*.dubrik", "Tüm dosyalar", "*.*"}));

    dialogAnswer.clear();
    r = fileDialog(hwndMain, false, "Kayıt aç", std::string(2000, 'x'));
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Path, "");
    EXPECT_FALSE(lastWasSave);
    EXPECT_EQ(lastDialog.Flags, 0x1808u);
    EXPECT_EQ(lastInitial.size(), 1023u);  // cut to the buffer, which keeps its NUL
}

TEST_F(Wrappers, CancelledDialogsChangeNothing) {
    giveMacro(2);
    curName = "x";
    create();
    setIdle("önce");
    dialogAnswer.clear();
    doOpen();
    doSave();
    EXPECT_EQ(status(), "önce");
    EXPECT_EQ(curName, "x");
}

TEST_F(Wrappers, SaveAsNamesTheMacroAndOpenReportsADamagedFile) {
    giveMacro(2);
    create();
    const std::string target = dir.path("yeni.dubrik");
    dialogAnswer = *u16(target);
    doSave();
    EXPECT_EQ(status(), "✓ Kaydedildi: yeni.dubrik");
    EXPECT_EQ(curName, "yeni.dubrik");
    EXPECT_FALSE(std::filesystem::exists(test::fsPathOf(lastPath())));

    test::writeAll(dir.path("bozuk.dubrik"), "{\"version\":1,");
    dialogAnswer = *u16(dir.path("bozuk.dubrik"));
    doOpen();
    ASSERT_EQ(wins().Boxes.size(), 1u);
    EXPECT_EQ(wins().Boxes[0].rfind("Kayıt açılamadı: dosya okunamadı: ", 0), 0u)
        << wins().Boxes[0];
    EXPECT_EQ(curName, "yeni.dubrik");

    dialogAnswer = *u16(target);
    doOpen();
    EXPECT_EQ(status(), "Kayıt yüklendi");
    EXPECT_EQ(info().rfind("Kayıt: yeni.dubrik\r\n2 olay", 0), 0u);
}

TEST_F(Wrappers, TextsAreReadUpTo255UnitsAndChecksOnlyWhenTicked) {
    create();
    c(idRepeat).Text = std::string(300, '7');
    EXPECT_EQ(getText(ctrl(idRepeat)), std::string(255, '7'));
    for (LRESULT state : {0, 1, 2}) {
        c(idLoop).Checked = state;
        EXPECT_EQ(checked(ctrl(idLoop)), state == 1);
    }
}

}  // namespace
}  // namespace dubrik

namespace dubrik {
namespace {

using test::wins;

// What happens while the fake file dialog is open, before it gives its answer.
std::function<void()> whileDialogOpen;
std::u16string dialogPath;  // empty: cancelled

BOOL DUBRIK_WINAPI answeringDialog(OPENFILENAMEW* ofn) {
    if (whileDialogOpen) whileDialogOpen();
    if (dialogPath.empty()) return 0;
    std::copy(dialogPath.begin(), dialogPath.end(), ofn->LpstrFile);
    ofn->LpstrFile[dialogPath.size()] = 0;
    return 1;
}

bool pretendPlaybackToo(HWND, std::shared_ptr<const EventList>, playOpts) {
    stopReq.exchange(0);
    playing.exchange(1);
    return true;
}

class Faults : public test::AppTest {
   protected:
    void SetUp() override {
        AppTest::SetUp();
        sys::GetOpenFileNameW = answeringDialog;
        sys::GetSaveFileNameW = answeringDialog;
        beginPlayback = pretendPlaybackToo;
        giveMacro(3);
        good = dir.path("R&D kayıt.dubrik");
        ASSERT_FALSE(SaveMacro(good, *curMacro));
        curMacro.reset();
        test::writeAll(dir.path("bozuk.dubrik"), "{\"version\":1,");
    }
    void TearDown() override {
        whileDialogOpen = nullptr;
        dialogPath.clear();
        AppTest::TearDown();
    }
    // A physical Esc, pressed and released.
    void escape() {
        KBDLLHOOKSTRUCT k{};
        k.VkCode = VK_ESCAPE;
        kbdProc(0, WM_KEYDOWN, reinterpret_cast<LPARAM>(&k));
        k.Flags = 0x80;
        kbdProc(0, WM_KEYUP, reinterpret_cast<LPARAM>(&k));
    }
    std::string good;
};

// Fault 1: a hotkey pressed while a dialog of the program is open started a recording or a
// playback, and the dialog's command then finished with the idle controls over it.
TEST_F(Faults, HotkeysStartNothingUnderAModalWindow) {
    struct Case {
        const char* modal;  // "open", "save" or "box" (the box of a damaged file)
        WPARAM hotkey;
        const char* statusAfter;
    } cases[] = {{"open", hkRecord, "Kayıt yüklendi"},
                 {"open", hkPlay, "Kayıt yüklendi"},
                 {"save", hkRecord, "✓ Kaydedildi: kopya.dubrik"},
                 {"save", hkPlay, "✓ Kaydedildi: kopya.dubrik"},
                 {"box", hkRecord, "Hazır"},
                 {"box", hkPlay, "Hazır"}};
    for (const auto& k : cases) {
        const std::string modal = k.modal;
        SCOPED_TRACE(modal + " " + std::to_string(k.hotkey));
        wins() = test::FakeWindows{};
        giveMacro(3);
        curName = "eski";
        create();
        bool sawIdle = false;
        auto press = [&] {
            wndProc(hwndMain, WM_HOTKEY, k.hotkey, 0);
            wndProc(hwndMain, WM_HOTKEY, k.hotkey, 0);
            sawIdle = !recording && playing.load() == 0;
        };
        if (modal == "box") {
            wins().WhileBoxOpen = press;
            dialogPath = *u16(dir.path("bozuk.dubrik"));
        } else {
            whileDialogOpen = press;
            dialogPath = *u16(modal == "open" ? good : dir.path("kopya.dubrik"));
        }
        wndProc(hwndMain, WM_COMMAND, modal == "save" ? idSave : idOpen, 0);
        EXPECT_TRUE(sawIdle);
        EXPECT_FALSE(recording);
        EXPECT_EQ(playing.load(), 0u);
        EXPECT_FALSE(fake().MouseHooked || fake().KbdHooked);
        EXPECT_FALSE(fake().Timers.count(timerRec));
        EXPECT_EQ(status(), k.statusAfter);
        EXPECT_EQ(statusColor, colorIdle);
        EXPECT_EQ(enabledPattern(), "101111111111");
        wins().WhileBoxOpen = nullptr;
        whileDialogOpen = nullptr;
        wndProc(hwndMain, WM_HOTKEY, k.hotkey, 0);  // once the window is closed, it works
        EXPECT_TRUE(recording || playing.load() == 1);
        if (recording) doStop();
        playing.exchange(0);
        unreportedPlays = 0;
        removeHooks();
    }
}

// Fault 2: the report of a playback that had ended arrived after a new playback or a
// recording had begun, and changed the window (and removed the new playback's hooks).
TEST_F(Faults, ReportsOfAnEndedPlaybackChangeNothing) {
    struct Case {
        const char* then;  // what begins before the report arrives
        UINT late;
        WPARAM w;
        COLORREF color;
        const char* status;
    } cases[] = {{"F11", msgDone, 1, colorPlay, "▶ Oynatılıyor…"},
                 {"F11", msgDone, 0, colorPlay, "▶ Oynatılıyor…"},
                 {"F11", msgProgress, 1, colorPlay, "▶ Oynatılıyor…"},
                 {"F9", msgProgress, 1, colorRec, "● Kaydediliyor… (F10 ile bitir)"},
                 {"F9", msgDone, 0, colorRec, "● Kaydediliyor… (F10 ile bitir)"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.then) + " " + std::to_string(k.late));
        wins() = test::FakeWindows{};
        giveMacro(3);
        create();
        doPlay();
        playing.exchange(0);  // the first playback ends; its reports are on their way
        wndProc(hwndMain, WM_HOTKEY, k.then == std::string("F11") ? hkPlay : hkRecord, 0);
        wndProc(hwndMain, k.late, k.w, 3);
        EXPECT_EQ(statusColor, k.color);
        EXPECT_EQ(status(), k.status);
        EXPECT_EQ(enabledPattern(), "010000001000");
        EXPECT_TRUE(fake().KbdHooked);
        EXPECT_EQ(fake().MouseHooked, recording) << "a playback has no mouse hook";
        if (playing.load()) {
            escape();  // the new playback can still be stopped with Esc
            EXPECT_EQ(stopReq.load(), 1u);
            playing.exchange(0);
            wndProc(hwndMain, msgDone, 1, 0);  // its own end report does count
            if (k.late != msgDone) wndProc(hwndMain, msgDone, 1, 0);
            EXPECT_EQ(status(), "■ Oynatma durduruldu");
        } else {
            doStop();
            wndProc(hwndMain, msgDone, 0, 0);
        }
        EXPECT_EQ(unreportedPlays, 0);
        EXPECT_FALSE(fake().MouseHooked || fake().KbdHooked);
    }
}

// Fault 3: an "&" in a file name was drawn as a mnemonic in the status line and the panel.
TEST_F(Faults, TextsAreShownAsTheyAre) {
    create();
    for (HWND h : {hwndStatus, hwndInfo}) EXPECT_TRUE(wins().Controls[h].Style & SS_NOPREFIX);
    EXPECT_TRUE(wins().Controls[hwndStatus].Style & SS_ENDELLIPSIS) << "the status keeps one line";
    dialogPath = *u16(good);
    doOpen();
    EXPECT_EQ(info().rfind("Kayıt: R&D kayıt.dubrik\r\n3 olay", 0), 0u);
    doSave();
    EXPECT_EQ(status(), "✓ Kaydedildi: R&D kayıt.dubrik");
}

// A macro file dropped on the window opens as "Aç…" opens it, only when the window is idle.
TEST_F(Faults, ADroppedFileOpensOnlyInIdle) {
    create();
    EXPECT_TRUE(wins().AcceptsDrops);
    struct Case {
        const char* state;
        std::vector<std::string> files;
        const char* status;
        const char* box;
    } cases[] = {
        {"idle", {"R&D kayıt.dubrik", "bozuk.dubrik"}, "Kayıt yüklendi", ""},
        {"idle", {"bozuk.dubrik"}, "Kayıt yüklendi", "Kayıt açılamadı: dosya okunamadı: "},
        {"idle", {"yok.dubrik"}, "Kayıt yüklendi", "Kayıt açılamadı: "},
        {"recording", {"R&D kayıt.dubrik"}, "● Kaydediliyor… (F10 ile bitir)", ""},
        {"playing", {"R&D kayıt.dubrik"}, "▶ Oynatılıyor…", ""},
        {"ended, unreported", {"R&D kayıt.dubrik"}, "▶ Oynatılıyor…", ""},
    };
    for (const auto& k : cases) {
        const std::string state = k.state;
        SCOPED_TRACE(state + " " + k.files[0]);
        if (state == "recording") doRecord();
        if (state != "idle" && state != "recording") {
            doPlay();
            if (state != "playing") playing.exchange(0);
        }
        const auto before = curMacro ? curMacro->Events : nullptr;
        wins().Boxes.clear();
        wins().Dropped.clear();
        for (const auto& f : k.files) wins().Dropped.push_back(*u16(dir.path(f)));
        const int finished = wins().DropsFinished;
        wndProc(hwndMain, WM_DROPFILES, reinterpret_cast<WPARAM>(test::fakeDrop()), 0);
        EXPECT_EQ(wins().DropsFinished, finished + 1);
        EXPECT_EQ(status(), k.status);
        if (*k.box) {
            EXPECT_TRUE(wins().Boxes.size() == 1 && wins().Boxes[0].rfind(k.box, 0) == 0);
        } else {
            EXPECT_TRUE(wins().Boxes.empty());
        }
        if (state == "idle" && !*k.box) {
            EXPECT_EQ(curName, "R&D kayıt.dubrik");
        }
        if (state != "idle") {
            EXPECT_EQ(curMacro ? curMacro->Events : nullptr, before);
        }
        if (recording) doStop();
        if (unreportedPlays) {
            playing.exchange(0);
            wndProc(hwndMain, msgDone, 0, 0);
        }
    }
}

}  // namespace
}  // namespace dubrik
