// The command line: its arguments, the exit code of every way a playback ends, the check of the
// input desktop, the messages between two Dubriks, and the window's side of a playback asked
// for from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "account.h"
#include "appfakes.h"
#include "cmdline.h"
#include "fakes.h"
#include "main.h"
#include "record.h"
#include "testutil.h"

namespace dubrik {
namespace {

using Mode = CommandLine::Mode;

TEST(CommandLineArgs, EachOptionItsValuesAndTheWrongOnes) {
    const std::string spaced = "C:\\Kayıtlar\\şirket raporu günlük.dubrik";
    const struct {
        std::vector<std::string> Args;
        Mode Run;
        std::string File;
        int64_t Speed, Repeat, Pause;
        std::string Error;
    } cases[] = {
        {{}, Mode::Window, "", -1, 0, -1, ""},
        {{spaced}, Mode::Open, spaced, -1, 0, -1, ""},
        {{"a.dubrik", "b.dubrik"}, Mode::Open, "a.dubrik", -1, 0, -1, ""},  // a drop of two
        {{"--oynat", spaced}, Mode::Play, spaced, -1, 0, -1, ""},
        {{"--hiz", "0.25", "--oynat", "f"}, Mode::Play, "f", 0, 0, -1, ""},
        {{"--oynat", "f", "--hiz", "0,5"}, Mode::Play, "f", 1, 0, -1, ""},
        {{"--oynat", "f", "--hiz", "1"}, Mode::Play, "f", 2, 0, -1, ""},
        {{"--oynat", "f", "--hiz", "10"}, Mode::Play, "f", 5, 0, -1, ""},
        {{"--oynat", "f", "--tekrar", "3", "--ara", "5"}, Mode::Play, "f", -1, 3, 5, ""},
        {{"--oynat", "f", "--ara", "0"}, Mode::Play, "f", -1, 0, 0, ""},
        {{"--oynat"}, Mode::Window, "", -1, 0, -1, "--oynat bir değer ister"},
        {{"--oynat", "--hiz", "2"}, Mode::Window, "", -1, 0, -1, "--oynat bir değer ister"},
        {{"--oynat", "f", "--hiz"}, Mode::Play, "f", -1, 0, -1, "--hiz bir değer ister"},
        {{"--oynat", "f", "--hiz", "3"},
         Mode::Play,
         "f",
         -1,
         0,
         -1,
         "--hiz 0.25, 0.5, 1, 2, 4 ya da 10 olmalı: 3"},
        {{"--oynat", "f", "--tekrar", "0"},
         Mode::Play,
         "f",
         -1,
         0,
         -1,
         "--tekrar 1 ya da daha büyük bir tam sayı olmalı: 0"},
        {{"--oynat", "f", "--tekrar", "-2"},
         Mode::Play,
         "f",
         -1,
         0,
         -1,
         "--tekrar 1 ya da daha büyük bir tam sayı olmalı: -2"},
        {{"--oynat", "f", "--ara", "2.5"},
         Mode::Play,
         "f",
         -1,
         0,
         -1,
         "--ara 0 ya da daha büyük bir tam sayı (saniye) olmalı: 2.5"},
        {{"--oynat", "f", "--oynat", "g"}, Mode::Play, "f", -1, 0, -1, "--oynat iki kez verilmiş"},
        {{"--oynat", "f", "--hiz", "2", "--hiz", "4"},
         Mode::Play,
         "f",
         3,
         0,
         -1,
         "--hiz iki kez verilmiş"},
        {{"--hizli", "2"}, Mode::Window, "", -1, 0, -1, "bilinmeyen seçenek: --hizli"},
        {{"--hiz", "2"},
         Mode::Window,
         "",
         3,
         0,
         -1,
         "--hiz, --tekrar ve --ara yalnızca --oynat ile kullanılır"},
        {{"--oynat", "f", "g"}, Mode::Window, "f", -1, 0, -1, "fazladan argüman: g"},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const auto& a : c.Args) args += " " + a;
        const ParsedArgs got = parseArgs(c.Args);
        EXPECT_EQ(got.Error, c.Error) << args;
        if (!c.Error.empty()) continue;
        EXPECT_EQ(got.Line.Run, c.Run) << args;
        EXPECT_EQ(got.Line.File, c.File) << args;
        EXPECT_EQ(got.Line.SpeedIdx, c.Speed) << args;
        EXPECT_EQ(got.Line.Repeat, c.Repeat) << args;
        EXPECT_EQ(got.Line.PauseSec, c.Pause) << args;
    }
}

TEST(CommandLineArgs, TheOverridesReplaceTheSavedOptionsOfThePlaybackAlone) {
    playOpts opts;
    opts.Repeat = 1;
    opts.Loop = true;
    opts.Speed = 1.0;
    opts.Pause = 7'000'000'000;
    CommandLine line;
    applyOverrides(line, opts);
    EXPECT_TRUE(opts.Loop && opts.Speed == 1.0 && opts.Pause == 7'000'000'000) << "none given";
    line.SpeedIdx = 5;
    line.Repeat = 3;
    line.PauseSec = 0;
    applyOverrides(line, opts);
    EXPECT_EQ(opts.Speed, 10.0);
    EXPECT_EQ(opts.Repeat, 3);
    EXPECT_FALSE(opts.Loop) << "a count of passes ends an endless repetition";
    EXPECT_EQ(opts.Pause, 0);
    // A pause of 18 digits, beyond the range of a span in ns, is held at the longest one.
    line.PauseSec = parseArgs({"--oynat", "f", "--ara", "999999999999999999"}).Line.PauseSec;
    applyOverrides(line, opts);
    EXPECT_EQ(opts.Pause, std::numeric_limits<int64_t>::max() / 1'000'000'000 * 1'000'000'000);
}

// The codes are kept stable for scripts and scheduled tasks: each way a playback ends has its
// number, and the guide lists them.
TEST(CommandLineExit, EveryWayAPlaybackEndsHasItsCode) {
    const struct {
        StopReason Reason;
        int Code;
    } cases[] = {
        {StopReason::None, 0},       {StopReason::User, 1},      {StopReason::NoWindow, 4},
        {StopReason::NotInFront, 4}, {StopReason::OwnWindow, 4}, {StopReason::NoLook, 4},
        {StopReason::NoAnswer, 4},   {StopReason::Busy, 4},      {StopReason::NoControl, 4},
        {StopReason::Refused, 5},    {StopReason::Elevated, 5},  {StopReason::Locked, 6},
    };
    for (const auto& c : cases) EXPECT_EQ(int(exitCodeOf(c.Reason)), c.Code) << int(c.Reason);
    EXPECT_EQ(int(ExitCode::BadArguments), 2);
    EXPECT_EQ(int(ExitCode::UnreadableFile), 3);
    EXPECT_EQ(int(ExitCode::AnotherBusy), 7);
    EXPECT_EQ(int(ExitCode::CouldNotStart), 8);
}

TEST(CommandLineHandOver, RequestsAndRepliesGoThroughWholeAndNothingElseIsTaken) {
    CommandLine line;
    line.Run = Mode::Play;
    line.File = "C:\\Kayıtlar\\şirket raporu.dubrik";
    line.SpeedIdx = 5;
    line.Repeat = 12;
    line.PauseSec = 0;
    const auto back = decodeRequest(encodeRequest(line));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Run, Mode::Play);
    EXPECT_EQ(back->File, line.File);
    EXPECT_EQ(back->SpeedIdx, 5);
    EXPECT_EQ(back->Repeat, 12);
    EXPECT_EQ(back->PauseSec, 0);
    EXPECT_TRUE(decodeRequest(encodeRequest(CommandLine{})));

    const std::string good = encodeRequest(line);
    const std::string bad[] = {
        "",
        "DUBRIK-ISTEK-2" + good.substr(good.find('\n')),
        good + "\nfazla",
        good.substr(0, good.rfind('\n')),
        "DUBRIK-ISTEK-1\n3\nf\n-1\n0\n-1",   // no such mode
        "DUBRIK-ISTEK-1\n2\n\n-1\n0\n-1",    // a playback without a file
        "DUBRIK-ISTEK-1\n0\nf\n-1\n0\n-1",   // a plain start with one
        "DUBRIK-ISTEK-1\n2\nf\n6\n0\n-1",    // no such speed
        "DUBRIK-ISTEK-1\n2\nf\n-1\n-3\n-1",  // a negative count
        "DUBRIK-ISTEK-1\n2\nf\n-1\n0\n1e3",
        "DUBRIK-ISTEK-1\n2\n" + std::string(70'000, 'a') + "\n-1\n0\n-1",
    };
    for (const auto& b : bad) EXPECT_FALSE(decodeRequest(b)) << b.substr(0, 60);

    const Reply r{ExitCode::WaitRanOut, "Dikkat: beklenen pencere gelmedi (notepad.exe)", true};
    const auto r2 = decodeReply(encodeReply(r));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->Code, ExitCode::WaitRanOut);
    EXPECT_EQ(r2->Line, r.Line);
    EXPECT_TRUE(r2->Played);
    EXPECT_FALSE(decodeReply("DUBRIK-YANIT-1\n9\n0\nx")) << "no such code";
    EXPECT_FALSE(decodeReply("DUBRIK-YANIT-1\n0\n2\nx"));
    EXPECT_FALSE(decodeReply("DUBRIK-YANIT-1\n0\nx"));
}

// Only a process of the same user, at no lower integrity level, may hand this Dubrik a request;
// and a request is handed only to a Dubrik of the same user.
class CommandLinePeer : public test::Fakes {};

TEST_F(CommandLinePeer, OnlyTheSameUserAtNoLowerLevelMayDriveIt) {
    const DWORD self = sys::GetCurrentProcessId();
    constexpr DWORD sameUser = 500, low = 501, high = 502, otherUser = 503, closed = 504;
    test::fake().Integrity = {{self, 0x2000}, {low, 0x1000}, {high, 0x3000}};
    test::fake().Users = {{otherUser, 1002}};
    test::fake().TokenRefused = {closed};
    // Processes that can be opened, as those with a window are.
    for (DWORD pid : {sameUser, low, high, otherUser, closed})
        test::addWindow(0x7000 + pid, pid, u"Dubrik", u"C:\\Araçlar\\dubrik.exe");
    const struct {
        DWORD Pid;
        bool Client;
        bool May;
    } cases[] = {
        {sameUser, true, true},    {high, true, true},     {low, true, false},
        {otherUser, true, false},  {closed, true, false},  {low, false, true},
        {otherUser, false, false}, {closed, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peerMayDrive(c.Pid, c.Client), c.May)
            << c.Pid << (c.Client ? " client" : " server");
}

// --- The input desktop ---

struct Desktops {
    bool Opens = true;  // OpenInputDesktop gives a handle (not on the lock screen)
    std::u16string Input, Own;
    bool NameKnown = true;
};
Desktops desktops;
const HDESK inputDesk = reinterpret_cast<HDESK>(0xDE51);
const HDESK ownDesk = reinterpret_cast<HDESK>(0xDE52);

HDESK DUBRIK_WINAPI fakeOpenInputDesktop(DWORD, BOOL, DWORD) {
    return desktops.Opens ? inputDesk : nullptr;
}
HDESK DUBRIK_WINAPI fakeThreadDesktop(DWORD) {
    return ownDesk;
}
BOOL DUBRIK_WINAPI fakeCloseDesktop(HDESK d) {
    EXPECT_EQ(d, inputDesk) << "the thread's own desktop is the system's, never closed";
    return 1;
}
BOOL DUBRIK_WINAPI fakeObjectName(HANDLE h, int index, void* buf, DWORD size, DWORD* needed) {
    EXPECT_EQ(index, UOI_NAME);
    const std::u16string& name = h == inputDesk ? desktops.Input : desktops.Own;
    *needed = DWORD((name.size() + 1) * sizeof(WCHAR));
    if (!desktops.NameKnown || *needed > size) return 0;
    std::memcpy(buf, name.c_str(), *needed);
    return 1;
}
DWORD DUBRIK_WINAPI fakeThreadId() {
    return 7;
}

void fakeDesktops(Desktops d) {
    desktops = std::move(d);
    sys::OpenInputDesktop = fakeOpenInputDesktop;
    sys::GetThreadDesktop = fakeThreadDesktop;
    sys::CloseDesktop = fakeCloseDesktop;
    sys::GetUserObjectInformationW = fakeObjectName;
    sys::GetCurrentThreadId = fakeThreadId;
}

class CommandLineDesktop : public test::Fakes {};

TEST_F(CommandLineDesktop, OnlyTheUsersOwnDesktopTakesInput) {
    const struct {
        const char* Name;
        Desktops D;
        bool Ours;
    } cases[] = {
        {"the user's", {true, u"Default", u"Default"}, true},
        {"locked: the input desktop cannot be opened", {false, u"Winlogon", u"Default"}, false},
        {"the secure desktop", {true, u"Winlogon", u"Default"}, false},
        {"the screen saver's", {true, u"Screen-saver", u"Default"}, false},
        {"a name that cannot be read", {true, u"Default", u"Default", false}, false},
    };
    for (const auto& c : cases) {
        fakeDesktops(c.D);
        EXPECT_EQ(inputDesktopIsOurs(), c.Ours) << c.Name;
    }
}

// --- The window's side ---

class CommandLineApp : public test::AppTest {
   protected:
    void SetUp() override {
        AppTest::SetUp();
        fakeDesktops({true, u"Default", u"Default"});
        sys::DestroyWindow = [](HWND) -> BOOL { return 1; };
        requested = Request{};
        exitCode = 0;
        started = {};
        beginPlayback = [](HWND, std::shared_ptr<const EventList> events, playOpts opts) {
            started.push_back(opts);
            startedEvents = events ? events->size() : 0;
            playing.exchange(1);
            return true;
        };
    }
    void TearDown() override {
        playing.exchange(0);
        requested = Request{};
        AppTest::TearDown();
    }
    // A macro file of n moves in the scratch folder.
    std::string macroFile(const std::string& name, size_t n) {
        Macro m;
        m.Version = 1;
        m.Screen = {0, 0, 1920, 1080};
        m.Events = std::make_shared<EventList>(n, test::ev("move", 0, 5, 5));
        const std::string path = dir.path(name);
        EXPECT_FALSE(SaveMacro(path, m));
        return path;
    }
    CommandLine playOf(const std::string& path) {
        CommandLine line;
        line.Run = Mode::Play;
        line.File = path;
        return line;
    }
    // The playback started ends as the task would end it.
    void endWith(StopReason reason) {
        playing.exchange(0);
        wndProc(hwndMain, msgDone, WPARAM(reason), 0);
    }
    static inline std::vector<playOpts> started;
    static inline size_t startedEvents = 0;
};

TEST_F(CommandLineApp, APlaybackOfTheCommandLineEndsTheProcessWithTheCodeOfItsEnd) {
    const struct {
        StopReason Reason;
        bool DesktopOurs;
        int Code;
    } cases[] = {
        {StopReason::None, true, 0},     {StopReason::User, true, 1},
        {StopReason::NoWindow, true, 4}, {StopReason::Refused, true, 5},
        {StopReason::Refused, false, 6},  // refused because the screen was locked meanwhile
        {StopReason::Locked, true, 6},
    };
    create();
    const std::string file = macroFile("rapor günlük.dubrik", 3);
    for (const auto& c : cases) {
        fakeDesktops({true, u"Default", u"Default"});
        exitCode = -1;
        requested.Own = true;
        ASSERT_FALSE(playRequest(playOf(file))) << "it starts";
        ASSERT_EQ(started.size(), 1u);
        started.clear();
        if (!c.DesktopOurs) fakeDesktops({false, u"Winlogon", u"Default"});
        endWith(c.Reason);
        EXPECT_EQ(exitCode, c.Code) << int(c.Reason);
        EXPECT_FALSE(requested.Own) << "answered once";
    }
    EXPECT_EQ(curName, "rapor günlük.dubrik") << "the file played is the macro in memory";
}

TEST_F(CommandLineApp, ItsOptionsServeThisRunAloneAndAreNeverSaved) {
    cfg.SpeedIdx = 2;
    create();
    CommandLine line = playOf(macroFile("f.dubrik", 4));
    line.SpeedIdx = 5;
    line.Repeat = 3;
    line.PauseSec = 2;
    ASSERT_FALSE(playRequest(line));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].Speed, 10.0);
    EXPECT_EQ(started[0].Repeat, 3);
    EXPECT_EQ(started[0].Pause, 2'000'000'000);
    EXPECT_EQ(startedEvents, 4u);
    const Settings saved = LoadSettings(settingsPath());
    EXPECT_EQ(saved.SpeedIdx, 2);
    EXPECT_EQ(saved.Repeat, 1);
    EXPECT_EQ(c(idSpeed).Sel, 2) << "the window keeps the saved speed";
    wndProc(hwndMain, msgProgress, 1, 0);
    EXPECT_EQ(status(), "▶ Oynatılıyor — tekrar 1/3 · olay 0/4");
}

// A request that cannot be played leaves everything as it was: the macro in memory, its name,
// the window's state; and nothing is pressed.
TEST_F(CommandLineApp, ARequestThatCannotPlayIsRefusedAndTouchesNothing) {
    giveMacro(2);
    curName = "benim.dubrik";
    create();
    const std::string good = macroFile("f.dubrik", 3);
    test::writeAll(dir.path("bozuk.dubrik"), "{\"version\":1,\"events\":[{\"t\":0,");
    const std::string empty = macroFile("bos.dubrik", 0);

    const auto damaged = playRequest(playOf(dir.path("bozuk.dubrik")));
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->Code, ExitCode::UnreadableFile);
    EXPECT_EQ(damaged->Line.rfind("Kayıt açılamadı (bozuk.dubrik): ", 0), 0u) << damaged->Line;
    const auto missing = playRequest(playOf(dir.path("yok.dubrik")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Code, ExitCode::UnreadableFile);
    const auto none = playRequest(playOf(empty));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Code, ExitCode::UnreadableFile);

