// Clicks that follow their window: the placement of a recorded point on the window as it lies
// now, and the playback of gestures over fake windows in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "fakes.h"
#include "play.h"
#include "target.h"

namespace dubrik {
namespace {

using test::fake;
using test::schedule;

constexpr int64_t ms = 1'000'000;

TEST(Placement, APointKeepsItsSpotOfTheWindow) {
    const WindowPlace editor{100, 100, 400, 300, 96};
    struct Case {
        const char* name;
        POINT recorded;
        WindowPlace then, now;
        POINT want;
    } cases[] = {
        {"where it was", {150, 130}, editor, editor, {150, 130}},
        {"moved, the same size", {150, 130}, editor, {350, 50, 400, 300, 96}, {400, 80}},
        {"wider, near the left edge", {110, 200}, editor, {100, 100, 600, 300, 96}, {110, 200}},
        {"wider, near the right edge (a close box)",
         {490, 110},
         editor,
         {100, 100, 600, 300, 96},
         {690, 110}},
        {"taller, near the bottom (OK and Cancel)",
         {300, 380},
         editor,
         {100, 100, 400, 500, 96},
         {300, 580}},
        {"shorter, near the top (a menu)",
         {130, 120},
         editor,
         {100, 100, 400, 200, 96},
         {130, 120}},
        {"smaller, near the middle: from the top-left",
         {300, 250},
         editor,
         {0, 0, 200, 200, 96},
         {199, 150}},
        {"96 to 144 DPI", {200, 160}, editor, {100, 100, 600, 450, 144}, {250, 190}},
        {"144 to 96 DPI", {250, 190}, {100, 100, 600, 450, 144}, editor, {200, 160}},
        {"144 DPI and moved, the far edge",
         {690, 540},
         {100, 100, 600, 450, 144},
         {0, 0, 400, 300, 96},
         {393, 293}},
        {"maximised then, restored now",
         {1900, 10},
         {-8, -8, 1936, 1056, 96},
         {300, 200, 800, 600, 96},
         {1072, 218}},
        {"restored then, maximised now",
         {1072, 218},
         {300, 200, 800, 600, 96},
         {-8, -8, 1936, 1056, 96},
         {1900, 10}},
        {"a DPI not known: the size alone counts",
         {150, 130},
         {100, 100, 400, 300, 0},
         {200, 200, 400, 300, 144},
         {250, 230}},
        {"outside the recorded window (a drag's end): not drawn in",
         {700, 130},
         editor,
         {100, 100, 600, 300, 96},
         {900, 130}},
        {"no place recorded: as recorded", {150, 130}, {}, editor, {150, 130}},
    };
    for (const auto& c : cases) {
        const POINT got = placePoint(c.recorded.X, c.recorded.Y, c.then, c.now);
        EXPECT_EQ(got.X, c.want.X) << c.name;
        EXPECT_EQ(got.Y, c.want.Y) << c.name;
    }
}

const HWND editorWindow = reinterpret_cast<HWND>(0x2000);
const HWND otherEditor = reinterpret_cast<HWND>(0x2100);
const HWND browser = reinterpret_cast<HWND>(0x3000);

Event make(int64_t t, EventKind kind, int32_t x = 0, int32_t y = 0) {
    Event e;
    e.T = t;
    e.Kind = kind;
    e.X = x;
    e.Y = y;
    return e;
}
// A "focus" event naming the editor, recorded at `place`.
Event focusAt(int64_t t, WindowPlace place, bool same = false) {
    Event e = make(t, EventKind::Focus, place.X, place.Y);
    e.Aside = 1;
    e.Delta = place.Width;
    e.Btn = place.Height;
    e.Vk = uint16_t(place.MonitorDpi);
    e.Scan = uint16_t(place.WindowDpi);
    e.Ext = same;
    return e;
}
Event button(int64_t t, EventKind kind, int32_t x, int32_t y) {
    Event e = make(t, kind, x, y);
    e.Btn = 1;
    return e;
}
Event key(int64_t t, bool press) {
    Event e = make(t, press ? EventKind::KDown : EventKind::KUp);
    e.Vk = 'A';
    return e;
}

const WindowPlace recorded{100, 100, 400, 300, 96};

class Place : public test::Fakes {
   protected:
    void SetUp() override {
        test::Fakes::SetUp();
        test::useVirtualTime();
        fake().ByRects = true;
    }
    static test::FakeWindow& addEditor(HWND h, RECT r, DWORD pid = 100) {
        test::addWindow(reinterpret_cast<uintptr_t>(h), pid, u"Notepad",
                        u"C:\\Windows\\notepad.exe");
        test::FakeWindow& w = *test::windowOf(h);
        w.Rect = r;
        return w;
    }
    static WPARAM play(const EventList& events) {
        playing.exchange(1);
        auto list = std::make_shared<const TargetList>(TargetList{{"notepad.exe", "Notepad"}});
        playLoop(fake().OwnWindow, std::make_shared<const EventList>(events),
                 playOpts{1, false, 1.0, 0, std::move(list)});
        for (const auto& m : fake().Posted)
            if (m.Message == msgDone) return m.WParam;
        ADD_FAILURE() << "no msgDone";
        return 99;
    }
    // Where each pointer input went, as desktop points (the fake screen is 1920 x 1080).
    static std::vector<POINT> pointsSent() {
        std::vector<POINT> out;
        for (const MOUSEINPUT& m : fake().Mice)
            out.push_back(
                {int32_t(int64_t(m.Dx) * 1920 / 65536), int32_t(int64_t(m.Dy) * 1080 / 65536)});
        return out;
    }
};

bool samePoints(const std::vector<POINT>& got, const std::vector<POINT>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].X != want[i].X || got[i].Y != want[i].Y) return false;
    return true;
}
std::string text(const std::vector<POINT>& points) {
    std::string out;
    for (const POINT& p : points) out += std::to_string(p.X) + "," + std::to_string(p.Y) + " ";
    return out;
}

