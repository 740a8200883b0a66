// The recorder and the player against the real system under Wine, with no fakes: the real
// low-level hooks, real SendInput, real posted messages. Needs a desktop (the Wine prefix of
// the tests runs every program in a virtual desktop).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "play.h"
#include "record.h"

namespace dubrik {
namespace {

constexpr UINT msgProducerDone = WM_APP + 10;
constexpr DWORD LLMHF_INJECTED = 1;

// What the test's own hooks saw, in order.
struct Seen {
    UINT Message;
    int32_t X, Y;
    DWORD Data;  // mouseData, or the key's vkCode
    DWORD Flags;
    uintptr_t Extra;
    DWORD Scan = 0;  // keys only
};
std::vector<Seen> seen;
std::vector<std::pair<UINT, std::pair<WPARAM, LPARAM>>> sinkMessages;
bool producerDone = false;

LRESULT DUBRIK_WINAPI observeMouse(int code, WPARAM w, LPARAM l) {
    if (code >= 0) {
        const auto& r = *reinterpret_cast<const MSLLHOOKSTRUCT*>(l);
        seen.push_back({UINT(w), r.Pt.X, r.Pt.Y, r.MouseData, r.Flags, r.DwExtraInfo});
    }
    return sys::CallNextHookEx(nullptr, code, w, l);
}

LRESULT DUBRIK_WINAPI observeKeys(int code, WPARAM w, LPARAM l) {
    if (code >= 0) {
        const auto& r = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
        seen.push_back({UINT(w), 0, 0, r.VkCode, r.Flags, r.DwExtraInfo, r.ScanCode});
    }
    return sys::CallNextHookEx(nullptr, code, w, l);
}

Event mouseEvent(int64_t t, EventKind kind, int32_t x, int32_t y, int64_t btn = 0,
                 int32_t delta = 0) {
    return Event{.T = t, .X = x, .Y = y, .Btn = btn, .Delta = delta, .Kind = kind};
}

Event keyEvent(int64_t t, EventKind kind, uint16_t vk, uint16_t scan) {
    return Event{.T = t, .Vk = vk, .Scan = scan, .Kind = kind};
}

bool isButtonOrWheel(UINT m) {
    return m > WM_MOUSEMOVE && m <= WM_MOUSEHWHEEL;
}

std::vector<Seen> ownInputs() {
    std::vector<Seen> out;
    for (const Seen& s : seen)
        if (s.Extra == injectMarker) out.push_back(s);
    return out;
}

// Compares what the hooks saw with what was expected. A mouse input that moves and presses at
// once may reach the hooks as a move followed by the press at the same point; such a move is
// let through. Gives "" on a match, else the first difference.
std::string compare(const std::vector<Seen>& seenList, const std::vector<Seen>& expected) {
    size_t i = 0, j = 0;
    auto same = [](const Seen& a, const Seen& b) {
        bool key = a.Message >= WM_KEYDOWN && a.Message <= WM_SYSKEYUP;
        return a.Message == b.Message && (key ? a.Data == b.Data : a.X == b.X && a.Y == b.Y);
    };
    while (i < seenList.size() && j < expected.size()) {
        if (same(seenList[i], expected[j])) {
            ++i, ++j;
        } else if (seenList[i].Message == WM_MOUSEMOVE && isButtonOrWheel(expected[j].Message) &&
                   seenList[i].X == expected[j].X && seenList[i].Y == expected[j].Y) {
            ++i;
        } else {
            return "input " + std::to_string(i) + " is message " +
                   std::to_string(seenList[i].Message) + " at " + std::to_string(seenList[i].X) +
                   "," + std::to_string(seenList[i].Y) + ", expected " +
                   std::to_string(expected[j].Message) + " at " + std::to_string(expected[j].X) +
                   "," + std::to_string(expected[j].Y);
        }
    }
    if (i != seenList.size() || j != expected.size())
        return "saw " + std::to_string(seenList.size()) + " inputs, expected " +
               std::to_string(expected.size());
    return "";
}

// The characters that reach the window with the keyboard focus.
std::vector<WPARAM> typed;

LRESULT DUBRIK_WINAPI typingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    constexpr UINT WM_CHAR = 0x0102;
    if (msg == WM_CHAR) typed.push_back(w);
    return sys::DefWindowProcW(h, msg, w, l);
}

LRESULT DUBRIK_WINAPI sinkProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == msgProgress || msg == msgDone) sinkMessages.push_back({msg, {w, l}});
    if (msg == msgProgress) progressPending.exchange(0);  // handled, as the window does
    if (msg == msgProducerDone) producerDone = true;
    return sys::DefWindowProcW(h, msg, w, l);
}