    fakeDesktops({false, u"Winlogon", u"Default"});
    const auto locked = playRequest(playOf(good));
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->Code, ExitCode::DesktopLocked);
    fakeDesktops({true, u"Default", u"Default"});

    doRecord();
    ASSERT_TRUE(recording);
    const auto whileRecording = playRequest(playOf(good));
    ASSERT_TRUE(whileRecording);
    EXPECT_EQ(whileRecording->Code, ExitCode::AnotherBusy);
    EXPECT_TRUE(recording) << "the recording goes on";
    doStop();

    ++modalDepth;  // a message box of ours is open
    EXPECT_EQ(playRequest(playOf(good))->Code, ExitCode::AnotherBusy);
    --modalDepth;

    EXPECT_TRUE(started.empty());
    EXPECT_EQ(curName, "benim.dubrik");
    ASSERT_TRUE(curMacro && curMacro->Events);
    EXPECT_EQ(curMacro->Events->size(), 2u);
    EXPECT_EQ(test::wins().Boxes, std::vector<std::string>{}) << "no box waits for a person";
}

// Another Dubrik's request: a plain start brings this window to the front; a playback while
// idle is played and answered when it ends, one while playing is refused at once.
TEST_F(CommandLineApp, AnotherDubriksRequestIsPlayedWhenIdleAndAnsweredAtItsEnd) {
    static int foreground;
    foreground = 0;
    sys::SetForegroundWindow = [](HWND h) -> BOOL {
        EXPECT_EQ(h, hwndMain);
        ++foreground;
        return 1;
    };
    create();
    HandOver show;
    wndProc(hwndMain, msgHandOver, 0, reinterpret_cast<LPARAM>(&show));
    ASSERT_TRUE(show.Answer);
    EXPECT_EQ(show.Answer->Code, ExitCode::Finished);
    EXPECT_EQ(foreground, 1);

    HandOver play;
    play.Request = playOf(macroFile("f.dubrik", 3));
    wndProc(hwndMain, msgHandOver, 0, reinterpret_cast<LPARAM>(&play));
    EXPECT_FALSE(play.Answer) << "answered when it ends";
    ASSERT_EQ(started.size(), 1u);

    HandOver second;
    second.Request = play.Request;
    wndProc(hwndMain, msgHandOver, 0, reinterpret_cast<LPARAM>(&second));
    ASSERT_TRUE(second.Answer);
    EXPECT_EQ(second.Answer->Code, ExitCode::AnotherBusy);
    EXPECT_FALSE(second.Answer->Played);
    EXPECT_EQ(started.size(), 1u);

    endWith(StopReason::NoWindow);
    ASSERT_TRUE(play.Answer);
    EXPECT_EQ(play.Answer->Code, ExitCode::WaitRanOut);
    EXPECT_TRUE(play.Answer->Played);
    EXPECT_EQ(play.Answer->Line, warning);
    EXPECT_EQ(exitCode, 0) << "this process goes on";
}