TEST_F(Place, AWholeGestureFollowsTheWindowAndKeysAreNotPlaced) {
    // The editor opens 200 px right and 100 px down of where it was recorded, the same size.
    addEditor(editorWindow, {300, 200, 700, 500});
    fake().Foreground = editorWindow;
    const EventList events = {
        focusAt(0, recorded),
        button(0, EventKind::Down, 150, 150),  // a drag from here...
        make(20, EventKind::Move, 200, 180),
        button(40, EventKind::Up, 250, 200),     // ...to here
        button(100, EventKind::Down, 300, 300),  // a double-click
        button(120, EventKind::Up, 300, 300),
        button(200, EventKind::Down, 301, 300),
        button(220, EventKind::Up, 301, 300),
        key(300, true),
        key(320, false),
    };
    ASSERT_EQ(play(events), 0u);
    EXPECT_TRUE(samePoints(
        pointsSent(),
        {{350, 250}, {400, 280}, {450, 300}, {500, 400}, {500, 400}, {501, 400}, {501, 400}}))
        << text(pointsSent());
    EXPECT_EQ(fake().Keys.size(), 2u);
    EXPECT_EQ(fake().InputAt.front(), leadInNs) << "a window found at once adds no lateness";
}

TEST_F(Place, ADragThatEndsOnAnotherWindowKeepsThePlaceOfTheWindowItBeganOn) {
    addEditor(editorWindow, {300, 200, 700, 500});
    // A wheel turn over another window in the middle of the drag named that window.
    Event turn = make(30, EventKind::Wheel, 900, 150);
    turn.Delta = 120;
    ASSERT_EQ(
        play({focusAt(0, recorded), button(0, EventKind::Down, 150, 150),
              focusAt(30, {800, 100, 400, 300, 96}), turn, button(40, EventKind::Up, 950, 150)}),
        0u);
    EXPECT_TRUE(samePoints(pointsSent(), {{350, 250}, {1100, 250}, {1150, 250}}))
        << text(pointsSent());
}

TEST_F(Place, AWindowWhereItWasAndAFileWithoutPlacesPlayExactlyAsRecorded) {
    addEditor(editorWindow, {100, 100, 500, 400});
    const EventList withPlace = {focusAt(0, recorded), button(0, EventKind::Down, 150, 150),
                                 button(30, EventKind::Up, 160, 150)};
    Event noPlace = focusAt(0, {});
    const EventList without = {noPlace, button(0, EventKind::Down, 150, 150),
                               button(30, EventKind::Up, 160, 150)};
    for (const EventList& events : {withPlace, without}) {
        test::resetFake();
        stopReq.exchange(0);
        fake().ByRects = true;
        addEditor(editorWindow, {100, 100, 500, 400});
        ASSERT_EQ(play(events), 0u);
        EXPECT_TRUE(samePoints(pointsSent(), {{150, 150}, {160, 150}})) << text(pointsSent());
        EXPECT_EQ(fake().InputAt, (std::vector<int64_t>{leadInNs, leadInNs + 30 * ms}));
    }
}