// A top-level window of a class of its own, titled with the class name.
HWND testWindow(WNDPROC proc, const char16_t* className, DWORD style, int x, int y, int width,
                int height) {
    WNDCLASSEXW wc{};
    wc.CbSize = sizeof wc;
    wc.LpfnWndProc = proc;
    wc.HInstance = sys::GetModuleHandleW(nullptr);
    wc.LpszClassName = className;
    sys::RegisterClassExW(&wc);
    return sys::CreateWindowExW(0, className, className, style, x, y, width, height, nullptr,
                                nullptr, wc.HInstance, nullptr);
}

class RealSystem : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(bindSystem());
        sink = testWindow(sinkProc, u"DubrikTestSink", 0, 0, 0, 10, 10);
        ASSERT_NE(sink, nullptr);
        windowAlive.exchange(1);  // the task's reports go to the sink
    }
    void SetUp() override {
        seen.clear();
        sinkMessages.clear();
        producerDone = false;
        hwndMain = sink;
        box = virtualScreen();
        ASSERT_GT(box.width, 0);
    }
    void TearDown() override {
        removeHooks();
        for (HHOOK h : observers) sys::UnhookWindowsHookEx(h);
        observers.clear();
    }

    // Pumps messages (the hooks run in here) until the condition holds or time runs out.
    template <class Pred>
    bool pumpUntil(Pred done, int timeoutMs = 20000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uintptr_t timer = sys::SetTimer(nullptr, 0, 5, nullptr);
        MSG m{};
        while (!done() && std::chrono::steady_clock::now() < until &&
               sys::GetMessageW(&m, nullptr, 0, 0) > 0) {
            sys::TranslateMessage(&m);
            sys::DispatchMessageW(&m);
        }
        sys::KillTimer(nullptr, timer);
        return done();
    }

    void observe() {
        HMODULE self = sys::GetModuleHandleW(nullptr);
        observers.push_back(sys::SetWindowsHookExW(WH_MOUSE_LL, observeMouse, self, 0));
        observers.push_back(sys::SetWindowsHookExW(WH_KEYBOARD_LL, observeKeys, self, 0));
        ASSERT_NE(observers[0], nullptr);
        ASSERT_NE(observers[1], nullptr);
    }

    static inline HWND sink = nullptr;
    screenBox box;
    std::vector<HHOOK> observers;
};

