// The playback's wait for the window that each press was recorded on, in virtual time over
// the fake window system.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "appfakes.h"
#include "buttonscreen.h"
#include "fakes.h"
#include "main.h"
#include "play.h"

namespace dubrik {
namespace {

using test::fake;
using test::schedule;

constexpr int64_t ms = 1'000'000;
const HWND notepad = reinterpret_cast<HWND>(0x2000);
const HWND browser = reinterpret_cast<HWND>(0x3000);

Event make(int64_t t, EventKind kind, int32_t x = 0, int32_t y = 0) {
    Event e;
    e.T = t;
    e.Kind = kind;
    e.X = x;
    e.Y = y;
    return e;
}
// A "focus" event naming targets()[index].
Event focus(int64_t t, uint32_t index) {
    Event e = make(t, EventKind::Focus);
    e.Aside = index + 1;
    return e;
}
Event down(int64_t t, int32_t x, int32_t y, int64_t btn = 1) {
    Event e = make(t, EventKind::Down, x, y);
    e.Btn = btn;
    return e;
}
Event up(int64_t t, int32_t x, int32_t y, int64_t btn = 1) {
    Event e = make(t, EventKind::Up, x, y);
    e.Btn = btn;
    return e;
}
using test::key;
Event wheel(int64_t t, int32_t x, int32_t y) {
    Event e = make(t, EventKind::Wheel, x, y);
    e.Delta = 120;
    return e;
}
Event move(int64_t t, int32_t x = 5, int32_t y = 5) {
    return make(t, EventKind::Move, x, y);
}

// The targets: 0 the editor, 1 the browser by its program alone, 2 the editor's program with
// another class, 3 the editor by its program written in capitals.
std::shared_ptr<const TargetList> targets() {
    return std::make_shared<const TargetList>(TargetList{{"notepad.exe", "Notepad"},
                                                         {"chrome.exe", ""},
                                                         {"notepad.exe", "Other"},
                                                         {"NOTEPAD.EXE", ""}});
}

EventList withoutFocus(const EventList& events) {
    EventList out;
    for (const Event& e : events)
        if (e.Kind != EventKind::Focus) out.push_back(e);
    return out;
}

class Wait : public test::Fakes {
   protected:
    void SetUp() override {
        test::Fakes::SetUp();
        test::useVirtualTime();
        world();
    }
    // The editor in front and under every point, and the browser.
    static void world() {
        test::addWindow(0x2000, 100, u"Notepad", u"C:\\Windows\\notepad.exe");
        test::addWindow(0x2010, 100, u"Edit", u"C:\\Windows\\notepad.exe", 0x2000);
        test::addWindow(0x3000, 200, u"Chrome_WidgetWin_1", u"C:\\Apps\\chrome.exe");
        fake().Foreground = notepad;
        fake().WindowUnderPoint = reinterpret_cast<HWND>(0x2010);  // the editor's child
    }
    // Plays one pass at speed 1 on this thread; gives msgDone's wParam.
    WPARAM play(const EventList& events, std::shared_ptr<const TargetList> list = targets()) {
        playing.exchange(1);
        playLoop(fake().OwnWindow, std::make_shared<const EventList>(events),
                 playOpts{1, false, 1.0, 0, std::move(list)});
        return done().WParam;
    }
    static test::PostedMessage done() {
        for (const auto& m : fake().Posted)
            if (m.Message == msgDone) return m;
        ADD_FAILURE() << "no msgDone";
        return {};
    }
    static std::vector<test::PostedMessage> waiting() { return test::postedOf(msgWaiting); }
    // Another playback in the same test, from virtual time 0.
    static void restart() {
        test::resetFake();
        stopReq.exchange(0);
        world();
    }
};

// A click into the editor, typing, a wheel turn and a click into the browser.
EventList sample() {
    return {move(0),
            focus(10, 0),
            down(10, 100, 100),
            up(60, 100, 100),
            key(100, true),
            key(120, false),
            wheel(150, 100, 100),
            focus(300, 1),
            down(300, 50, 50),
            up(340, 50, 50),
            move(400)};
}

TEST_F(Wait, TargetsThatAreThereChangeNoDeadline) {
    const EventList events = withoutFocus(sample());
    ASSERT_EQ(play(events, nullptr), 0u);
    const std::vector<int64_t> plain = fake().InputAt;
    EXPECT_TRUE(fake().PointsAsked.empty()) << "a macro without focus events looks for nothing";
    EXPECT_EQ(fake().NameLookups, 0);

    restart();
    schedule({{600 * ms, [] { fake().WindowUnderPoint = browser; }}});
    ASSERT_EQ(play(sample()), 0u);
    EXPECT_EQ(fake().InputAt, plain);
    EXPECT_EQ(plain.front(), 400 * ms);
    EXPECT_EQ(plain.back(), 800 * ms);
    EXPECT_TRUE(waiting().empty());
    // Every press with a point looks: the first click, the wheel and the browser's click.
    ASSERT_EQ(fake().PointsAsked.size(), 3u);
    EXPECT_EQ(fake().PointsAsked[0].X, 100);
    EXPECT_EQ(fake().PointsAsked[2].X, 50);
}

TEST_F(Wait, AWindowThatComesLateShiftsTheRestOfThePassByTheWait) {
    const EventList events = sample();
    ASSERT_EQ(play(withoutFocus(events), nullptr), 0u);
    const std::vector<int64_t> plain = fake().InputAt;

    restart();
    fake().WindowUnderPoint = nullptr;  // the desktop, until the editor opens 3 s late
    schedule({{410 * ms + 3000 * ms, [] { fake().WindowUnderPoint = notepad; }},
              {3600 * ms, [] { fake().WindowUnderPoint = browser; }}});
    ASSERT_EQ(play(events), 0u);
    ASSERT_EQ(fake().InputAt.size(), plain.size());
    EXPECT_EQ(fake().InputAt[0], plain[0]);  // the move before the press
    for (size_t i = 1; i < plain.size(); ++i)
        EXPECT_EQ(fake().InputAt[i], plain[i] + 3000 * ms) << i;
    // Shown once it passed half a second, and the end of the wait.
    auto w = waiting();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].WParam, 1u);
    EXPECT_EQ(w[0].LParam, 1);  // the index of the focus event
    EXPECT_EQ(w[0].At, 410 * ms + 510 * ms);
    EXPECT_EQ(w[1].WParam, 0u);
    EXPECT_EQ(w[1].At, 3410 * ms);
    for (int64_t s : fake().Waits) EXPECT_LE(s, stopCheckNs);
}