TEST_F(Place, AWindowThatComesLateIsPlacedWhereItSettles) {
    // Nothing at first; the editor shows at 1 s at one place and moves itself 50 ms later.
    auto& w = addEditor(editorWindow, {600, 400, 1000, 700});
    w.Visible = false;
    schedule({{1000 * ms, [] { test::windowOf(editorWindow)->Visible = true; }},
              {1050 * ms, [] {
                   test::windowOf(editorWindow)->Rect = {700, 500, 1100, 800};
               }}});
    ASSERT_EQ(play({focusAt(0, recorded), button(0, EventKind::Down, 150, 150),
                    button(30, EventKind::Up, 150, 150)}),
              0u);
    EXPECT_TRUE(samePoints(pointsSent(), {{750, 550}, {750, 550}})) << text(pointsSent());
    // Seen at the slice after 1 s, moved at the one after 1050 ms, still 100 ms after that.
    EXPECT_GE(fake().InputAt[0], 1150 * ms);
    EXPECT_LT(fake().InputAt[0], 1150 * ms + 2 * stopCheckNs);
}

TEST_F(Place, APlacedPointThatIsCoveredOrOffTheScreenIsWaitedFor) {
    struct Case {
        const char* name;
        HWND cover;  // over the placed point, above the editor in the z-order; null for none
        RECT editor;
        POINT click;
        std::function<void()> atOneSecond;  // makes the placed point free
        POINT want;
    } cases[] = {
        {"covered by the browser until 1 s",
         browser,
         {300, 200, 700, 500},
         {150, 150},
         [] { test::windowOf(browser)->Visible = false; },
         {350, 250}},
        {"covered by another window of its name until 1 s",
         otherEditor,
         {300, 200, 700, 500},
         {150, 150},
         [] { test::windowOf(otherEditor)->Visible = false; },
         {350, 250}},
        {"partly off the screen until 1 s",
         nullptr,
         {1700, 900, 2100, 1200},
         {450, 350},
         [] {
             test::windowOf(editorWindow)->Rect = {1000, 500, 1400, 800};
         },
         {1350, 750}},
    };
    for (const auto& c : cases) {
        test::resetFake();
        stopReq.exchange(0);
        fake().ByRects = true;
        if (c.cover == browser)
            test::addWindow(0x3000, 200, u"Chrome_WidgetWin_1", u"C:\\Apps\\chrome.exe");
        if (c.cover == otherEditor) addEditor(otherEditor, {}, 101);
        if (c.cover) test::windowOf(c.cover)->Rect = {320, 220, 900, 700};
        addEditor(editorWindow, c.editor);
        fake().Foreground = editorWindow;  // the one to place: not the other one on top
        schedule({{1000 * ms, c.atOneSecond}});
        ASSERT_EQ(play({focusAt(0, recorded), button(0, EventKind::Down, c.click.X, c.click.Y)}),
                  0u)
            << c.name;
        EXPECT_TRUE(samePoints(pointsSent(), {c.want, c.want}))
            << c.name << ": " << text(pointsSent());
        EXPECT_GE(fake().InputAt[0], 1000 * ms) << c.name;
    }
}

TEST_F(Place, OfTwoMatchingWindowsTheOneUnderTheRecordedPointComesFirstThenTheOneInFront) {
    struct Case {
        const char* name;
        bool firstUnderPoint;
        HWND front;
        POINT want;
    } cases[] = {
        {"the one under the recorded point", true, otherEditor, {150, 150}},
        {"none there: the one in front", false, otherEditor, {850, 650}},
        {"none there nor in front: the topmost", false, browser, {450, 150}},
    };
    for (const auto& c : cases) {
        test::resetFake();
        stopReq.exchange(0);
        fake().ByRects = true;
        test::addWindow(0x3000, 200, u"Chrome_WidgetWin_1", u"C:\\Apps\\chrome.exe");
        test::windowOf(browser)->Rect = {1500, 0, 1900, 100};
        addEditor(editorWindow,
                  c.firstUnderPoint ? RECT{100, 100, 500, 400} : RECT{400, 100, 800, 400});
        addEditor(otherEditor, {800, 600, 1200, 900}, 101);
        fake().Foreground = c.front;
        ASSERT_EQ(play({focusAt(0, recorded), button(0, EventKind::Down, 150, 150)}), 0u) << c.name;
        EXPECT_TRUE(samePoints(pointsSent(), {c.want, c.want}))
            << c.name << ": " << text(pointsSent());
    }
}