// One of every kind of input, from another thread, while this one pumps messages.
void produceEveryKind(screenBox b, uint64_t extra) {
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(4)); };
    auto mouse = [&](int32_t x, int32_t y, DWORD flags, DWORD data) {
        MOUSEINPUT in{};
        in.Type = INPUT_MOUSE;
        auto p = b.abs(x, y);
        in.Dx = p.dx;
        in.Dy = p.dy;
        in.Flags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_MOVE;
        in.MouseData = data;
        in.ExtraInfo = extra;
        sys::SendInput(1, &in, sizeof in);
        pause();
    };
    auto key = [&](WORD vk, WORD scan, DWORD flags) {
        KEYBDINPUT in{};
        in.Type = INPUT_KEYBOARD;
        in.Vk = vk;
        in.Scan = scan;
        in.Flags = flags;
        in.ExtraInfo = extra;
        sys::SendInput(1, &in, sizeof in);
        pause();
    };
    mouse(100, 200, 0, 0);
    mouse(100, 200, MOUSEEVENTF_LEFTDOWN, 0);
    mouse(110, 200, MOUSEEVENTF_LEFTUP, 0);
    mouse(120, 210, MOUSEEVENTF_RIGHTDOWN, 0);
    mouse(120, 210, MOUSEEVENTF_RIGHTUP, 0);
    mouse(130, 220, MOUSEEVENTF_XDOWN, XBUTTON2);
    mouse(130, 220, MOUSEEVENTF_XUP, XBUTTON2);
    mouse(130, 220, MOUSEEVENTF_WHEEL, DWORD(-120));
    mouse(130, 220, MOUSEEVENTF_HWHEEL, 120);
    key('A', 30, 0);
    key('A', 30, KEYEVENTF_KEYUP);
    key(WORD(VK_F9), 0x43, 0);
    key(WORD(VK_F9), 0x43, KEYEVENTF_KEYUP);
    key(0xA0, 42, 0);
    key(0x27, 77, KEYEVENTF_EXTENDEDKEY);
    key(0x27, 77, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP);
    key(0xA0, 42, KEYEVENTF_KEYUP);
}

