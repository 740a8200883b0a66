#include <gtest/gtest.h>

#include <algorithm>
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
    stopReq.exchange(1);
    EXPECT_FALSE(sleepUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    stopReq.exchange(0);
    EXPECT_TRUE(sleepUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

}  // namespace
}  // namespace dubrik