TEST_F(Place, TheSameWindowNamedAgainAfterItMovedIsPlacedFromItsNewPlace) {
    // At the recording the user dragged the editor 100 px right between the two clicks; at the
    // playback it stays where it opened. A second window of the name is there too: the event
    // that names the same window again must not send the click to it.
    addEditor(editorWindow, {0, 0, 400, 300});
    addEditor(otherEditor, {1000, 600, 1400, 900}, 101);
    fake().Foreground = otherEditor;
    const WindowPlace moved{200, 100, 400, 300, 96};
    ASSERT_EQ(play({focusAt(0, recorded), button(0, EventKind::Down, 150, 150),
                    button(20, EventKind::Up, 150, 150), focusAt(500, moved, true),
                    button(500, EventKind::Down, 250, 150), button(520, EventKind::Up, 250, 150)}),
              0u);
    EXPECT_TRUE(samePoints(pointsSent(), {{50, 50}, {50, 50}, {50, 50}, {50, 50}}))
        << text(pointsSent());
}

// Each pointer press reads where its window lies now; the moves and releases after it keep the
// place of that press, so that a drag stays one gesture.
TEST_F(Place, EveryPointerPressFollowsItsWindowWhereverItMoves) {
    const RECT there{300, 200, 700, 500}, elsewhere{500, 300, 900, 600};
    // Two clicks: the first at (150, 150), the second 600 ms later at (200, 200) of the recording.
    const EventList twoClicks = {focusAt(0, recorded), button(0, EventKind::Down, 150, 150),
                                 button(30, EventKind::Up, 150, 150),
                                 button(600, EventKind::Down, 200, 200),
                                 button(630, EventKind::Up, 200, 200)};
    const std::vector<POINT> firstThereSecondElsewhere = {
        {350, 250}, {350, 250}, {600, 400}, {600, 400}};
    struct Case {
        const char* name;
        int64_t showsAtNs;  // -1: there from the start
        int64_t movesAtNs;  // the window goes from `there` to `elsewhere`
        EventList events;
        std::vector<POINT> want;
    } cases[] = {
        {"comes late, moves itself 50 ms after it shows: placed where it settles",
         1000 * ms,
         1050 * ms,
         twoClicks,
         {{550, 350}, {550, 350}, {600, 400}, {600, 400}}},
        {"comes late, moves itself 250 ms after it shows", 1000 * ms, 1250 * ms, twoClicks,
         firstThereSecondElsewhere},
        {"comes late, moves itself 400 ms after it shows", 1000 * ms, 1400 * ms, twoClicks,
         firstThereSecondElsewhere},
        {"moved between two clicks", -1, 700 * ms, twoClicks, firstThereSecondElsewhere},
        {"moved in the middle of a drag: the drag stays whole, the next click follows",
         -1,
         450 * ms,
         {focusAt(0, recorded), button(0, EventKind::Down, 150, 150),
          make(100, EventKind::Move, 200, 180), button(200, EventKind::Up, 250, 200),
          button(600, EventKind::Down, 200, 200)},
         {{350, 250}, {400, 280}, {450, 300}, {600, 400}, {600, 400}}},
    };
    for (const auto& c : cases) {
        test::resetFake();
        stopReq.exchange(0);
        fake().ByRects = true;
        addEditor(editorWindow, there).Visible = c.showsAtNs < 0;
        fake().Foreground = editorWindow;
        std::vector<std::pair<int64_t, std::function<void()>>> steps;
        if (c.showsAtNs >= 0)
            steps.push_back({c.showsAtNs, [] { test::windowOf(editorWindow)->Visible = true; }});
        steps.push_back({c.movesAtNs, [&] { test::windowOf(editorWindow)->Rect = elsewhere; }});
        schedule(std::move(steps));
        ASSERT_EQ(play(c.events), 0u) << c.name;
        EXPECT_TRUE(samePoints(pointsSent(), c.want)) << c.name << ": " << text(pointsSent());
    }
}