TEST_F(RealSystem, RecordsRealInputOfEveryKindButNeverItsOwn) {
    ASSERT_TRUE(startRecording(true));
    std::thread producer([b = box] {
        produceEveryKind(b, 0);
        produceEveryKind(b, injectMarker);
        sys::PostMessageW(sink, msgProducerDone, 0, 0);
    });
    ASSERT_TRUE(pumpUntil([] { return producerDone; }));
    producer.join();
    pumpUntil([] { return false; }, 100);  // let the last hook calls through
    EventList events = stopRecording();
    // Which window is in front of Wine's desktop is not this test's to choose: a "focus" event
    // may come before the keys, and then it names that window's program.
    const TargetList targets = recordedTargets();
    std::erase_if(events, [&](const Event& e) {
        if (e.Kind != EventKind::Focus) return false;
        const Target& t = focusTarget(&targets, e);
        EXPECT_TRUE(t.Exe.ends_with(".exe") || !t.Class.empty()) << t.Exe << "|" << t.Class;
        return true;
    });

    std::vector<std::string> kinds;
    for (const Event& e : events)
        kinds.push_back(std::string(textFromKind(e.Kind)) + std::to_string(e.Btn ? e.Btn : e.Vk));
    // Wine reports a move before a button input at a new place; only the moves differ.
    std::vector<std::string> withoutMoves;
    for (const auto& k : kinds)
        if (k.rfind("move", 0) != 0) withoutMoves.push_back(k);
    EXPECT_EQ(withoutMoves, (std::vector<std::string>{
                                "down1", "up1", "down2", "up2", "down5", "up5", "wheel0", "hwheel0",
                                "kdown65", "kup65", "kdown160", "kdown39", "kup39", "kup160"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].Kind, EventKind::Move);
    EXPECT_EQ(events[0].X, 100);
    EXPECT_EQ(events[0].Y, 200);
    EXPECT_EQ(events[0].T, 0);
    for (const Event& e : events) {
        if (e.Kind == EventKind::Up && e.Btn == 1) {
            EXPECT_EQ(e.X, 110);
        }
        if (e.Kind == EventKind::Wheel) {
            EXPECT_EQ(e.Delta, -120);
        }
        if (e.Kind == EventKind::HWheel) {
            EXPECT_EQ(e.Delta, 120);
        }
        if (e.Vk == 39) {
            EXPECT_TRUE(e.Ext);
        }
    }
}

TEST_F(RealSystem, PlaysEveryInputInOrderWithTheMarkerAndReportsInOrder) {
    observe();
    EventList events{mouseEvent(0, EventKind::Move, 50, 60),
                     mouseEvent(10, EventKind::Down, 50, 60, 1),
                     mouseEvent(20, EventKind::Move, 70, 80),
                     mouseEvent(30, EventKind::Up, 70, 80, 1),
                     keyEvent(40, EventKind::KDown, 'Q', 16),
                     keyEvent(50, EventKind::KUp, 'Q', 16),
                     mouseEvent(60, EventKind::Wheel, 90, 95, 0, -240)};
    for (int i = 0; i < 23; ++i)
        events.push_back(mouseEvent(70 + i, EventKind::Move, 200 + i, 300));  // 30 in all

    startPlayback(sink, std::make_shared<const EventList>(events), playOpts{1, false, 10.0, 0});
    ASSERT_TRUE(
        pumpUntil([] { return !sinkMessages.empty() && sinkMessages.back().first == msgDone; }));

    std::vector<Seen> expected;
    for (const Event& e : events) {
        UINT msg = e.Kind == EventKind::Move    ? WM_MOUSEMOVE
                   : e.Kind == EventKind::Down  ? WM_LBUTTONDOWN
                   : e.Kind == EventKind::Up    ? WM_LBUTTONUP
                   : e.Kind == EventKind::KDown ? WM_KEYDOWN
                   : e.Kind == EventKind::KUp   ? WM_KEYUP
                                                : WM_MOUSEWHEEL;
        expected.push_back({msg, e.X, e.Y, e.Vk, 0, 0});
    }
    std::vector<Seen> ours = ownInputs();
    EXPECT_EQ(compare(ours, expected), "");
    for (const Seen& s : ours) {
        bool key = s.Message == WM_KEYDOWN || s.Message == WM_KEYUP;
        EXPECT_TRUE(s.Flags & (key ? LLKHF_INJECTED : LLMHF_INJECTED)) << s.Message;
        if (s.Message == WM_MOUSEWHEEL) {
            EXPECT_EQ(int16_t(s.Data >> 16), -240);
        }
    }

    // A report is posted only once the window has handled the previous one, so how many
    // arrive depends on how fast this thread takes them: the first of the pass, then some of
    // the others in their order, and the end last.
    using Report = std::pair<UINT, std::pair<WPARAM, LPARAM>>;
    const std::vector<Report> possible = {
        {msgProgress, {1, 0}}, {msgProgress, {1, 1}}, {msgProgress, {1, 26}}};
    ASSERT_GE(sinkMessages.size(), 2u);
    EXPECT_EQ(sinkMessages.front(), possible.front());
    EXPECT_EQ(sinkMessages.back(), (Report{msgDone, {0, 0}}));
    auto next = possible.begin();
    for (size_t i = 0; i + 1 < sinkMessages.size(); ++i) {
        next = std::find(next, possible.end(), sinkMessages[i]);
        ASSERT_NE(next, possible.end()) << "report " << i << " out of order or unknown";
        ++next;
    }
}

TEST_F(RealSystem, AStopInTheMiddleOfADragReleasesTheButtonWhereItWentDown) {
    observe();
    // Shift and the left button go down, then the drag would go on for ten minutes.
    const EventList events{
        mouseEvent(0, EventKind::Move, 300, 310), mouseEvent(0, EventKind::Down, 300, 310, 1),
        keyEvent(0, EventKind::KDown, 0xA0, 42), mouseEvent(0, EventKind::Move, 500, 520),
        mouseEvent(600000, EventKind::Up, 500, 520, 1)};
    startPlayback(sink, std::make_shared<const EventList>(events), playOpts{1, false, 1.0, 0});
    ASSERT_TRUE(pumpUntil([&] { return ownInputs().size() >= 4; }));
    stopReq.exchange(1);
    ASSERT_TRUE(
        pumpUntil([] { return !sinkMessages.empty() && sinkMessages.back().first == msgDone; }));
    EXPECT_EQ(sinkMessages.back().second.first, 1u);
    pumpUntil([] { return false; }, 100);

    // Everything up to the stop, then the key released first and the button where it went down.
    EXPECT_EQ(compare(ownInputs(), {{WM_MOUSEMOVE, 300, 310, 0, 0, 0},
                                    {WM_LBUTTONDOWN, 300, 310, 0, 0, 0},
                                    {WM_KEYDOWN, 0, 0, 0xA0, 0, 0},
                                    {WM_MOUSEMOVE, 500, 520, 0, 0, 0},
                                    {WM_KEYUP, 0, 0, 0xA0, 0, 0},
                                    {WM_LBUTTONUP, 300, 310, 0, 0, 0}}),
              "");
}

// A character typed through an input method or the on-screen keyboard reaches the hooks as
// VK_PACKET with the character in the scan code; its replay must type the same character.
TEST_F(RealSystem, APacketCharacterIsRecordedAndReplayedAsTheSameUnicodeInput) {
    ASSERT_TRUE(startRecording(false));
    std::thread producer([] {
        for (DWORD flags : {KEYEVENTF_UNICODE, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP}) {
            KEYBDINPUT in{};
            in.Type = INPUT_KEYBOARD;
            in.Scan = 0x015F;  // ş
            in.Flags = flags;
            sys::SendInput(1, &in, sizeof in);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        sys::PostMessageW(sink, msgProducerDone, 0, 0);
    });
    ASSERT_TRUE(pumpUntil([] { return producerDone; }));
    producer.join();
    pumpUntil([] { return false; }, 100);
    EventList events = stopRecording();
    std::erase_if(events, [](const Event& e) { return !countable(e); });
    ASSERT_EQ(events.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].Kind, i == 0 ? EventKind::KDown : EventKind::KUp);
        EXPECT_EQ(events[i].Vk, VK_PACKET);
        EXPECT_EQ(events[i].Scan, 0x015F);
    }

    // The replay, into a window of this program that has the keyboard focus.
    HWND typing = testWindow(typingProc, u"DubrikTestTyping", WS_VISIBLE, 100, 100, 200, 100);
    ASSERT_NE(typing, nullptr);
    pumpUntil([] { return false; }, 100);
    typed.clear();
    observe();
    startPlayback(sink, std::make_shared<const EventList>(events), playOpts{1, false, 10.0, 0});
    ASSERT_TRUE(
        pumpUntil([] { return !sinkMessages.empty() && sinkMessages.back().first == msgDone; }));
    pumpUntil([] { return !typed.empty(); }, 1000);
    sys::DestroyWindow(typing);
    std::vector<Seen> ours = ownInputs();
    ASSERT_EQ(ours.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ours[i].Message, i == 0 ? WM_KEYDOWN : WM_KEYUP);
        EXPECT_EQ(ours[i].Data, VK_PACKET);
        EXPECT_EQ(ours[i].Scan, 0x015Fu);
        EXPECT_TRUE(ours[i].Flags & LLKHF_INJECTED);
    }
    EXPECT_EQ(typed, std::vector<WPARAM>{0x015F}) << "the character typed again";
}

// Whatever timer the system offers (or none), a wait may end late but never early: the
// playback sends nothing before its time.
TEST(RealWait, NeverEndsBeforeItsDeadline) {
    sys::timeBeginPeriod(1);
    WaitTimer timer = openWaitTimer();
    EXPECT_GE(timer.LeadNs, timer.Handle ? timerMarginNs : 0);
    stopReq.exchange(0);
    for (int round = 0; round < 5; ++round)
        for (int64_t span :
             {0, 20'000, 150'000, 250'000, 600'000, 1'000'000, 1'700'000, 4'200'000, 16'000'000}) {
            const int64_t deadline = playClock.Now() + span;
            EXPECT_TRUE(sleepUntil(deadline, timer));
            EXPECT_GE(playClock.Now(), deadline) << span;
        }
    closeWaitTimer(timer);
    EXPECT_EQ(timer.Handle, nullptr);
    sys::timeEndPeriod(1);
}

}  // namespace
}  // namespace dubrik