// A check that finds its window at once moves nothing after it, however long its looks take:
// only a wait shifts the rest of the pass.
TEST_F(Wait, ACheckWithoutAWaitShiftsNothingHoweverLongItTakes) {
    fake().LookCostNs = 2 * ms;
    EventList events;
    for (int i = 0; i < 10; ++i) {  // clicks on ten spots, a key after each
        events.push_back(focus(100 * i, i % 2 ? 3 : 0));
        events.push_back(down(100 * i, 10 * i, 10));
        events.push_back(up(100 * i + 20, 10 * i, 10));
        events.push_back(key(100 * i + 50, true));
        events.push_back(key(100 * i + 60, false));
    }
    ASSERT_EQ(play(events), 0u);
    const std::vector<int64_t>& at = fake().InputAt;
    const EventList inputs = withoutFocus(events);
    ASSERT_EQ(at.size(), inputs.size());
    for (size_t i = 0; i < at.size(); ++i) {
        const Event& e = inputs[i];
        EXPECT_GE(at[i], leadInNs + e.T * ms) << i;
        EXPECT_LE(at[i], leadInNs + e.T * ms + 3 * 2 * ms) << i << ": no more than its own looks";
    }
}

TEST_F(Wait, AShortWaitShowsNothingAndTheSpeedDoesNotShortenIt) {
    fake().WindowUnderPoint = nullptr;
    schedule({{405 * ms + 300 * ms, [] { fake().WindowUnderPoint = notepad; }}});
    playing.exchange(1);
    playLoop(
        fake().OwnWindow,
        std::make_shared<const EventList>(EventList{focus(50, 0), down(50, 1, 1), up(100, 1, 1)}),
        playOpts{1, false, 10.0, 0, targets()});
    EXPECT_EQ(done().WParam, 0u);
    EXPECT_EQ(fake().InputAt, (std::vector<int64_t>{705 * ms, 710 * ms}));
    EXPECT_TRUE(waiting().empty());
}