TEST_F(Place, AWindowWhereItWasCostsOneRectangleAPressAndNoLateness) {
    addEditor(editorWindow, {300, 200, 700, 500});
    fake().Foreground = editorWindow;
    EventList events = {focusAt(0, recorded)};
    for (int i = 0; i < 5; ++i) {  // five clicks further apart than a double-click
        events.push_back(button(600 * i, EventKind::Down, 150 + 10 * i, 150));
        events.push_back(make(600 * i + 10, EventKind::Move, 160 + 10 * i, 150));
        events.push_back(button(600 * i + 20, EventKind::Up, 170 + 10 * i, 150));
    }
    ASSERT_EQ(play(events), 0u);
    EXPECT_EQ(fake().RectReads, 5) << "one a press, none for the moves and releases";
    EXPECT_EQ(fake().MonitorDpiReads, 1) << "its monitor once, when the window was found";
    std::vector<int64_t> deadlines;
    for (const Event& e : events)
        if (e.Kind != EventKind::Focus) deadlines.push_back(leadInNs + e.T * ms);
    EXPECT_EQ(fake().InputAt, deadlines);
}

// Windows shows every window at the DPI of its monitor, stretching the programs that are not
// per-monitor aware; GetDpiForWindow answers by the program's awareness (96 when unaware, the
// system's DPI when system-aware), so only the monitor's DPI tells the scale.
TEST_F(Place, APointIsScaledByTheMonitorsDpiWhateverTheProgramsAwareness) {
    struct Case {
        const char* name;
        WindowPlace then;    // as recorded: the monitor's DPI, or an older file's window DPI
        RECT now;            // the window at the playback, in physical pixels
        UINT nowMonitorDpi;  // 0: the system does not tell
        UINT nowWindowDpi;   // GetDpiForWindow at the playback
        POINT recordedPoint;
        POINT want;
    } cases[] = {
        {"unaware, 144 to 96",
         {100, 100, 600, 450, 144},
         {100, 100, 500, 400},
         96,
         96,
         {250, 190},
         {200, 160}},
        {"system-aware at 120, 144 to 96",
         {100, 100, 600, 450, 144},
         {100, 100, 500, 400},
         96,
         120,
         {250, 190},
         {200, 160}},
        {"per-monitor aware, 144 to 96",
         {100, 100, 600, 450, 144},
         {100, 100, 500, 400},
         96,
         96,
         {250, 190},
         {200, 160}},
        {"unaware, 96 to 144",
         {100, 100, 400, 300, 96},
         {0, 0, 600, 450},
         144,
         96,
         {200, 160},
         {150, 90}},
        {"system-aware at 120, 120 to 144",
         {100, 100, 500, 375, 120},
         {0, 0, 600, 450},
         144,
         120,
         {200, 160},
         {120, 72}},
        {"the same monitor DPI, moved",
         {100, 100, 600, 450, 144},
         {0, 0, 600, 450},
         144,
         96,
         {250, 190},
         {150, 90}},
        {"the monitor's DPI not told now: the size rule",
         {100, 100, 600, 450, 144},
         {100, 100, 500, 400},
         0,
         96,
         {250, 190},
         {250, 190}},
        {"an older file's window DPI, 144 to 96",
         {100, 100, 600, 450, 0, 144},
         {100, 100, 500, 400},
         120,
         96,
         {250, 190},
         {200, 160}},
        {"an older file's window DPI of an unaware program: as it played then",
         {100, 100, 600, 450, 0, 96},
         {100, 100, 500, 400},
         96,
         96,
         {250, 190},
         {250, 190}},
    };
    for (const auto& c : cases) {
        test::resetFake();
        stopReq.exchange(0);
        fake().ByRects = true;
        auto& w = addEditor(editorWindow, c.now);
        w.MonitorDpi = c.nowMonitorDpi;
        w.Dpi = c.nowWindowDpi;
        fake().Foreground = editorWindow;
        ASSERT_EQ(play({focusAt(0, c.then),
                        button(0, EventKind::Down, c.recordedPoint.X, c.recordedPoint.Y)}),
                  0u)
            << c.name;
        EXPECT_TRUE(samePoints(pointsSent(), {c.want, c.want}))
            << c.name << ": " << text(pointsSent());
    }
}

}  // namespace
}  // namespace dubrik
