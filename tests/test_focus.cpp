// Keys go into the control they were typed into: the recorder names the control that had the
// keyboard focus, the file keeps it, and the playback waits until the focus is there, in
// virtual time over the fake window system and its fake focus.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "buttonscreen.h"
#include "fakes.h"
#include "main.h"
#include "play.h"
#include "record.h"

namespace dubrik {
namespace {

using test::fake;
using test::schedule;

constexpr int64_t ms = 1'000'000;
constexpr uintptr_t form = 0x2000, box1 = 0x2011, box2 = 0x2012, box3 = 0x2013;
constexpr uintptr_t bare1 = 0x2021, bare2 = 0x2022;  // two edit boxes of ID 0
constexpr uintptr_t page = 0x3000;                   // a program that draws its own boxes
constexpr uintptr_t other = 0x4000;                  // another program's window, in front

HWND hwnd(uintptr_t h) {
    return reinterpret_cast<HWND>(h);
}

// The form with its three boxes, IDs 101 to 103, two boxes of ID 0 and a static text of ID 0;
// the page; another program.
void world() {
    test::addWindow(form, 100, u"Form", u"C:\\Apps\\form.exe");
    for (uintptr_t box : {box1, box2, box3}) {
        test::addWindow(box, 100, u"Edit", u"C:\\Apps\\form.exe", form);
        test::windowOf(hwnd(box))->Id = int32_t(100 + (box - 0x2010));
    }
    test::addWindow(0x2020, 100, u"Static", u"C:\\Apps\\form.exe", form);
    test::addWindow(bare1, 100, u"Edit", u"C:\\Apps\\form.exe", form);
    test::addWindow(bare2, 100, u"Edit", u"C:\\Apps\\form.exe", form);
    test::addWindow(page, 200, u"Chrome_WidgetWin_1", u"C:\\Apps\\chrome.exe");
    test::addWindow(other, 300, u"Other", u"C:\\Apps\\other.exe");
    fake().Foreground = hwnd(form);
    fake().Focus = hwnd(box1);
}

// The targets of the playback tests: 0 box 2 of the form, 1 box 1, 2 box 3, 3 the form with no
// control named, 4 the second box of ID 0, 5 the page.
std::shared_ptr<const TargetList> targets() {
    return std::make_shared<const TargetList>(TargetList{{"form.exe", "Form", "", "Edit", 102},
                                                         {"form.exe", "Form", "", "Edit", 101},
                                                         {"form.exe", "Form", "", "Edit", 103},
                                                         {"form.exe", "Form"},
                                                         {"form.exe", "Form", "", "Edit", 0, 1},
                                                         {"chrome.exe", "Chrome_WidgetWin_1"},
                                                         {"form.exe", "Form", "", "Edit", 0, 0}});
}

Event focus(int64_t t, uint32_t index, bool same = false) {
    Event e;
    e.T = t;
    e.Kind = EventKind::Focus;
    e.Aside = index + 1;
    e.Ext = same;
    return e;
}
using test::key;
// A word typed from t, a key every 100 ms, each held 30 ms.
void type(EventList& events, int64_t t, std::string_view word) {
    for (char c : word) {
        const auto vk = uint16_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        events.push_back(key(t, true, vk));
        events.push_back(key(t + 30, false, vk));
        t += 100;
    }
}
// The boxes that the presses of the keys went into, as the fakes saw the focus then.
std::vector<HWND> pressesInto() {
    std::vector<HWND> out;
    for (size_t i = 0; i < fake().Keys.size(); ++i)
        if (!(fake().Keys[i].Flags & KEYEVENTF_KEYUP)) out.push_back(fake().KeysInto[i]);
    return out;
}

class KeyControl : public test::Fakes {
   protected:
    void SetUp() override {
        test::Fakes::SetUp();
        test::useVirtualTime();
        world();
    }
    WPARAM play(const EventList& events, double speed = 1.0,
                std::shared_ptr<const TargetList> list = targets()) {
        playing.exchange(1);
        playLoop(fake().OwnWindow, std::make_shared<const EventList>(events),
                 playOpts{1, false, speed, 0, std::move(list)});
        EXPECT_EQ(test::postedOf(msgDone).size(), 1u);
        return test::firstPosted(msgDone, 0);
    }
    static std::vector<test::PostedMessage> waiting() { return test::postedOf(msgWaiting); }
    static void restart() {
        test::resetFake();
        stopReq.exchange(0);
        world();
    }
};

// The program puts the focus into box 2 two seconds after it shows; meanwhile it is in box 1.
TEST_F(KeyControl, KeysWaitForTheirBoxThatIsFocusedLateAndTheRestOfThePassShifts) {
    EventList typed = {focus(10, 0)};
    type(typed, 10, "merhaba");
    typed.push_back(focus(1000, 3, true));  // then a key into the form with no control named
    type(typed, 1000, "x");
    EventList plain = typed;
    for (Event& e : plain)
        if (e.Kind == EventKind::Focus) e.Aside = 4;  // the form alone, as an older file names it
    fake().Focus = hwnd(box2);
    ASSERT_EQ(play(plain), 0u) << fake().Posted.back().LParam;
    const std::vector<int64_t> onTime = fake().InputAt;

    restart();
    // The first key is due at 410 ms; the focus comes on a slice's end, 2010 ms later.
    schedule({{410 * ms + 2010 * ms, [] { fake().Focus = hwnd(box2); }}});
    ASSERT_EQ(play(typed), 0u);
    ASSERT_EQ(fake().InputAt.size(), onTime.size());
    for (size_t i = 0; i < onTime.size(); ++i)
        EXPECT_EQ(fake().InputAt[i], onTime[i] + 2010 * ms) << i;
    EXPECT_EQ(pressesInto(), std::vector<HWND>(8, hwnd(box2)));
    const auto w = waiting();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].WParam, waitControl);
    EXPECT_EQ(w[0].LParam, 0) << "the index of the focus event";
    EXPECT_EQ(w[0].At, 410 * ms + 510 * ms);
    EXPECT_EQ(w[1].WParam, 0u);
    EXPECT_EQ(w[1].At, 410 * ms + 2010 * ms);
}

