// A click goes when what it acts on is ready: the program not busy, the recorded control under
// the point and enabled, the program's answer to the click before come where the recording saw
// one, and the spot either as recorded or, though different, drawn, of its contrast and still.
// In virtual time over a fake screen whose pictures change with the playback's clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "account.h"
#include "buttonscreen.h"
#include "fakes.h"
#include "play.h"
#include "screen.h"
#include "target.h"

namespace dubrik {
namespace {

using test::fake;
using test::schedule;

constexpr int64_t ms = 1'000'000;
const HWND editor = reinterpret_cast<HWND>(0x2000);
const HWND button = reinterpret_cast<HWND>(0x2100);
constexpr RECT editorRect{0, 0, 400, 300};
constexpr int buttonId = 7;

// What the editor's window shows. The button lies around (100, 100), a bar under it; the rest of
// the window is the page's content, which a wizard changes from page to page.
struct World {
    bool Drawn = true;
    bool Greyed = false;
    int Face = 0xD8;
    int ShiftY = 0;
    int Label = 0;  // 0 the recorded text, 1 another
    bool ThickFrame = false;
    bool Selected = false;  // a dark face with a light label, as a selected row
    // 3: another screen, bands over everything; 4: the first page holding other data, the
    // second page's block among it
    int Page = 1;
    bool LoadingPanel = false;  // a dark panel over the page while it loads, away from the spot
    bool Blank = false;
    int BarPx = 10;        // the bar's fill under the button
    bool Filling = false;  // ...growing 40 px a second
    bool SpinnerElsewhere = false;
    bool SpinnerOnSpot = false;  // where the button will be
    bool Sliding = false;        // the button slides in, 1 px a ms, never where it was recorded
};
World world;

int64_t nowMs() {
    return fake().VirtualNs / ms;
}

uint32_t grey(int v) {
    const uint32_t g = uint32_t(std::clamp(v, 0, 255));
    return g << 16 | g << 8 | g;
}

// A square that turns a quarter every 50 ms.
bool spinnerDark(int x, int y, int left, int top) {
    const int quarter = int(nowMs() / 50 % 4);
    const int qx = (x - left) / 8, qy = (y - top) / 8;
    return (qy * 2 + (qy ? 1 - qx : qx)) == quarter;
}

int pagePixel(const World& w, int x, int y) {
    if (w.Page == 3) return (y / 16) % 2 ? 0x60 : 0xE0;
    if (w.LoadingPanel && x >= 200 && x < 380 && y >= 20 && y < 120) return 0x30;
    if ((w.Page == 1 || w.Page == 4) && x >= 20 && x < 200 && y >= 20 && y < 40) return 0x40;
    if (w.Page == 4 && x >= 200 && x < 380 && y >= 150 && y < 250) return 0x40;
    if (w.Page == 2 && ((x >= 200 && x < 380 && y >= 150 && y < 250) ||
                        (x >= 20 && x < 120 && y >= 200 && y < 260)))
        return 0x40;
    if (w.SpinnerElsewhere && x >= 300 && x < 316 && y >= 20 && y < 36)
        return spinnerDark(x, y, 300, 20) ? 0x20 : 0xF0;
    return 0xF0;
}

int buttonPixel(const World& w, int x, int y) {
    const int top = 90 + w.ShiftY, left = 80 + (w.Sliding ? 10 + int(nowMs() % 30) : 0);
    const int frame = w.ThickFrame ? 2 : 1;
    if (x < left || x > left + 40 || y < top || y > top + 20) return -1;
    if (x < left + frame || x > left + 40 - frame || y < top + frame || y > top + 20 - frame)
        return w.Greyed ? 0xA0 : 0x30;
    const bool stroke = y >= top + 8 && y <= top + 12 && x >= left + 10 && x <= left + 30 &&
                        (w.Label == 0 ? x % 4 != 0 : (x % 3 == 0 || x % 5 == 0));
    if (stroke) return w.Greyed ? 0xB8 : w.Selected ? 0xF8 : 0x10;
    return w.Greyed ? 0xE1 : w.Selected ? 0x40 : w.Face;
}

uint32_t pixelOf(const World& w, int x, int y) {
    if (x < editorRect.Left || x >= editorRect.Right || y < editorRect.Top ||
        y >= editorRect.Bottom)
        return grey(0x20);
    if (w.Blank) return grey(0xF0);
    if (w.SpinnerOnSpot && x >= 92 && x < 108 && y >= 92 && y < 108)
        return grey(spinnerDark(x, y, 92, 92) ? 0x20 : 0xF0);
    if (w.Drawn && w.Page != 3) {
        if (const int b = buttonPixel(w, x, y); b >= 0) return grey(b);
        if (y >= 114 && y < 120 && x >= 80 && x < 120) {
            const int fill = w.BarPx + (w.Filling ? int(nowMs() * 40 / 1000) : 0);
            return grey(x < 80 + fill % 40 ? 0x50 : 0xFF);
        }
    }
    return grey(pagePixel(w, x, y));
}

using test::click;
using test::focusOnEditor;
using test::key;
using test::make;
using test::release;

class ReadyClick : public test::Fakes {
   protected:
    void SetUp() override {
        test::Fakes::SetUp();
        fresh();
    }
    // A world of its own for each case of a table.
    static void fresh() {
        test::resetFake();
        stopReq.exchange(0);
        takeMissedSpot();
        test::useVirtualTime();
        test::addWindow(0x2000, 100, u"Notepad", u"C:\\Windows\\notepad.exe");
        test::windowOf(editor)->Rect = editorRect;
        fake().Foreground = editor;
        fake().ByRects = true;
        fake().ScreenAt = [](int32_t x, int32_t y) { return pixelOf(world, x, y); };
        world = World{};
    }
    void TearDown() override {
        EXPECT_EQ(fake().OpenGdiObjects, 0) << "every DC and bitmap given back";
        test::Fakes::TearDown();
    }

