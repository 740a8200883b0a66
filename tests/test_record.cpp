#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "appfakes.h"
#include "fakes.h"
#include "main.h"
#include "play.h"
#include "record.h"

namespace dubrik {
namespace {

using test::fake;
using test::FakeWindow;

constexpr uintptr_t ownChild = 0x1001;  // a control of the own window (see the fakes)
constexpr uintptr_t otherWindow = 0x9000;

class Recorder : public test::Fakes {
   protected:
    void mouse(UINT msg, int32_t x, int32_t y, DWORD data = 0, uintptr_t extra = 0,
               uintptr_t under = otherWindow, int nCode = 0) {
        MSLLHOOKSTRUCT r{};
        r.Pt = {x, y};
        r.MouseData = data;
        r.DwExtraInfo = extra;
        fake().WindowUnderPoint = reinterpret_cast<HWND>(under);
        mouseProc(nCode, msg, reinterpret_cast<LPARAM>(&r));
    }
    LRESULT key(UINT msg, DWORD vk, DWORD scan = 0, DWORD flags = 0, uintptr_t extra = 0) {
        KBDLLHOOKSTRUCT r{};
        r.VkCode = vk;
        r.ScanCode = scan;
        r.Flags = flags;
        r.DwExtraInfo = extra;
        return kbdProc(0, msg, reinterpret_cast<LPARAM>(&r));
    }
    // The events recorded so far, the recording going on.
    static EventList soFar() {
        EventList out;
        for (const EventBlock* b = recEvents.First; b; b = b->Next)
            out.insert(out.end(), b->Items, b->Items + b->Used);
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Event& e : soFar())
            out.push_back(std::string(textFromKind(e.Kind)) + (e.Btn ? std::to_string(e.Btn) : ""));
        return out;
    }
};

using Kinds = std::vector<std::string>;

TEST_F(Recorder, StartInstallsBothHooksAndStopRemovesThem) {
    ASSERT_TRUE(startRecording(true));
    EXPECT_TRUE(recording);
    // Windows may have removed a hook without a word: asking again puts in fresh ones.
    EXPECT_TRUE(installHooks());
    stopRecording();
    EXPECT_EQ(fake().Calls, (Kinds{"hook 14", "hook 13", "unhook 14", "hook 14", "unhook 13",
                                   "hook 13", "unhook 14", "unhook 13"}));
    EXPECT_FALSE(recording);
}

TEST_F(Recorder, ARefusedHookLeavesNothingInstalled) {
    fake().RefuseKbdHook = true;
    EXPECT_FALSE(startRecording(true));
    EXPECT_FALSE(recording);
    EXPECT_EQ(mouseHook, nullptr);
    EXPECT_EQ(fake().Calls, (Kinds{"hook 14", "hook 13", "unhook 14"}));

    fake().Calls.clear();
    fake().RefuseKbdHook = false;
    fake().RefuseMouseHook = true;
    EXPECT_FALSE(startRecording(false));
    EXPECT_EQ(fake().Calls, (Kinds{"hook 14", "hook 13", "unhook 13"}));
}

TEST_F(Recorder, MovesAreRecordedOncePerPointAndOnlyWhenAsked) {
    ASSERT_TRUE(startRecording(true));
    mouse(WM_MOUSEMOVE, -1073741824 + 1, 0);
    mouse(WM_MOUSEMOVE, 5, 5);
    mouse(WM_MOUSEMOVE, 5, 5);
    mouse(WM_LBUTTONDOWN, 5, 5);
    mouse(WM_LBUTTONUP, 6, 6);
    mouse(WM_MOUSEMOVE, 5, 5);                  // same as the last recorded move
    mouse(WM_MOUSEMOVE, 5, 5, 0, 0, ownChild);  // moves over the own window count too
    mouse(WM_MOUSEMOVE, 7, 5, 0, 0, ownChild);
    EXPECT_EQ(kinds(), (Kinds{"move", "move", "down1", "up1", "move"}));
    stopRecording();

    ASSERT_TRUE(startRecording(false));
    mouse(WM_MOUSEMOVE, 1, 2);
    EXPECT_EQ(recEvents.Count, 0u);
}

TEST_F(Recorder, AClickOnTheOwnWindowIsLeftOutAsAWholePair) {
    ASSERT_TRUE(startRecording(false));
    mouse(WM_LBUTTONDOWN, 10, 10, 0, 0, ownChild);
    mouse(WM_RBUTTONDOWN, 20, 20);
    mouse(WM_LBUTTONDOWN, 11, 11, 0, 0, ownChild);
    mouse(WM_LBUTTONUP, 500, 500);  // released elsewhere: still dropped, and the mark cleared
    EXPECT_TRUE(swallowed[1] == false);
    mouse(WM_RBUTTONUP, 30, 30, 0, 0, ownChild);  // pressed elsewhere: recorded
    mouse(WM_LBUTTONUP, 40, 40);
    mouse(WM_MBUTTONDOWN, 1, 1, 0, 0, 0);  // no window under the point
    mouse(WM_MBUTTONUP, 1, 1, 0, 0, reinterpret_cast<uintptr_t>(fake().OwnWindow));
    EXPECT_EQ(kinds(), (Kinds{"down2", "up2", "up1", "down3", "up3"}));
    EXPECT_EQ(soFar()[1].X, 30);
}

// Any window of the process is its own, not only the main window: a press on a message box,
// a file dialog or the window menu during a recording was recorded before.
TEST_F(Recorder, APressOnAnyWindowOfTheProcessIsLeftOut) {
    const uintptr_t own = reinterpret_cast<uintptr_t>(fake().OwnWindow);
    struct Case {
        const char* what;
        uintptr_t under;
        bool recorded;
    } cases[] = {
        {"the main window", own, false},        {"a control", ownChild, false},
        {"a message box", own + 0x200, false},  {"a file dialog's control", own + 0x3A1, false},
        {"another program", otherWindow, true}, {"no window", 0, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(startRecording(false));
        mouse(WM_LBUTTONDOWN, 10, 10, 0, 0, c.under);
        mouse(WM_LBUTTONUP, 10, 10, 0, 0, c.under);
        mouse(WM_MOUSEWHEEL, 10, 10, 0x00780000, 0, c.under);
        EXPECT_EQ(recEvents.Count, c.recorded ? 3u : 0u) << c.what;
        stopRecording();
    }
}

TEST_F(Recorder, ButtonsWheelsAndIgnoredMessages) {
    ASSERT_TRUE(startRecording(false));
    mouse(WM_XBUTTONDOWN, 1, 1, 0x00020000);
    mouse(WM_XBUTTONUP, 1, 1, 0x00010000);
    mouse(WM_XBUTTONDOWN, 1, 1, 0x00070000);
    mouse(WM_MOUSEWHEEL, -3, 4, 0xFF880000);
    mouse(WM_MOUSEHWHEEL, 3, 4, 0x00780000);
    mouse(WM_MOUSEWHEEL, 3, 4, 0x00780000, 0, ownChild);
    for (UINT msg : {515u, 518u, 521u, 525u, 511u, 527u, 0x20Fu, 0x2A3u}) mouse(msg, 1, 1);
    mouse(WM_LBUTTONDOWN, 1, 1, 0, 0, otherWindow, -1);  // a negative code is only passed on
    EXPECT_EQ(kinds(), (Kinds{"down5", "up4", "down4", "wheel", "hwheel"}));
    const EventList events = soFar();
    EXPECT_EQ(events[3].Delta, -120);
    EXPECT_EQ(events[3].X, -3);
    EXPECT_EQ(events[4].Delta, 120);
}

TEST_F(Recorder, OwnSynthesisedInputIsNeverRecordedButOthersIs) {
    ASSERT_TRUE(startRecording(true));
    mouse(WM_MOUSEMOVE, 1, 1, 0, injectMarker);
    mouse(WM_LBUTTONDOWN, 1, 1, 0, injectMarker);
    key(WM_KEYDOWN, 'A', 30, LLKHF_INJECTED, injectMarker);
    mouse(WM_LBUTTONDOWN, 2, 2, 0, 12345);
    key(WM_KEYDOWN, 'B', 48, LLKHF_INJECTED, 12345);
    EXPECT_EQ(kinds(), (Kinds{"down1", "kdown"}));
    EXPECT_EQ(soFar()[1].Vk, 'B');
}

TEST_F(Recorder, HotkeysAreNeverRecordedButModifiersAre) {
    ASSERT_TRUE(startRecording(false));
    key(WM_KEYDOWN, 0xA2, 29);  // left Ctrl
    for (DWORD vk : {VK_F9, VK_F10, VK_F11}) {
        key(WM_KEYDOWN, vk, 0x43);
        key(WM_KEYUP, vk, 0x43, 0x80);
    }
    key(WM_SYSKEYDOWN, 0x12, 56);    // Alt
    key(WM_SYSKEYDOWN, 0x7A, 0x57);  // F11 while Alt is held
    key(WM_SYSKEYUP, 0x12, 56, 0x80);
    key(WM_KEYDOWN, 0x78 - 1, 0x42);  // F8 is an ordinary key
    key(WM_KEYUP, 0xA2, 29, 0x80);
    key(WM_KEYDOWN, 0x27, 77, LLKHF_EXTENDED);  // right arrow
    key(WM_KEYDOWN, 0x10041, 0x1001E);          // only the low 16 bits are kept
    EXPECT_EQ(kinds(), (Kinds{"kdown", "kdown", "kup", "kdown", "kup", "kdown", "kdown"}));
    const EventList events = soFar();
    EXPECT_EQ(events[3].Vk, 0x77);
    EXPECT_TRUE(events[5].Ext);
    EXPECT_EQ(events[5].Scan, 77);
    EXPECT_EQ(events[6].Vk, 0x41);
    EXPECT_EQ(events[6].Scan, 0x1E);
}

TEST_F(Recorder, OnlyTheWholeMarkerMarksOwnInput) {
    const uintptr_t marker = uintptr_t(injectMarker);
    const uintptr_t others[] = {marker & 0xFFFFFFFF, marker ^ (uintptr_t(1) << 40),
                                marker ^ (uintptr_t(1) << 63), marker ^ 1, marker >> 32};
    ASSERT_TRUE(startRecording(true));
    int32_t x = 0;
    for (uintptr_t extra : others) {
        mouse(WM_MOUSEMOVE, ++x, 0, 0, extra);
        key(WM_KEYDOWN, 'A', 30, LLKHF_INJECTED, extra);
    }
    mouse(WM_MOUSEMOVE, ++x, 0, 0, marker);
    key(WM_KEYDOWN, 'A', 30, LLKHF_INJECTED, marker);
    EXPECT_EQ(recEvents.Count, 2 * std::size(others));
}

// Each step: whether a playback runs, the key input, and whether the hook keeps it to itself
// and asks for a stop.
struct KeyStep {
    bool playingNow;
    UINT msg;
    DWORD vk;
    DWORD flags;
    uintptr_t extra;
    bool consumed;
    bool stops;
    const char* what;
};

TEST_F(Recorder, AStopKeyIsConsumedWithItsReleaseAndEveryOtherKeyPasses) {
    constexpr DWORD up = 0x80;
    const KeyStep steps[] = {
        {true, WM_KEYDOWN, 0xA2, 0, 0, false, false, "Ctrl"},
        {true, WM_KEYUP, VK_ESCAPE, up, 0, false, false, "a release of no consumed press"},
        {true, WM_KEYDOWN, VK_ESCAPE, LLKHF_INJECTED, injectMarker, false, false, "our own Esc"},
        {true, WM_KEYDOWN, VK_ESCAPE, LLKHF_INJECTED, 0, false, false, "another program's Esc"},
        {true, WM_KEYDOWN, VK_ESCAPE, 0, 0, true, true, "a physical Esc"},
        {true, WM_KEYDOWN, 'A', 0, 0, false, false, "another key meanwhile"},
        {true, WM_KEYDOWN, VK_F10, LLKHF_INJECTED, 0, false, false, "an injected F10"},
        {false, WM_KEYDOWN, VK_ESCAPE, 0, 0, true, false, "Esc repeating after the end"},
        {false, WM_KEYUP, VK_ESCAPE, up, 0, true, false, "the release of Esc"},
        {false, WM_KEYUP, VK_ESCAPE, up, 0, false, false, "a second release"},
        {false, WM_KEYDOWN, VK_ESCAPE, 0, 0, false, false, "Esc with no playback"},
        {false, WM_KEYUP, VK_ESCAPE, up, 0, false, false, "its release"},
        {true, WM_SYSKEYDOWN, VK_F10, 0, 0, true, true, "F10 with Alt held by the macro"},
        {true, WM_SYSKEYDOWN, VK_ESCAPE, 0, 0, true, true, "Esc while F10 is down"},
        {true, WM_SYSKEYUP, VK_F10, up, 0, true, false, "the release of F10, still playing"},
        {false, WM_KEYUP, VK_ESCAPE, up, 0, true, false, "the release of Esc, after the end"},
        {false, WM_KEYDOWN, VK_F10, 0, 0, false, false, "F10 with no playback"},
    };
    for (const KeyStep& s : steps) {
        playing.exchange(s.playingNow ? 1 : 0);
        stopReq.exchange(0);
        const int passedBefore = fake().PassedOn;
        const LRESULT result = key(s.msg, s.vk, 1, s.flags, s.extra);
        EXPECT_EQ(result != 0, s.consumed) << s.what;
        EXPECT_EQ(fake().PassedOn - passedBefore, s.consumed ? 0 : 1) << s.what;
        EXPECT_EQ(stopReq.load(), s.stops ? 1u : 0u) << s.what;
    }
    // Each consumed release that came after the end asked for the hook to go; the one during the
    // playback did not.
    size_t asks = 0;
    for (const auto& m : fake().Posted) asks += m.Message == msgStopKeyUp;
    EXPECT_EQ(asks, 2u);
    playing.exchange(0);

    ASSERT_TRUE(startRecording(false));
    EXPECT_EQ(key(WM_KEYDOWN, VK_ESCAPE, 1), 0);
    EXPECT_EQ(stopReq.load(), 0u);
    EXPECT_EQ(kinds(), (Kinds{"kdown"}));
}

// --- The program each press is meant for ---

// Windows of other programs. Two windows of one program, in one process or in two, and a
// child window whose press belongs to its top-level window.
constexpr uintptr_t notepad = 0x9000, notepadEdit = 0x9010, notepad2 = 0x9100,
                    notepadUpper = 0x9200, calc = 0x9300, wpf = 0x9400, wpf2 = 0x9500, mfc = 0x9600,
                    console = 0x9700, nameless = 0x9800, noRoot = 0xA000;

class Targets : public Recorder {
   protected:
    void SetUp() override {
        Recorder::SetUp();
        test::addWindow(notepad, 100, u"Notepad", u"C:\\Windows\\notepad.exe");
        test::addWindow(notepadEdit, 100, u"Edit", u"C:\\Windows\\notepad.exe", notepad);
        test::addWindow(notepad2, 100, u"Notepad", u"C:\\Windows\\notepad.exe");
        test::addWindow(notepadUpper, 101, u"Notepad", u"D:/Araçlar/NOTEPAD.EXE");
        test::addWindow(calc, 200, u"CalcFrame", u"C:\\Windows\\System32\\calc.exe");
        test::addWindow(wpf, 300,
                        u"HwndWrapper[Uygulama.exe;;8c5f1a3e-4b2d-4e6f-9a1b-2c3d4e5f6a7b]",
                        u"C:\\Program Files\\Uygulama\\Uygulama.exe");
        test::addWindow(wpf2, 300,
                        u"HwndWrapper[Uygulama.exe;;0a1b2c3d-0000-4e6f-9a1b-2c3d4e5f6a7b]",
                        u"C:\\Program Files\\Uygulama\\Uygulama.exe");
        test::addWindow(mfc, 400, u"Afx:00400000:8:00010003:00000000:00000000", u"C:\\eski.exe");
        test::addWindow(console, 500, u"ConsoleWindowClass", u"");  // its process cannot be opened
        test::addWindow(nameless, 600, u"", u"");
    }

    // The events so far, a "focus" event as "focus exe|class".
    std::vector<std::string> named() const {
        const TargetList targets = recordedTargets();
        std::vector<std::string> out;
        for (const Event& e : soFar()) {
            if (e.Kind != EventKind::Focus) {
                out.push_back(std::string(textFromKind(e.Kind)) +
                              (e.Btn ? std::to_string(e.Btn) : ""));
                continue;
            }
            const Target& t = focusTarget(&targets, e);
            out.push_back("focus " + t.Exe + "|" + t.Class);
        }
        return out;
    }
};

// One input of a sequence: what, and over or into which window.
enum class Act { Click, Key, Wheel, Move, Press, Release };
struct Step {
    Act act;
    uintptr_t window;
};

TEST_F(Targets, AFocusEventComesBeforeEachPressOnAnotherWindowThanTheLastFocusEvents) {
    const uintptr_t own = reinterpret_cast<uintptr_t>(fake().OwnWindow);
    const std::string N = "focus notepad.exe|Notepad", C = "focus calc.exe|CalcFrame";
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Kinds expected;
    } cases[] = {
        {"a click into a child window, then keys into its top-level window",
         {{Act::Click, notepadEdit}, {Act::Key, notepad}},
         {N, "down1", "up1", "kdown", "kup"}},
        {"a change of program each way",
         {{Act::Click, notepad}, {Act::Click, calc}, {Act::Key, calc}, {Act::Click, notepad}},
         {N, "down1", "up1", C, "down1", "up1", "kdown", "kup", N, "down1", "up1"}},
        {"another window of the same name, in another process or letter case, is named again",
         {{Act::Key, notepad},
          {Act::Click, notepad2},
          {Act::Key, notepadUpper},
          {Act::Click, notepad},
          {Act::Key, notepad}},
         {N, "kdown", "kup", N, "down1", "up1", N, "kdown", "kup", N, "down1", "up1", "kdown",
          "kup"}},
        {"classes made per run name the program alone",
         {{Act::Click, wpf}, {Act::Click, wpf2}, {Act::Wheel, mfc}},
         {"focus Uygulama.exe|", "down1", "up1", "focus Uygulama.exe|", "down1", "up1",
          "focus eski.exe|", "wheel"}},
        {"moves and releases never, wheels always",
         {{Act::Press, notepad}, {Act::Move, calc}, {Act::Release, calc}, {Act::Wheel, calc}},
         {N, "down1", "move", "up1", C, "wheel"}},
        {"own windows never, and they change nothing",
         {{Act::Click, notepad},
          {Act::Click, own + 1},
          {Act::Key, own},
          {Act::Click, own + 0x200},
          {Act::Click, notepad}},
         {N, "down1", "up1", "down1", "up1"}},
        {"a window that cannot be named, or that has no top-level window, or none in front",
         {{Act::Click, nameless},
          {Act::Click, noRoot},
          {Act::Key, 0},
          {Act::Click, calc},
          {Act::Click, nameless},
          {Act::Click, calc}},
         {"down1", "up1", "down1", "up1", "kdown", "kup", C, "down1", "up1", "down1", "up1",
          "down1", "up1"}},
        {"a process that cannot be opened still has its class",
         {{Act::Click, console}, {Act::Key, console}},
         {"focus |ConsoleWindowClass", "down1", "up1", "kdown", "kup"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(startRecording(true));
        for (const Step& s : c.steps) {
            fake().Foreground = reinterpret_cast<HWND>(s.window);
            switch (s.act) {
                case Act::Click:
                    mouse(WM_LBUTTONDOWN, 5, 5, 0, 0, s.window);
                    mouse(WM_LBUTTONUP, 5, 5, 0, 0, s.window);
                    break;
                case Act::Press: mouse(WM_LBUTTONDOWN, 5, 5, 0, 0, s.window); break;
                case Act::Release: mouse(WM_LBUTTONUP, 5, 5, 0, 0, s.window); break;
                case Act::Wheel: mouse(WM_MOUSEWHEEL, 5, 5, 0x00780000, 0, s.window); break;
                case Act::Move: mouse(WM_MOUSEMOVE, 9, 9, 0, 0, s.window); break;
                case Act::Key:
                    key(WM_KEYDOWN, 'A', 30);
                    key(WM_KEYUP, 'A', 30, 0x80);
                    break;
            }
        }
        EXPECT_EQ(named(), c.expected) << c.what;
        stopRecording();
    }
    EXPECT_EQ(fake().OpenProcesses, 0) << "every process handle is closed";
}

TEST_F(Targets, AShortcutOfTheSystemNamesNoWindowAndIsRecordedOverDubrikToo) {
    const uintptr_t own = reinterpret_cast<uintptr_t>(fake().OwnWindow);
    struct Input {
        uintptr_t front;
        UINT msg;
        DWORD vk;
    };
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        Kinds expected;  // "focus" or the kind and the key code in hexadecimal
    } cases[] = {
        {"Alt+Tab started over Dubrik, Alt held back until Tab",
         {{own, WM_SYSKEYDOWN, 0xA4},
          {own, WM_SYSKEYDOWN, 0xA4},
          {own, WM_KEYDOWN, 0x09},
          {own, WM_KEYUP, 0x09},
          {notepad, WM_SYSKEYUP, 0xA4},
          {notepad, WM_KEYDOWN, 'A'}},
         {"kdown a4", "kdown 9", "kup 9", "kup a4", "focus", "kdown 41"}},
        {"Alt+Esc over Dubrik",
         {{own, WM_SYSKEYDOWN, 0x12}, {own, WM_KEYDOWN, 0x1B}},
         {"kdown 12", "kdown 1b"}},
        {"Win+R over Dubrik, then the Run box typed into",
         {{own, WM_KEYDOWN, 0x5B},
          {own, WM_KEYDOWN, 'R'},
          {own, WM_KEYUP, 'R'},
          {own, WM_KEYUP, 0x5B},
          {notepad, WM_KEYDOWN, 'C'}},
         {"kdown 5b", "kdown 52", "kup 52", "kup 5b", "focus", "kdown 43"}},
        {"Ctrl+Shift+Esc from the editor: Ctrl and Shift name it, Esc nothing",
         {{notepad, WM_KEYDOWN, 0xA2},
          {notepad, WM_KEYDOWN, 0xA0},
          {calc, WM_KEYDOWN, 0x1B},
          {calc, WM_KEYDOWN, 'B'}},
         {"focus", "kdown a2", "kdown a0", "kdown 1b", "focus", "kdown 42"}},
        {"PrintScreen and a media key over Dubrik and over the editor",
         {{own, WM_KEYDOWN, 0x2C}, {notepad, WM_KEYDOWN, 0xB3}, {notepad, WM_KEYDOWN, 0xAD}},
         {"kdown 2c", "kdown b3", "kdown ad"}},
        {"Tab and Esc alone are typed into a window",
         {{notepad, WM_KEYDOWN, 0x09},
          {own, WM_KEYDOWN, 0x1B},
          {own, WM_KEYUP, 0x1B},
          {notepad, WM_KEYDOWN, 0x1B}},
         {"focus", "kdown 9", "kdown 1b"}},
        {"Ctrl+Esc started over Dubrik, Ctrl held back until Esc",
         {{own, WM_KEYDOWN, 0xA2},
          {own, WM_KEYDOWN, 0xA2},
          {own, WM_KEYDOWN, 0x1B},
          {own, WM_KEYUP, 0x1B},
          {notepad, WM_KEYUP, 0xA2}},
         {"kdown a2", "kdown 1b", "kup 1b", "kup a2"}},
        {"Ctrl+Alt+Tab over Dubrik: both held back, recorded in the order pressed",
         {{own, WM_SYSKEYDOWN, 0xA4}, {own, WM_KEYDOWN, 0xA2}, {own, WM_KEYDOWN, 0x09}},
         {"kdown a4", "kdown a2", "kdown 9"}},
        {"Ctrl+S typed into Dubrik: left out with its release",
         {{own, WM_KEYDOWN, 0xA2},
          {own, WM_KEYDOWN, 'S'},
          {own, WM_KEYUP, 'S'},
          {own, WM_KEYUP, 0xA2},
          {notepad, WM_KEYDOWN, 'E'}},
         {"focus", "kdown 45"}},
        {"Alt then a click and a key in another program: the Alt is dropped",
         {{own, WM_SYSKEYDOWN, 0xA4}, {notepad, WM_KEYDOWN, 'D'}, {notepad, WM_SYSKEYUP, 0xA4}},
         {"focus", "kdown 44"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(startRecording(false));
        for (const Input& in : c.inputs) {
            fake().Foreground = reinterpret_cast<HWND>(in.front);
            key(in.msg, in.vk, 1, in.msg == WM_KEYUP || in.msg == WM_SYSKEYUP ? 0x80 : 0);
        }
        Kinds got;
        for (const Event& e : soFar()) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%x", e.Vk);
            got.push_back(e.Kind == EventKind::Focus
                              ? "focus"
                              : std::string(textFromKind(e.Kind)) + " " + hex);
        }
        EXPECT_EQ(got, c.expected) << c.what;
        stopRecording();
    }
}

TEST_F(Targets, ATitleIsKeptWithEveryNameAndATooltipOrTheDesktopsHostNamesTheWindowBeneath) {
    const uintptr_t dialog = 0x9900, tip = 0x9A00, workerW = 0x9B00;
    test::addWindow(dialog, 100, u"#32770", u"C:\\Windows\\notepad.exe");
    test::windowOf(reinterpret_cast<HWND>(dialog))->Title = u"Farklı \"Kaydet\"";
    test::windowOf(reinterpret_cast<HWND>(notepad))->Title = u"Adsız - Not Defteri";
    // The tooltip and the desktop's host lie on top of the z-order, the editor below them.
    auto& windows = fake().Windows;
    windows.insert(windows.begin(), FakeWindow{tip, 0, 700, u"tooltips_class32", u"C:\\x.exe"});
    windows.insert(windows.begin() + 1,
                   FakeWindow{workerW, 0, 800, u"WorkerW", u"C:\\Windows\\Explorer.EXE"});
    windows[1].Rect = RECT{0, 0, 100, 100};  // the desktop's host lies only around (5, 5)
    ASSERT_TRUE(startRecording(false));
    mouse(WM_LBUTTONDOWN, 5, 5, 0, 0, dialog);
    mouse(WM_LBUTTONDOWN, 5, 5, 0, 0, tip);        // over the desktop's icons
    mouse(WM_LBUTTONDOWN, 500, 5, 0, 0, tip);      // over the editor
    mouse(WM_LBUTTONDOWN, 500, 5, 0, 0, notepad);  // the same window: no new name
    const EventList list = stopRecording();
    const TargetList targets = recordedTargets();
    std::vector<Target> named;
    for (const Event& e : list)
        if (e.Kind == EventKind::Focus) named.push_back(focusTarget(&targets, e));
    EXPECT_EQ(named, (std::vector<Target>{{"notepad.exe", "#32770", "Farklı \"Kaydet\""},
                                          {"Explorer.EXE", "Progman", ""},
                                          {"notepad.exe", "Notepad", "Adsız - Not Defteri"}}));
}

TEST_F(Targets, APointerPresssFocusEventHoldsItsWindowsPlaceAndAMoveNamesItAgain) {
    // An editor that Windows stretches: it says 96 DPI of itself, its monitor has 144.
    test::windowOf(reinterpret_cast<HWND>(notepad))->Rect = RECT{100, 50, 500, 350};
    test::windowOf(reinterpret_cast<HWND>(notepad))->Dpi = 96;
    test::windowOf(reinterpret_cast<HWND>(notepad))->MonitorDpi = 144;
    ASSERT_TRUE(startRecording(false));
    fake().Foreground = reinterpret_cast<HWND>(notepad);
    key(WM_KEYDOWN, 'A', 30);                           // a key: no place
    mouse(WM_LBUTTONDOWN, 120, 60, 0, 0, notepadEdit);  // the place, named again
    const int monitorReads = fake().MonitorDpiReads;
    mouse(WM_LBUTTONDOWN, 130, 60, 0, 0, notepadEdit);  // it stayed: nothing
    EXPECT_EQ(fake().MonitorDpiReads, monitorReads) << "a window where it was: its rectangle only";
    // Moved onto a monitor of 120 DPI.
    test::windowOf(reinterpret_cast<HWND>(notepad))->Rect = RECT{300, 50, 700, 450};
    test::windowOf(reinterpret_cast<HWND>(notepad))->MonitorDpi = 120;
    key(WM_KEYDOWN, 'B', 48);                                   // a key does not look
    mouse(WM_MOUSEWHEEL, 330, 60, 0x00780000, 0, notepadEdit);  // it moved: named again
    mouse(WM_LBUTTONDOWN, 900, 60, 0, 0, calc);                 // another window, its place
    const EventList list = stopRecording();
    std::vector<std::string> got;
    for (const Event& e : list) {
        std::string line = std::string(textFromKind(e.Kind));
        if (e.Kind == EventKind::Focus)
            line += " " + std::to_string(e.X) + "," + std::to_string(e.Y) + " " +
                    std::to_string(e.Delta) + "x" + std::to_string(e.Btn) + " " +
                    std::to_string(e.Vk) + (e.Scan ? " window dpi" : "") + (e.Ext ? " same" : "");
        got.push_back(line);
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{"focus 0,0 0x0 0", "kdown", "focus 100,50 400x300 144 same",
                                        "down", "down", "kdown", "focus 300,50 400x400 120 same",
                                        "wheel", "focus 0,0 1920x1080 96", "down"}));
}

// A key typed right after a click names the window in front. When that is still the window
// that was in front before the click, the clicked window had not come up yet; when it is
// another, it came after the click (a confirmation, the next dialog, a menu) and is marked so.
// The recorder's clock is real: the times stay far from the 500 ms bound, which the playback's
// tests take exactly.
TEST_F(Targets, AKeysWindowThatCameAfterTheClickBeforeItIsMarked) {
    const uintptr_t before = calc;  // in front before the click
    struct Case {
        const char* name;
        uintptr_t frontAtKey;
        int64_t keyAfterMs;
        bool wheelBetween;
        bool wantAfter;
    } cases[] = {
        {"the window in front before the click: the clicked one trails", before, 300, false, false},
        {"another window, 300 ms after the click", notepad2, 300, false, true},
        {"another window, 900 ms after: not right after a click", notepad2, 900, false, false},
        {"another window after a wheel turn", notepad2, 300, true, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(startRecording(false));
        fake().Foreground = reinterpret_cast<HWND>(before);
        key(WM_KEYDOWN, 'A', 30);  // the calculator named first
        recStart -= std::chrono::milliseconds(1000);
        mouse(WM_LBUTTONDOWN, 120, 60, 0, 0, notepadEdit);
        if (c.wheelBetween) mouse(WM_MOUSEWHEEL, 120, 60, 0x00780000, 0, notepadEdit);
        recStart -= std::chrono::milliseconds(c.keyAfterMs);
        fake().Foreground = reinterpret_cast<HWND>(c.frontAtKey);
        key(WM_KEYDOWN, 'B', 48);
        const EventList list = stopRecording();
        ASSERT_GE(list.size(), 2u) << c.name;
        const Event& named = list[list.size() - 2];
        ASSERT_EQ(named.Kind, EventKind::Focus) << c.name;
        EXPECT_EQ(named.After, c.wantAfter) << c.name;
        for (const Event& e : list)
            if (&e != &named) {
                EXPECT_FALSE(e.After) << c.name;
            }
    }
}

// GetDpiForWindow answers by the program's own awareness; the monitor's DPI is the scale that
// Windows shows the window at, whatever that awareness.
TEST_F(Targets, TheScaleRecordedIsTheMonitorsDpiWhateverTheProgramsAwareness) {
    struct Case {
        const char* name;
        UINT windowDpi, monitorDpi;
        bool monitorCallThere;
        uint16_t want;
    } cases[] = {
        {"unaware on 144", 96, 144, true, 144},
        {"system-aware at 120 on 144", 120, 144, true, 144},
        {"per-monitor aware on 144", 144, 144, true, 144},
        {"unaware on 96", 96, 96, true, 96},
        {"the monitor refuses to tell", 96, 0, true, 0},
        {"a system without GetDpiForMonitor", 144, 144, false, 0},
    };
    const auto savedCall = sys::GetDpiForMonitor;
    for (const auto& c : cases) {
        test::FakeWindow& w = *test::windowOf(reinterpret_cast<HWND>(notepad));
        w.Dpi = c.windowDpi;
        w.MonitorDpi = c.monitorDpi;
        sys::GetDpiForMonitor = c.monitorCallThere ? savedCall : nullptr;
        ASSERT_TRUE(startRecording(false));
        mouse(WM_LBUTTONDOWN, 120, 60, 0, 0, notepadEdit);
        const EventList list = stopRecording();
        ASSERT_EQ(list.front().Kind, EventKind::Focus) << c.name;
        EXPECT_EQ(list.front().Vk, c.want) << c.name;
        EXPECT_EQ(list.front().Scan, 0) << c.name << ": no window DPI in a new file";
    }
    sys::GetDpiForMonitor = savedCall;
}

TEST_F(Targets, AFocusEventHasThePresssTimeAndTheMacroGetsTheNames) {
    ASSERT_TRUE(startRecording(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fake().Foreground = reinterpret_cast<HWND>(calc);
    key(WM_KEYDOWN, 'A', 30);
    mouse(WM_RBUTTONDOWN, 1, 1, 0, 0, notepadEdit);
    const EventList list = stopRecording();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].T, 0);
    EXPECT_EQ(list[2].T, list[3].T);
    Macro m;
    m.Events = std::make_shared<EventList>(list);
    m.Targets = std::make_shared<TargetList>(recordedTargets());
    EXPECT_EQ(focusExe(m, list[0]), "calc.exe");
    EXPECT_EQ(focusClass(m, list[0]), "CalcFrame");
    EXPECT_EQ(focusExe(m, list[2]), "notepad.exe");
    EXPECT_EQ(focusClass(m, list[2]), "Notepad");
    EXPECT_EQ(m.Summary(), "2 olay · 1 tıklama · 1 tuş · 0 hareket · süre 0.0 sn");

    ASSERT_TRUE(startRecording(false));
    EXPECT_TRUE(recordedTargets().empty()) << "a new recording starts with no names";
}

// The hook looks names up only for a handle it has not seen with that process, whichever
// program came between.
TEST_F(Targets, NamesAreLookedUpOncePerWindowAndProcess) {
    ASSERT_TRUE(startRecording(false));
    for (int i = 0; i < 50; ++i) {
        mouse(WM_LBUTTONDOWN, 1, 1, 0, 0, notepadEdit);
        mouse(WM_LBUTTONDOWN, 1, 1, 0, 0, calc);
    }
    EXPECT_EQ(fake().NameLookups, 4) << "a class and a process for each of two windows";
    EXPECT_EQ(recEvents.Count, 200u);

    // Windows gives the handle to a window of another program.
    FakeWindow& reused = fake().Windows[4];
    ASSERT_EQ(reused.Handle, calc);
    reused.Pid = 700;
    reused.ExePath = u"C:\\paint.exe";
    mouse(WM_LBUTTONDOWN, 1, 1, 0, 0, notepad);
    mouse(WM_LBUTTONDOWN, 1, 1, 0, 0, calc);
    EXPECT_EQ(fake().NameLookups, 6);
    const auto got = named();
    EXPECT_EQ(Kinds(got.end() - 4, got.end()),
              (Kinds{"focus notepad.exe|Notepad", "down1", "focus paint.exe|CalcFrame", "down1"}));
}

TEST_F(Targets, ATableThatIsFullNamesNoMoreProgramsAndStaysSound) {
    ASSERT_TRUE(startRecording(false));
    for (DWORD i = 0; i < maxTargets + 5; ++i) {
        const uintptr_t h = 0x100000 + i * 0x10;
        test::addWindow(h, 1000 + i, u"Pencere",
                        u"C:\\p" + std::u16string(1, u'a' + i % 26) +
                            std::u16string(i / 26 + 1, u'x') + u".exe");
        mouse(WM_LBUTTONDOWN, 1, 1, 0, 0, h);
    }
    const TargetList targets = recordedTargets();
    ASSERT_EQ(targets.size(), maxTargets);
    const EventList list = stopRecording();
    size_t focus = 0;
    for (const Event& e : list) {
        if (e.Kind != EventKind::Focus) continue;
        ++focus;
        ASSERT_GE(e.Aside, 1u);
        ASSERT_LE(e.Aside, targets.size());
    }
    EXPECT_EQ(focus, maxTargets);
}

TEST_F(Targets, AKeyTypedIntoTheOwnWindowIsLeftOutWithItsReleaseOnly) {
    const HWND own = fake().OwnWindow, other = reinterpret_cast<HWND>(notepad);
    struct KeyInput {
        HWND front;
        UINT msg;
        DWORD vk;
    };
    const KeyInput inputs[] = {
        {own, WM_KEYDOWN, 'A'},      // typed into the own window: left out,
        {other, WM_KEYDOWN, 'A'},    // and its repeats in another program,
        {other, WM_KEYUP, 'A'},      // and its release wherever
        {other, WM_KEYDOWN, 'B'},    // pressed in another program: recorded,
        {own, WM_KEYDOWN, 'B'},      // its repeat over the own window is not,
        {own, WM_KEYUP, 'B'},        // but its release is
        {own, WM_SYSKEYDOWN, 0x12},  // Alt in the own window: held back,
        {own, WM_SYSKEYDOWN, 0x12},  // with its repeat,
        {own, WM_SYSKEYDOWN, 'F'},   // Alt+F opens the own menu: both left out,
        {own, WM_KEYUP, 'F'},        //
        {own, WM_SYSKEYUP, 0x12},    //
        {own, WM_SYSKEYDOWN, 0x12},  // a lone Alt: left out with its release,
        {own, WM_SYSKEYUP, 0x12},    //
        {other, WM_KEYDOWN, 'A'},    // A again in another program: recorded
        {other, WM_KEYUP, 'A'},
        {own, WM_KEYUP, 'C'},  // a release of no press: recorded, as always
    };
    ASSERT_TRUE(startRecording(false));
    for (const KeyInput& k : inputs) {
        fake().Foreground = k.front;
        key(k.msg, k.vk, 1);
    }
    std::vector<std::string> got;
    for (const Event& e : soFar())
        got.push_back(std::string(textFromKind(e.Kind)) + " " + char(e.Vk ? e.Vk : '-'));
    EXPECT_EQ(got, (Kinds{"focus -", "kdown B", "kup B", "kdown A", "kup A", "kup C"}));
    EXPECT_EQ(swallowedKeys, (std::array<bool, 256>{})) << "nothing is left pending";
}

TEST(WindowNames, ClassesMadePerRunAreNotStable) {
    struct Case {
        std::u16string cls;
        bool stable;
    } cases[] = {
        {u"Notepad", true},
        {u"Chrome_WidgetWin_1", true},
        {u"WindowsForms10.Window.8.app.0.141b42a_r6_ad1", true},
        {u"FeedbackDeadBeef", true},  // letters alone are words
        {u"Window1234567", true},     // seven digits
        {u"Afx:00400000:8:00010003", false},
        {u"ATL:00007FF8A1B2C3D4", false},
        {u"ATL:Edit", false},
        {u"HwndWrapper[App;;x]", false},
        {u"afx:lower", true},  // the prefixes are compared exactly
        {u"Window12345678", false},
        {u"Form_deadbeef0", false},
        {u"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", false},
        {u"Frame-abcdefab-cdef-abcd-efab-cdefabcdefab", false},  // a GUID of letters alone
        {u"", true},
    };
    for (const Case& c : cases) EXPECT_EQ(stableClass(c.cls), c.stable) << utf8(c.cls);
}

TEST(WindowNames, ExeNamesMatchWithoutRegardToCaseAndEmptyNamesMatchAll) {
    EXPECT_TRUE(sameExe("NOTEPAD.exe", "notepad.EXE"));
    EXPECT_FALSE(sameExe("notepad.exe", "notepad.ex"));
    EXPECT_FALSE(sameExe("şb.exe", "Şb.exe")) << "only ASCII letters fold";
    WindowIdentity w;
    w.ExeLen = uint16_t(utf8Into(u"Notepad.exe", w.Exe, maxNameBytes));
    w.ClassLen = uint16_t(utf8Into(u"Notepad", w.Class, maxNameBytes));
    EXPECT_TRUE(matchesTarget(w, "notepad.exe", "Notepad"));
    EXPECT_TRUE(matchesTarget(w, "", "Notepad"));
    EXPECT_TRUE(matchesTarget(w, "NOTEPAD.EXE", ""));
    EXPECT_TRUE(matchesTarget(w, "", ""));
    EXPECT_FALSE(matchesTarget(w, "notepad.exe", "notepad"));
    EXPECT_FALSE(matchesTarget(w, "calc.exe", ""));
}

TEST(WindowNames, Utf8IntoNeverCutsACharacter) {
    char out[8];
    EXPECT_EQ(std::string(out, utf8Into(u"aş😀", out, sizeof out)), "aş😀");
    EXPECT_EQ(std::string(out, utf8Into(u"aş😀", out, 6)), "aş");
    EXPECT_EQ(std::string(out, utf8Into(u"ab\0cd", out, 8)), "ab");
    EXPECT_EQ(std::string(out, utf8Into(std::u16string(1, char16_t(0xD800)) + u"x", out, 8)),
              "\xEF\xBF\xBDx");
    const std::u16string mixed = u"Ağaç 😀 \u20AC";
    EXPECT_EQ(std::string(out, utf8Into(mixed, out, 0)), "");
    char big[64];
    EXPECT_EQ(std::string(big, utf8Into(mixed, big, sizeof big)), utf8(mixed));
}

TEST_F(Targets, AWindowsIdentityIsItsProgramsFileNameAndItsStableClass) {
    WindowIdentity w;
    windowIdentity(reinterpret_cast<HWND>(notepadUpper), w);
    EXPECT_EQ(w.Pid, 101u);
    EXPECT_EQ(exeOf(w), "NOTEPAD.EXE");
    EXPECT_EQ(classOf(w), "Notepad");
    windowIdentity(reinterpret_cast<HWND>(wpf), w);
    EXPECT_EQ(exeOf(w), "Uygulama.exe");
    EXPECT_EQ(classOf(w), "");
    windowIdentity(reinterpret_cast<HWND>(console), w);
    EXPECT_EQ(exeOf(w), "");
    EXPECT_EQ(classOf(w), "ConsoleWindowClass");
    windowIdentity(nullptr, w);
    EXPECT_EQ(exeOf(w), "");
    EXPECT_EQ(w.Pid, 0u);

    // The longest class and a path longer than the buffer.
    const std::u16string longest(maxClassUnits, u'ş');
    test::addWindow(0xB000, 900, longest, u"C:\\" + std::u16string(2000, u'x') + u"\\a.exe");
    windowIdentity(reinterpret_cast<HWND>(0xB000), w);
    EXPECT_EQ(classOf(w), utf8(longest));
    EXPECT_EQ(exeOf(w), "");
    EXPECT_EQ(fake().OpenProcesses, 0);

    fake().WindowUnderPoint = reinterpret_cast<HWND>(notepadEdit);
    EXPECT_EQ(rootWindowAt(3, 4), reinterpret_cast<HWND>(notepad));
    fake().WindowUnderPoint = nullptr;
    EXPECT_EQ(rootWindowAt(3, 4), nullptr);
}

int blocksTaken = 0;
void* countedBlock(size_t bytes) {
    ++blocksTaken;
    return ::operator new(bytes);
}

TEST_F(Recorder, EventsGoIntoBlocksMadeReadyOutsideTheHooksAndComeOutInOrder) {
    allocBlock = countedBlock;
    blocksTaken = 0;
    ASSERT_TRUE(startRecording(true));
    EXPECT_EQ(blocksTaken, 1) << "the first block is ready before the first input";
    int32_t n = 0;
    auto moveOn = [&](size_t count) {
        for (size_t i = 0; i < count; ++i, ++n) mouse(WM_MOUSEMOVE, n, -n);
    };
    moveOn(eventBlockSize);
    prepareBlock(recEvents);  // the status timer's tick
    prepareBlock(recEvents);  // one spare is enough
    EXPECT_EQ(blocksTaken, 2);
    moveOn(eventBlockSize + 1);  // into the prepared block, then one the hook must ask for
    EXPECT_EQ(blocksTaken, 3);
    moveOn(eventBlockSize + 6);
    EXPECT_EQ(recEvents.Count, size_t(n));
    EventList list = stopRecording();
    ASSERT_EQ(list.size(), size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(list[size_t(i)].X, i);
        ASSERT_EQ(list[size_t(i)].Y, -i);
    }
    EXPECT_EQ(recEvents.First, nullptr);
    EXPECT_EQ(recEvents.Count, 0u);
}

int blocksLeft = 0;
void* rationedBlock(size_t bytes) {
    if (blocksLeft == 0) return nullptr;
    --blocksLeft;
    return ::operator new(bytes);
}

TEST_F(Recorder, WhenMemoryRunsOutTheRecordingKeepsWhatItHasAndTheHooksGoOn) {
    allocBlock = rationedBlock;
    blocksLeft = 2;
    ASSERT_TRUE(startRecording(false));
    const size_t n = 2 * eventBlockSize + 3;
    for (size_t i = 0; i < n; ++i) key(i % 2 ? WM_KEYUP : WM_KEYDOWN, DWORD(0x41 + i % 26));
    mouse(WM_LBUTTONDOWN, 1, 1);
    EXPECT_TRUE(recEvents.OutOfMemory);
    EXPECT_EQ(recEvents.Count, 2 * eventBlockSize);
    EXPECT_EQ(fake().PassedOn, int(n + 1)) << "every input goes on to its target";
    blocksLeft = 1;  // memory again: the recording stays stopped where it ran out
    key(WM_KEYDOWN, 'Z');
    EXPECT_EQ(recEvents.Count, 2 * eventBlockSize);
    EventList list = stopRecording();
    ASSERT_EQ(list.size(), 2 * eventBlockSize);
    EXPECT_EQ(list.back().Vk, 0x41 + (2 * eventBlockSize - 1) % 26);
    EXPECT_FALSE(recEvents.OutOfMemory);
}

TEST_F(Recorder, StopRebasesTimesAndKeepsTheHooksForAPlayback) {
    ASSERT_TRUE(startRecording(false));
    EXPECT_TRUE(stopRecording().empty());

    ASSERT_TRUE(startRecording(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    key(WM_KEYDOWN, 'A');
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mouse(WM_LBUTTONDOWN, 1, 1);
    key(WM_KEYUP, 'A');
    std::vector<int64_t> raw;
    for (const Event& e : soFar()) raw.push_back(e.T);
    ASSERT_GE(raw[0], 30);
    ASSERT_LE(raw[0], raw[1]);
    ASSERT_LE(raw[1], raw[2]);

    fake().Calls.clear();
    playing.exchange(1);
    EventList list = stopRecording();
    playing.exchange(0);
    EXPECT_EQ(fake().Calls, Kinds{"unhook 14"}) << "the playback's stop keys keep theirs";
    EXPECT_NE(kbdHook, nullptr);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].T, raw[i] - raw[0]);
    EXPECT_EQ(recEvents.Count, 0u);
    removeHooks();
}

// --- What the spot of a click looked like ---

// A grey screen with a texture, so that a patch shows where it was read; `scene` brightens it.
uint32_t scene = 0;
uint32_t textured(int32_t x, int32_t y) {
    const uint32_t v = 40 + uint32_t(x * 7 + y * 13 + int32_t(scene) * 31) % 160;
    return v * 0x010101;
}

// The worker stepped on the test's thread over a clock of the test's own: it runs every step
// that falls due as the clock is moved on, each after the wait that the step before asked for.
class SpotCapture : public Targets {
   public:
    using Recorder::key;
    using Recorder::mouse;

   protected:
    void SetUp() override {
        Targets::SetUp();
        scene = 0;
        fake().ScreenAt = textured;
        fake().DoubleClickMs = 10'000;  // far from the recorder's real clock in every case
    }
    void TearDown() override {
        if (recording) stopRecording();
        Targets::TearDown();
    }
    void begin() {
        ASSERT_TRUE(startRecording(false));
        nextStep = now;
    }

   public:
    void runWorker(int64_t ms) {
        now += ms;
        while (nextStep <= now) nextStep += captureStep(captureWorker, nextStep);
    }
    void moveTo(int32_t x, int32_t y, uintptr_t under = notepadEdit) {
        mouse(WM_MOUSEMOVE, x, y, 0, 0, under);
    }

   protected:
    // The last "down" event's look number.
    uint32_t lastDownsLook() const {
        const EventList events = soFar();
        for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (e->Kind == EventKind::Down) return e->Aside;
        ADD_FAILURE() << "no press";
        return 0;
    }
    size_t slotsIn(SlotState state) const {
        size_t n = 0;
        for (const CaptureSlot& slot : captureSlots) n += slot.State.load() == state;
        return n;
    }

    int64_t now = 1'000;
    int64_t nextStep = 0;
};

// The patch's pixels are the screen's around the point, read at the monitor's DPI.
void expectLookOf(const Look& look, int32_t x, int32_t y, uint32_t dpi, const char* what) {
    const PatchArea area = patchArea(x, y, dpi, Area{0, 0, 1920, 1080});
    const Patch& p = look.Picture;
    EXPECT_EQ(look.Dpi, dpi) << what;
    ASSERT_EQ(p.Width, area.Read.Width) << what;
    ASSERT_EQ(p.Height, area.Read.Height) << what;
    EXPECT_EQ(p.AtX, area.AtX) << what;
    EXPECT_EQ(p.AtY, area.AtY) << what;
    ASSERT_EQ(p.Luma.size(), size_t(p.Width) * size_t(p.Height)) << what;
    size_t wrong = 0;
    for (int32_t j = 0; j < p.Height; ++j)
        for (int32_t i = 0; i < p.Width; ++i)
            wrong += p.Luma[size_t(j * p.Width + i)] !=
                     (textured(area.Read.X + i, area.Read.Y + j) & 0xFF);
    EXPECT_EQ(wrong, 0u) << what;
    EXPECT_EQ(p.Mask, std::vector<uint8_t>(p.Luma.size(), 1)) << what << ": nothing changed";
}

TEST_F(SpotCapture, APressAfterTheRestKeepsTheSpotAsItLookedAtTheMonitorsDpi) {
    struct Case {
        const char* what;
        UINT monitorDpi;
        uint32_t want;
    } cases[] = {{"a monitor at 96", 96, 96},
                 {"a monitor at 144", 144, 144},
                 {"a monitor that does not tell", 0, 96}};
    for (const auto& c : cases) {
        test::windowOf(reinterpret_cast<HWND>(notepad))->MonitorDpi = c.monitorDpi;
        begin();
        moveTo(300, 200);
        runWorker(100);
        mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
        mouse(WM_LBUTTONUP, 300, 200, 0, 0, notepadEdit);
        EXPECT_EQ(lastDownsLook(), 1u) << c.what;
        const EventList list = stopRecording();
        const LookList looks = recordedLooks();
        ASSERT_EQ(looks.size(), 1u) << c.what;
        expectLookOf(looks[0], 300, 200, c.want, c.what);
        ASSERT_EQ(list.size(), 3u) << c.what;
        EXPECT_EQ(list[1].Aside, 1u) << c.what;
        EXPECT_EQ(list[2].Aside, 0u) << c.what << ": a release has none";
        EXPECT_TRUE(recordedLooks().empty()) << "handed over once";
    }
}

// F9 pressed with the pointer already on the spot: the first click, made without a move, keeps
// its look too; where the system does not tell where the pointer is, it keeps none.
TEST_F(SpotCapture, AClickWithoutAMoveSinceTheRecordingBeganHasItsLook) {
    for (bool told : {true, false}) {
        if (told)
            fake().Cursor = POINT{300, 200};
        else
            fake().Cursor.reset();
        begin();
        runWorker(100);
        mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
        mouse(WM_LBUTTONUP, 300, 200, 0, 0, notepadEdit);
        EXPECT_EQ(lastDownsLook(), told ? 1u : 0u) << told;
        stopRecording();
        const LookList looks = recordedLooks();
        ASSERT_EQ(looks.size(), told ? 1u : 0u);
        if (told) expectLookOf(looks[0], 300, 200, 96, "the spot where the pointer lay");
    }
}

// The fakes' BitBlt, the pointer moving away and back while it reads when asked.
decltype(sys::BitBlt) fakeBitBlt = nullptr;
bool moveDuringRead = false;
BOOL DUBRIK_WINAPI movingBitBlt(HDC to, int x, int y, int w, int h, HDC from, int sx, int sy,
                                DWORD rop) {
    if (std::exchange(moveDuringRead, false)) {
        MSLLHOOKSTRUCT r{};
        r.Pt = {301, 200};  // the moves of a recording without moves ask the fakes nothing
        mouseProc(0, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&r));
        r.Pt = {300, 200};
        mouseProc(0, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&r));
    }
    return fakeBitBlt(to, x, y, w, h, from, sx, sy, rop);
}

// What happened between the pointer's arrival and the press, with the worker's clock.
// A dialog that opens under a pointer at rest changes the spot without a new rest: the spot
// is read again, and a press takes what lay there last.
TEST_F(SpotCapture, ALongRestIsReadAgainAndAPressTakesTheNewestSpot) {
    begin();
    moveTo(300, 200);
    runWorker(100);  // the first patch
    scene = 5;       // something opened under the pointer
    runWorker(captureRefreshMs + 100);
    mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
    mouse(WM_LBUTTONUP, 300, 200, 0, 0, notepadEdit);
    stopRecording();
    const LookList looks = recordedLooks();
    ASSERT_EQ(looks.size(), 1u);
    expectLookOf(looks[0], 300, 200, 96, "the spot as it was last");
}

TEST_F(SpotCapture, APressGetsALookOnlyWhenOneWasTakenAtItsPointDuringTheSameRest) {
    fakeBitBlt = sys::BitBlt;
    sys::BitBlt = movingBitBlt;
    struct Case {
        const char* what;
        std::function<void(SpotCapture&)> before;
        bool look;
    } cases[] = {
        {"a rest long enough", [](SpotCapture& t) { t.runWorker(100); }, true},
        {"a press sooner than the rest", [](SpotCapture& t) { t.runWorker(30); }, false},
        {"a press between the two reads", [](SpotCapture& t) { t.runWorker(50); }, false},
        {"a rest, then away and back",
         [](SpotCapture& t) {
             t.runWorker(100);
             t.moveTo(301, 200);
             t.moveTo(300, 200);
         },
         false},
        {"away and back during the reads, then the rest of the second read",
         [](SpotCapture& t) {
             t.runWorker(45);
             t.moveTo(301, 200);
             t.moveTo(300, 200);
             t.runWorker(25);
         },
         false},
        {"away and back while the second read is made",
         [](SpotCapture& t) {
             t.runWorker(45);
             moveDuringRead = true;
             t.runWorker(25);
         },
         false},
        {"away and back during the reads, then a whole rest",
         [](SpotCapture& t) {
             t.runWorker(45);
             t.moveTo(301, 200);
             t.moveTo(300, 200);
             t.runWorker(100);
         },
         true},
        {"a key typed after the patch",
         [](SpotCapture& t) {
             t.runWorker(100);
             t.key(WM_KEYDOWN, 'A', 30);
             t.key(WM_KEYUP, 'A', 30);
         },
         false},
        {"a key typed, then a rest",
         [](SpotCapture& t) {
             t.runWorker(100);
             t.key(WM_KEYDOWN, 'A', 30);
             t.runWorker(100);
         },
         true},
        {"Shift pressed after the patch",
         [](SpotCapture& t) {
             t.runWorker(100);
             t.key(WM_KEYDOWN, 0xA0, 42);
         },
         true},
        {"a wheel turn after the patch",
         [](SpotCapture& t) {
             t.runWorker(100);
             t.mouse(WM_MOUSEWHEEL, 300, 200, 0x00780000, 0, notepadEdit);
         },
         false},
        {"a click after the patch, a second press much later",
         [](SpotCapture& t) {
             t.runWorker(100);
             t.mouse(WM_RBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
             t.mouse(WM_RBUTTONUP, 300, 200, 0, 0, notepadEdit);
         },
         false},
        {"a press held through a rest, then another button",
         [](SpotCapture& t) {
             t.runWorker(100);
             t.mouse(WM_RBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
             t.runWorker(100);
         },
         true},
        {"a click whose release came after the worker's patch",
         [](SpotCapture& t) {
             t.runWorker(100);
             t.mouse(WM_RBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
             t.runWorker(100);
             t.mouse(WM_RBUTTONUP, 300, 200, 0, 0, notepadEdit);
         },
         false},
        {"a click, then a rest after it",
         [](SpotCapture& t) {
             t.mouse(WM_RBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
             t.mouse(WM_RBUTTONUP, 300, 200, 0, 0, notepadEdit);
             t.runWorker(100);
         },
         true},
    };
    for (const auto& c : cases) {
        begin();
        moveTo(300, 200);
        c.before(*this);
        mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
        EXPECT_EQ(lastDownsLook() != 0, c.look) << c.what;
        const EventList list = stopRecording();
        const LookList looks = recordedLooks();
        if (c.look) {
            EXPECT_EQ(list.back().Aside, looks.size()) << c.what;
        }
    }

    // A rest that ended during the second read is given no patch, which no press could take.
    begin();
    moveTo(300, 200);
    runWorker(45);
    moveDuringRead = true;
    runWorker(100);
    EXPECT_FALSE(moveDuringRead);
    EXPECT_EQ(slotsIn(SlotState::Ready), 1u) << "one patch, of the rest after the moves";
    stopRecording();

    // The press comes at another point than the moves: a hook may miss moves.
    begin();
    moveTo(300, 200);
    runWorker(100);
    mouse(WM_LBUTTONDOWN, 310, 200, 0, 0, notepadEdit);
    EXPECT_EQ(lastDownsLook(), 0u) << "a press away from the patch's point";
}

TEST_F(SpotCapture, TheSecondPressOfADoubleClickHasNoLook) {
    fake().DoubleClickRect[0] = fake().DoubleClickRect[1] = 4;
    struct Case {
        const char* what;
        UINT secondDown;
        int32_t dx, dy;
        int64_t laterMs;
        bool look;
    } cases[] = {
        {"the same button on the same spot", WM_LBUTTONDOWN, 0, 0, 0, false},
        {"within the rectangle", WM_LBUTTONDOWN, 2, -2, 0, false},
        {"beyond the rectangle", WM_LBUTTONDOWN, 3, 0, 0, true},
        {"beyond the rectangle upward", WM_LBUTTONDOWN, 0, -3, 0, true},
        {"after the double-click time", WM_LBUTTONDOWN, 0, 0, 20'000, true},
        {"another button", WM_RBUTTONDOWN, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        begin();
        moveTo(300, 200);
        runWorker(100);
        mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
        mouse(WM_LBUTTONUP, 300, 200, 0, 0, notepadEdit);
        EXPECT_EQ(lastDownsLook(), 1u) << c.what << ": the first press";
        moveTo(300 + c.dx, 200 + c.dy);
        runWorker(100);  // a patch of the spot as the first click left it
        recStart -= std::chrono::milliseconds(c.laterMs);
        mouse(c.secondDown, 300 + c.dx, 200 + c.dy, 0, 0, notepadEdit);
        EXPECT_EQ(lastDownsLook() != 0, c.look) << c.what;
    }

    // A third press right after a double-click is measured from the second.
    begin();
    moveTo(300, 200);
    for (int i = 0; i < 3; ++i) {
        runWorker(100);
        mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
        mouse(WM_LBUTTONUP, 300, 200, 0, 0, notepadEdit);
        EXPECT_EQ(lastDownsLook() != 0, i == 0) << "press " << i + 1;
        recStart -= std::chrono::milliseconds(6'000);
    }
}

TEST_F(SpotCapture, NothingIsReadOverAPasswordBox) {
    constexpr intptr_t child = 0x40000000;  // WS_CHILD, among the style's other bits
    struct Case {
        std::u16string cls;
        intptr_t style;
        bool look;
    } cases[] = {
        {u"Edit", child | ES_PASSWORD, false},
        {u"EDIT", ES_PASSWORD, false},
        {u"WindowsForms10.EDIT.app.0.141b42a_r6_ad1", child | ES_PASSWORD, false},
        {u"RichEdit20W", child | ES_PASSWORD, false},
        {u"Edit", child, true},
        {u"Button", child | ES_PASSWORD, true},  // BS_LEFTTEXT, the same bit
        {u"Static", child | ES_PASSWORD, true},
    };
    constexpr uintptr_t box = 0x9030;
    test::addWindow(box, 100, u"", u"C:\\Windows\\notepad.exe", notepad);
    for (const auto& c : cases) {
        const std::string what = utf8(c.cls) + " " + std::to_string(c.style);
        test::windowOf(reinterpret_cast<HWND>(box))->Class = c.cls;
        test::windowOf(reinterpret_cast<HWND>(box))->Style = c.style;
        fake().ScreenReadThreads.clear();
        begin();
        moveTo(300, 200, box);
        runWorker(100);
        mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, box);
        EXPECT_EQ(lastDownsLook() != 0, c.look) << what;
        EXPECT_EQ(fake().ScreenReadThreads.empty(), !c.look) << what << ": read before it";
        stopRecording();
    }

    // Nor over a window of this program, whose presses are left out.
    fake().ScreenReadThreads.clear();
    begin();
    moveTo(300, 200, ownChild);
    runWorker(100);
    EXPECT_TRUE(fake().ScreenReadThreads.empty());
    EXPECT_EQ(slotsIn(SlotState::Ready), 0u);
}

// The fakes' BitBlt, refusing once `bitBltsLeft` reads have been made.
int bitBltsLeft = 0;
BOOL DUBRIK_WINAPI rationedBitBlt(HDC to, int x, int y, int w, int h, HDC from, int sx, int sy,
                                  DWORD rop) {
    if (bitBltsLeft == 0) return 0;
    --bitBltsLeft;
    return fakeBitBlt(to, x, y, w, h, from, sx, sy, rop);
}
void refuseReadsAfter(int reads) {
    bitBltsLeft = reads;
    sys::BitBlt = rationedBitBlt;
}

TEST_F(SpotCapture, NoLookWhenAReadFailsOrShowsNothingToWaitFor) {
    fakeBitBlt = sys::BitBlt;
    struct Case {
        const char* what;
        std::function<void(SpotCapture&)> arrange;
        bool look;
    } cases[] = {
        {"both reads", [](SpotCapture&) {}, true},
        {"a black screen (protected content)", [](SpotCapture&) { fake().ScreenAt = nullptr; },
         false},
        {"the first read refused", [](SpotCapture&) { refuseReadsAfter(0); }, false},
        {"the second read refused", [](SpotCapture&) { refuseReadsAfter(1); }, false},
        {"everything changed between the reads",
         [](SpotCapture& t) {
             t.runWorker(45);
             scene = 3;
         },
         false},
    };
    for (const auto& c : cases) {
        scene = 0;
        fake().ScreenAt = textured;
        sys::BitBlt = fakeBitBlt;
        begin();
        moveTo(300, 200);
        c.arrange(*this);
        runWorker(100);
        mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, notepadEdit);
        EXPECT_EQ(lastDownsLook() != 0, c.look) << c.what;
        stopRecording();
    }
    sys::BitBlt = fakeBitBlt;

    // Off the screen there is nothing to read.
    begin();
    fake().ScreenReadThreads.clear();
    moveTo(5000, 200);
    runWorker(100);
    mouse(WM_LBUTTONDOWN, 5000, 200, 0, 0, notepadEdit);
    EXPECT_EQ(lastDownsLook(), 0u);
    EXPECT_TRUE(fake().ScreenReadThreads.empty());
}

// The hooks note the pointer and take what the worker made; they never read.
TEST_F(SpotCapture, TheHooksNeverReadTheScreen) {
    begin();
    for (int i = 0; i < 50; ++i) {
        moveTo(100 + i, 200);
        mouse(WM_LBUTTONDOWN, 100 + i, 200, 0, 0, notepadEdit);
        mouse(WM_LBUTTONUP, 100 + i, 200, 0, 0, notepadEdit);
        mouse(WM_MOUSEWHEEL, 100 + i, 200, 0x00780000, 0, notepadEdit);
        key(WM_KEYDOWN, 'A', 30);
        key(WM_KEYUP, 'A', 30);
    }
    EXPECT_TRUE(fake().ScreenReadThreads.empty());
    EXPECT_EQ(recEvents.Count, 1u + 50 * 5) << "one focus event, then every input";
}

// Presses claim patches faster than the status tick moves them: the slots bound what waits,
// the worker takes none while all are claimed, and the looks come out in the order claimed
// whichever slots held them.
TEST_F(SpotCapture, TheLooksFollowThePressesInOrderAndWhatWaitsIsBounded) {
    begin();
    std::vector<uint32_t> sceneOfPress;  // by press; 99 for a press without a look
    auto pressAt = [&](int32_t x, uint32_t withScene, bool rest) {
        scene = withScene;
        moveTo(x, 300);
        if (rest) runWorker(100);
        mouse(WM_LBUTTONDOWN, x, 300, 0, 0, notepadEdit);
        mouse(WM_LBUTTONUP, x, 300, 0, 0, notepadEdit);
        sceneOfPress.push_back(lastDownsLook() ? withScene : 99);
    };
    // Rests with no press leave their patches unclaimed: the worker takes those slots again.
    for (int i = 0; i < 40; ++i) {
        moveTo(10 + i, 10);
        runWorker(100);
        EXPECT_EQ(slotsIn(SlotState::Ready), std::min<size_t>(size_t(i) + 1, captureSlotCount));
    }
    pressAt(100, 1, true);
    pressAt(110, 2, true);
    moveTo(900, 900);
    runWorker(100);  // a patch nobody takes, in the slot that the next press would have had
    pressAt(120, 3, true);
    keepClaimedLooks();  // the tick
    EXPECT_EQ(slotsIn(SlotState::Claimed), 0u);
    // 20 px apart: no press is the second of a double-click.
    for (uint32_t k = 0; k < captureSlotCount + 3; ++k)
        pressAt(200 + 20 * int32_t(k), 10 + k, true);
    EXPECT_EQ(slotsIn(SlotState::Claimed), captureSlotCount) << "every slot claimed";
    EXPECT_EQ(std::count(sceneOfPress.begin(), sceneOfPress.end(), 99u), 3)
        << "no patch while no slot is free";
    keepClaimedLooks();
    pressAt(500, 30, true);
    EXPECT_NE(sceneOfPress.back(), 99u) << "the tick freed the slots";
    pressAt(520, 31, false);
    EXPECT_EQ(sceneOfPress.back(), 99u);
    moveTo(900, 900);
    runWorker(100);
    EXPECT_EQ(slotsIn(SlotState::Ready), 1u) << "a patch that no press took";

    const EventList list = stopRecording();
    const LookList looks = recordedLooks();
    size_t press = 0, withLook = 0;
    for (const Event& e : list) {
        if (e.Kind != EventKind::Down) continue;
        ASSERT_LT(press, sceneOfPress.size());
        const uint32_t want = sceneOfPress[press++];
        if (want == 99) {
            EXPECT_EQ(e.Aside, 0u) << "press " << press;
            continue;
        }
        ++withLook;
        ASSERT_EQ(e.Aside, withLook) << "press " << press;
        scene = want;
        expectLookOf(looks[e.Aside - 1], e.X, e.Y, 96, "a press of the series");
    }
    EXPECT_EQ(press, sceneOfPress.size());
    EXPECT_EQ(looks.size(), withLook);
    for (const CaptureSlot& slot : captureSlots) {
        EXPECT_EQ(slot.State.load(), SlotState::Free);
        EXPECT_TRUE(slot.Picture.Picture.Luma.empty()) << "the unclaimed patches freed";
    }
}

// With the patch, the worker notes what the press acts on: the child control under the point
// (its class and ID, only where the class is the same in every run, and a button's caption
// without its access key's mark) and the coarse picture of the whole window, with the point's
// place in it.
TEST_F(SpotCapture, APressKeepsTheControlUnderItAndAPictureOfItsWindow) {
    const uintptr_t perRun = 0x9020, save = 0x9021, odd = 0x9022, hung = 0x9023;
    test::addWindow(perRun, 100, u"Afx:00400000:0:00010005:00000010:00000000",
                    u"C:\\Windows\\notepad.exe", notepad);
    auto button = [](uintptr_t h, DWORD pid, int32_t id, std::u16string caption) {
        test::addWindow(h, pid, u"Button", u"C:\\Windows\\notepad.exe", notepad);
        test::windowOf(reinterpret_cast<HWND>(h))->Id = id;
        test::windowOf(reinterpret_cast<HWND>(h))->Title = std::move(caption);
    };
    button(save, 100, 1, u"&Kaydet");
    button(odd, 100, 2, u"A&&B\tC&");
    button(hung, 100, 3, u"&Tamam");
    test::windowOf(reinterpret_cast<HWND>(hung))->Hung = true;
    test::windowOf(reinterpret_cast<HWND>(notepadEdit))->Id = 42;
    test::windowOf(reinterpret_cast<HWND>(notepadEdit))->Title = u"a secret typed";
    test::windowOf(reinterpret_cast<HWND>(notepad))->Rect = RECT{100, 50, 740, 530};
    struct Case {
        const char* what;
        uintptr_t under;
        const char* cls;
        int32_t id;
        const char* caption;
    } cases[] = {{"an edit box: its text is no caption", notepadEdit, "Edit", 42, ""},
                 {"the window itself", notepad, "", 0, ""},
                 {"a control whose class is made anew each run", perRun, "", 0, ""},
                 {"a button", save, "Button", 1, "Kaydet"},
                 {"a button with a doubled &, a tab and a last &", odd, "Button", 2, "A&B C"},
                 {"a button of a hung program: no wait, no caption", hung, "Button", 3, ""}};
    for (const Case& c : cases) {
        begin();
        moveTo(300, 200, c.under);
        runWorker(100);
        mouse(WM_LBUTTONDOWN, 300, 200, 0, 0, c.under);
        mouse(WM_LBUTTONUP, 300, 200, 0, 0, c.under);
        stopRecording();
        const LookList looks = recordedLooks();
        ASSERT_EQ(looks.size(), 1u) << c.what;
        EXPECT_EQ(looks[0].ControlClass, c.cls) << c.what;
        EXPECT_EQ(looks[0].ControlId, c.id) << c.what;
        EXPECT_EQ(looks[0].ControlText, c.caption) << c.what;
        Scene want;
        want.Width = 640;
        want.Height = 480;
        want.AtX = 200;
        want.AtY = 150;
        sceneGrid(want.Width, want.Height, want.Columns, want.Rows);
        std::vector<uint8_t> samples;
        ASSERT_TRUE(readScene(Area{100, 50, 640, 480}, want, samples));
        EXPECT_EQ(want.Columns, sceneMaxCells);
        EXPECT_EQ(looks[0].Window, want) << c.what;
    }
}

// A press that finds the newest patch taken at another point gives it back: however many such
// presses a recording has, the worker keeps slots for the later presses' looks.
TEST_F(SpotCapture, APressThatFindsAnotherPointsPatchGivesItBack) {
    begin();
    for (int32_t i = 0; i < int32_t(captureSlotCount) + 4; ++i) {
        moveTo(100 + 20 * i, 100);
        runWorker(100);  // a patch at the rest
        moveTo(100 + 20 * i, 400);
        mouse(WM_LBUTTONDOWN, 100 + 20 * i, 400, 0, 0, notepadEdit);  // at once, elsewhere
        mouse(WM_LBUTTONUP, 100 + 20 * i, 400, 0, 0, notepadEdit);
        EXPECT_EQ(lastDownsLook(), 0u) << "press " << i;
    }
    EXPECT_EQ(slotsIn(SlotState::Claimed), 0u);
    moveTo(700, 700);
    runWorker(100);
    mouse(WM_LBUTTONDOWN, 700, 700, 0, 0, notepadEdit);
    mouse(WM_LBUTTONUP, 700, 700, 0, 0, notepadEdit);
    EXPECT_EQ(lastDownsLook(), 1u) << "the later press keeps its look";
}

// The real worker on its own thread: it reads, the hook's thread never does.
TEST_F(SpotCapture, TheWorkersThreadReadsTheScreenAndTheHooksThreadNever) {
    captureOnThread = true;
    fake().WindowUnderPoint = reinterpret_cast<HWND>(notepadEdit);  // before the thread runs
    ASSERT_TRUE(startRecording(false));
    ASSERT_EQ(liveCaptures.load(), 1u);
    MSLLHOOKSTRUCT r{};
    r.Pt = {300, 200};
    mouseProc(0, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&r));
    // Waits for the worker's patch as long as a loaded machine may need, never for a set time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (latestCapture.load() == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    mouseProc(0, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&r));
    mouseProc(0, WM_LBUTTONUP, reinterpret_cast<LPARAM>(&r));
    const EventList list = stopRecording();
    EXPECT_EQ(liveCaptures.load(), 0u);
    const LookList looks = recordedLooks();
    ASSERT_EQ(looks.size(), 1u);
    expectLookOf(looks[0], 300, 200, 96, "the thread's patch");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].Aside, 1u);
    std::lock_guard lock(fake().Lock);
    ASSERT_GE(fake().ScreenReadThreads.size(), 2u);
    for (const auto& id : fake().ScreenReadThreads) EXPECT_NE(id, std::this_thread::get_id());
}

// The recorder inside the window.
class RecordingWindow : public test::AppTest {
   protected:
    void TearDown() override {
        if (recording) stopRecording();
        test::AppTest::TearDown();
    }
};

// More presses than there are slots: the status tick moves the claimed patches on, and the
// macro made at the stop holds a look for every press.
TEST_F(RecordingWindow, EveryPressesLookReachesTheMacro) {
    create();
    scene = 0;
    fake().ScreenAt = textured;
    fake().WindowUnderPoint = reinterpret_cast<HWND>(0x9000);  // another program's
    doRecord();
    ASSERT_TRUE(recording);
    int64_t now = 0, nextStep = 0;
    const size_t presses = 3 * captureSlotCount;
    for (size_t i = 0; i < presses; ++i) {
        MSLLHOOKSTRUCT r{};
        r.Pt = {int32_t(100 + 20 * i), 300};
        mouseProc(0, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&r));
        for (now += 100; nextStep <= now;) nextStep += captureStep(captureWorker, nextStep);
        mouseProc(0, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&r));
        mouseProc(0, WM_LBUTTONUP, reinterpret_cast<LPARAM>(&r));
        if (i % 4 == 3) wndProc(hwndMain, WM_TIMER, timerRec, 0);
    }
    doStop();
    ASSERT_TRUE(curMacro);
    ASSERT_TRUE(curMacro->Looks);
    EXPECT_EQ(curMacro->Looks->size(), presses);
    size_t downs = 0;
    for (const Event& e : *curMacro->Events) {
        if (e.Kind != EventKind::Down) continue;
        ++downs;
        const Look* look = pressLook(curMacro->Looks.get(), e);
        ASSERT_NE(look, nullptr) << "press " << downs;
        expectLookOf(*look, e.X, e.Y, 96, "a press in the window");
    }
    EXPECT_EQ(downs, presses);
}

// Every way a recording ends stops the worker's thread and waits for it.
TEST_F(RecordingWindow, TheWorkerIsStoppedAndJoinedAtEveryEnd) {
    struct Case {
        const char* what;
        std::function<void()> end;
    } cases[] = {
        {"Stop or F10", [] { doStop(); }},
        {"memory ran out",
         [] {
             recEvents.OutOfMemory = true;
             wndProc(hwndMain, WM_TIMER, timerRec, 0);
         }},
        {"the window closes", [] { wndProc(hwndMain, WM_CLOSE, 0, 0); }},
        {"the session ends", [] { wndProc(hwndMain, WM_ENDSESSION, 1, 0); }},
        {"the program is asked to go",
         [] { wndProc(hwndMain, WM_ENDSESSION, 1, ENDSESSION_CLOSEAPP); }},
        {"the recorder's own stop", [] { stopRecording(); }},
    };
    sys::DestroyWindow = [](HWND) -> BOOL { return 1; };
    create();
    captureOnThread = true;
    for (const auto& c : cases) {
        doRecord();
        ASSERT_TRUE(recording) << c.what;
        EXPECT_EQ(liveCaptures.load(), 1u) << c.what;
        c.end();
        EXPECT_FALSE(recording) << c.what;
        EXPECT_EQ(liveCaptures.load(), 0u) << c.what;
    }

    // A new recording over a running one replaces its worker; a refused hook starts none.
    ASSERT_TRUE(startRecording(false));
    ASSERT_TRUE(startRecording(false));
    EXPECT_EQ(liveCaptures.load(), 1u);
    stopRecording();
    EXPECT_EQ(liveCaptures.load(), 0u);
    fake().RefuseMouseHook = true;
    EXPECT_FALSE(startRecording(false));
    EXPECT_EQ(liveCaptures.load(), 0u);
}

}  // namespace
}  // namespace dubrik