TEST_F(KeyControl, AFocusThatNeverComesStopsAfterThirtySecondsWithNothingHeldOrTypedElsewhere) {
    EventList events = {key(0, true, vk::LeftShift), focus(10, 0)};
    type(events, 10, "ab");
    EXPECT_EQ(play(events), WPARAM(StopReason::NoControl));
    const auto doneMsg = fake().Posted.back();
    ASSERT_EQ(doneMsg.Message, msgDone);
    EXPECT_EQ(doneMsg.LParam, 1);
    EXPECT_EQ(doneMsg.At, 410 * ms + 30'000 * ms);
    ASSERT_EQ(fake().Keys.size(), 2u) << "Shift, pressed before any window was named, and let go";
    EXPECT_EQ(fake().Keys[1].Vk, vk::LeftShift);
    EXPECT_EQ(fake().Keys[1].Flags, KEYEVENTF_KEYUP);
    EXPECT_TRUE(takeHandedOver().empty());
    // Time with no window in front does not count, as for the wait for a window.
    restart();
    schedule({{1000 * ms, [] { fake().Foreground = nullptr; }},
              {11'000 * ms, [] { fake().Foreground = hwnd(form); }}});
    EXPECT_EQ(play(events), WPARAM(StopReason::NoControl));
    EXPECT_EQ(fake().Posted.back().At, 410 * ms + 30'000 * ms + 666 * stopCheckNs);
}

// At 10x a Tab reaches the program 10 ms before the next word, which it handles 150 ms later.
TEST_F(KeyControl, ATabThatMovesTheFocusSlowlyAtTenTimesIsWaitedFor) {
    EventList events = {focus(0, 1)};
    type(events, 0, "ad");
    events.push_back(key(200, true, vk::Tab));
    events.push_back(key(230, false, vk::Tab));
    events.push_back(focus(300, 0, true));
    type(events, 300, "soyad");
    events.push_back(key(800, true, vk::Tab));
    events.push_back(key(830, false, vk::Tab));
    events.push_back(focus(900, 2, true));
    type(events, 900, "tel");
    // The Tabs go at 420 and 480 ms, the focus moves 150 ms after each.
    schedule({{420 * ms + 150 * ms, [] { fake().Focus = hwnd(box2); }},
              {480 * ms + 150 * ms + 150 * ms, [] { fake().Focus = hwnd(box3); }}});
    ASSERT_EQ(play(events, 10.0), 0u);
    std::vector<HWND> into(2, hwnd(box1));
    into.push_back(hwnd(box1));  // the first Tab, pressed in box 1
    into.insert(into.end(), 5, hwnd(box2));
    into.push_back(hwnd(box2));
    into.insert(into.end(), 3, hwnd(box3));
    EXPECT_EQ(pressesInto(), into);
    EXPECT_TRUE(waiting().empty()) << "no wait long enough to be shown";

    // The same file without its controls types "soyad" into box 1.
    restart();
    schedule({{420 * ms + 150 * ms, [] { fake().Focus = hwnd(box2); }}});
    play(events, 10.0, std::make_shared<const TargetList>(TargetList(6, {"form.exe", "Form"})));
    EXPECT_EQ(pressesInto()[3], hwnd(box1));
}

// A program that draws its boxes itself has the focus on its one window: the recording names no
// control there, and its keys ask nothing more than before.
TEST_F(KeyControl, ASingleWindowProgramOrAnOlderFileCostsNoCallAndPlaysAsBefore) {
    fake().Foreground = hwnd(page);
    fake().Focus = hwnd(page);
    EventList events = {focus(0, 5)};
    type(events, 0, "arama");
    ASSERT_EQ(play(events), 0u);
    EXPECT_EQ(fake().GuiInfoCalls, 0);
    EXPECT_EQ(fake().InputAt.front(), 400 * ms);
    EXPECT_EQ(fake().InputAt.back(), 400 * ms + 430 * ms);

    // An older file: its form names no control, and the keys go on time into whatever box.
    restart();
    std::string text =
        R"({"version":1,"created":"2024-05-01T10:00:00Z","screen":[0,0,1920,1080],"events":[)"
        R"({"t":0,"e":"focus","p":"form.exe","w":"Form"},{"t":0,"e":"kdown","vk":65},)"
        R"({"t":30,"e":"kup","vk":65}]})";
    Macro m;
    ASSERT_FALSE(decodeMacro(text, m));
    ASSERT_TRUE(m.Targets);
    EXPECT_TRUE((*m.Targets)[0].ControlClass.empty());
    ASSERT_EQ(play(*m.Events, 1.0, m.Targets), 0u);
    EXPECT_EQ(fake().GuiInfoCalls, 0);
    EXPECT_EQ(fake().InputAt, (std::vector<int64_t>{400 * ms, 430 * ms}));
}

TEST_F(KeyControl, ARunOfKeysIntoOneBoxCostsOneCallAKey) {
    fake().Focus = hwnd(box2);
    EventList events = {focus(0, 0)};
    type(events, 0, "merhabadunya");
    ASSERT_EQ(play(events), 0u);
    EXPECT_EQ(fake().GuiInfoCalls, 12);
    EXPECT_EQ(fake().ControlWalks, 0) << "an ID of its own needs no walk";
    for (size_t i = 0; i < fake().InputAt.size(); ++i)
        EXPECT_EQ(fake().InputAt[i], 400 * ms + events[i + 1].T * ms) << "on its deadline";
}

// Two boxes of ID 0: only the place among them tells the second from the first.
TEST_F(KeyControl, ABoxOfIdZeroIsKnownByItsPlace) {
    fake().Focus = hwnd(bare1);
    schedule({{1000 * ms, [] { fake().Focus = hwnd(box1); }},
              {1990 * ms, [] { fake().Focus = hwnd(bare2); }}});
    EventList events = {focus(0, 4)};
    type(events, 0, "x");
    ASSERT_EQ(play(events), 0u);
    EXPECT_EQ(fake().InputAt.front(), 1990 * ms);
    EXPECT_EQ(pressesInto(), std::vector<HWND>{hwnd(bare2)});
}

// A key after a control's window is in front and focused goes as before when the thread
// cannot be asked (no input queue), and a system shortcut is never checked.
TEST_F(KeyControl, AThreadThatTellsNothingOrAShortcutOfTheSystemPlaysAsBefore) {
    fake().RefuseGuiInfo = true;
    EventList events = {focus(0, 0)};
    type(events, 0, "a");
    ASSERT_EQ(play(events), 0u);
    EXPECT_EQ(fake().InputAt.front(), 400 * ms);

    restart();
    EventList shortcut = {focus(0, 0), key(0, true, vk::LeftWin), key(30, false, vk::LeftWin)};
    ASSERT_EQ(play(shortcut), 0u);
    EXPECT_EQ(fake().GuiInfoCalls, 0);
}

TEST(KeyControlTexts, TheWaitForABoxAndItsStopAreSaidExactly) {
    EXPECT_EQ(controlWaitingText("form.exe"), "▶ Kutu bekleniyor: form.exe");
    EXPECT_EQ(noControlWarning("Giriş"),
              "Dikkat: yazılacak kutu seçili değil (Giriş) — oynatma durduruldu.");
}

// --- The recording ---

class KeyControlRecording : public test::Fakes {
   protected:
    void SetUp() override {
        test::Fakes::SetUp();
        world();
        ASSERT_TRUE(startRecording(false));
    }
    void TearDown() override {
        if (recording) stopRecording();
        test::Fakes::TearDown();
    }
    static void press(DWORD vk) {
        KBDLLHOOKSTRUCT r{};
        r.VkCode = vk;
        kbdProc(0, WM_KEYDOWN, reinterpret_cast<LPARAM>(&r));
        kbdProc(0, WM_KEYUP, reinterpret_cast<LPARAM>(&r));
    }
    // The events, a "focus" event as "box CLASS ID PLACE" or "window" for none, "same" marked.
    static std::vector<std::string> recorded() {
        const EventList events = stopRecording();
        const TargetList list = recordedTargets();
        std::vector<std::string> out;
        for (const Event& e : events) {
            if (e.Kind == EventKind::KUp || e.Kind == EventKind::Up) continue;
            if (e.Kind == EventKind::Down) {
                out.push_back("click");
                continue;
            }
            if (e.Kind != EventKind::Focus) {
                out.push_back(std::string(1, char(e.Vk)));
                continue;
            }
            const Target& t = focusTarget(&list, e);
            std::string s = t.ControlClass.empty()
                                ? "window"
                                : "box " + t.ControlClass + " " + std::to_string(t.ControlId) +
                                      " " + std::to_string(t.ControlPlace);
            out.push_back(s + (e.Ext ? " same" : ""));
        }
        return out;
    }
};

using Seen = std::vector<std::string>;

TEST_F(KeyControlRecording, EachKeyNamesTheFocusedBoxAndAMoveOfTheFocusNamesItAgain) {
    press('A');
    press('B');                 // in box 1, not named again
    fake().Focus = hwnd(box2);  // a Tab, a click or the program itself
    press('C');
    fake().Focus = hwnd(bare2);
    press('D');
    fake().Focus = hwnd(form);  // the window itself: no control
    press('E');
    press('F');
    EXPECT_EQ(recorded(), (Seen{"box Edit 101 -1", "A", "B", "box Edit 102 -1 same", "C",
                                "box Edit 0 1 same", "D", "window same", "E", "F"}));
}

// A click into a box, then keys: the click's "focus" event names the box for them, and no
// other "focus" event comes between.
TEST_F(KeyControlRecording, KeysAfterAClickNameTheirBoxInTheClicksFocusEvent) {
    MSLLHOOKSTRUCT r{};
    r.Pt = {10, 10};
    fake().WindowUnderPoint = hwnd(box2);
    fake().Focus = hwnd(box2);
    mouseProc(0, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&r));
    mouseProc(0, WM_LBUTTONUP, reinterpret_cast<LPARAM>(&r));
    press('A');
    press('B');
    fake().Focus = hwnd(box3);
    mouseProc(0, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&r));  // the same window, not moved
    mouseProc(0, WM_LBUTTONUP, reinterpret_cast<LPARAM>(&r));
    press('C');
    EXPECT_EQ(recorded(),
              (Seen{"box Edit 102 -1", "click", "A", "B", "click", "box Edit 103 -1 same", "C"}));
}

TEST_F(KeyControlRecording, TheHookOnlyAsksWhereTheFocusIsAndTheNamesAreReadOffIt) {
    press('A');
    EXPECT_EQ(fake().ControlWalks, 0) << "the walk is not the hook's";
    int posts = 0;
    for (const auto& m : fake().Posted) posts += m.Message == msgReadControls;
    EXPECT_EQ(posts, 1);
    const int lookups = fake().NameLookups;
    for (int i = 0; i < 20; ++i) press('B');
    EXPECT_EQ(fake().NameLookups, lookups) << "a run of keys into one box reads no name";
    EXPECT_EQ(fake().GuiInfoCalls, 21);
    readKeyControls();  // as the posted message does
    EXPECT_EQ(fake().ControlWalks, 1);
    EXPECT_EQ(recorded().front(), "box Edit 101 -1");
}

TEST_F(KeyControlRecording, ASingleWindowProgramAnotherWindowsFocusOrAClassMadePerRunNameNone) {
    fake().Foreground = hwnd(page);
    fake().Focus = hwnd(page);
    press('A');
    fake().Foreground = hwnd(other);
    fake().Focus = hwnd(box1);  // the focus of another window: not a control of this one
    press('B');
    fake().Foreground = hwnd(form);
    test::windowOf(hwnd(box2))->Class = u"Afx:00400000:8:00010003:00000000:00000000";
    fake().Focus = hwnd(box2);
    press('C');
    EXPECT_EQ(recorded(), (Seen{"window", "A", "window", "B", "window", "C"}));
}

TEST_F(KeyControlRecording, AControlGoneBeforeItsNamesAreReadIsNamedNot) {
    press('A');
    test::windowOf(hwnd(box1))->Root = 0x7777;  // destroyed, its handle another's
    EXPECT_EQ(recorded(), (Seen{"window", "A"}));
}

// --- The file ---

TEST(KeyControlFile, TheControlIsWrittenAndReadBackAndCheckedLikeEveryMember) {
    Macro m;
    m.Version = 1;
    m.Targets = targets();
    m.Events = std::make_shared<const EventList>(EventList{focus(0, 0), key(0, true, 'A'),
                                                           focus(5, 4, true), key(5, true, 'B'),
                                                           focus(9, 6, true), key(9, true, 'C')});
    std::string text;
    ASSERT_FALSE(encodeMacro(m, text));
    EXPECT_NE(text.find(R"("w":"Form","fc":"Edit","fid":102})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("same":true,"fc":"Edit","fi":1})"), std::string::npos) << text;
    // The first of two like boxes: place 0 is a place, not its absence.
    EXPECT_NE(text.find(R"("same":true,"fc":"Edit","fi":0})"), std::string::npos) << text;
    Macro back;
    ASSERT_FALSE(decodeMacro(text, back));
    ASSERT_TRUE(back.Targets);
    ASSERT_EQ(back.Targets->size(), 3u);
    EXPECT_EQ((*back.Targets)[0], (*targets())[0]);
    EXPECT_EQ((*back.Targets)[1], (*targets())[4]);
    EXPECT_EQ((*back.Targets)[2], (*targets())[6]);

    struct Case {
        const char* members;
        const char* error;  // null: read
    } cases[] = {
        {R"("fc":"Edit","fid":-7,"fi":0)", nullptr},
        {R"("fc":"Edit","fid":2147483648)", "events: fid: number out of range"},
        {R"("fc":"Edit","fid":1.5)", "events: fid: number is not an integer in range"},
        {R"("fc":"Edit","fid":"7")", "events: fid: unexpected a string"},
        {R"("fc":"Edit","fi":-1)", "events: fi: number out of range"},
        {R"("fc":"Edit","fi":65536)", "events: fi: number out of range"},
        {R"("fc":7)", "events: fc: unexpected a number"},
        {R"("fc":null)", nullptr},
    };
    for (const Case& c : cases) {
        std::string file =
            std::string(R"({"version":1,"created":"2024-05-01T10:00:00Z","events":[)") +
            R"({"t":0,"e":"focus","p":"form.exe",)" + c.members + "}]}";
        Macro out;
        const auto err = decodeMacro(file, out);
        if (!c.error) {
            EXPECT_FALSE(err) << c.members << ": " << (err ? err->Text : "");
            continue;
        }
        ASSERT_TRUE(err) << c.members;
        EXPECT_EQ(err->Text.substr(0, err->Text.find(" (offset")), c.error) << c.members;
    }
}

}  // namespace
}  // namespace dubrik