    // The button as a real control of the editor, with the ID it was recorded with.
    static void addButton() {
        test::addWindow(0x2100, 100, u"Button", u"C:\\Windows\\notepad.exe", 0x2000);
        test::windowOf(button)->Rect = RECT{80, 90, 121, 111};
        test::windowOf(button)->Id = buttonId;
    }

    // What the recorder keeps of a click at (100, 100) on a world: the patch of its spot, the
    // scene of the editor's window, and the control there when it was one.
    static Look lookOf(const World& then, bool onControl) {
        const World before = world;
        world = then;
        const PatchArea area = patchArea(100, 100, 96, Area{0, 0, 1920, 1080});
        std::vector<uint8_t> bgra;
        EXPECT_TRUE(readScreenArea(area.Read, bgra));
        std::optional<Patch> patch = makePatch(area, bgra, bgra);
        EXPECT_TRUE(patch);
        Look look{patch ? *patch : Patch{}, 96};
        if (onControl) {
            look.ControlClass = "Button";
            look.ControlId = buttonId;
        }
        Scene& s = look.Window;
        s.Width = editorRect.Right;
        s.Height = editorRect.Bottom;
        s.AtX = s.AtY = 100;
        sceneGrid(s.Width, s.Height, s.Columns, s.Rows);
        std::vector<uint8_t> samples;
        EXPECT_TRUE(readScene(Area{0, 0, s.Width, s.Height}, s, samples));
        world = before;
        fake().ScreenReadThreads.clear();
        fake().SceneReads = 0;
        return look;
    }

