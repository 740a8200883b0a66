#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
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

// The wait's own timer and sleep, driven in virtual time through simulated timers.
class Timer : public test::Fakes {
   protected:
    void SetUp() override {
        test::Fakes::SetUp();
        test::useSimulatedTimer(test::TimerModel::Late);
    }
    static constexpr int64_t ms = 1'000'000;
    // A timer whose last wakes all came lateNs after their due time.
    static WaitTimer timerWithLate(int64_t lateNs) {
        WaitTimer w{test::simTimerHandle, 0};
        w.Late.fill(lateNs);
        w.LeadNs = timerLeadNs(w.Late);
        return w;
    }
};

TEST_F(Timer, ATimerIsKeptUnlessItsTypicalShortWaitIsAsLateAsTheSleep) {
    using test::TimerModel;
    struct Case {
        const char* name;
        TimerModel model;
        std::vector<int64_t> lates;  // of the five probes
        bool kept;
        int64_t leadNs;
    } cases[] = {
        {"on time", TimerModel::Late, {0}, true, timerMarginNs},
        {"50 us late", TimerModel::Late, {50'000}, true, 100'000},
        {"one slow probe", TimerModel::Late, {3'000'000, 80'000}, true, 130'000},
        {"two slow probes", TimerModel::Late, {3'000'000, 3'000'000, 80'000}, true, 130'000},
        {"half a ms late", TimerModel::Late, {coarseTimerNs}, true, maxTimerLeadNs},
        {"just later", TimerModel::Late, {coarseTimerNs + 1}, false, 0},
        {"whole ms (Wine 8)", TimerModel::WholeMs, {}, false, 0},
    };
    for (const auto& c : cases) {
        fake().Timer = test::SimTimer{};
        fake().Timer.Model = c.model;
        fake().Timer.Lates = c.lates;
        WaitTimer w = openWaitTimer();
        EXPECT_EQ(w.Handle != nullptr, c.kept) << c.name;
        EXPECT_EQ(w.LeadNs, c.leadNs) << c.name;
        EXPECT_EQ(fake().Timer.Creations, (std::vector<std::pair<DWORD, DWORD>>{{0x2, 0x1F0003}}));
        EXPECT_EQ(fake().Timer.Dues, std::vector<int64_t>(5, -1000)) << c.name;
        EXPECT_EQ(fake().Timer.Closed, c.kept ? 0 : 1) << c.name;
        closeWaitTimer(w);
        EXPECT_EQ(fake().Timer.Closed, 1);
        EXPECT_EQ(w.Handle, nullptr);
    }
    fake().Timer = test::SimTimer{};
    fake().Timer.RefuseArm = true;
    EXPECT_EQ(openWaitTimer().Handle, nullptr);
    EXPECT_EQ(fake().Timer.Closed, 1);
    fake().Timer = test::SimTimer{};
    fake().Timer.RefuseCreate = true;
    EXPECT_EQ(openWaitTimer().Handle, nullptr);
    sys::CreateWaitableTimerExW = nullptr;  // before Windows 10 1803
    EXPECT_EQ(openWaitTimer().Handle, nullptr);
    EXPECT_TRUE(fake().Timer.Dues.empty());
}

TEST_F(Timer, AWaitSleepsOnTheTimerUntilItsLeadAndSpinsTheRest) {
    WaitTimer w = timerWithLate(250'000);
    fake().Timer.LateNs = 250'000;
    ASSERT_EQ(w.LeadNs, 300'000);
    waitFor(w, stopCheckNs);
    waitFor(w, 5'000'000);
    waitFor(w, 300'001);
    waitFor(w, 300'000);  // within the lead: no timer at all
    waitFor(w, 1);
    EXPECT_EQ(fake().Timer.Dues, (std::vector<int64_t>{-147'000, -47'000, -1}));
    EXPECT_EQ(fake().Timer.Timeouts, (std::vector<DWORD>{17, 7, 2}));
    EXPECT_EQ(fake().SpinNow, 300'001);
    EXPECT_TRUE(fake().SleptMs.empty());
    EXPECT_EQ(w.LeadNs, 300'000);

    // A timer that cannot be armed is given up for the sleep.
    fake().Timer.RefuseArm = true;
    waitFor(w, 1'000'000);
    EXPECT_EQ(fake().Timer.Dues.size(), 4u);
    EXPECT_EQ(fake().Timer.Timeouts.size(), 3u);
    EXPECT_EQ(w.Handle, nullptr);
    EXPECT_EQ(fake().Timer.Closed, 1);
    EXPECT_EQ(fake().SleptMs, std::vector<int64_t>{1});
}

TEST_F(Timer, WithoutATimerWholeMillisecondsAreSleptAndOnlyAShortRestIsSpun) {
    struct Case {
        int64_t ns;
        int64_t sleptMs;  // 0: none
        int64_t spunNs;
    } cases[] = {{stopCheckNs, 15, 0}, {1'700'000, 1, 0},   {1'000'000, 1, 0}, {999'999, 1, 0},
                 {spinNs + 1, 1, 0},   {spinNs, 0, spinNs}, {1, 0, 1}};
    for (const auto& c : cases) {
        fake().SleptMs.clear();
        fake().SpinNow = 0;
        WaitTimer none;
        waitFor(none, c.ns);
        EXPECT_EQ(fake().SleptMs,
                  c.sleptMs ? std::vector<int64_t>{c.sleptMs} : std::vector<int64_t>{})
            << c.ns;
        EXPECT_EQ(fake().SpinNow, c.spunNs) << c.ns;
    }
    // Whole waits: never early, never more than a millisecond late, never spun past spinNs.
    for (int64_t span = 1; span < 40 * ms; span += 37'003) {
        fake().SpinNow = 0;
        WaitTimer none;
        const int64_t deadline = playClock.Now() + span;
        ASSERT_TRUE(sleepUntil(deadline, none));
        EXPECT_GE(playClock.Now(), deadline) << span;
        EXPECT_LT(playClock.Now() - deadline, ms) << span;
        EXPECT_LE(fake().SpinNow, spinNs) << span;
    }
}

TEST_F(Timer, TheLeadFollowsTheRecentWakesBothWaysAndOnlyATypicallyCoarseTimerIsGivenUp) {
    WaitTimer w = timerWithLate(100'000);
    ASSERT_EQ(w.LeadNs, 150'000);
    auto wakes = [&](int n, int64_t lateNs) {
        fake().Timer.LateNs = lateNs;
        for (int i = 0; i < n; ++i) waitFor(w, 5 * ms);
    };
    wakes(3, 3 * ms);  // preempted now and then: the lead does not follow
    EXPECT_EQ(w.LeadNs, 150'000);
    wakes(16, 250'000);  // later every time: it grows
    EXPECT_EQ(w.LeadNs, 300'000);
    wakes(16, 20'000);  // earlier again: it shrinks
    EXPECT_EQ(w.LeadNs, 70'000);
    wakes(7, 900'000);  // later than the most a wait may spin: the lead stops there
    EXPECT_EQ(w.LeadNs, maxTimerLeadNs);
    EXPECT_TRUE(fake().SleptMs.empty());

    // Given up at the wake that makes the median coarse, not before.
    fake().Timer = test::SimTimer{};
    w = timerWithLate(20'000);
    ASSERT_EQ(w.LeadNs, 70'000);
    wakes(7, 1'200'000);
    EXPECT_EQ(w.LeadNs, maxTimerLeadNs);
    EXPECT_NE(w.Handle, nullptr);
    wakes(1, 1'200'000);
    EXPECT_EQ(w.Handle, nullptr);
    EXPECT_EQ(fake().Timer.Closed, 1);
    wakes(1, 0);  // the sleep from now on
    EXPECT_EQ(fake().Timer.Dues.size(), 8u);
    EXPECT_EQ(fake().SleptMs, std::vector<int64_t>{5});
}

TEST(TimerLead, TheLeadIsAHighRankOfRecentWakesAndTheMarginBoundedAndZeroWhenTypicallyCoarse) {
    auto window = [](std::initializer_list<std::pair<int, int64_t>> runs) {
        std::array<int64_t, timerWindow> late{};
        size_t i = 0;
        for (auto [n, v] : runs)
            for (int k = 0; k < n; ++k) late[i++] = v;
        EXPECT_EQ(i, timerWindow);
        return late;
    };
    EXPECT_EQ(timerLeadNs(window({{16, 0}})), timerMarginNs);
    EXPECT_EQ(timerLeadNs(window({{16, -40'000}})), timerMarginNs);
    EXPECT_EQ(timerLeadNs(window({{13, 100'000}, {3, 3'000'000}})), 150'000);
    EXPECT_EQ(timerLeadNs(window({{12, 100'000}, {4, 300'000}})), 350'000);
    EXPECT_EQ(timerLeadNs(window({{9, 0}, {7, 600'000}})), maxTimerLeadNs);
    EXPECT_EQ(timerLeadNs(window({{8, 0}, {8, 600'000}})), 0);
    EXPECT_EQ(timerLeadNs(window({{16, coarseTimerNs}})), maxTimerLeadNs);
    EXPECT_EQ(timerLeadNs(window({{16, coarseTimerNs + 1}})), 0);
    EXPECT_EQ(timerLeadNs(window({{16, INT64_MAX}})), 0);
}

// The real task over the simulated timers.
class SimulatedTimer : public Playback {
   protected:
    static constexpr int64_t ms = 1'000'000;
    static EventList movesApart(size_t n, int64_t gapMs) {
        EventList events;
        for (size_t i = 0; i < n; ++i) events.push_back(ev(int64_t(i) * gapMs, "move"));
        return events;
    }
    static double meanSpin() {
        const auto& s = fake().SpinPerInput;
        return double(std::accumulate(s.begin(), s.end(), int64_t(0))) / double(s.size());
    }
    static int64_t maxSpin() {
        const auto& s = fake().SpinPerInput;
        return *std::max_element(s.begin(), s.end());
    }
    // Every input at or after its deadline, counted from the pass start (the first input).
    static void expectNoneEarly(const EventList& events) {
        const int64_t start = fake().InputAt.at(0);
        for (size_t i = 0; i < events.size(); ++i)
            ASSERT_GE(fake().InputAt.at(i), start + deadlineNs(events[i].T, 1.0)) << i;
    }
};

TEST_F(SimulatedTimer, AWindowsLikeTimerIsKeptThroughALongPassAndSpinsLittle) {
    const EventList events = movesApart(10'000, 1);
    fake().SendCostNs = 30'000;
    for (uint64_t seed : {1, 2, 3}) {
        test::resetFake();
        fake().SendCostNs = 30'000;
        test::useSimulatedTimer(test::TimerModel::WindowsLike, seed);
        playing.exchange(1);
        playLoop(fake().OwnWindow, list(events), opts(1, false, 1.0));
        ASSERT_EQ(fake().InputAt.size(), events.size());
        EXPECT_TRUE(fake().SleptMs.empty()) << "the timer was given up, seed " << seed;
        EXPECT_GE(fake().Timer.Timeouts.size(), events.size() * 9 / 10) << seed;
        EXPECT_EQ(fake().Timer.Closed, 1) << "once, at the end";
        const size_t slow =
            size_t(std::count_if(fake().Timer.WakesLate.begin(), fake().Timer.WakesLate.end(),
                                 [](int64_t l) { return l >= ms; }));
        EXPECT_GE(slow, 50u) << "the model's slow wakes happened, seed " << seed;
        EXPECT_LE(meanSpin(), 300'000.0) << seed;
        EXPECT_LE(maxSpin(), ms) << seed;
        expectNoneEarly(events);
    }
}

TEST_F(SimulatedTimer, AWholeMillisecondTimerIsGivenUpForTheSleepWhichSpinsLittle) {
    const EventList events = movesApart(2'000, 1);
    test::useSimulatedTimer(test::TimerModel::WholeMs);
    playing.exchange(1);
    playLoop(fake().OwnWindow, list(events), opts(1, false, 1.0));
    ASSERT_EQ(fake().InputAt.size(), events.size());
    EXPECT_EQ(fake().Timer.Timeouts.size(), 5u) << "given up after its probes";
    EXPECT_FALSE(fake().SleptMs.empty());
    EXPECT_LE(maxSpin(), spinNs);
    expectNoneEarly(events);
}

TEST_F(SimulatedTimer, ATimerThatTurnsCoarseDuringAPlaybackIsGivenUpThere) {
    const EventList events = movesApart(200, 3);
    test::useSimulatedTimer(test::TimerModel::Late);
    fake().Timer.Lates = {100'000, 100'000, 100'000, 100'000, 100'000};
    for (int i = 0; i < 40; ++i) fake().Timer.Lates.push_back(150'000);
    fake().Timer.Lates.push_back(800'000);
    playing.exchange(1);
    playLoop(fake().OwnWindow, list(events), opts(1, false, 1.0));
    ASSERT_EQ(fake().InputAt.size(), events.size());
    // Five probes, the waits of the lead-in and the first events, then 8 coarse wakes.
    EXPECT_EQ(fake().Timer.Timeouts.size(), 45u + 8u);
    EXPECT_FALSE(fake().SleptMs.empty());
}

TEST_F(SimulatedTimer, ThePlaybackThreadRaisesItsPriorityFirstAndForItsLife) {
    test::useSimulatedTimer(test::TimerModel::WindowsLike);
    startPlayback(fake().OwnWindow, list({ev(0, "move"), ev(5, "move")}), opts(1));
    ASSERT_EQ(waitDone(), 0);
    std::lock_guard lock(fake().Lock);
    EXPECT_EQ(fake().Priorities,
              (std::vector<std::pair<HANDLE, int>>{{test::currentThreadPseudo, 2}}));
    ASSERT_EQ(fake().PriorityThreads.size(), 1u);
    EXPECT_NE(fake().PriorityThreads[0], std::this_thread::get_id()) << "on the playback thread";
    EXPECT_EQ(fake().Timer.PrioritiesBefore, 1u) << "raised before its timer is judged";
}

// What the process asked of the power throttling.
struct ThrottleCall {
    HANDLE Process;
    int Class;
    PROCESS_POWER_THROTTLING_STATE State;
    DWORD Size;
};
std::vector<ThrottleCall> throttleCalls;
unsigned refusedCalls = 0;  // bit i: the i-th call is refused
const HANDLE selfProcess = reinterpret_cast<HANDLE>(intptr_t(-1));

HANDLE DUBRIK_WINAPI fakeCurrentProcess() {
    return selfProcess;
}
BOOL DUBRIK_WINAPI fakeSetProcessInformation(HANDLE p, int cls, void* info, DWORD size) {
    ThrottleCall c{p, cls, {}, size};
    if (size == sizeof c.State) std::memcpy(&c.State, info, size);
    const bool refused = (refusedCalls >> throttleCalls.size()) & 1;
    throttleCalls.push_back(c);
    return refused ? 0 : 1;
}

class StartUp : public test::Fakes {};

TEST_F(StartUp, TheProcessOptsOutOfTimerAndSpeedThrottlingInTwoCallsEachRefusableAlone) {
    sys::GetCurrentProcess = fakeCurrentProcess;
    throttleCalls.clear();
    optOutOfPowerThrottling();  // not offered: nothing
    EXPECT_TRUE(throttleCalls.empty());
    sys::SetProcessInformation = fakeSetProcessInformation;
    for (unsigned refused : {0u, 1u, 2u, 3u}) {
        throttleCalls.clear();
        refusedCalls = refused;
        optOutOfPowerThrottling();
        // ControlMask: the one policy each call takes charge of; StateMask 0: that policy off,
        // so timer-resolution requests are honoured and execution speed is not lowered.
        ASSERT_EQ(throttleCalls.size(), 2u) << refused;
        const DWORD policies[] = {PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION,
                                  PROCESS_POWER_THROTTLING_EXECUTION_SPEED};
        for (size_t i = 0; i < 2; ++i) {
            const ThrottleCall& c = throttleCalls[i];
            EXPECT_EQ(c.Process, selfProcess);
            EXPECT_EQ(c.Class, 4);
            EXPECT_EQ(c.Size, 12u);
            EXPECT_EQ(c.State.Version, 1u);
            EXPECT_EQ(c.State.ControlMask, policies[i]) << refused;
            EXPECT_EQ(c.State.StateMask, 0u) << refused;
        }
    }
    EXPECT_EQ(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION, 0x4u);
    EXPECT_EQ(PROCESS_POWER_THROTTLING_EXECUTION_SPEED, 0x1u);
}

}  // namespace
}  // namespace dubrik
