#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "fakes.h"
#include "play.h"
#include "record.h"

namespace dubrik {
namespace {

using test::fake;

Event ev(int64_t t, std::string_view type, int32_t x = 0, int32_t y = 0) {
    Event e;
    e.T = t;
    e.Kind = kindFromText(type);
    e.X = x;
    e.Y = y;
    return e;
}

Event button(int64_t t, const char* type, int64_t btn, int32_t x, int32_t y) {
    Event e = ev(t, type, x, y);
    e.Btn = btn;
    return e;
}

Event keyEvent(int64_t t, const char* type, uint16_t vk, uint16_t scan = 0, bool ext = false) {
    Event e = ev(t, type);
    e.Vk = vk;
    e.Scan = scan;
    e.Ext = ext;
    return e;
}

TEST(Normalise, MapsDesktopPixelsOntoTheAbsoluteRange) {
    struct Case {
        screenBox box;
        int32_t x, y, dx, dy;
    } cases[] = {
        {{0, 0, 1920, 1080}, 0, 0, 17, 30},
        {{0, 0, 1920, 1080}, 1919, 1079, 65518, 65505},
        {{0, 0, 1920, 1080}, -1, -1, -17, -30},
        {{-1920, 0, 3840, 1080}, -1920, 0, 8, 30},
        {{-1920, 0, 3840, 1080}, 0, 540, 32776, 32798},
        {{0, -200, 1024, 968}, 1023, -200, 65504, 33},
    };
    for (const auto& c : cases) {
        auto p = c.box.abs(c.x, c.y);
        EXPECT_EQ(p.dx, c.dx) << c.x;
        EXPECT_EQ(p.dy, c.dy) << c.y;
    }
    // Far outside a tiny box the value is clamped, never undefined.
    EXPECT_EQ((screenBox{0, 0, 1, 1}.abs(INT32_MAX, INT32_MIN).dx), INT32_MAX);
    EXPECT_EQ((screenBox{0, 0, 0, 0}.abs(0, 0).dy), INT32_MAX);
}

TEST(Normalise, DeadlinesDivideBeforeTheyScale) {
    EXPECT_EQ(deadlineNs(41, 10.0), 4099999);
    EXPECT_EQ(deadlineNs(1000, 0.25), 4000000000);
    EXPECT_EQ(deadlineNs(-5, 1.0), -5000000);
    EXPECT_EQ(deadlineNs(0, 4.0), 0);
}

TEST(ButtonFlagsTable, EachButtonHasItsFlagsAndData) {
    struct Case {
        int64_t btn;
        DWORD down, up, data;
    } cases[] = {{1, 0x2, 0x4, 0},    {2, 0x8, 0x10, 0}, {3, 0x20, 0x40, 0}, {4, 0x80, 0x100, 1},
                 {5, 0x80, 0x100, 2}, {0, 0, 0, 0},      {6, 0, 0, 0},       {-1, 0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(btnFlags(c.btn, true).flag, c.down) << c.btn;
        EXPECT_EQ(btnFlags(c.btn, false).flag, c.up) << c.btn;
        EXPECT_EQ(btnFlags(c.btn, true).data, c.data) << c.btn;
    }
}

class Synthesis : public test::Fakes {
   protected:
    screenBox box{0, 0, 1920, 1080};
    held h;
};

TEST_F(Synthesis, EachKindBecomesOneInputWithTheMarker) {
    Event wheel = ev(0, "wheel", 0, 0);
    wheel.Delta = -120;
    Event hwheel = ev(0, "hwheel", 1919, 1079);
    hwheel.Delta = 240;
    h.send(box, ev(0, "move", 0, 0));
    h.send(box, button(0, "down", 1, 0, 0));
    h.send(box, button(0, "up", 5, 1919, 1079));
    h.send(box, wheel);
    h.send(box, hwheel);
    h.send(box, keyEvent(0, "kdown", 'A', 30));
    h.send(box, keyEvent(0, "kup", 'A', 30));
    h.send(box, keyEvent(0, "kdown", 0x27, 77, true));
    h.send(box, keyEvent(0, "kup", 0x27, 77, true));

    struct MouseCase {
        DWORD flags, data;
        int32_t dx, dy;
    } mice[] = {{0xC001, 0, 17, 30},
                {0xC003, 0, 17, 30},
                {0xC101, 2, 65518, 65505},
                {0xC801, 0xFFFFFF88, 17, 30},
                {0xD001, 240, 65518, 65505}};
    ASSERT_EQ(fake().Mice.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const MOUSEINPUT& m = fake().Mice[i];
        EXPECT_EQ(m.Type, INPUT_MOUSE);
        EXPECT_EQ(m.Flags, mice[i].flags) << i;
        EXPECT_EQ(m.MouseData, mice[i].data) << i;
        EXPECT_EQ(m.Dx, mice[i].dx) << i;
        EXPECT_EQ(m.Dy, mice[i].dy) << i;
        EXPECT_EQ(m.ExtraInfo, injectMarker);
        EXPECT_EQ(m.Time, 0u);
        EXPECT_EQ(m.Filler1 | m.Filler2, 0u);
    }
    DWORD keyFlags[] = {0, 2, 1, 3};
    ASSERT_EQ(fake().Keys.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const KEYBDINPUT& k = fake().Keys[i];
        EXPECT_EQ(k.Type, INPUT_KEYBOARD);
        EXPECT_EQ(k.Flags, keyFlags[i]) << i;
        EXPECT_EQ(k.Vk, i < 2 ? 'A' : 0x27);
        EXPECT_EQ(k.Scan, i < 2 ? 30 : 77);
        EXPECT_EQ(k.ExtraInfo, injectMarker);
        EXPECT_EQ(k.Filler3, 0u);
    }
    EXPECT_TRUE(h.keys.empty());
}

TEST_F(Synthesis, APacketCharacterIsReplayedAsUnicodeInputPressAndRelease) {
    h.send(box, keyEvent(0, "kdown", uint16_t(VK_PACKET), 0x015F));  // ş
    h.send(box, keyEvent(0, "kup", uint16_t(VK_PACKET), 0x015F));
    h.send(box, keyEvent(0, "kdown", uint16_t(VK_PACKET), 0xD83D, true));  // half of 😀
    h.releaseAll(box);  // still held: released the same way
    struct Case {
        uint16_t scan;
        DWORD flags;
    } expected[] = {{0x015F, KEYEVENTF_UNICODE},
                    {0x015F, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP},
                    {0xD83D, KEYEVENTF_UNICODE},
                    {0xD83D, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP}};
    ASSERT_EQ(fake().Keys.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(fake().Keys[i].Vk, 0) << i;
        EXPECT_EQ(fake().Keys[i].Scan, expected[i].scan) << i;
        EXPECT_EQ(fake().Keys[i].Flags, expected[i].flags) << i;
        EXPECT_EQ(fake().Keys[i].ExtraInfo, injectMarker) << i;
    }
}

TEST_F(Synthesis, UnknownKindsAndButtonsSendNothing) {
    for (const char* kind : {"Move", "DOWN", "", "tap", "kdown "}) h.send(box, ev(0, kind));
    h.send(box, button(0, "down", 0, 1, 1));
    h.send(box, button(0, "down", 6, 1, 1));
    h.send(box, button(0, "up", -2, 1, 1));
    EXPECT_TRUE(fake().InputOrder.empty());
    h.releaseAll(box);
    EXPECT_TRUE(fake().InputOrder.empty());
}

TEST_F(Synthesis, ReleaseAllLetsGoOfKeysFirstThenButtonsWherePressed) {
    h.send(box, button(0, "down", 1, 100, 100));
    h.send(box, button(0, "down", 1, 959, 539));  // a second press replaces the first
    h.send(box, keyEvent(0, "kdown", 0x10, 42));
    h.send(box, keyEvent(0, "kdown", 0x10, 54, true));  // same key code: one entry, the last
    h.send(box, keyEvent(0, "kdown", 0x10, 54, true));
    h.send(box, keyEvent(0, "kdown", 'Q', 16));
    h.send(box, keyEvent(0, "kup", 'Q', 16));
    h.send(box, keyEvent(0, "kup", 'Z', 44));  // not held, still sent
    h.send(box, button(0, "down", 4, 0, 0));
    h.send(box, button(0, "up", 3, 0, 0));  // not held, still sent
    fake().InputOrder.clear();
    fake().Mice.clear();
    fake().Keys.clear();

    h.releaseAll(box);
    EXPECT_EQ(fake().InputOrder, (std::vector<int>{1, 0, 0}));
    ASSERT_EQ(fake().Keys.size(), 1u);
    EXPECT_EQ(fake().Keys[0].Vk, 0x10);
    EXPECT_EQ(fake().Keys[0].Scan, 54);
    EXPECT_EQ(fake().Keys[0].Flags, 3u);
    ASSERT_EQ(fake().Mice.size(), 2u);
    EXPECT_EQ(fake().Mice[0].Flags, 0xC005u);
    EXPECT_EQ(fake().Mice[0].Dx, 32750);  // the later press at (959, 539)
    EXPECT_EQ(fake().Mice[1].Flags, 0xC101u);
    EXPECT_EQ(fake().Mice[1].MouseData, 1u);
    EXPECT_TRUE(h.keys.empty());

    fake().InputOrder.clear();
    h.releaseAll(box);
    EXPECT_TRUE(fake().InputOrder.empty());
}

class Playback : public test::Fakes {
   protected:
    // Waits (boundedly) until the task has posted msgDone and returns its wParam, or -1.
    int waitDone() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(fake().Lock);
                for (const auto& m : fake().Posted)
                    if (m.Message == msgDone) return int(m.WParam);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }
    template <class Pred>
    bool waitFor(Pred pred) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(fake().Lock);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::vector<std::pair<WPARAM, LPARAM>> progress() {
        std::lock_guard lock(fake().Lock);
        std::vector<std::pair<WPARAM, LPARAM>> out;
        for (const auto& m : fake().Posted)
            if (m.Message == msgProgress) out.emplace_back(m.WParam, m.LParam);
        return out;
    }
    static std::shared_ptr<const EventList> list(EventList e) {
        return std::make_shared<const EventList>(std::move(e));
    }
    static playOpts opts(int64_t repeat, bool loop = false, double speed = 10.0,
                         int64_t pauseNs = 0) {
        return playOpts{repeat, loop, speed, pauseNs};
    }
};

using Progress = std::vector<std::pair<WPARAM, LPARAM>>;

TEST_F(Playback, APassReportsItsStartAndEveryTwentyFifthEvent) {
    EventList events;
    for (int i = 0; i < 30; ++i) events.push_back(ev(i, "move", i, 0));
    startPlayback(fake().OwnWindow, list(events), opts(2));
    EXPECT_EQ(playing.load(), 1u);
    ASSERT_EQ(waitDone(), 0);
    EXPECT_EQ(playing.load(), 0u);
    EXPECT_EQ(progress(), (Progress{{1, 0}, {1, 1}, {1, 26}, {2, 0}, {2, 1}, {2, 26}}));
    ASSERT_EQ(fake().Mice.size(), 60u);
    const screenBox box{0, 0, 1920, 1080};
    for (size_t i = 0; i < 60; ++i) EXPECT_EQ(fake().Mice[i].Dx, box.abs(int32_t(i % 30), 0).dx);
    EXPECT_EQ(fake().Posted.back().Message, msgDone);
    EXPECT_TRUE(waitFor([] { return fake().TimerBalance == 0; }))
        << "1 ms timer resolution restored";
    EXPECT_EQ(fake().TimerBegins, 1);
}

TEST_F(Playback, EventsAreSentInListOrderWhateverTheirTimes) {
    startPlayback(fake().OwnWindow,
                  list({ev(50, "move", 1, 0), ev(10, "move", 2, 0), ev(-7, "move", 3, 0)}),
                  opts(1));
    ASSERT_EQ(waitDone(), 0);
    ASSERT_EQ(fake().Mice.size(), 3u);
    EXPECT_LT(fake().Mice[0].Dx, fake().Mice[1].Dx);
    EXPECT_LT(fake().Mice[1].Dx, fake().Mice[2].Dx);
}

TEST_F(Playback, NoPassIsDueWithARepeatBelowOne) {
    startPlayback(fake().OwnWindow, list({ev(0, "move")}), opts(0));
    ASSERT_EQ(waitDone(), 0);
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(fake().InputOrder.empty());
}

TEST_F(Playback, AStopDuringTheLeadInSendsNothing) {
    startPlayback(fake().OwnWindow, list({ev(0, "kdown")}), opts(1));
    stopReq.exchange(1);
    ASSERT_EQ(waitDone(), 1);
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(fake().InputOrder.empty());
}

TEST_F(Playback, AStopWhileWaitingReleasesWhatIsHeldAndEndsAtOnce) {
    startPlayback(fake().OwnWindow,
                  list({keyEvent(0, "kdown", 0xA0, 42), button(0, "down", 1, 959, 539),
                        ev(1, "move", 10, 10), button(600000, "up", 1, 0, 0)}),
                  opts(3, false, 1.0, 60'000'000'000));
    ASSERT_TRUE(waitFor([] { return fake().InputOrder.size() == 3; }));
    stopReq.exchange(1);
    ASSERT_EQ(waitDone(), 1);
    ASSERT_EQ(fake().InputOrder, (std::vector<int>{1, 0, 0, 1, 0}));
    EXPECT_EQ(fake().Keys[1].Flags, 2u);
    EXPECT_EQ(fake().Keys[1].Vk, 0xA0);
    EXPECT_EQ(fake().Mice[2].Flags, 0xC005u);
    EXPECT_EQ(fake().Mice[2].Dx, 32750);  // back where the button went down
    EXPECT_EQ(progress(), (Progress{{1, 0}, {1, 1}}));
    EXPECT_TRUE(waitFor([] { return fake().TimerBalance == 0; }));
    EXPECT_EQ(fake().TimerBegins, 1);
}

TEST_F(Playback, AStopLetsGoOfBothExtraButtons) {
    startPlayback(fake().OwnWindow,
                  list({button(0, "down", 5, 100, 100), button(0, "down", 4, 200, 200),
                        button(600000, "up", 5, 0, 0)}),
                  opts(1, false, 1.0));
    ASSERT_TRUE(waitFor([] { return fake().Mice.size() == 2; }));
    stopReq.exchange(1);
    ASSERT_EQ(waitDone(), 1);
    ASSERT_EQ(fake().Mice.size(), 4u);
    std::vector<std::pair<DWORD, DWORD>> released;  // data, dx
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(fake().Mice[i].Flags, 0xC101u);
        released.emplace_back(fake().Mice[i].MouseData, fake().Mice[i].Dx);
    }
    std::sort(released.begin(), released.end());  // in no defined order
    const screenBox box{0, 0, 1920, 1080};
    EXPECT_EQ(released, (std::vector<std::pair<DWORD, DWORD>>{{XBUTTON1, box.abs(200, 0).dx},
                                                              {XBUTTON2, box.abs(100, 0).dx}}));
}

TEST_F(Playback, AStopDuringThePauseStartsNoFurtherPass) {
    startPlayback(fake().OwnWindow, list({ev(0, "move")}), opts(3, false, 1.0, 60'000'000'000));
    ASSERT_TRUE(waitFor([] { return fake().Mice.size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stopReq.exchange(1);
    ASSERT_EQ(waitDone(), 1);
    EXPECT_EQ(progress(), (Progress{{1, 0}, {1, 1}}));
}

TEST_F(Playback, LoopRepeatsUntilStoppedWhateverTheRepeatCount) {
    startPlayback(fake().OwnWindow, list({ev(0, "move")}), opts(1, true));
    ASSERT_TRUE(waitFor([] { return fake().Mice.size() >= 3; }));
    stopReq.exchange(1);
    ASSERT_EQ(waitDone(), 1);
    auto p = progress();
    ASSERT_GE(p.size(), 6u);
    EXPECT_EQ(p[4], (std::pair<WPARAM, LPARAM>{3, 0}));
}

TEST_F(Playback, AStopRequestWinsOverAPassedDeadline) {
    WaitTimer none;
    stopReq.exchange(1);
    EXPECT_FALSE(sleepUntil(playClock.Now() - 1'000'000'000, none));
    stopReq.exchange(0);
    EXPECT_TRUE(sleepUntil(playClock.Now() - 1'000'000'000, none));
}

// The task in virtual time: every moment below is exact.
class VirtualPlayback : public Playback {
   protected:
    void SetUp() override {
        Playback::SetUp();
        test::useVirtualTime();
    }
    static constexpr int64_t ms = 1'000'000;
    static int64_t doneAt() {
        for (const auto& m : fake().Posted)
            if (m.Message == msgDone) return m.At;
        return -1;
    }
    static void expectSlicedWaits() {
        for (int64_t w : fake().Waits) {
            EXPECT_GT(w, 0);
            EXPECT_LE(w, stopCheckNs);
        }
    }
};

TEST_F(VirtualPlayback, EveryInputLeavesAtItsDeadlineCountedFromThePassStart) {
    // Each input costs 0.7 ms, and the second event at 17 ms can only follow the first one;
    // the schedule must not drift by those costs. The pause counts from the end of the pass.
    fake().SendCostNs = 700'000;
    EventList events;
    for (int64_t t : {0, 5, 10, 17, 17, 40}) events.push_back(ev(t, "move", int32_t(t), 0));
    playing.exchange(1);
    playLoop(fake().OwnWindow, list(events), opts(2, false, 1.0, 1000 * ms));

    const int64_t pass2 = 1440 * ms + 700'000;
    const std::vector<int64_t> want = {400 * ms,
                                       405 * ms,
                                       410 * ms,
                                       417 * ms,
                                       417 * ms + 700'000,
                                       440 * ms,
                                       pass2,
                                       pass2 + 5 * ms,
                                       pass2 + 10 * ms,
                                       pass2 + 17 * ms,
                                       pass2 + 17 * ms + 700'000,
                                       pass2 + 40 * ms};
    EXPECT_EQ(fake().InputAt, want);
    ASSERT_EQ(progress(), (Progress{{1, 0}, {1, 1}, {2, 0}, {2, 1}}));
    EXPECT_EQ(fake().Posted[0].At, 400 * ms);
    EXPECT_EQ(fake().Posted[2].At, pass2);
    EXPECT_EQ(doneAt(), pass2 + 40 * ms + 700'000);
    EXPECT_EQ(playing.load(), 0u);
    expectSlicedWaits();
}

TEST_F(VirtualPlayback, TheSpeedDividesEveryTimeFromThePassStart) {
    struct Case {
        double speed;
        std::vector<int64_t> want;  // ns after the lead-in
    } cases[] = {{0.25, {0, 4 * ms, 4000 * ms}},
                 {1.0, {0, ms, 1000 * ms}},
                 {10.0, {0, 100'000, 100 * ms}},
                 {4.0, {0, 250'000, 250 * ms}}};
    for (const auto& c : cases) {
        fake().VirtualNs = 0;
        fake().InputAt.clear();
        playing.exchange(1);
        playLoop(fake().OwnWindow, list({ev(0, "move"), ev(1, "move"), ev(1000, "move")}),
                 opts(1, false, c.speed));
        std::vector<int64_t> got;
        for (int64_t at : fake().InputAt) got.push_back(at - leadInNs);
        EXPECT_EQ(got, c.want) << c.speed;
    }
}

TEST_F(VirtualPlayback, AStopIsSeenWithinOneSliceAndReleasesThere) {
    fake().StopAtNs = 5400 * ms + 300'000;
    playing.exchange(1);
    playLoop(fake().OwnWindow,
             list({keyEvent(0, "kdown", 0xA2, 29), ev(100, "move"), ev(10'000, "move")}),
             opts(1, false, 1.0));
    // Slices of 15 ms from the move at 500 ms: the one that ends at 5405 ms sees the stop.
    EXPECT_EQ(fake().InputAt, (std::vector<int64_t>{400 * ms, 500 * ms, 5405 * ms}));
    ASSERT_EQ(fake().Keys.size(), 2u);
    EXPECT_EQ(fake().Keys[1].Flags, KEYEVENTF_KEYUP);
    EXPECT_EQ(doneAt(), 5405 * ms);
    EXPECT_EQ(fake().Posted.back().WParam, 1u);
    expectSlicedWaits();
}

TEST_F(VirtualPlayback, ASecondPlaybackRightAfterAStoppedOneRunsToItsEnd) {
    fake().StopAtNs = 100 * ms;  // during the lead-in of the first
    startPlayback(fake().OwnWindow, list({ev(0, "move"), ev(50, "move")}), opts(1));
    ASSERT_EQ(waitDone(), 1);
    EXPECT_TRUE(fake().InputAt.empty());
    {
        std::lock_guard lock(fake().Lock);
        fake().Posted.clear();
        fake().StopAtNs = -1;
    }
    startPlayback(fake().OwnWindow, list({ev(0, "move"), ev(50, "move")}), opts(1));
    ASSERT_EQ(waitDone(), 0);
    EXPECT_EQ(fake().InputAt.size(), 2u);
}

// A timer that records what it was asked; it wakes LateNs after its due time, in virtual time.
struct FakeTimer {
    std::vector<int64_t> Dues;
    std::vector<DWORD> Timeouts;
    std::vector<std::pair<DWORD, DWORD>> Creations;  // flags, access
    int Closed = 0;
    int64_t LateNs = 0;
    bool RefuseArm = false;
    bool RefuseCreate = false;
};
FakeTimer* fakeTimer = nullptr;
const HANDLE timerHandle = reinterpret_cast<HANDLE>(0x7100);

HANDLE DUBRIK_WINAPI fakeCreateTimer(void* attrs, const WCHAR* name, DWORD flags, DWORD access) {
    EXPECT_EQ(attrs, nullptr);
    EXPECT_EQ(name, nullptr);
    fakeTimer->Creations.emplace_back(flags, access);
    return fakeTimer->RefuseCreate ? nullptr : timerHandle;
}
BOOL DUBRIK_WINAPI fakeSetTimer(HANDLE h, const int64_t* due, int32_t period, void* routine,
                                void* arg, BOOL resume) {
    EXPECT_EQ(h, timerHandle);
    EXPECT_EQ(period, 0);
    EXPECT_EQ(routine, nullptr);
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(resume, 0);
    fakeTimer->Dues.push_back(*due);
    return fakeTimer->RefuseArm ? 0 : 1;
}
DWORD DUBRIK_WINAPI fakeWaitTimer(HANDLE h, DWORD timeoutMs) {
    EXPECT_EQ(h, timerHandle);
    fakeTimer->Timeouts.push_back(timeoutMs);
    fake().VirtualNs += -fakeTimer->Dues.back() * 100 + fakeTimer->LateNs;
    return WAIT_OBJECT_0;
}
BOOL DUBRIK_WINAPI fakeCloseTimer(HANDLE h) {
    EXPECT_EQ(h, timerHandle);
    ++fakeTimer->Closed;
    return 1;
}

class Timer : public test::Fakes {
   protected:
    void SetUp() override {
        test::Fakes::SetUp();
        test::useVirtualTime();
        fakeTimer = &t;
        sys::CreateWaitableTimerExW = fakeCreateTimer;
        sys::SetWaitableTimer = fakeSetTimer;
        sys::WaitForSingleObject = fakeWaitTimer;
        sys::CloseHandle = fakeCloseTimer;
    }
    void TearDown() override {
        fakeTimer = nullptr;
        test::Fakes::TearDown();
    }
    FakeTimer t;
};

TEST_F(Timer, OnlyATimerThatWakesWithinItsMarginIsKept) {
    struct Case {
        int64_t lateNs;  // how late the timer wakes after its due time
        bool kept;
        int64_t leadNs;
    } cases[] = {{0, true, spinNs},
                 {50'000, true, spinNs + 50'000},
                 {500'000, true, spinNs + 500'000},
                 {500'001, false, 0},
                 {1'030'000, false, 0}};  // Wine 8 with an idle server: the next whole ms
    for (const auto& c : cases) {
        t = FakeTimer{};
        t.LateNs = c.lateNs;
        WaitTimer w = openWaitTimer();
        EXPECT_EQ(w.Handle != nullptr, c.kept) << c.lateNs;
        EXPECT_EQ(w.LeadNs, c.leadNs) << c.lateNs;
        EXPECT_EQ(t.Creations, (std::vector<std::pair<DWORD, DWORD>>{{0x2, 0x1F0003}}));
        EXPECT_EQ(t.Dues, (std::vector<int64_t>{-1000, -1000, -1000}));
        EXPECT_EQ(t.Closed, c.kept ? 0 : 1) << c.lateNs;
        closeWaitTimer(w);
        EXPECT_EQ(t.Closed, 1);
        EXPECT_EQ(w.Handle, nullptr);
    }
    t = FakeTimer{};
    t.RefuseCreate = true;
    EXPECT_EQ(openWaitTimer().Handle, nullptr);
    sys::CreateWaitableTimerExW = nullptr;  // before Windows 10 1803... or a system without it
    EXPECT_EQ(openWaitTimer().Handle, nullptr);
    EXPECT_TRUE(t.Dues.empty());
}

TEST_F(Timer, AWaitSleepsOnTheTimerUntilItsLeadAndLeavesTheRestToSpin) {
    WaitTimer w{timerHandle, 300'000};
    waitFor(w, stopCheckNs);
    waitFor(w, 5'000'000);
    waitFor(w, 300'001);
    waitFor(w, 300'000);  // within the lead: no timer at all
    waitFor(w, 1);
    EXPECT_EQ(t.Dues, (std::vector<int64_t>{-147'000, -47'000, -1}));
    EXPECT_EQ(t.Timeouts, (std::vector<DWORD>{17, 7, 2}));
    EXPECT_EQ(w.LeadNs, 300'000);

    // A timer that cannot be armed is never waited for.
    t = FakeTimer{};
    t.RefuseArm = true;
    waitFor(w, 1'000'000);
    EXPECT_EQ(t.Dues.size(), 1u);
    EXPECT_TRUE(t.Timeouts.empty());
    // Nor is one that the task does not have.
    WaitTimer none;
    waitFor(none, 1'000'000);
    EXPECT_EQ(t.Dues.size(), 1u);
}

TEST_F(Timer, ATimerThatWakesLateGetsALongerLeadAndACoarseOneIsGivenUp) {
    WaitTimer w{timerHandle, 300'000};
    t.LateNs = 50'000;  // within the spun part: the lead stays
    waitFor(w, 5'000'000);
    EXPECT_EQ(w.LeadNs, 300'000);
    t.LateNs = 250'000;  // past it: the lead covers it from now on
    waitFor(w, 5'000'000);
    EXPECT_EQ(w.LeadNs, spinNs + 250'000);
    t.LateNs = 0;  // the lead never shrinks within a playback
    waitFor(w, 5'000'000);
    EXPECT_EQ(w.LeadNs, spinNs + 250'000);
    EXPECT_EQ(t.Dues, (std::vector<int64_t>{-47'000, -47'000, -45'500}));

    t.LateNs = 1'030'000;
    waitFor(w, 5'000'000);
    EXPECT_EQ(w.Handle, nullptr);
    EXPECT_EQ(t.Closed, 1);
    waitFor(w, 1'000'000);  // the sleep from now on
    EXPECT_EQ(t.Dues.size(), 4u);
}

TEST(TimerLead, TheLeadIsTheMeasuredOvershootAndTheSpin) {
    EXPECT_EQ(timerLeadNs(-40'000), spinNs);
    EXPECT_EQ(timerLeadNs(0), spinNs);
    EXPECT_EQ(timerLeadNs(coarseTimerNs), spinNs + coarseTimerNs);
    EXPECT_EQ(timerLeadNs(coarseTimerNs + 1), 0);
    EXPECT_EQ(timerLeadNs(INT64_MAX), 0);
}

// What the process asked of the power throttling.
struct ThrottleCall {
    HANDLE Process;
    int Class;
    PROCESS_POWER_THROTTLING_STATE State;
    DWORD Size;
};
std::vector<ThrottleCall> throttleCalls;
const HANDLE selfProcess = reinterpret_cast<HANDLE>(intptr_t(-1));

HANDLE DUBRIK_WINAPI fakeCurrentProcess() {
    return selfProcess;
}
BOOL DUBRIK_WINAPI fakeSetProcessInformation(HANDLE p, int cls, void* info, DWORD size) {
    ThrottleCall c{p, cls, {}, size};
    if (size == sizeof c.State) std::memcpy(&c.State, info, size);
    throttleCalls.push_back(c);
    return 0;  // refused, as systems before Windows 11 may
}

class StartUp : public test::Fakes {};

TEST_F(StartUp, TheProcessAsksToKeepItsTimerResolutionWhenAvailable) {
    throttleCalls.clear();
    sys::GetCurrentProcess = fakeCurrentProcess;
    ignoreTimerThrottling();  // not offered: nothing
    EXPECT_TRUE(throttleCalls.empty());
    sys::SetProcessInformation = fakeSetProcessInformation;
    ignoreTimerThrottling();
    ASSERT_EQ(throttleCalls.size(), 1u);
    const ThrottleCall& c = throttleCalls[0];
    EXPECT_EQ(c.Process, selfProcess);
    EXPECT_EQ(c.Class, 4);
    EXPECT_EQ(c.Size, 12u);
    EXPECT_EQ(c.State.Version, 1u);
    EXPECT_EQ(c.State.ControlMask, 0x4u);
    EXPECT_EQ(c.State.StateMask, 0x4u);
}

}  // namespace
}  // namespace dubrik