    static WPARAM play(const EventList& events, LookList looks, double speed = 1.0) {
        playing.exchange(1);
        playOpts opts{1, false, speed, 0,
                      std::make_shared<const TargetList>(TargetList{{"notepad.exe", "Notepad"}})};
        opts.Looks = std::make_shared<const LookList>(std::move(looks));
        playLoop(fake().OwnWindow, std::make_shared<const EventList>(events), opts);
        EXPECT_EQ(test::postedOf(msgDone).size(), 1u);
        return test::firstPosted(msgDone, 99);
    }
    // The moments the left button went down.
    static std::vector<int64_t> pressesAt() {
        std::vector<int64_t> out;
        for (size_t i = 0, mouse = 0; i < fake().InputOrder.size(); ++i) {
            if (fake().InputOrder[i] != INPUT_MOUSE) continue;
            if (fake().Mice[mouse++].Flags & MOUSEEVENTF_LEFTDOWN) out.push_back(fake().InputAt[i]);
        }
        return out;
    }
    static std::vector<WPARAM> causesShown() {
        std::vector<WPARAM> out;
        for (const auto& m : test::postedOf(msgWaiting)) out.push_back(m.WParam);
        return out;
    }
    static int64_t doneAt() {
        const auto done = test::postedOf(msgDone);
        return done.empty() ? -1 : done.front().At;
    }
};

// A single click recorded on one world and played on another.
struct Case {
    const char* Name;
    World Then;
    World Now;
    bool OnControl;
};

// The everyday differences: none of them is a sign that this is not the thing to click, so the
// click goes on its deadline or at most about 0.2 s after it.
TEST_F(ReadyClick, ASpotThatDiffersButIsReadyIsClickedWithinAFifthOfASecond) {
    const World plain;
    World otherText, selected, brighter, darker, lower, otherFill, filling, framed, emptyBox;
    otherText.Label = 1;
    selected.Selected = true;
    brighter.Face = plain.Face + 15;
    darker.Face = plain.Face - 15;
    lower.ShiftY = 4;
    otherFill.BarPx = 30;
    filling.Filling = true;
    framed.ThickFrame = true;
    emptyBox.Label = 1;
    const Case cases[] = {
        {"as recorded", plain, plain, true},
        {"as recorded, drawn by its program", plain, plain, false},
        {"a row with other text", plain, otherText, true},
        {"a box holding other text, drawn by its program", plain, otherText, false},
        {"the row already selected", plain, selected, true},
        {"a face 15 levels brighter", plain, brighter, false},
        {"a face 15 levels darker", plain, darker, true},
        {"the button 4 px lower", plain, lower, true},
        {"the button 4 px lower, drawn by its program", plain, lower, false},
        {"a bar beside it at another fill", plain, otherFill, false},
        {"a bar beside it still filling", plain, filling, false},
        {"a default button's thick frame gone", framed, plain, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fresh();
        if (c.OnControl) addButton();
        const Look look = lookOf(c.Then, c.OnControl);
        world = c.Now;
        ASSERT_EQ(play({focusOnEditor(0), click(1000, 1), release(1040)}, {look}), 0u);
        const int64_t due = leadInNs + 1000 * ms;
        const std::vector<int64_t> at = pressesAt();
        ASSERT_EQ(at.size(), 1u);
        EXPECT_GE(at[0], due);
        EXPECT_LE(at[0], due + 200 * ms) << "late by " << (at[0] - due) / ms << " ms";
        EXPECT_TRUE(causesShown().empty()) << "no wait shown for a ready click";
    }
}

// A click that went though its spot looked different is a step of the playback's account, with
// the look and the spot as read; one that looked as recorded is none.
TEST_F(ReadyClick, AClickOnASpotThatLookedDifferentIsNotedWithItsPictures) {
    const World plain;
    World selected;
    selected.Selected = true;
    for (const bool differs : {false, true}) {
        SCOPED_TRACE(differs ? "the row already selected" : "as recorded");
        fresh();
        addButton();
        const Look look = lookOf(plain, true);
        world = differs ? selected : plain;
        ASSERT_EQ(play({focusOnEditor(0), click(1000, 1), release(1040)}, {look}), 0u);
        Account a;
        readAccount(a);
        if (!differs) {
            EXPECT_TRUE(a.Steps.empty());
            continue;
        }
        ASSERT_EQ(a.Steps.size(), 2u) << "the pass's boundary and the click";
        const Step& click = a.Steps[1];
        EXPECT_EQ(click.Result, Outcome::Differed);
        EXPECT_EQ(click.Event, 1u);
        EXPECT_LE(click.LateNs, 200 * ms);
        ASSERT_TRUE(click.Pictures);
        EXPECT_EQ(click.Pictures->Recorded.Luma, look.Picture.Luma);
        EXPECT_GT(click.Pictures->Seen.Width, 0);
        EXPECT_NE(click.Pictures->Seen.Luma, look.Picture.Luma);
    }
}

// What is not ready yet is waited for, and the click goes once it is, the rest of the pass
// shifted; what never gets ready stops the playback after 30 s with nothing clicked.
TEST_F(ReadyClick, WhatIsNotReadyIsWaitedForAndClickedOnceItIs) {
    const World plain;
    World undrawn, greyed, spinner, sliding, anotherScreen, lower;
    lower.ShiftY = 4;
    undrawn.Drawn = false;
    greyed.Greyed = true;
    spinner.Drawn = false;
    spinner.SpinnerOnSpot = true;
    sliding.Sliding = true;
    anotherScreen.Page = 3;
    struct Waiting {
        const char* Name;
        World Now;
        bool OnControl;
        bool ReadyAt3s;  // the world becomes `plain` (or `then`) 3 s into the playback; else never
        WPARAM Stop;
        World Then = World{};
    } cases[] = {
        {"not drawn yet", undrawn, false, true, 0},
        {"not drawn yet, on a control", undrawn, true, true, 0},
        {"a spinner where the button will be", spinner, false, true, 0},
        {"a page sliding in over the spot, and stopping a little lower", sliding, false, true, 0,
         lower},
        {"greyed out by its program", greyed, false, false, WPARAM(StopReason::NoLook)},
        {"another screen in the same window", anotherScreen, false, false,
         WPARAM(StopReason::NoLook)},
    };
    for (const Waiting& c : cases) {
        SCOPED_TRACE(c.Name);
        fresh();
        if (c.OnControl) addButton();
        const Look look = lookOf(plain, c.OnControl);
        world = c.Now;
        const World then = c.Then;
        if (c.ReadyAt3s) schedule({{3000 * ms, [then] { world = then; }}});
        ASSERT_EQ(play({focusOnEditor(0), key(0, true), key(10, false), click(100, 1), release(140),
                        key(300, true), key(320, false)},
                       {look}),
                  c.Stop);
        const std::vector<int64_t> at = pressesAt();
        if (c.Stop != 0) {
            EXPECT_TRUE(at.empty()) << "nothing clicked";
            // The wait began with the reads, ahead of the deadline.
            const int64_t firstLook = leadInNs + 100 * ms - lookAheadNs;
            EXPECT_GE(doneAt(), firstLook + targetTimeoutNs);
            EXPECT_LE(doneAt(), firstLook + targetTimeoutNs + stableNs + 2 * stopCheckNs);
            continue;
        }
        ASSERT_EQ(at.size(), 1u);
        EXPECT_GE(at[0], 3000 * ms);
        EXPECT_LE(at[0], 3000 * ms + stableNs + 2 * stopCheckNs);
        EXPECT_EQ(fake().InputAt.back(), at[0] + 220 * ms) << "the rest of the pass shifted";
        const std::vector<WPARAM> shown = causesShown();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0], waitLook);
        EXPECT_EQ(shown[1], 0u);
    }
}

// A control of the recorded class and ID must lie under the point, visible and enabled: a
// disabled one is waited for, and so is another control in its place.
TEST_F(ReadyClick, AClickOnAControlWaitsUntilThatControlIsThereAndEnabled) {
    const HWND other = reinterpret_cast<HWND>(0x2200);
    // Another control of the editor where the button was, in its place until it comes.
    const auto inItsPlace = [other](std::u16string cls, int id) {
        test::windowOf(button)->Visible = false;
        test::addWindow(0x2200, 100, std::move(cls), u"C:\\Windows\\notepad.exe", 0x2000);
        test::windowOf(other)->Rect = RECT{80, 90, 121, 111};
        test::windowOf(other)->Id = id;
    };
    struct Control {
        const char* Name;
        std::function<void()> change;
    } cases[] = {
        {"disabled", [] { test::windowOf(button)->Enabled = false; }},
        {"hidden", [] { test::windowOf(button)->Visible = false; }},
        {"another ID", [inItsPlace] { inItsPlace(u"Button", buttonId + 1); }},
        {"another class", [inItsPlace] { inItsPlace(u"Static", buttonId); }},
    };
    for (const Control& c : cases) {
        SCOPED_TRACE(c.Name);
        fresh();
        addButton();
        const Look look = lookOf(World{}, true);
        c.change();
        schedule({{2000 * ms, [other] {
                       test::windowOf(button)->Enabled = test::windowOf(button)->Visible = true;
                       if (test::FakeWindow* o = test::windowOf(other)) o->Visible = false;
                   }}});
        ASSERT_EQ(play({focusOnEditor(0), click(0, 1), release(40)}, {look}), 0u);
        const std::vector<int64_t> at = pressesAt();
        ASSERT_EQ(at.size(), 1u);
        EXPECT_GE(at[0], 2000 * ms);
        EXPECT_LE(at[0], 2000 * ms + 2 * stopCheckNs);
    }
}

// The wait pointer over the window, or a window that Windows finds hung: the program takes no
// input now, and the click waits until it is done, said as such. The app-starting pointer says
// the program works in the background and takes input: the click goes on time.
TEST_F(ReadyClick, AClickWaitsWhileItsProgramIsBusy) {
    struct Busy {
        const char* Name;
        std::function<void(bool)> set;
        bool Holds;
    } cases[] = {
        {"the wait pointer",
         [](bool on) { fake().PointerShape = test::systemCursor(on ? IDC_WAIT : 32512); }, true},
        {"the app-starting pointer",
         [](bool on) { fake().PointerShape = test::systemCursor(on ? IDC_APPSTARTING : 32512); },
         false},
        {"hung", [](bool on) { test::windowOf(editor)->Hung = on; }, true},
    };
    for (const Busy& c : cases) {
        SCOPED_TRACE(c.Name);
        fresh();
        const Look look = lookOf(World{}, false);
        c.set(true);
        auto done = c.set;
        schedule({{2000 * ms, [done] { done(false); }}});
        ASSERT_EQ(play({focusOnEditor(0), click(0, 1), release(40)}, {look}), 0u);
        const std::vector<int64_t> at = pressesAt();
        ASSERT_EQ(at.size(), 1u);
        if (c.Holds) {
            EXPECT_GE(at[0], 2000 * ms);
            EXPECT_LE(at[0], 2000 * ms + 2 * stopCheckNs);
            EXPECT_EQ(causesShown(), (std::vector<WPARAM>{waitBusy, 0}));
        } else {
            EXPECT_EQ(at[0], leadInNs) << "on time";
            EXPECT_TRUE(causesShown().empty());
        }
    }
    fresh();
    const Look look = lookOf(World{}, false);
    fake().PointerShape = test::systemCursor(IDC_WAIT);
    EXPECT_EQ(play({focusOnEditor(0), click(0, 1), release(40)}, {look}), WPARAM(StopReason::Busy));
    EXPECT_TRUE(pressesAt().empty());
}

// Two programs side by side: a click in the editor, then one in another program's window whose
// list holds fewer rows than when recorded. The recording saw the second window differ from the
// first, but that is no answer to the first click: a click in another window waits for no
// answer to the click before, and goes on time.
TEST_F(ReadyClick, AClickInAnotherWindowWaitsForNoAnswerToTheClickBefore) {
    static constexpr RECT otherRect{500, 0, 900, 300};
    const HWND other = test::addWindow(0x3000, 200, u"Other", u"C:\\Apps\\other.exe");
    test::windowOf(other)->Rect = otherRect;
    static int rows;  // the other window's rows of text under its button
    rows = 5;
    fake().ScreenAt = [](int32_t x, int32_t y) {
        if (x < otherRect.Left || x >= otherRect.Right || y >= otherRect.Bottom)
            return pixelOf(world, x, y);
        const int lx = x - otherRect.Left;
        if (lx >= 80 && lx <= 120 && y >= 90 && y <= 110) return pixelOf(World{}, lx, y);
        const bool row = y >= 150 && y < 150 + rows * 24 && (y - 150) % 24 < 12;
        return grey(row && lx >= 20 && lx < 380 ? 0x30 : 0xF0);
    };
    const Look inEditor = lookOf(World{}, false);
    Look inOther = inEditor;  // the same button, at (600, 100) in the other window
    const PatchArea area = patchArea(600, 100, 96, Area{0, 0, 1920, 1080});
    std::vector<uint8_t> bgra;
    ASSERT_TRUE(readScreenArea(area.Read, bgra));
    const std::optional<Patch> patch = makePatch(area, bgra, bgra);
    ASSERT_TRUE(patch);
    inOther.Picture = *patch;
    std::vector<uint8_t> samples;
    ASSERT_TRUE(readScene(Area{otherRect.Left, 0, 400, 300}, inOther.Window, samples));
    fake().ScreenReadThreads.clear();
    fake().SceneReads = 0;

    rows = 1;
    Event toOther = test::make(2000, EventKind::Focus);
    toOther.Aside = 2;
    Event clickOther = test::make(2000, EventKind::Down, 600, 100, 1);
    clickOther.Aside = 2;
    schedule({{1500 * ms, [other] { fake().Foreground = other; }}});
    playing.exchange(1);
    playOpts opts{1, false, 1.0, 0,
                  std::make_shared<const TargetList>(
                      TargetList{{"notepad.exe", "Notepad"}, {"other.exe", "Other"}})};
    opts.Looks = std::make_shared<const LookList>(LookList{inEditor, inOther});
    playLoop(fake().OwnWindow,
             std::make_shared<const EventList>(
                 EventList{focusOnEditor(0), click(1000, 1), release(1040), toOther, clickOther,
                           test::make(2040, EventKind::Up, 600, 100, 1)}),
             opts);
    EXPECT_EQ(test::firstPosted(msgDone, 99), 0u);
    const std::vector<int64_t> at = pressesAt();
    ASSERT_EQ(at.size(), 2u);
    EXPECT_LE(at[1], leadInNs + 2000 * ms + 2 * stopCheckNs) << "on time";
    EXPECT_TRUE(causesShown().empty());
}

// The window glides across the screen, its spot showing another text than recorded: the click
// follows the window, and the reads that must see the spot still start again wherever the
// window moves it, so the click goes only once the window has stopped and its spot held still.
TEST_F(ReadyClick, ASpotThatDiffersIsHeldStillOnlyOnceItsWindowStopsMoving) {
    static int shift;  // how far right the editor lies now
    shift = 0;
    fake().ScreenAt = [](int32_t x, int32_t y) { return pixelOf(world, x - shift, y); };
    const Look look = lookOf(World{}, false);
    world.Selected = true;
    auto moveTo = [](int x) {
        return [x] {
            shift = x;
            test::windowOf(editor)->Rect = RECT{x, 0, editorRect.Right + x, editorRect.Bottom};
        };
    };
    std::vector<std::pair<int64_t, std::function<void()>>> glide;
    for (int i = 1; i <= 50; ++i) glide.push_back({900 * ms + i * 20 * ms, moveTo(2 * i)});
    schedule(std::move(glide));
    Event placedFocus = focusOnEditor(0);
    placedFocus.Delta = editorRect.Right;  // the window's place as recorded
    placedFocus.Btn = editorRect.Bottom;
    ASSERT_EQ(play({placedFocus, click(1000, 1), release(1040)}, {look}), 0u);
    const std::vector<int64_t> at = pressesAt();
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(at[0], 1900 * ms + stableNs) << "after the glide ended at 1,9 s and 0,1 s still";
}

// A double-click whose second click went without its window read, then a click recorded on the
// next page: the window changed after the double-click, which no read saw, so the last click
// waits for no answer. It must not wait for an answer to the first click of the double-click.
TEST_F(ReadyClick, AClickAfterAnUnreadClickWaitsForNoAnswerToTheOneBefore) {
    World page2;
    page2.Page = 2;
    const Look first = lookOf(World{}, false);
    const Look last = lookOf(page2, false);
    ASSERT_EQ(play({focusOnEditor(0), click(1000, 1), release(1040), click(1100, 0), release(1140),
                    click(2000, 2), release(2040)},
                   {first, last}),
              0u);
    const std::vector<int64_t> at = pressesAt();
    ASSERT_EQ(at.size(), 3u);
    EXPECT_LE(at[2], leadInNs + 2000 * ms + 2 * stopCheckNs) << "on time";
    EXPECT_TRUE(causesShown().empty());
}

// A wizard: "İleri" at the same spot on its first two pages. The recording saw the second page
// come before the second click; at playback the page comes only 2 s after the first click, and
// the window meanwhile shows the first page, blank, greyed, a loading look or a spinner
// elsewhere. The second click waits for the second page, at 1x and at 10x, and never clicks the
// first; the key after it keeps its spacing.
TEST_F(ReadyClick, AClickWaitsForTheProgramsAnswerToTheClickBefore) {
    World page1, page2;
    page2.Page = 2;
    struct Meanwhile {
        const char* Name;
        std::function<void()> show;  // 100 ms after the first click
        int FirstPage = 1;           // as the playback finds it
    } cases[] = {
        {"the first page unchanged", [] {}},
        {"the first page holding other data, more like the second", [] {}, 4},
        {"blank", [] { world.Blank = true; }},
        {"greyed", [] { world.Greyed = true; }},
        {"a spinner elsewhere", [] { world.SpinnerElsewhere = true; }},
        {"a loading panel elsewhere", [] { world.LoadingPanel = true; }},
    };
    for (const double speed : {1.0, 10.0}) {
        for (const bool onControl : {false, true}) {
            for (const Meanwhile& c : cases) {
                SCOPED_TRACE(std::string(c.Name) + " at " + std::to_string(speed) + "x" +
                             (onControl ? " on a control" : ""));
                fresh();
                if (onControl) addButton();
                const LookList looks{lookOf(page1, onControl), lookOf(page2, onControl)};
                world = page1;
                world.Page = c.FirstPage;
                const int64_t first = leadInNs;
                auto show = c.show;
                schedule({{first + 100 * ms, [show] { show(); }}, {first + 2000 * ms, [] {
                                                                       world = World{};
                                                                       world.Page = 2;
                                                                   }}});
                ASSERT_EQ(play({focusOnEditor(0), click(0, 1), release(40), click(800, 2),
                                release(840), key(1000, true), key(1020, false)},
                               looks, speed),
                          0u);
                const std::vector<int64_t> at = pressesAt();
                ASSERT_EQ(at.size(), 2u);
                EXPECT_EQ(at[0], first);
                EXPECT_GE(at[1], first + 2000 * ms) << "never on the first page";
                EXPECT_LE(at[1], first + 2000 * ms + stableNs + 2 * stopCheckNs);
                EXPECT_EQ(fake().InputAt.back(), at[1] + deadlineNs(220, speed));
            }
        }
    }
}

// The answer waited for is said as such, and a program that never answers stops the playback
// after 30 s with its own warning; a window that the recording saw unchanged between two clicks
// (an auto-clicker's counter beside the spot) holds nothing back.
TEST_F(ReadyClick, TheAnswerIsShownWhileAwaitedAndItsAbsenceStopsThePlayback) {
    World page2;
    page2.Page = 2;
    LookList looks{lookOf(World{}, false), lookOf(page2, false)};
    schedule({{leadInNs + 2000 * ms, [] { world.Page = 2; }}});
    ASSERT_EQ(
        play({focusOnEditor(0), click(0, 1), release(40), click(800, 2), release(840)}, looks), 0u);
    EXPECT_EQ(causesShown(), (std::vector<WPARAM>{waitAnswer, 0}));

    fresh();
    looks = {lookOf(World{}, false), lookOf(page2, false)};
    EXPECT_EQ(
        play({focusOnEditor(0), click(0, 1), release(40), click(800, 2), release(840)}, looks),
        WPARAM(StopReason::NoAnswer));
    EXPECT_EQ(pressesAt().size(), 1u);
    EXPECT_GE(doneAt(), leadInNs + 800 * ms - lookAheadNs + targetTimeoutNs);
    std::optional<SpotPictures> pictures = takeMissedSpot();
    ASSERT_TRUE(pictures);
    EXPECT_EQ(pictures->Recorded, looks[1].Picture);

    fresh();
    World counted;
    counted.BarPx = 12;  // a counter beside the spot, one more after every click
    looks = {lookOf(World{}, false), lookOf(counted, false)};
    ASSERT_EQ(
        play({focusOnEditor(0), click(0, 1), release(40), click(900, 2), release(940)}, looks), 0u);
    EXPECT_EQ(pressesAt(), (std::vector<int64_t>{leadInNs, leadInNs + 900 * ms}));
}

}  // namespace
}  // namespace dubrik