TEST_F(Wait, AWindowThatNeverComesStopsAfterThirtySecondsWithNothingHeld) {
    fake().WindowUnderPoint = browser;
    test::windowOf(notepad)->Visible = false;  // no editor at all
    const EventList events = {key(0, true, 0xA0), focus(10, 0), down(10, 100, 100),
                              up(60, 100, 100)};
    EXPECT_EQ(play(events), WPARAM(StopReason::NoWindow));
    EXPECT_EQ(done().LParam, 1);
    EXPECT_EQ(done().At, 410 * ms + 30'000 * ms);
    EXPECT_TRUE(fake().Mice.empty()) << "the press is never made";
    ASSERT_EQ(fake().Keys.size(), 2u);
    EXPECT_EQ(fake().Keys[1].Flags, KEYEVENTF_KEYUP);
    EXPECT_TRUE(takeHandedOver().empty());
    ASSERT_EQ(waiting().size(), 1u) << "no end of the wait before the stop";
}

TEST_F(Wait, TimeWithoutAWindowInFrontDoesNotCount) {
    fake().WindowUnderPoint = browser;
    // Locked from 1 s (seen at the end of the slice at 1010 ms) until 11 s (a slice end).
    schedule({{1000 * ms, [] { fake().Foreground = nullptr; }},
              {11'000 * ms, [] { fake().Foreground = notepad; }}});
    EXPECT_EQ(play({focus(10, 0), down(10, 100, 100)}), WPARAM(StopReason::NotInFront));
    EXPECT_EQ(done().At, 410 * ms + 30'000 * ms + 666 * stopCheckNs);
}

TEST_F(Wait, AStopDuringTheWaitIsSeenWithinASliceAsTheUsers) {
    fake().WindowUnderPoint = nullptr;
    fake().StopAtNs = 2000 * ms;
    EXPECT_EQ(play({key(0, true), focus(10, 0), down(10, 100, 100)}), WPARAM(StopReason::User));
    EXPECT_EQ(done().At, 2000 * ms);
    EXPECT_EQ(done().LParam, 0);
    EXPECT_EQ(fake().Keys.size(), 2u);
    EXPECT_TRUE(fake().Mice.empty());
}

TEST_F(Wait, AKeyLooksAtTheWindowInFrontAndAClickAtTheWindowUnderItsPoint) {
    struct Case {
        const char* name;
        Event press;
        uint32_t target;
        HWND front, under;
        StopReason want;
    } cases[] = {
        {"key, editor in front", key(10, true), 0, notepad, browser, StopReason::None},
        {"key, editor only under", key(10, true), 0, browser, notepad, StopReason::NotInFront},
        {"click, editor under", down(10, 7, 8), 0, browser, notepad, StopReason::None},
        {"click, editor only in front", down(10, 7, 8), 0, notepad, browser,
         StopReason::NotInFront},
        {"wheel, editor under", wheel(10, 7, 8), 0, browser, notepad, StopReason::None},
        {"wheel, editor only in front", wheel(10, 7, 8), 0, notepad, browser,
         StopReason::NotInFront},
        {"another class of the program", down(10, 7, 8), 2, notepad, notepad, StopReason::NoWindow},
        {"the program in capitals", key(10, true), 3, notepad, browser, StopReason::None},
        {"the browser by its program", down(10, 7, 8), 1, notepad, browser, StopReason::None},
    };
    for (const auto& c : cases) {
        restart();
        fake().Foreground = c.front;
        fake().WindowUnderPoint = c.under;
        Event f = focus(10, c.target);
        EXPECT_EQ(play({f, c.press}), WPARAM(c.want)) << c.name;
        if (c.press.Kind != EventKind::KDown) {
            ASSERT_FALSE(fake().PointsAsked.empty()) << c.name;
            EXPECT_EQ(fake().PointsAsked[0].X, 7) << c.name;
            EXPECT_EQ(fake().PointsAsked[0].Y, 8) << c.name;
        }
    }
}

TEST_F(Wait, AKeyAcceptsThePreviousTargetOnlyRightAfterAClickAndOnlyItsWindow) {
    // The key was recorded for the browser (target 1) while the editor, which a click had just
    // brought up, was still in front.
    const HWND secondEditor = test::addWindow(0x2100, 101, u"Notepad", u"C:\\Windows\\notepad.exe");
    struct Case {
        const char* name;
        EventList events;
        HWND front;
        StopReason want;
    } cases[] = {
        {"500 ms after a click on the editor",
         {focus(0, 0), down(0, 5, 5), up(20, 5, 5), focus(500, 1), key(500, true)},
         notepad,
         StopReason::None},
        {"501 ms after it",
         {focus(0, 0), down(0, 5, 5), up(20, 5, 5), focus(501, 1), key(501, true)},
         notepad,
         StopReason::NotInFront},
        {"500 ms after a click, the key's window seen coming after the click",
         {focus(0, 0), down(0, 5, 5), up(20, 5, 5),
          [] {
              Event f = focus(500, 1);
              f.After = true;
              return f;
          }(),
          key(500, true)},
         notepad,
         StopReason::NotInFront},
        {"another window of the clicked program in front",
         {focus(0, 0), down(0, 5, 5), up(20, 5, 5), focus(100, 1), key(100, true)},
         secondEditor,
         StopReason::NotInFront},
        {"after a key",
         {focus(0, 0), key(0, true), key(5, false), focus(10, 1), key(10, true)},
         notepad,
         StopReason::NotInFront},
        {"after a wheel turn",
         {focus(0, 0), wheel(0, 5, 5), focus(10, 1), key(10, true)},
         notepad,
         StopReason::NotInFront},
        {"the first press", {focus(10, 1), key(10, true)}, notepad, StopReason::NotInFront},
        {"a click accepts only its own window",
         {focus(0, 0), key(0, true), focus(10, 1), down(10, 1, 1)},
         notepad,
         StopReason::NotInFront},
    };
    for (const auto& c : cases) {
        restart();
        test::addWindow(0x2100, 101, u"Notepad", u"C:\\Windows\\notepad.exe");
        fake().WindowUnderPoint = notepad;
        schedule({{402 * ms, [&c] { fake().Foreground = c.front; }}});
        EXPECT_EQ(play(c.events), WPARAM(c.want)) << c.name;
    }
}

TEST_F(Wait, EveryPressIsCheckedAndAKnownWindowIsNamedOnce) {
    // The browser covers the click's point between the first and the second click, for 1.5 s.
    // (The clicks are further apart than the double-click time, which lets a second click by.)
    schedule({{420 * ms, [] { fake().WindowUnderPoint = browser; }},
              {2500 * ms, [] { fake().WindowUnderPoint = notepad; }}});
    EventList events{focus(0, 0)};
    for (int i = 0; i < 10; ++i) {
        events.push_back(down(600 * i, 5, 5));
        events.push_back(up(600 * i + 20, 5, 5));
    }
    EXPECT_EQ(play(events), WPARAM(StopReason::None));
    ASSERT_EQ(fake().InputAt.size(), 20u);
    EXPECT_EQ(fake().InputAt[1], 420 * ms);
    EXPECT_GE(fake().InputAt[2], 2500 * ms) << "the second click waits for the editor";
    // The editor and the browser named once each, then known by their handles.
    const int lookups = fake().NameLookups;
    EXPECT_LE(lookups, 4);

    restart();
    EventList many{focus(0, 0)};
    for (int i = 0; i < 200; ++i) many.push_back(key(i, i % 2 == 0));
    EXPECT_EQ(play(many), WPARAM(StopReason::None));
    EXPECT_LE(fake().NameLookups, 2) << "one class and one process name for the editor";
}

TEST_F(Wait, TwoFocusEventsOfOneNameMeanAnotherWindow) {
    // Ctrl+N opened a second editor: the typing after the second "focus" event is for it.
    const EventList events{focus(0, 0),   key(0, true),   key(10, false),
                           focus(100, 0), key(100, true), key(110, false),
                           focus(200, 0), key(200, true), key(210, false)};
    const HWND second = reinterpret_cast<HWND>(0x2100);
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, HWND>> fronts;  // when each window comes to the front
        StopReason want;
        int64_t secondKeyAt;  // -1: not sent
    } cases[] = {
        {"the second window early",
         {{450 * ms, second}, {550 * ms, notepad}},
         StopReason::None,
         500 * ms},
        {"the second window 2 s late",
         {{2000 * ms, second}, {2050 * ms, notepad}},
         StopReason::None,
         2000 * ms},
        {"the second window open but never in front", {}, StopReason::NotInFront, -1},
        {"no second window: the first one does not count", {}, StopReason::NoWindow, -1},
    };
    for (const auto& c : cases) {
        restart();
        test::addWindow(0x2100, 101, u"Notepad", u"C:\\Windows\\notepad.exe");
        test::windowOf(second)->Visible = c.want != StopReason::NoWindow;
        std::vector<std::pair<int64_t, std::function<void()>>> steps;
        for (auto [at, w] : c.fronts) steps.push_back({at, [w = w] { fake().Foreground = w; }});
        if (!steps.empty()) schedule(steps);
        EXPECT_EQ(play(events), WPARAM(c.want)) << c.name;
        if (c.secondKeyAt < 0) {
            EXPECT_EQ(fake().Keys.size(), 2u) << c.name;
            continue;
        }
        ASSERT_EQ(fake().InputAt.size(), 6u) << c.name;
        EXPECT_GE(fake().InputAt[2], c.secondKeyAt) << c.name;
        EXPECT_LT(fake().InputAt[2], c.secondKeyAt + stopCheckNs + 1) << c.name;
    }
}

TEST_F(Wait, ADialogIsKnownByItsTitleAndNoOtherWindowByIts) {
    const auto list = std::make_shared<const TargetList>(
        TargetList{{"notepad.exe", "#32770", "Farklı Kaydet"},
                   {"notepad.exe", "Notepad", "Adsız - Not Defteri"}});
    const HWND first = reinterpret_cast<HWND>(0x2200), second = reinterpret_cast<HWND>(0x2300);
    struct Case {
        const char* name;
        uint32_t target;
        const char16_t* firstTitle;   // of the dialog in front from the start
        const char16_t* secondTitle;  // of the dialog that comes to the front at 1 s
        StopReason want;
        int64_t sentAt;  // -1: not sent
    } cases[] = {
        {"the awaited dialog", 0, u"Farklı Kaydet", u"", StopReason::None, 410 * ms},
        {"an error box first, the awaited dialog at 1 s", 0, u"Hata", u"Farklı Kaydet",
         StopReason::None, 1010 * ms},
        {"only a title that differs in case", 0, u"Hata", u"farklı kaydet", StopReason::NoWindow,
         -1},
        {"the editor with another document's title", 1, nullptr, nullptr, StopReason::None,
         410 * ms},
    };
    for (const auto& c : cases) {
        restart();
        test::windowOf(notepad)->Title = u"Belge1 - Not Defteri";
        if (c.firstTitle) {
            test::addWindow(0x2200, 100, u"#32770", u"C:\\Windows\\notepad.exe");
            test::windowOf(first)->Title = c.firstTitle;
            fake().Foreground = first;
        }
        if (c.secondTitle && *c.secondTitle) {
            test::addWindow(0x2300, 100, u"#32770", u"C:\\Windows\\notepad.exe");
            test::windowOf(second)->Title = c.secondTitle;
            schedule({{1000 * ms, [second] { fake().Foreground = second; }}});
        }
        EXPECT_EQ(play({focus(10, c.target), key(10, true)}, list), WPARAM(c.want)) << c.name;
        if (c.sentAt < 0) {
            EXPECT_TRUE(fake().Keys.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(fake().InputAt.empty()) << c.name;
        EXPECT_EQ(fake().InputAt[0], c.sentAt) << c.name;
    }
}

TEST_F(Wait, AShortcutOfTheSystemIsSentWithoutACheck) {
    // The browser stays in front, though the presses were recorded on the editor.
    struct Case {
        const char* name;
        uint16_t held;  // pressed before the "focus" event, 0 for none
        uint16_t vk;
        bool checked;
    } cases[] = {
        {"the left Windows key", 0, 0x5B, false},
        {"the right Windows key", 0, 0x5C, false},
        {"R with Windows held", 0x5B, 'R', false},
        {"Esc with Ctrl held", 0xA2, 0x1B, false},
        {"Esc with Alt held", 0xA4, 0x1B, false},
        {"Tab with Alt held", 0x12, 0x09, false},
        {"PrintScreen", 0, 0x2C, false},
        {"the first browser key", 0, 0xA6, false},
        {"the volume up key", 0, 0xAF, false},
        {"the last media key", 0, 0xB7, false},
        {"Tab alone", 0, 0x09, true},
        {"Esc alone", 0, 0x1B, true},
        {"Tab with Ctrl held", 0xA2, 0x09, true},
        {"the key after the media keys", 0, 0xB8, true},
        {"the key before them", 0, 0xA5, true},
    };
    for (const auto& c : cases) {
        restart();
        fake().Foreground = browser;
        EventList events;
        if (c.held) events.push_back(key(0, true, c.held));
        events.push_back(focus(10, 0));
        events.push_back(key(10, true, c.vk));
        EXPECT_EQ(play(events), WPARAM(c.checked ? StopReason::NotInFront : StopReason::None))
            << c.name;
        const size_t presses = (c.held ? 1u : 0u) + (c.checked ? 0u : 1u);
        EXPECT_EQ(fake().Keys.size(), 2 * presses) << c.name << ": each press and its release";
    }
}

// A top-level window of another program, to put on top of the z-order.
test::FakeWindow topWindow(uintptr_t handle, std::u16string cls, std::u16string exePath) {
    test::FakeWindow w;
    w.Handle = handle;
    w.Pid = 300;
    w.Class = std::move(cls);
    w.ExePath = std::move(exePath);
    return w;
}

TEST_F(Wait, ATooltipIsLookedThroughAndADisabledWindowIsNotThereYet) {
    const auto list = std::make_shared<const TargetList>(
        TargetList{{"notepad.exe", "Notepad"}, {"explorer.exe", "Progman"}});
    const std::u16string explorer = u"C:\\Windows\\explorer.exe";
    const auto tip = topWindow(0x5000, u"tooltips_class32", explorer);
    const auto workerW = topWindow(0x6000, u"WorkerW", explorer);
    struct Case {
        const char* name;
        uint32_t target;
        std::vector<test::FakeWindow> onTop;  // above the editor, the first under the point
        std::function<void()> atOneSecond;
        StopReason want;
        int64_t sentAt;  // -1: not sent
    } cases[] = {
        {"a tooltip over the editor", 0, {tip}, nullptr, StopReason::None, 410 * ms},
        {"a tooltip over the desktop's icons on WorkerW",
         1,
         {tip, workerW},
         nullptr,
         StopReason::None,
         410 * ms},
        {"the desktop's icons on Progman",
         1,
         {topWindow(0x6000, u"Progman", explorer)},
         nullptr,
         StopReason::None,
         410 * ms},
        {"a WorkerW of another program",
         1,
         {topWindow(0x6000, u"WorkerW", u"C:\\other.exe")},
         nullptr,
         StopReason::NoWindow,
         -1},
        {"a tooltip over nothing", 1, {tip}, nullptr, StopReason::NoWindow, -1},
        {"the editor disabled for 1 s",
         0,
         {},
         [] { test::windowOf(notepad)->Enabled = true; },
         StopReason::None,
         1010 * ms},
    };
    for (const auto& c : cases) {
        restart();
        fake().Windows.insert(fake().Windows.begin(), c.onTop.begin(), c.onTop.end());
        if (!c.onTop.empty()) fake().WindowUnderPoint = reinterpret_cast<HWND>(c.onTop[0].Handle);
        if (c.atOneSecond) {
            test::windowOf(notepad)->Enabled = false;
            schedule({{1000 * ms, c.atOneSecond}});
        }
        if (c.target == 1 && c.onTop.size() == 1 && c.onTop[0].Handle == tip.Handle)
            test::windowOf(notepad)->Visible = false;  // nothing under the tooltip
        EXPECT_EQ(play({focus(10, c.target), down(10, 5, 5)}, list), WPARAM(c.want)) << c.name;
        if (c.sentAt < 0) {
            EXPECT_TRUE(fake().Mice.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(fake().InputAt.empty()) << c.name;
        EXPECT_EQ(fake().InputAt[0], c.sentAt) << c.name;
    }
}

TEST_F(Wait, AnElevatedTargetStopsThePlaybackAtOnceWhenItsLevelCanBeRead) {
    struct Case {
        const char* name;
        DWORD target, own;
        bool tokenRefused;
        StopReason want;
    } cases[] = {
        {"the editor runs elevated", 0x3000, 0x2000, false, StopReason::Elevated},
        {"both elevated", 0x3000, 0x3000, false, StopReason::None},
        {"the editor below Dubrik", 0x2000, 0x3000, false, StopReason::None},
        {"its level cannot be read", 0x3000, 0x2000, true, StopReason::None},
    };
    for (const auto& c : cases) {
        restart();
        fake().Integrity[100] = c.target;
        fake().Integrity[0x4D2] = c.own;
        if (c.tokenRefused) fake().TokenRefused.push_back(100);
        EXPECT_EQ(play({key(0, true, 0xA0), focus(10, 0), down(10, 5, 5), up(20, 5, 5)}),
                  WPARAM(c.want))
            << c.name;
        const bool sent = c.want == StopReason::None;
        EXPECT_EQ(fake().Mice.size(), sent ? 2u : 0u) << c.name;
        if (!sent) {
            EXPECT_EQ(done().LParam, 1) << c.name;
        }
        EXPECT_EQ(fake().OpenTokens, 0) << c.name;
    }
}

TEST_F(Wait, NoWaitInADragOrBetweenTheClicksOfADoubleClick) {
    fake().WindowUnderPoint = notepad;
    // A wheel turn and a key over another window while the button is held: no wait; once it
    // is let go the next press waits again.
    EXPECT_EQ(
        play({focus(0, 0), down(0, 100, 100), focus(50, 1), wheel(50, 300, 300), key(60, true),
              key(70, false), up(100, 300, 300), focus(200, 1), down(200, 300, 300)}),
        WPARAM(StopReason::NotInFront));
    EXPECT_EQ(fake().InputAt.size(), 5u);
    EXPECT_EQ(done().LParam, 7);

    struct Case {
        const char* name;
        Event second;
        StopReason want;
    } cases[] = {
        {"within time and rectangle", down(500, 102, 98), StopReason::None},
        {"one ms too late", down(501, 102, 98), StopReason::NotInFront},
        {"beyond the rectangle's width", down(100, 103, 100), StopReason::NotInFront},
        {"beyond the rectangle's height", down(100, 100, 97), StopReason::NotInFront},
        {"another button", down(100, 100, 100, 2), StopReason::NotInFront},
    };
    for (const auto& c : cases) {
        restart();
        fake().WindowUnderPoint = notepad;
        EXPECT_EQ(play({focus(0, 0), down(0, 100, 100), up(50, 100, 100), focus(c.second.T, 1),
                        c.second}),
                  WPARAM(c.want))
            << c.name;
    }
}

TEST_F(Wait, APassDoesNotTakeItsFirstClickForTheSecondOfTheLastPasssDoubleClick) {
    // The first and the last click of the macro share button and place. The editor is gone
    // between the passes and comes back at 3 s: the second pass's first click waits for it,
    // though the last pass's last click came "before it" within the double-click time.
    fake().WindowUnderPoint = notepad;
    schedule({{1425 * ms, [] { fake().WindowUnderPoint = browser; }},
              {3000 * ms, [] { fake().WindowUnderPoint = notepad; }}});
    playing.exchange(1);
    playLoop(fake().OwnWindow,
             std::make_shared<const EventList>(EventList{focus(0, 0), down(0, 100, 100),
                                                         up(50, 100, 100), down(1000, 100, 100),
                                                         up(1050, 100, 100)}),
             playOpts{2, false, 1.0, 0, targets()});
    EXPECT_EQ(done().WParam, WPARAM(StopReason::None));
    ASSERT_EQ(fake().InputAt.size(), 8u);
    EXPECT_EQ(fake().InputAt[3], 1450 * ms) << "the first pass ends";
    EXPECT_GE(fake().InputAt[4], 3000 * ms) << "the second begins only with its window";
}

TEST_F(Wait, AWaitReadsTheScreenAtMostEveryFiftyMilliseconds) {
    // A wait of 3 s in slices of 15 ms; reading the screen after every slice cost a quarter of
    // the playing thread's CPU under Wine.
    fake().WindowUnderPoint = browser;
    schedule({{410 * ms + 3000 * ms, [] { fake().WindowUnderPoint = notepad; }}});
    const int before = fake().ScreenReads;
    EXPECT_EQ(play({focus(10, 0), down(10, 100, 100)}), WPARAM(StopReason::None));
    const int reads = fake().ScreenReads - before;
    EXPECT_LE(reads, 3000 / 50 + 2) << "the start, the pass, and one every 50 ms";
    EXPECT_GE(reads, 3000 / 100) << "a display that changes during the wait is still seen";
}

// Our own window over the point is waited on like any other window in the way: the program may
// yet open over it. The wait has one clock, and the status says when our window is the cause.
TEST_F(Wait, DubriksOwnWindowUnderAClickIsWaitedOnLikeAnyOtherWindow) {
    const HWND own = reinterpret_cast<HWND>(0x1010);      // a control of our window
    using Steps = std::vector<std::pair<int64_t, HWND>>;  // from then on, this under the point
    struct Case {
        const char* name;
        Steps under;
        bool topmost;
        StopReason want;
        int64_t endsAtNs;           // the click, or the stop
        std::vector<WPARAM> shown;  // the causes the status showed, in order
    } cases[] = {
        {"covered after 1 s",
         {{1410 * ms, notepad}},
         false,
         StopReason::None,
         1410 * ms,
         {waitOwnWindow, 0}},
        {"covered after 5 s",
         {{5410 * ms, notepad}},
         false,
         StopReason::None,
         5410 * ms,
         {waitOwnWindow, 0}},
        {"covered after 29 s",
         {{29'410 * ms, notepad}},
         false,
         StopReason::None,
         29'410 * ms,
         {waitOwnWindow, 0}},
        {"never covered", {}, false, StopReason::OwnWindow, 30'410 * ms, {waitOwnWindow}},
        {"always on top: at once",
         {{1410 * ms, notepad}},
         true,
         StopReason::OwnWindow,
         410 * ms,
         {}},
        {"gone for a while, then back: one clock from the start",
         {{20'410 * ms, nullptr}, {22'410 * ms, own}},
         false,
         StopReason::OwnWindow,
         30'410 * ms,
         {waitOwnWindow, waitWindow, waitOwnWindow}},
        {"gone at the end: the window never came",
         {{20'410 * ms, nullptr}},
         false,
         StopReason::NoWindow,
         30'410 * ms,
         {waitOwnWindow, waitWindow}},
    };
    for (const auto& c : cases) {
        restart();
        test::windowOf(notepad)->Visible = false;  // the editor is not open yet
        fake().WindowUnderPoint = own;
        std::vector<std::pair<int64_t, std::function<void()>>> steps;
        for (const auto& [at, h] : c.under)
            steps.push_back({at, [h = h] {
                                 fake().WindowUnderPoint = h;
                                 test::windowOf(notepad)->Visible = h == notepad;
                             }});
        schedule(std::move(steps));
        playing.exchange(1);
        playLoop(fake().OwnWindow,
                 std::make_shared<const EventList>(
                     EventList{key(0, true), key(5, false), focus(10, 0), down(10, 100, 100)}),
                 playOpts{1, false, 1.0, 0, targets(), c.topmost});
        EXPECT_EQ(done().WParam, WPARAM(c.want)) << c.name;
        if (c.want == StopReason::None) {
            ASSERT_GE(fake().InputAt.size(), 3u) << c.name;
            EXPECT_GE(fake().InputAt[2], c.endsAtNs) << c.name;  // at the next look
            EXPECT_LE(fake().InputAt[2], c.endsAtNs + stopCheckNs) << c.name;
        } else {
            EXPECT_TRUE(fake().Mice.empty()) << c.name;
            EXPECT_GE(done().At, c.endsAtNs) << c.name;
            EXPECT_LE(done().At, c.endsAtNs + stopCheckNs) << c.name;
            EXPECT_EQ(done().LParam, 2) << c.name;
        }
        std::vector<WPARAM> shown;
        for (const auto& m : waiting()) shown.push_back(m.WParam);
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

// A key right after a click: the window of the recording, when it came after the click, is
// waited for, and never the clicked window instead. The windows come 2.5 s late.
TEST_F(Wait, AKeyWhoseWindowCameAfterTheClickWaitsForItAndNotForTheClickedOne) {
    const HWND first = reinterpret_cast<HWND>(0x4000), second = reinterpret_cast<HWND>(0x4100);
    struct Case {
        const char* name;
        Target clicked, typedInto;
        std::u16string firstClass, secondClass, firstTitle, secondTitle, exe;
        bool after;  // false: a file of the last version
        int64_t keyAtNs;
    } cases[] = {
        {"the next dialog of the program, same class, another title",
         {"kur.exe", "#32770", "Adım 1"},
         {"kur.exe", "#32770", "Adım 2"},
         u"#32770",
         u"#32770",
         u"Adım 1",
         u"Adım 2",
         u"C:\\Apps\\kur.exe",
         true,
         2900 * ms},
        {"the Start menu after a click on the Start button",
         {"explorer.exe", "Shell_TrayWnd"},
         {"StartMenuExperienceHost.exe", "Windows.UI.Core.CoreWindow", "Başlat"},
         u"Shell_TrayWnd",
         u"Windows.UI.Core.CoreWindow",
         u"",
         u"Başlat",
         u"C:\\Windows\\explorer.exe",
         true,
         2900 * ms},
        {"the overwrite question after Kaydet",
         {"notepad.exe", "#32770", "Farklı Kaydet"},
         {"notepad.exe", "#32770", "Farklı Kaydeti Onayla"},
         u"#32770",
         u"#32770",
         u"Farklı Kaydet",
         u"Farklı Kaydeti Onayla",
         u"C:\\Windows\\notepad.exe",
         true,
         2900 * ms},
        {"a file of the last version: the clicked dialog takes the key, as before",
         {"kur.exe", "#32770", "Adım 1"},
         {"kur.exe", "#32770", "Adım 2"},
         u"#32770",
         u"#32770",
         u"Adım 1",
         u"Adım 2",
         u"C:\\Apps\\kur.exe",
         false,
         700 * ms},
    };
    for (const auto& c : cases) {
        restart();
        test::addWindow(0x4000, 400, c.firstClass, c.exe);
        test::windowOf(first)->Title = c.firstTitle;
        // The Start menu is another program's window; the dialogs are the same program's.
        const bool otherProgram = c.typedInto.Exe != c.clicked.Exe;
        test::addWindow(0x4100, otherProgram ? 401 : 400, c.secondClass,
                        otherProgram ? u"C:\\Windows\\StartMenuExperienceHost.exe" : c.exe);
        test::windowOf(second)->Title = c.secondTitle;
        test::windowOf(second)->Visible = false;
        fake().WindowUnderPoint = first;
        fake().Foreground = first;  // the click brought it up; the next one comes late
        schedule({{2900 * ms, [second] {
                       test::windowOf(second)->Visible = true;
                       fake().Foreground = second;
                   }}});
        Event named = focus(300, 1);
        named.After = c.after;
        const EventList events = {focus(0, 0), down(0, 5, 5),  up(30, 5, 5),
                                  named,       key(300, true), key(340, false)};
        EXPECT_EQ(
            play(events, std::make_shared<const TargetList>(TargetList{c.clicked, c.typedInto})),
            0u)
            << c.name;
        ASSERT_EQ(fake().InputAt.size(), 4u) << c.name;
        EXPECT_GE(fake().InputAt[2], c.keyAtNs) << c.name;
        EXPECT_LE(fake().InputAt[2], c.keyAtNs + stopCheckNs) << c.name;
    }
}

// A wizard or an installer changes its dialog's title in place at each step: the dialog known
// by its first title is read again, once a look, while the macro waits for the next title.
TEST_F(Wait, ADialogWhoseTitleChangesInPlaceIsSeen) {
    const HWND wizard = test::addWindow(0x4000, 400, u"#32770", u"C:\\Apps\\kur.exe");
    test::windowOf(wizard)->Title = u"Adım 1";
    fake().Foreground = wizard;
    schedule({{2000 * ms, [wizard] { test::windowOf(wizard)->Title = u"Adım 2"; }}});
    const auto steps = std::make_shared<const TargetList>(
        TargetList{{"kur.exe", "#32770", "Adım 1"}, {"kur.exe", "#32770", "Adım 2"}});
    // A key in step 1, then one in step 2 a second later, when the title still says step 1.
    ASSERT_EQ(play({focus(0, 0), key(0, true), key(20, false), focus(1000, 1), key(1000, true),
                    key(1020, false)},
                   steps),
              0u);
    ASSERT_EQ(fake().InputAt.size(), 4u);
    EXPECT_GE(fake().InputAt[2], 2000 * ms);
    EXPECT_LE(fake().InputAt[2], 2000 * ms + stopCheckNs);
    // Looks every 15 ms from 1.4 s to 2 s: one title read each, not one per look of a window.
    EXPECT_LE(fake().TitleReads, 2 + (600 / 15 + 2)) << "one naming, then once a look";
    EXPECT_GE(fake().TitleReads, 600 / 15);
}

TEST_F(Wait, TheProgressCountsNoFocusEvent) {
    EventList events;
    for (int i = 0; i < 30; ++i) {
        events.push_back(focus(i, i % 2 == 0 ? 0 : 3));  // two names of the editor in turn
        events.push_back(key(i, true));
    }
    ASSERT_EQ(play(events), 0u);
    std::vector<LPARAM> sent;
    for (const auto& m : fake().Posted)
        if (m.Message == msgProgress) sent.push_back(m.LParam);
    EXPECT_EQ(sent, (std::vector<LPARAM>{0, 1, 26}));
}

TEST(WaitTexts, TheWaitAndItsStopsAreSaidExactly) {
    EXPECT_EQ(waitingText("notepad.exe"), "▶ Pencere bekleniyor: notepad.exe");
    EXPECT_EQ(ownWindowWaitingText("notepad.exe"),
              "▶ Pencere bekleniyor: notepad.exe (Dubrik önünde)");
    EXPECT_EQ(lookWaitingText("notepad.exe"), "▶ Görüntü bekleniyor: notepad.exe");
    EXPECT_EQ(answerWaitingText("notepad.exe"), "▶ Yanıt bekleniyor: notepad.exe");
    EXPECT_EQ(busyWaitingText("notepad.exe"), "▶ Program meşgul: notepad.exe");
    EXPECT_EQ(noAnswerWarning("notepad.exe"),
              "Dikkat: program önceki tıklamaya yanıt vermedi (notepad.exe) — oynatma "
              "durduruldu.");
    EXPECT_EQ(busyWarning("notepad.exe"),
              "Dikkat: program meşgul kaldı (notepad.exe) — oynatma durduruldu.");
    EXPECT_EQ(
        noLookWarning("notepad.exe"),
        "Dikkat: tıklanacak yer kayıttaki gibi görünmedi (notepad.exe) — oynatma durduruldu.");
    EXPECT_EQ(noWindowWarning("notepad.exe"),
              "Dikkat: beklenen pencere gelmedi (notepad.exe) — oynatma durduruldu.");
    EXPECT_STREQ(ownWindowWarning,
                 "Dikkat: Dubrik penceresi tıklanacak yeri kapatıyor — pencereyi kenara çekip "
                 "yeniden oynatın.");
}

playOpts startedWith;

bool pretendPlayback(HWND, std::shared_ptr<const EventList>, playOpts opts) {
    startedWith = opts;
    stopReq.exchange(0);
    playing.exchange(1);
    return true;
}

class WaitApp : public test::AppTest {
   protected:
    void SetUp() override {
        test::AppTest::SetUp();
        Macro m;
        m.Version = 1;
        m.Targets = std::make_shared<const TargetList>(
            TargetList{{"notepad.exe", "Notepad"},
                       {"", "SunAwtFrame"},
                       {"notepad.exe", "#32770", "Farklı Kaydet"}});
        EventList events = {focus(0, 0),  down(0, 1, 1),  up(5, 1, 1),  focus(9, 1),
                            key(9, true), key(12, false), focus(20, 2), key(20, true)};
        m.Events = std::make_shared<const EventList>(std::move(events));
        curMacro = m;
        create();
        beginPlayback = pretendPlayback;
        startedWith = {};
        doPlay();
    }
    void end(StopReason why, LPARAM focus) {
        playing.exchange(0);
        wndProc(hwndMain, msgDone, WPARAM(why), focus);
    }
};

TEST_F(WaitApp, ThePlaybackGetsTheTargetsAndCountsNoFocusEvent) {
    EXPECT_EQ(startedWith.Targets, curMacro->Targets);
    EXPECT_EQ(startedWith.Looks, curMacro->Looks);
    EXPECT_TRUE(startedWith.WaitForLooks) << "\"Ekranı bekle\" is on by default";
    wndProc(hwndMain, msgProgress, 1, 1);
    EXPECT_EQ(status(), "▶ Oynatılıyor — tekrar 1/1 · olay 1/5");
    end(StopReason::None, 0);
}

TEST_F(WaitApp, AWaitShowsTheTitleOrTheProgramOrTheClassAndItsEndTheProgressAgain) {
    wndProc(hwndMain, msgWaiting, 1, 0);
    EXPECT_EQ(status(), "▶ Pencere bekleniyor: notepad.exe");
    EXPECT_EQ(statusColor, colorPlay);
    wndProc(hwndMain, msgWaiting, 0, 0);
    EXPECT_EQ(status(), "▶ Oynatılıyor…");
    wndProc(hwndMain, msgProgress, 1, 1);
    wndProc(hwndMain, msgWaiting, 1, 3);
    EXPECT_EQ(status(), "▶ Pencere bekleniyor: SunAwtFrame");
    wndProc(hwndMain, msgWaiting, 1, 6);
    EXPECT_EQ(status(), "▶ Pencere bekleniyor: Farklı Kaydet");
    wndProc(hwndMain, msgWaiting, waitOwnWindow, 6);
    EXPECT_EQ(status(), "▶ Pencere bekleniyor: Farklı Kaydet (Dubrik önünde)");
    wndProc(hwndMain, msgWaiting, waitLook, 6);
    EXPECT_EQ(status(), "▶ Görüntü bekleniyor: Farklı Kaydet");
    wndProc(hwndMain, msgWaiting, waitAnswer, 6);
    EXPECT_EQ(status(), "▶ Yanıt bekleniyor: Farklı Kaydet");
    wndProc(hwndMain, msgWaiting, waitBusy, 6);
    EXPECT_EQ(status(), "▶ Program meşgul: Farklı Kaydet");
    wndProc(hwndMain, msgWaiting, waitControl, 6);
    EXPECT_EQ(status(), "▶ Kutu bekleniyor: Farklı Kaydet");
    wndProc(hwndMain, msgWaiting, 0, 6);
    EXPECT_EQ(status(), "▶ Oynatılıyor — tekrar 1/1 · olay 1/5");
    // A report that comes after the end changes nothing.
    end(StopReason::None, 0);
    wndProc(hwndMain, msgWaiting, 1, 0);
    EXPECT_EQ(status(), "✓ Oynatma bitti");
}

TEST_F(WaitApp, EachStopReasonHasItsWarning) {
    struct Case {
        StopReason why;
        LPARAM focus;
        const char* warning;
    } cases[] = {
        {StopReason::NoWindow, 0,
         "Dikkat: beklenen pencere gelmedi (notepad.exe) — oynatma durduruldu."},
        {StopReason::NoWindow, 3,
         "Dikkat: beklenen pencere gelmedi (SunAwtFrame) — oynatma durduruldu."},
        {StopReason::NotInFront, 6,
         "Dikkat: beklenen pencere (Farklı Kaydet) açık ama öne gelmedi — oynatma durduruldu."},
        {StopReason::Elevated, 0,
         "Dikkat: notepad.exe yönetici olarak çalışıyor; Windows ona girdi göndermeye izin "
         "vermiyor — Dubrik'i de yönetici olarak çalıştırın."},
        {StopReason::OwnWindow, 0, ownWindowWarning},
        {StopReason::NoLook, 6,
         "Dikkat: tıklanacak yer kayıttaki gibi görünmedi (Farklı Kaydet) — oynatma durduruldu."},
        {StopReason::NoAnswer, 6,
         "Dikkat: program önceki tıklamaya yanıt vermedi (Farklı Kaydet) — oynatma durduruldu."},
        {StopReason::Busy, 6, "Dikkat: program meşgul kaldı (Farklı Kaydet) — oynatma durduruldu."},
        {StopReason::NoControl, 6,
         "Dikkat: yazılacak kutu seçili değil (Farklı Kaydet) — oynatma durduruldu."},
        {StopReason::User, 0, "Esc (elle) ya da F10 oynatmayı durdurur."},
    };
    bool first = true;
    for (const auto& c : cases) {
        if (!first) doPlay();
        first = false;
        end(c.why, c.focus);
        EXPECT_EQ(status(), "■ Oynatma durduruldu");
        const std::string text = info();
        EXPECT_EQ(text.substr(text.rfind("\r\n") + 2), c.warning) << int(c.why);
    }
}

// A stop at a spot that never looked as recorded shows, beside its warning, the look waited for
// and the screen as last read, each under its label; the next playback takes them away.
TEST_F(WaitApp, AStopAtASpotShowsItsPicturesBesideItsWarningUntilTheNextPlayback) {
    auto paintedPictures = [] {
        std::vector<int32_t> where;
        wndProc(hwndMain, WM_PAINT, 0, 0);
        for (const auto& p : test::wins().Pictures) where.push_back(p.X);
        return where;
    };
    auto labelsShown = [] {
        std::string shown;
        for (const auto& [h, c] : test::wins().Controls)
            if (c.Text == "Kayıtta" || c.Text == "Şimdi") shown += c.Text + (c.Shown ? "+" : "-");
        return shown;
    };
    EXPECT_EQ(labelsShown(), "Kayıtta-Şimdi-");
    EXPECT_TRUE(paintedPictures().empty());

    const Patch recorded{2, 1, 0, 0, {200, 100}, {1, 1}};
    const Patch seen{1, 1, 0, 0, {30}, {1}};
    handOverMissedSpot({recorded, seen});
    end(StopReason::NoLook, 6);
    const test::Control& panel = test::wins().Controls[hwndInfo];
    EXPECT_EQ(panel.W, 292);
    EXPECT_EQ(labelsShown(), "Kayıtta+Şimdi+");
    EXPECT_GT(test::wins().Invalidated, 0);
    ASSERT_EQ(paintedPictures(), (std::vector<int32_t>{312, 372}));
    const auto& pictures = test::wins().Pictures;
    EXPECT_EQ(pictures[0].Bgra, patchPicture(recorded, 52));
    EXPECT_EQ(pictures[1].Bgra, patchPicture(seen, 52));
    EXPECT_EQ(pictures[0].Y, 240);

    // The next playback clears the warning, and the pictures go with it.
    doPlay();
    EXPECT_EQ(panel.W, 410);
    EXPECT_EQ(labelsShown(), "Kayıtta-Şimdi-");
    EXPECT_TRUE(paintedPictures().empty());

    // Pictures handed over by a playback that then stopped for another reason are not shown.
    handOverMissedSpot({recorded, seen});
    end(StopReason::NoWindow, 0);
    EXPECT_TRUE(paintedPictures().empty());
    EXPECT_EQ(panel.W, 410);
    doPlay();
    end(StopReason::NoLook, 6);
    EXPECT_TRUE(paintedPictures().empty()) << "nothing left over from the stop before";
}

}  // namespace
}  // namespace dubrik