// Closing the window while a requested playback runs answers it as stopped by the user.
TEST_F(CommandLineApp, ClosingTheWindowAnswersARequestedPlaybackAsStopped) {
    create();
    HandOver play;
    play.Request = playOf(macroFile("f.dubrik", 3));
    wndProc(hwndMain, msgHandOver, 0, reinterpret_cast<LPARAM>(&play));
    requested.Own = true;
    awaitPlaybackEnd = [](int64_t) { playing.exchange(0); };
    wndProc(hwndMain, WM_CLOSE, 0, 0);
    ASSERT_TRUE(play.Answer);
    EXPECT_EQ(play.Answer->Code, ExitCode::StoppedByUser);
    EXPECT_EQ(exitCode, int(ExitCode::StoppedByUser));
}

// The lock of the workstation during a playback stops it, with nothing left held, and says so;
// a lock while idle stops nothing that comes later.
TEST_F(CommandLineApp, ALockDuringThePlaybackStopsItAndLetsGoOfWhatItHeld) {
    test::useVirtualTime();
    beginPlayback = startPlayback;
    create();
    wndProc(hwndMain, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0);
    EXPECT_EQ(stopReq.load(), 0u) << "no playback, nothing to stop";
    Macro m;
    m.Version = 1;
    m.Events = std::make_shared<EventList>(
        EventList{test::ev("kdown", 0, 0, 0, 0, 0xA0), test::ev("kup", 600'000, 0, 0, 0, 0xA0)});
    curMacro = m;
    constexpr int64_t ms = 1'000'000;
    test::schedule(
        {{2000 * ms, [] { wndProc(hwndMain, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0); }}});
    doPlay();
    // The task's very last act, after its end report.
    for (int i = 0; i < 20'000 && liveTasks.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(liveTasks.load(), 0u);
    const WPARAM reason = test::firstPosted(msgDone, 99);
    EXPECT_EQ(reason, WPARAM(StopReason::Locked));
    {
        std::lock_guard lock(test::fake().Lock);
        const auto& keys = test::fake().Keys;
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[1].Vk, 0xA0);
        EXPECT_EQ(keys[1].Flags & KEYEVENTF_KEYUP, KEYEVENTF_KEYUP) << "Shift let go";
    }
    wndProc(hwndMain, msgDone, reason, 0);
    EXPECT_EQ(warning, lockedWarning);
    const std::string file = test::readAll(dir.path(accountFileName));
    EXPECT_NE(file.find("\tDurdu: ekran kilitlendi\t"), std::string::npos) << file;
}

}  // namespace
}  // namespace dubrik
